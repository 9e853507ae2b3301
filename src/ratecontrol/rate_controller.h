// Constant-bit-rate control against the VBV: GOP budgets with a carry
// between GOPs, picture targets from host-supplied shares bounded by a
// modelled decoder buffer, and a virtual-buffer macroblock quantiser.
//
// Arithmetic follows the design exactly: integers are 32-bit where the
// model keeps them, products and quotients are formed in long double and
// conversions to integers truncate toward zero.  Divisions that the model
// leaves unguarded are guarded as follows:
//   - GOP picture count <= 0 at a GOP start: the GOP pattern length is used,
//     or 1 when the pattern is empty;
//   - empty GOP pattern (N = 0): the per-picture budget G / N is taken as
//     the bits per picture;
//   - reaction parameter r' <= 0: the quantiser is formed with r' = 1;
//   - weight sum W = 0, or no macroblock counted at a picture end: the
//     expected bits and the average quantiser are taken as 0.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

namespace mpeg1enc {

// a / b truncated toward zero and saturated to int32, for |a| < 2^63 and
// 0 < b < 2^32: bit for bit what truncating the long double quotient gives.
int32_t TruncatedQuotient(int64_t a, int64_t b);

// How macroblock quantisers follow the picture's budget.  Classic: the
// virtual buffer's quantiser, which swings with every deviation from the
// expected bits.  Steady: the picture's quantiser from the complexity model
// (bits x quantiser of the type's last picture), moved gently by the
// deviation and by the classic rule only where the buffer is at risk;
// an even quantiser across a picture costs fewer bits for its quality.
enum class MbQuantiserPolicy { kClassic, kSteady };

class RateController {
public:
    static constexpr int32_t kMaxVbvBits = 16760832;   // 1023 * 16384
    static constexpr int32_t kMaxBitRate = 104857600;  // 0x6400000
    static constexpr int32_t kICap = 344064;           // 0x54000
    // Bits per picture at which kICap is the I-picture cap: 1.15 Mbit/s at 25 Hz.
    static constexpr int32_t kICapPictureBits = 46000;
    static constexpr int32_t kQmax = 28;
    static constexpr int32_t kQmin = 1;
    // The truncation request that keeps DC coefficients only.
    static constexpr int32_t kDcOnlyTruncation = 63;

    // Session.
    int32_t SetBitRate(int32_t bitsPerSecond);
    void SequenceStart(int32_t width, int32_t height, float pictureRate, const char* gopPattern);
    // The same with the pictures of each type in a GOP given as counts.
    void SequenceStart(int32_t width, int32_t height, float pictureRate, int32_t nI, int32_t nP, int32_t nB);
    void SetVbvSize(int32_t bits);
    bool IsActive() const { return active_; }
    void Deactivate() { active_ = false; }

    // GOP and picture level.
    void GopStart(float unusedRateArgument, int32_t gopPictureCount);
    void PictureStart(char type, float share, uint32_t weightSum);
    void StillPictureStart(int32_t width, int32_t height, int32_t budgetBits);
    void SetWeightSum(uint32_t weightSum) { W_ = weightSum; }
    // Set before SetVbvSize: the policy decides where the buffer starts.
    void SetMbQuantiserPolicy(MbQuantiserPolicy policy) { policy_ = policy; }
    // The decoder buffer's bits when the first picture is taken out of it.
    int64_t InitialLevel() const;
    // Steady policy: whether the picture's macroblocks have taken more than
    // their share of what the decoder buffer holds, counting this many
    // (the next macroblock's decision: MbCountSoFar() + 1).  Its macroblocks
    // then keep DC coefficients only; a coder should not code them intra.
    bool StarvedAfter(int32_t macroblocks) const { return StarvationAfter(macroblocks) != Starvation::kNone; }
    // How starved: kEmpty when the buffer cannot take more than the least
    // the rest of the picture and the next I picture are coded with (the
    // macroblocks must then cost next to nothing: skipped), kLeast when it
    // is within a small margin of that (a macroblock skips unless its
    // prediction is worth its bits), kStarved when the macroblocks so far
    // took more than their share of it.
    enum class Starvation { kNone, kStarved, kLeast, kEmpty };
    Starvation StarvationAfter(int32_t macroblocks) const;
    // Steady policy: what the next I picture needs at least (its DC
    // coefficients only), as the picture being coded estimates it; 0 or
    // less: the fixed estimate a macroblock.  Set after PictureStart.
    void SetIntraFloorBits(double bits) { intraFloorBits_ = bits; }
    double IntraFloorBits() const { return intraFloorBits_; }
    // Steady policy, I pictures: each macroblock's bits with its DC
    // coefficients only (MbCount() of them, in coding order), so that the
    // rest of the picture reserves what its own macroblocks need rather
    // than an average; their sum is the next I picture's estimate
    // (SetIntraFloorBits).  Set after PictureStart.
    void SetIntraMacroblockBits(const int32_t* bits);
    // Steady policy: what a P or B picture costs at its least, every
    // macroblock that may skip skipped; 0 or less: a fixed estimate a
    // macroblock.  Set after PictureStart.
    void SetLeastPictureBits(double bits) { leastPictureBits_ = bits; }
    // Steady policy: an I picture comes sooner than the GOP's count says (a
    // scene cut the host has just planned): the pictures coded before it
    // keep its least as if it came next.  That I picture ends the wait.
    void ExpectIntraSoon() { intraSoon_ = true; }
    int32_t MbCountSoFar() const { return k_; }
    MbQuantiserPolicy Policy() const { return policy_; }
    // Steady policy: the plan's quantiser for this picture when it lies
    // below the finest scale (the pictures ahead have more bits than scale
    // 1 spends, which would otherwise be stuffed), else 0.
    double SurplusQuantiser() const { return surplusQ_; }
    // Steady policy: picture periods from the next picture's start to the
    // stream's end, that picture's included; 0 or less: unknown.
    void SetPeriodsLeft(int64_t periods) { periodsLeft_ = periods; }

