#include "ratecontrol/rate_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace mpeg1enc {

namespace {
using Ext = long double;

// Truncation toward zero, saturating instead of overflowing.
int32_t Trunc32(Ext v) {
    if (!(v == v)) return 0;
    if (v >= static_cast<Ext>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    if (v <= static_cast<Ext>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int32_t Clamp32(int64_t v) {
    return static_cast<int32_t>(std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}
}  // namespace

// The per-macroblock quotients a / b (|a| < 2^63, 0 < b < 2^32) are defined
// as Trunc32 of the extended-precision quotient.  Integer division gives the
// same result at a fraction of the cost of the x87 path: a and b are exact
// in long double, and below 2^31 a true quotient is at least 1/b > 2^-32
// short of the next integer away from zero, more than half an ulp there
// (at most 2^-33), so rounding to 64 bits never lifts it onto that integer;
// at or beyond 2^31 both saturate.
int32_t TruncatedQuotient(int64_t a, int64_t b) { return Clamp32(a / b); }

int32_t RateController::SetBitRate(int32_t b) {
    active_ = true;
    int64_t v = b;
    if (v % 400 != 0) v = (v / 400 + 1) * 400;
    v = std::min<int64_t>(v, kMaxBitRate);
    rate_ = static_cast<int32_t>(v);
    return rate_;
}

void RateController::SequenceStart(int32_t width, int32_t height, float pictureRate, const char* pattern) {
    int32_t n[3] = {};
    for (const char* p = pattern; p && *p; ++p) {
        switch (*p) {
        case 'I': ++n[0]; break;
        case 'P': ++n[1]; break;
        case 'B': ++n[2]; break;
        default:
            nI_ = n[0];
            nP_ = n[1];
            nB_ = n[2];
            active_ = false;
            return;
        }
    }
    SequenceStart(width, height, pictureRate, n[0], n[1], n[2]);
}

void RateController::SequenceStart(int32_t width, int32_t height, float pictureRate, int32_t nI, int32_t nP,
                                   int32_t nB) {
    nI_ = nI;
    nP_ = nP;
    nB_ = nB;
    N_ = nI_ + nP_ + nB_;
    gopBalance_ = 0;
    complexity_[0] = complexity_[1] = complexity_[2] = 0;
    startOccupancy_ = -1;
    k_ = qSum_ = bitsSoFar_ = prevBits_ = E_ = C_ = 0;
    truncationRequest_ = 0;
    const Ext f = pictureRate;
    G_ = Trunc32(static_cast<Ext>(N_) * static_cast<Ext>(rate_) / f + 0.5L);
    nmb_ = ((width + 15) / 16) * ((height + 15) / 16);
    avgQI_ = 3.0f;
    avgQP_ = 4.0f;
    avgQB_ = 5.0f;
    r_ = Trunc32(2.0L * static_cast<Ext>(rate_) / f + 0.5L);
    rPrime_ = r_;
    pBar_ = Trunc32(static_cast<Ext>(rate_) / f);
    delayAccumulator_ = 0;
    gopDebt_ = 0;
    vbvOccupancy_ = static_cast<int32_t>((7 * static_cast<int64_t>(V_)) / 8);
}

void RateController::SetVbvSize(int32_t bits) {
    const int32_t a = std::min(bits, kMaxVbvBits);
    if (a > 0) V_ = a;
    M_ = static_cast<int32_t>(std::min<int64_t>(2 * static_cast<int64_t>(pBar_), V_ / 2));
    // The first picture's vbv_delay tells the decoder to start with V - 1024
    // bits buffered, so the model starts where that leaves it after one
    // picture period: a model that starts elsewhere drifts from the real
    // buffer by the difference and lets it overflow or underflow.
    vbvOccupancy_ = static_cast<int32_t>(std::max<int64_t>(InitialLevel() - pBar_, 0));
}

int64_t RateController::InitialLevel() const {
    const int64_t full = static_cast<int64_t>(V_) - 1024;
    // The steady plan keeps the buffer where it started, and a buffer kept
    // nearly full leaves the pictures little to spend: it starts at 85%
    // (camera clips: up to 0.15 dB better, and closer to the rate over a
    // short clip, whose buffer ends about where the plan holds it).
    if (policy_ == MbQuantiserPolicy::kSteady) return std::min(full, static_cast<int64_t>(V_) * 85 / 100);
    return full;
}

void RateController::GopStart(float /*unusedRateArgument*/, int32_t a) {
    stats_[0] = 0;
    stats_[1] = 0;
    stats_[2] = 0;
    stats_[3] = 999;
    stats_[4] = 999;
    if (a <= 0) a = N_ > 0 ? N_ : 1;

    const Ext perPicture = N_ > 0 ? static_cast<Ext>(G_) / static_cast<Ext>(N_) : static_cast<Ext>(pBar_);
    int64_t budget = Trunc32(perPicture * static_cast<Ext>(a));
    shortGop_ = a < 8;

    const int64_t f = static_cast<int64_t>(std::clamp(gopDebt_, -1638400000, 1638400000)) - gopBalance_;
    if (f >= 0) {
        const int64_t h = std::min<int64_t>(budget / a, f);
        gopDebt_ = Clamp32(f - h);
        budget -= h;
    } else {
        const Ext ratio = N_ > 0 ? static_cast<Ext>(a) / static_cast<Ext>(N_) : 1.0L;
        int64_t g = Trunc32(ratio * static_cast<Ext>(vbvOccupancy_) * 0.125L);
        g = std::min<int64_t>(g, -f);
        if (g < 1) g = 0;
        gopDebt_ = Clamp32(f + g);
        budget += g;
    }
    gopBalance_ = Clamp32(budget);
    R_ = gopBalance_;
    codedInGop_[0] = codedInGop_[1] = codedInGop_[2] = 0;
    picturesInGop_ = 0;
    // Periods of the GOP (skipped pictures included) over its coded pictures.
    codedPictureBits_ = N_ > 0 ? static_cast<double>(G_) / N_ * a / N_ : static_cast<double>(pBar_);
}

void RateController::PictureStart(char type, float share, uint32_t weightSum) {
    W_ = weightSum;
    pictureType_ = type;
    int64_t rP = R_ > 0 ? R_ : pBar_;
    const Ext occupancyFactor = 0.5L + 0.5L * static_cast<Ext>(vbvOccupancy_) / static_cast<Ext>(V_);
    switch (type) {
    case 'I': {
        int64_t t = Trunc32(static_cast<Ext>(share) * static_cast<Ext>(rP));
        if (active_ && shortGop_) {
            gopDebt_ = Clamp32(static_cast<int64_t>(gopDebt_) - pBar_);
            t += pBar_;
            rP += pBar_;
        }
        T_ = Clamp32(std::min<int64_t>(IPictureCap(), t));
        d0_ = Trunc32(static_cast<Ext>(avgQI_) * r_ / 31.0L + 0.5L);
        pictureQmin_ = kQmin;
        break;
    }
    case 'P': {
        const int32_t t = Trunc32(static_cast<Ext>(share) * static_cast<Ext>(rP));
        T_ = t > (pBar_ >> 1) ? Trunc32(static_cast<Ext>(t) * occupancyFactor) : t;
        d0_ = Trunc32(static_cast<Ext>(std::max(avgQP_, avgQI_)) * r_ / 31.0L + 0.5L);
        pictureQmin_ = kQmin;
        break;
    }
    case 'B': {
        const int32_t t = Trunc32(static_cast<Ext>(share) * static_cast<Ext>(rP));
        T_ = t > (pBar_ >> 2) ? Trunc32(static_cast<Ext>(t) * occupancyFactor) : t;
        d0_ = Trunc32(static_cast<Ext>(std::max(avgQB_, avgQP_)) * r_ / 31.0L + 0.5L);
        pictureQmin_ = std::min(Trunc32(avgQP_), 10);
        break;
    }
    case 'p':
        T_ = 0;
        d0_ = d_;
        k_ = nmb_;
        break;
    default: break;  // T and d0 keep their values
    }
    stuffingRequest_ = 0;
    R_ = Clamp32(rP - T_);

    const int64_t diff = static_cast<int64_t>(vbvOccupancy_) - T_;
    if (diff < 0) T_ = vbvOccupancy_;
    if (diff < M_ && M_ > 0) {
        const Ext over = static_cast<Ext>(M_ - diff);
        const Ext cut = over * 0.5L * std::min(over / static_cast<Ext>(M_), 1.0L);
        T_ = Clamp32(static_cast<int64_t>(T_) - Trunc32(cut));
    }
    Ext x = 0.75L * static_cast<Ext>(diff) / static_cast<Ext>(V_) + 0.25L;
    if (x < 0.1L) x = 0.1L;
    rPrime_ = Trunc32(static_cast<Ext>(r_) * x);
    d_ = Trunc32(static_cast<Ext>(d0_) * x);
    vbvOccupancy_ = Clamp32(static_cast<int64_t>(vbvOccupancy_) + pBar_ - T_);
    prevBits_ = lastFullMbBits_ = 0;
    C_ = 0;
    E_ = 0;
    if (policy_ == MbQuantiserPolicy::kSteady) {
        if (type != 'I') {
            // About 50 periods (2 s at 25 pictures/s).  Camera clips made
            // from 15 pictures/s (diver, cut), CBR BD-rate against planning
            // by the pattern: without B pictures -12.7% (352x288) and -14.4%
            // (720x576), with two -0.2% and +0.2%; remembering 20 or 10
            // periods instead was 0.3 to 1.2 points worse.
            constexpr double kMemory = 0.98;
            if (periodShare_[0] < 0) {
                // The pattern's mix, weighted as 10 periods: the first
                // repeats alone would make the plan expect next to no
                // coded pictures, and the first of them would take the
                // decoder buffer (a starved stream's next pictures then
                // kept only their DC coefficients).
                const double n = std::max(nP_ + nB_, 1);
                const double prior = 1.0 - std::pow(kMemory, 10);
                periodShare_[0] = prior * nP_ / n;
                periodShare_[1] = prior * nB_ / n;
            }
            const int k = type == 'P' ? 0 : type == 'B' ? 1 : 2;
            for (int i = 0; i < 3; ++i) periodShare_[i] = kMemory * periodShare_[i] + (i == k ? 1.0 - kMemory : 0.0);
        }
        ++picturesInGop_;
        intraSuffix_.clear();
        if (type == 'I') intraSoon_ = false;
        PlanSteadyPicture(type);
    }
}

void RateController::StillPictureStart(int32_t width, int32_t height, int32_t budget) {
    nmb_ = ((width + 15) / 16) * ((height + 15) / 16);
    const int32_t e = static_cast<int32_t>((19 * static_cast<int64_t>(budget)) / 20);
    T_ = std::min(e, kICap);
    const int32_t occ = std::min(vbvOccupancy_, V_ - 1024);
    const int64_t diff = static_cast<int64_t>(occ) - T_;
    if (diff < 0) T_ = occ;
    vbvOccupancy_ = V_ - 1024;
    pictureQmin_ = kQmin;
    E_ = 0;
    delayAccumulator_ = 0;
    Ext x = 0.75L * static_cast<Ext>(diff) / static_cast<Ext>(V_) + 0.25L;
    if (x < 0.1L) x = 0.1L;
    const int32_t half = e / 2;
    rPrime_ = Trunc32(static_cast<Ext>(half) * x);
    d_ = Trunc32(static_cast<Ext>(Trunc32(3.0L * half / 31.0L + 0.5L)) * x);
    bitsSoFar_ = prevBits_ = k_ = C_ = 0;
}

int32_t RateController::ExpectedBits(uint32_t weight) const {
    if (W_ == 0) return 0;
    return TruncatedQuotient(static_cast<int64_t>(T_) * weight, W_);
}

// Returns q (before clamping) and sets truncationRequest_.
int32_t RateController::UpdateVirtualBuffer(uint32_t weight) {
    d_ = Clamp32(static_cast<int64_t>(d_) + bitsSoFar_ - prevBits_ - E_);
    prevBits_ = bitsSoFar_;
    int32_t spread = (nmb_ - k_) / 2 + 1;
    if (spread <= 0) spread = 1;
    const int32_t share = C_ / spread;
    E_ = Clamp32(static_cast<int64_t>(ExpectedBits(weight)) - share);
    C_ -= share;
    const int32_t rp = rPrime_ > 0 ? rPrime_ : 1;
    const int32_t q = TruncatedQuotient(static_cast<int64_t>(d_) * 31, rp);
    if (q < kQmax) {
        truncationRequest_ = 0;
    } else {
        truncationRequest_ = std::clamp(d_ / 200, 0, 60);
    }
    return q;
}

int32_t RateController::MbQuantiser(uint32_t weight) {
    ++k_;
    weightSoFar_ += weight;
    int32_t q = UpdateVirtualBuffer(weight);
    if (policy_ == MbQuantiserPolicy::kSteady) q = SteadyQuantiser(q);
    const int32_t qmb = q > kQmax ? kQmax : std::max(q, pictureQmin_);
    qSum_ += qmb;
    return truncationRequest_ > 0 ? -(truncationRequest_ + 1) : qmb;
}

int32_t RateController::StillMbQuantiser(int32_t column, int32_t row, uint32_t weight) {
    ++k_;
    if (column == 0 && row == 0) C_ = 0;
    const int32_t q = UpdateVirtualBuffer(weight);
    const int32_t qmb = q > kQmax ? kQmax : std::max(q, kQmin);
    qSum_ += qmb;
    return truncationRequest_ > 0 ? -(truncationRequest_ + 1) : qmb;
}

void RateController::MbUncoded(int32_t q) {
    qSum_ += q;
    ++k_;
}

void RateController::MbUncodedWeight(uint32_t weight) {
    C_ -= ExpectedBits(weight);
    weightSoFar_ += weight;
}

void RateController::PictureEnd(char type, int32_t bits) {
    const bool counted = k_ > 0;
    const Ext avgQ = counted ? static_cast<Ext>(qSum_) / static_cast<Ext>(k_) : 0.0L;
    gopBalance_ = Clamp32(static_cast<int64_t>(gopBalance_) - bits);
    R_ = Clamp32(static_cast<int64_t>(R_) + T_ - bits);
    int64_t occ = static_cast<int64_t>(vbvOccupancy_) + T_ - bits;
    vbvOccupancy_ = Clamp32(std::max<int64_t>(occ, 0));
    const int64_t overflow = static_cast<int64_t>(vbvOccupancy_) + pBar_ - (V_ - 1024);
    // At most one second's bits, the stuffing EncodeFrameOutputBound allows a
    // picture: only under two pictures per second, with a period longer
    // than the buffer, could the first picture ask for more.
    stuffingRequest_ = overflow > 0 ? Clamp32(std::min<int64_t>((overflow + 7) / 8 * 8, rate_ / 8 * 8)) : 0;
    if (policy_ == MbQuantiserPolicy::kSteady && counted) LearnComplexity(type, bits, avgQ);
    const float avg = static_cast<float>(avgQ);
    const int32_t avgT = Trunc32(avgQ);
    if (counted) {
        switch (type) {
        case 'I':
            avgQI_ = avg;
            stats_[0] = avgT;
            break;
        case 'P':
            avgQP_ = avg;
            if (static_cast<Ext>(stats_[1]) < avgQ) stats_[1] = avgT;
            if (static_cast<Ext>(stats_[3]) > avgQ) stats_[3] = avgT;
            break;
        case 'B':
            avgQB_ = avg;
            if (static_cast<Ext>(stats_[2]) < avgQ) stats_[2] = avgT;
            if (static_cast<Ext>(stats_[4]) > avgQ) stats_[4] = avgT;
            break;
        default: break;
        }
    }
    bitsSoFar_ = 0;
    d_ = 0;
    qSum_ = 0;
    k_ = 0;
}

void RateController::StuffingDone(int32_t bits) {
    gopBalance_ = Clamp32(static_cast<int64_t>(gopBalance_) - bits);
    vbvOccupancy_ = Clamp32(static_cast<int64_t>(vbvOccupancy_) - bits);
}

int32_t RateController::VbvDelay(char /*type*/, int64_t /*position*/, int32_t headerBits) {
    // The decoder buffer just before this picture is removed holds what the
    // model had after the previous picture plus one period's bits; the
    // picture start has already taken the target T off the model.
    const int64_t level = delayAccumulator_ == 0 ? InitialLevel()
                                                 : static_cast<int64_t>(vbvOccupancy_) + T_;
    const int64_t rate = rate_ > 0 ? rate_ : 1;
    int64_t delay = (90000 * level - 90000 * static_cast<int64_t>(headerBits)) / rate;
    delay = std::clamp<int64_t>(delay, 0, 65535);
    delayAccumulator_ += static_cast<uint64_t>(static_cast<int64_t>(pBar_));
    return static_cast<int32_t>(delay);
}

void RateController::GetStatistics(int32_t* out5) const {
    for (int i = 0; i < 5; ++i) out5[i] = stats_[i];
}

float RateController::AverageQuantiser(char type) const {
    switch (type) {
    case 'I': return avgQI_;
    case 'P': return avgQP_;
    case 'B': return avgQB_;
    default: return 0.f;
    }
}

}  // namespace mpeg1enc
