// The steady macroblock quantiser policy (rate_controller.h).
//
// Quantisers that swing from picture to picture cost more bits for the same
// quality than even ones, so the picture's quantiser comes from a plan over
// the pictures ahead rather than from the picture's own target: a base
// quantiser q such that every picture of the next GOP and a half at
// K_t x q would spend the bits they have, given each type's complexity
// (bits x quantiser).  K_t aims B pictures coarser: nothing is predicted
// from them.  The picture's target T still bounds it where the decoder
// buffer is at risk.
#include <algorithm>
#include <cmath>

#include "ratecontrol/rate_controller.h"

namespace mpeg1enc {

namespace {
int TypeIndex(char type) { return type == 'I' ? 0 : type == 'P' ? 1 : type == 'B' ? 2 : -1; }
// B pictures 15% coarser (camera clips, CBR BD-rate against 1.25: 0.1 to
// 0.3 points better on every clip at both sizes; 1.0 and 1.5 lose).
constexpr double kTypeFactor[3] = {1.0, 1.0, 1.15};
// ... and up to 40% coarser where P pictures are well predicted (their
// complexity 0.3 of the I pictures' or less, none at 0.65 or more, in
// between in proportion).  Nothing is predicted from a B picture, while a
// well-predicted P picture's quality carries into every picture after it:
// there a B picture's bits buy less.  Against a fixed 1.15: the synthetic
// clips (pans and zooms over photographs, ffmpeg's patterns) BD-rate -2.4%
// at 352x288 and -3.6% at 720x576, camera clips -0.26% and -0.08%, and
// -1.3% at 250 to 700 kbit/s, no clip worse by more than 0.01%; a fixed
// 1.3 instead lost up to 0.8% on camera clips whose P pictures cost
// two thirds of an I picture.
constexpr double kWellPredictedB = 1.4;
constexpr double kWellPredictedShare = 0.3, kPoorlyPredictedShare = 0.65;
constexpr double kOwedWeight = 4.0;
// The first P and B pictures' complexity before they have one: the I
// picture's, scaled by the share of its weight (the host's intra
// complexity) that the host's analysis predicts the picture keeps, and for
// B pictures 0.7 of that.  Without it they start from the classic rule's
// quantiser, coarse on a still scene, and the rest of the stream pays for
// what they left (camera clips: BD-rate -2.5% at 352x288, every clip
// better; phone -8% at 352x288 and -12% at 720x576, 0.4 dB at 5 Mbit/s).
// 0.7 and 1 against 0.5 and 0.7 or 0.9 and 1.3: 0.3% better at 352x288.
constexpr double kSeedB = 0.7;
// The least share a seed keeps: a still scene predicts next to nothing,
// and an estimate far too low makes the first picture's quantiser climb.
constexpr double kLeastSeedShare = 0.05;
// What a macroblock costs at the least it can be coded with: an intra one
// with its DC coefficients only, a P or B one without coefficients.
constexpr double kDcOnlyIntraMbBits = 48;
constexpr double kUncodedMbBits = 12;
// GOPs longer than a pattern can hold are planned this many pictures ahead.
constexpr int32_t kLongGop = 35;
constexpr int32_t kLongGopHorizon = 40;

// Pictures of each type among the next `pictures`: the rest of this GOP
// (the picture being planned counted), then the GOP's mix of types.  Where
// the stream's end cuts the GOP short (`ending`), the picture being planned
// counts whole and the rest share what is left: the last pictures are few,
// and a share of the other types' complexities would plan the last one as
// if it were partly another type.
void PlannedCounts(const int32_t nominal[3], const int32_t coded[3], int32_t N, int t, double pictures, bool ending,
                   double count[3]) {
    double left[3];
    double leftInGop = 0;
    for (int k = 0; k < 3; ++k) {
        left[k] = std::max(nominal[k] - coded[k], k == t ? 1 : 0);
        leftInGop += left[k];
    }
    if (ending && pictures < leftInGop) {
        const double others = std::max(pictures - 1, 0.0) / (leftInGop - 1);
        for (int k = 0; k < 3; ++k) count[k] = (left[k] - (k == t ? 1 : 0)) * others + (k == t ? 1 : 0);
        return;
    }
    for (int k = 0; k < 3; ++k)
        count[k] = leftInGop >= pictures ? left[k] * pictures / leftInGop
                                         : left[k] + (pictures - leftInGop) * nominal[k] / N;
}

}  // namespace

double RateController::PlannedBits(double horizonBits, double horizon, double* pictures) const {
    // Bits the decoder buffer has lost since the stream began are owed,
    // and repaid over about a quarter of the plan: without this the plan
    // drifts the buffer down, the stream runs over its rate by what it
    // drained, and a low buffer caps the I pictures.  (Measured over the
    // camera clips: 4 keeps every rate within 0.6% and gains up to 0.2 dB
    // on moving ones.)
    const double level = static_cast<double>(vbvOccupancy_) + T_;
    *pictures = horizon;
    if (periodsLeft_ <= 0 || periodsLeft_ >= horizon) return horizonBits + kOwedWeight * (level - startOccupancy_);
    // The stream ends within the plan: the plan covers the pictures left,
    // and the buffer is to end where the first picture found it, so that
    // the stream holds its rate over its length.  The bits owed are
    // counted against a level that moves there from the one the plan
    // holds, and repaid at the plan's pace but all by the end: no step in
    // the quantisers where the end comes into view.
    const double left = static_cast<double>(periodsLeft_);
    *pictures = left;
    const double base = horizonBits * left / horizon;
    const double target =
        startOccupancy_ + (static_cast<double>(InitialLevel()) - startOccupancy_) * (1.0 - left / horizon);
    const double owed = level - target;
    return std::max(base + owed * std::max(1.0, kOwedWeight * left / horizon), 0.25 * base);
}

void RateController::CountByRecentPeriods(int t, double count[3]) const {
    // Repeated input turns the pattern's pictures into skipped ones, and
    // the B pictures waiting before a repeat into P pictures: planned by
    // the pattern, the plan would count pictures that never come and the
    // buffer would fill (camera clips made from 15 pictures/s: 7% to 16%
    // of the stream stuffed).  The periods after the I pictures are then
    // counted by what recent periods held.
    if (periodShare_[2] <= 0) return;
    const double rest = (count[1] + count[2]) / (periodShare_[0] + periodShare_[1] + periodShare_[2]);
    count[1] = rest * periodShare_[0];
    count[2] = rest * periodShare_[1];
    if (t > 0) count[t] = std::max(count[t], 1.0);
}

void RateController::TypeFactors(double factor[3]) const {
    for (int k = 0; k < 3; ++k) factor[k] = kTypeFactor[k];
    if (complexity_[0] <= 0 || complexity_[1] <= 0) return;
    const double share = complexity_[1] / complexity_[0];
    const double w =
        std::clamp((kPoorlyPredictedShare - share) / (kPoorlyPredictedShare - kWellPredictedShare), 0.0, 1.0);
    factor[2] += (kWellPredictedB - kTypeFactor[2]) * w;
}

bool RateController::PlanDemand(int t, double count[3], double* demand, double* factorOfT) const {
    CountByRecentPeriods(t, count);
    double factor[3];
    TypeFactors(factor);
    *factorOfT = factor[t];
    *demand = 0;
    for (int k = 0; k < 3; ++k) {
        if (count[k] > 0 && complexity_[k] <= 0) return false;
        *demand += count[k] * complexity_[k] / factor[k];
    }
    return true;
}

double RateController::LongGopQuantiser(int t) const {
    // A GOP longer than a pattern holds is planned over the next
    // kLongGopHorizon pictures only: the rest of this GOP, then the next
    // one's mix of types.  Planned over the whole GOP, the bits an I picture
    // took from the decoder buffer would be repaid over hundreds of
    // pictures, and a stream that ends before then runs over its rate.
    const int32_t nominal[3] = {nI_, nP_, nB_};
    double pictures = 0;
    const double bits = PlannedBits(kLongGopHorizon * codedPictureBits_, kLongGopHorizon, &pictures);
    double count[3];
    PlannedCounts(nominal, codedInGop_, N_, t, pictures, pictures < kLongGopHorizon, count);
    double demand = 0, factor = 1;
    const double target = std::max(T_, 1);
    if (!PlanDemand(t, count, &demand, &factor)) return complexity_[t] / target;
    return bits > 0 ? factor * demand / bits : complexity_[t] / target;
}

void RateController::PlanSteadyPicture(char type) {
    weightSoFar_ = 0;
    plannedQ_ = 0;
    surplusQ_ = 0;
    headroom_ = 0;
    const int t = TypeIndex(type);
    // A picture whose classic target the buffer's reserve took to nothing
    // (the one after an I picture, on a low buffer) is planned all the same
    // once its type has a complexity: left to the classic rule it took
    // scale 10 to 19 where the plan gave 2, and the B pictures after it
    // were held as coarse (a still camera at 1150 kbit/s: 0.4 dB).  A plan
    // at the coarsest scale is still left to the classic rule, which spends
    // less (noise at 600 to 1150 kbit/s: 1 dB better).
    if (t < 0 || (T_ <= 0 && complexity_[t] <= 0)) return;
    const double target = std::max(T_, 1);
    // A long GOP's buffer is held where the stream started: its one I
    // picture's bits are repaid, not forgiven.
    if (N_ > kLongGop && startOccupancy_ < 0) startOccupancy_ = static_cast<double>(vbvOccupancy_) + T_;
    if (t == 0) {
        intraWeight_ = W_;
    } else if (complexity_[0] > 0 && intraWeight_ > 0 && (complexity_[1] <= 0 || complexity_[2] <= 0)) {
        const double kept = std::max(static_cast<double>(W_) / intraWeight_, kLeastSeedShare);
        if (complexity_[1] <= 0) complexity_[1] = complexity_[0] * kept;
        if (complexity_[2] <= 0) complexity_[2] = kSeedB * complexity_[0] * kept;
    }
    const int32_t rp = rPrime_ > 0 ? rPrime_ : 1;
    const double classicStart = static_cast<double>(d_) * 31.0 / rp;
    double q = classicStart;
    if (complexity_[t] > 0 && N_ > kLongGop) {
        q = LongGopQuantiser(t);
    } else if (complexity_[t] > 0) {
        // Pictures of each type left in this GOP (this one included), and a
        // GOP and a half more; the bits they have.
        const int32_t nominal[3] = {nI_, nP_, nB_};
        int32_t leftInGop = 0;
        for (int k = 0; k < 3; ++k) leftInGop += std::max(nominal[k] - codedInGop_[k], k == t ? 1 : 0);
        if (startOccupancy_ < 0) startOccupancy_ = static_cast<double>(vbvOccupancy_) + T_;
        const double horizon = leftInGop + 1.5 * N_;
        double pictures = 0;
        const double bits =
            PlannedBits(static_cast<double>(R_) + T_ + 1.5 * static_cast<double>(G_), horizon, &pictures);
        double count[3];
        PlannedCounts(nominal, codedInGop_, N_, t, pictures, pictures < horizon, count);
        double demand = 0, factor = 1;
        const bool known = PlanDemand(t, count, &demand, &factor);
        if (known && bits > 0 && leftInGop > 0) q = factor * demand / bits;
        else q = complexity_[t] / target;
    }
    // Never more than the buffer can take: the decoder buffer holds
    // vbvOccupancy_ + T_ bits when this picture is taken out of it
    // (PictureStart has already taken T off the model).
    const double available = static_cast<double>(vbvOccupancy_) + T_ - V_ / 8.0;
    if (complexity_[t] > 0 && available > 0) q = std::max(q, complexity_[t] / available);
    if (T_ <= 0 && q >= kQmax) return;
    plannedQ_ = std::clamp(q, static_cast<double>(pictureQmin_), static_cast<double>(kQmax));
    // A plan below scale 1 leaves bits over: the coders weigh scale 1's
    // levels against a smaller lambda (Mpeg1Encoder::TrellisLambda16), and
    // the picture expects the bits the plan gives it (down to twice scale
    // 1's), not scale 1's, or its first macroblocks' extra levels would
    // push the rest coarser.
    if (complexity_[t] > 0 && q > 0 && q < kQmin && pictureQmin_ <= kQmin) surplusQ_ = q;
    const double expectedQ = surplusQ_ > 0 ? std::max(surplusQ_, 0.5) : plannedQ_;
    // The picture may run over its expectation by half of what the buffer has
    // beyond it before the classic rule takes over.
    const double expected = complexity_[t] > 0 ? complexity_[t] / expectedQ : T_;
    const double spare = static_cast<double>(vbvOccupancy_) + T_ - expected - V_ / 16.0;
    headroom_ = static_cast<int32_t>(std::clamp(spare / 2, 0.0, expected / 2));
    // The stream's last picture has no pictures after it to repay what it
    // runs over (phone 720x576 at 2.5 Mbit/s, 41 pictures: +0.73% over the
    // rate with it, +0.06% without).
    if (periodsLeft_ == 1) headroom_ = 0;
    expectedBits_ = expected;
    ++codedInGop_[t];
}

void RateController::SetIntraMacroblockBits(const int32_t* bits) {
    intraSuffix_.assign(static_cast<std::size_t>(std::max(nmb_, 0)) + 1, 0);
    for (int32_t i = nmb_ - 1; i >= 0; --i) intraSuffix_[i] = intraSuffix_[i + 1] + bits[i];
    intraFloorBits_ = static_cast<double>(intraSuffix_[0]);
}

RateController::Starvation RateController::StarvationAfter(int32_t macroblocks) const {
    if (policy_ != MbQuantiserPolicy::kSteady || !active_ || nmb_ <= 0 || macroblocks <= 0) return Starvation::kNone;
    const double holds = static_cast<double>(vbvOccupancy_) + T_ - V_ / 32.0;
    // The macroblocks still to come need their least bits, and a P or B
    // picture must leave the next I picture enough for DC coefficients:
    // without that an I picture after a run of starved ones underflows.
    const bool intra = pictureType_ == 'I';
    double reserve;
    if (intra) {
        // The macroblocks after this one at DC coefficients only, the
        // quantiser change that takes them there, and this one at what the
        // last one coded in full took.
        constexpr double kQuantiserChangeBits = 6;
        const std::size_t m = static_cast<std::size_t>(macroblocks);
        reserve = m < intraSuffix_.size()
                      ? intraSuffix_[m] + kQuantiserChangeBits +
                            std::max(lastFullMbBits_, intraSuffix_[m - 1] - intraSuffix_[m])
                      : kDcOnlyIntraMbBits * (nmb_ - macroblocks);
    } else {
        // The next I picture's DC coefficients, less what the buffer gains
        // by then from the pictures between at their least.  With open
        // GOPs the first one's last B pictures are coded after the next I
        // picture: they are not counted.
        const int32_t openGopB = nI_ + nP_ > 0 ? nB_ / (nI_ + nP_) : 0;
        const double between = N_ <= 0 || intraSoon_ ? 0.0 : std::max(N_ - picturesInGop_ - openGopB, 0);
        const double least = leastPictureBits_ > 0 ? leastPictureBits_ : kUncodedMbBits * nmb_;
        const double gain = std::max(0.0, static_cast<double>(pBar_) - least);
        const double intraFloor = intraFloorBits_ > 0 ? intraFloorBits_ : kDcOnlyIntraMbBits * nmb_;
        reserve = least * (nmb_ - macroblocks) / nmb_ + std::max(0.0, intraFloor - between * gain);
    }
    // Predictions that pay for their bits may take half the margin.
    if (bitsSoFar_ + reserve > holds + V_ / 64.0) return Starvation::kEmpty;
    if (bitsSoFar_ + reserve > holds) return Starvation::kLeast;
    const double share = std::min(1.0, static_cast<double>(macroblocks) / nmb_ + 0.125);
    return bitsSoFar_ > holds * share ? Starvation::kStarved : Starvation::kNone;
}

int32_t RateController::SteadyQuantiser(int32_t classic) {
    // The decoder buffer must not run dry: when the macroblocks so far have
    // taken more than their share of what it holds for this picture (with
    // an eighth to spare, but never all of it), the rest keep their DC
    // coefficients only.  At
    // starved rates even the classic truncation to four coefficients a
    // block overruns it.
    if (StarvedAfter(k_)) {
        truncationRequest_ = kDcOnlyTruncation;
        return kQmax;
    }
    if (plannedQ_ <= 0) return classic;
    // Bits spent beyond the plan's expectation so far, the expectation
    // spread over the macroblocks by their weights.
    const double share = W_ > 0 ? static_cast<double>(weightSoFar_) / W_ : 0.0;
    const double over = static_cast<double>(bitsSoFar_) - expectedBits_ * share;
    const double scale = expectedBits_ > 0 ? expectedBits_ : 1.0;
    double q = plannedQ_ * (1.0 + static_cast<double>(over) / (2.0 * scale));
    q = std::max(q, 0.75 * plannedQ_);
    const int32_t steady = static_cast<int32_t>(q + 0.5);
    if (over > headroom_) return std::max(classic, steady);  // the buffer is at risk
    truncationRequest_ = 0;
    return std::min(steady, kQmax);
}

void RateController::LearnComplexity(char type, int32_t bits, long double averageQuantiser) {
    const int t = TypeIndex(type);
    if (t < 0 || bits <= 0) return;
    const double x = static_cast<double>(bits) * static_cast<double>(averageQuantiser);
    // A picture far simpler than the recent ones of its type (a repeated
    // frame, a still moment) lowers the estimate by a quarter at most: the
    // next one is as likely to be like the others, and an estimate too low
    // makes the quantiser climb within that picture, which costs far more
    // than one too high (camera clips: 0.1 to 0.3 dB at the same rate).
    complexity_[t] = complexity_[t] > 0 ? std::max(0.5 * complexity_[t] + 0.5 * x, 0.75 * complexity_[t]) : x;
}

}  // namespace mpeg1enc