    // Macroblock level.  Quantiser results are 1..28, or -(n + 1) to ask
    // for the last n (1..60) zigzag coefficients of every block to be dropped.
    int32_t MbQuantiser(uint32_t weight);
    int32_t StillMbQuantiser(int32_t column, int32_t row, uint32_t weight);
    void MbUncoded(int32_t q);
    void MbUncodedWeight(uint32_t weight);
    void MbBits(int32_t bits) {
        bitsSoFar_ += bits;
        if (truncationRequest_ != kDcOnlyTruncation) lastFullMbBits_ = bits;
    }

    // Picture end, stuffing and vbv_delay.
    void PictureEnd(char type, int32_t bits);
    int32_t StuffingRequest() const { return active_ ? stuffingRequest_ : 0; }
    void StuffingDone(int32_t bits);
    int32_t VbvDelay(char type, int64_t streamBitPosition, int32_t headerBits);
    void SetStreamBitPosition(int64_t position) { streamBitPosition_ = position; }
    int64_t StreamBitPosition() const { return streamBitPosition_; }

    // Last I average quantiser, largest P and B averages, smallest P and B averages.
    void GetStatistics(int32_t* out5) const;

    // Read access for tests, tools and the picture coders.
    int32_t Rate() const { return rate_; }
    int32_t VbvSize() const { return V_; }
    int32_t VbvOccupancy() const { return vbvOccupancy_; }
    int32_t BitsPerPicture() const { return pBar_; }
    int32_t Reaction() const { return r_; }
    int32_t PictureReaction() const { return rPrime_; }
    int32_t VirtualBuffer() const { return d_; }
    int32_t Margin() const { return M_; }
    int32_t GopBits() const { return G_; }
    int32_t GopLength() const { return N_; }
    int32_t GopRemaining() const { return R_; }
    int32_t GopBalance() const { return gopBalance_; }
    int32_t GopDebt() const { return gopDebt_; }
    int32_t PictureTarget() const { return T_; }
    int32_t PictureQmin() const { return pictureQmin_; }
    int32_t MbCount() const { return nmb_; }
    int32_t TruncationRequest() const { return truncationRequest_; }
    float AverageQuantiser(char type) const;

    // Test hooks to place the controller in a given state.
    void SetStateForTest(int32_t T, uint32_t W, int32_t rPrime, int32_t d, int32_t nmb) {
        T_ = T; W_ = W; rPrime_ = rPrime; d_ = d; nmb_ = nmb;
        k_ = qSum_ = bitsSoFar_ = prevBits_ = E_ = C_ = 0;
    }
    void SetGopStateForTest(int32_t balance, int32_t debt, int32_t remaining) {
        gopBalance_ = balance; gopDebt_ = debt; R_ = remaining;
    }
    void SetPictureQminForTest(int32_t q) { pictureQmin_ = q; }

private:
    int32_t UpdateVirtualBuffer(uint32_t weight);
    // The steady policy's quantiser for the macroblock just counted, given
    // the classic one (ratecontrol/steady_quantiser.cpp).
    int32_t SteadyQuantiser(int32_t classic);
    void PlanSteadyPicture(char type);
    double LongGopQuantiser(int typeIndex) const;
    void CountByRecentPeriods(int typeIndex, double count[3]) const;
    // The quantiser factor of each type against the base quantiser.
    void TypeFactors(double factor[3]) const;
    // What the planned pictures `count` (recounted by recent periods) ask
    // of the base quantiser: each type's count x complexity / factor, and
    // type t's factor.  False when a counted type has no complexity yet.
    bool PlanDemand(int typeIndex, double count[3], double* demand, double* factorOfT) const;
    // The bits a plan over `horizon` pictures has, owed bits included, and
    // how many of those pictures the stream still has (ratecontrol/steady_quantiser.cpp).
    double PlannedBits(double horizonBits, double horizon, double* pictures) const;
    void LearnComplexity(char type, int32_t bits, long double averageQuantiser);
    int32_t ExpectedBits(uint32_t weight) const;

    // Parameters.
    int32_t V_ = kMaxVbvBits;
    int32_t rate_ = -1;
    int32_t nmb_ = -1;

    // Session and GOP state.
    bool active_ = false;
    int32_t N_ = 0, nI_ = 0, nP_ = 0, nB_ = 0;
    int32_t G_ = 0;
    int32_t pBar_ = 0;
    int32_t r_ = 0;
    int32_t rPrime_ = 0;
    int32_t d_ = 0;
    int32_t d0_ = 0;
    int32_t vbvOccupancy_ = 0;
    int32_t M_ = 0;
    int32_t R_ = 0;
    int32_t gopBalance_ = 0;
    int32_t gopDebt_ = 0;
    bool shortGop_ = false;
    int32_t T_ = 0;
    // The cap of an I picture's target.  A fixed 344064 bits is 7.5 pictures'
    // worth at 1.15 Mbit/s; at higher rates it starved every I picture (at
    // 720x576 and 5 Mbit/s they came out at scale 6-7 while P and B pictures
    // were at 1-2, and the GOP's bits went into stuffing), so it grows with the
    // bits per picture.  At 46000 bits per picture and below it is 344064.
    int32_t IPictureCap() const {
        return static_cast<int32_t>(std::max<int64_t>(kICap, int64_t{kICap} * pBar_ / kICapPictureBits));
    }
    uint32_t W_ = 0;
    float avgQI_ = 0.f, avgQP_ = 0.f, avgQB_ = 0.f;
    int32_t pictureQmin_ = kQmin;

    // Macroblock accumulators.
    int32_t k_ = 0;
    int32_t qSum_ = 0;
    int32_t bitsSoFar_ = 0;
    int32_t prevBits_ = 0;
    int32_t E_ = 0;
    int32_t C_ = 0;
    int32_t truncationRequest_ = 0;

    int32_t stuffingRequest_ = 0;
    uint64_t delayAccumulator_ = 0;
    int64_t streamBitPosition_ = 0;
    int32_t stats_[5] = {0, 0, 0, 999, 999};

    // Steady policy.
    MbQuantiserPolicy policy_ = MbQuantiserPolicy::kClassic;
    double complexity_[3] = {};   // I, P, B: bits x average quantiser, smoothed
    int32_t codedInGop_[3] = {};  // pictures of each type since the GOP start
    double plannedQ_ = 0;         // this picture's quantiser
    double surplusQ_ = 0;         // SurplusQuantiser()
    int32_t headroom_ = 0;        // bits a picture may run over its target
    char pictureType_ = 0;        // of the picture being coded
    double intraFloorBits_ = 0;   // SetIntraFloorBits()
    std::vector<int32_t> intraSuffix_;  // I picture: DC-only bits from each macroblock on; empty: unknown
    double leastPictureBits_ = 0; // SetLeastPictureBits()
    bool intraSoon_ = false;      // ExpectIntraSoon()
    int32_t picturesInGop_ = 0;   // pictures started since the GOP start
    int32_t lastFullMbBits_ = 0;  // MbBits() of the last macroblock not held to DC coefficients
    double startOccupancy_ = -1;  // the modelled buffer before the first planned picture
    double intraWeight_ = 0;      // the last I picture's weight sum
    // The periods after I pictures coded as P, B and skipped pictures
    // (repeated input), weighted to remember about 50; the plan counts by
    // their shares once a skipped picture has come.
    double periodShare_[3] = {-1, 0, 0};
    int64_t periodsLeft_ = 0;     // SetPeriodsLeft()
    double codedPictureBits_ = 0; // the stream's bits per coded picture in this GOP
    double expectedBits_ = 0;     // what the plan expects this picture to take
    uint64_t weightSoFar_ = 0;    // weights of the macroblocks counted
};

}  // namespace mpeg1enc
