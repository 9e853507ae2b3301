#include "ratecontrol/rate_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

namespace mpeg1enc {
namespace {

// CIF, 1.15 Mbit/s, 25 Hz, the default 16-picture pattern, VBV code 20.
RateController Cif() {
    RateController rc;
    rc.SetBitRate(1150000);
    rc.SequenceStart(352, 288, 25.0f, "IBBPBBPBBPBBPBBP");
    rc.SetVbvSize(20 * 16384);
    return rc;
}

TEST(RateSession, BitRateRoundsUpToFourHundredAndCaps) {
    RateController rc;
    EXPECT_EQ(rc.SetBitRate(1150000), 1150000);
    EXPECT_EQ(rc.SetBitRate(1150001), 1150400);
    EXPECT_EQ(rc.SetBitRate(200000000), 104857600);
    EXPECT_EQ(rc.SetBitRate(1), 400);
    EXPECT_TRUE(rc.IsActive());
}

TEST(RateSession, SequenceStartDerivesTheModel) {
    const RateController rc = Cif();
    EXPECT_EQ(rc.GopLength(), 16);
    EXPECT_EQ(rc.GopBits(), 736000);
    EXPECT_EQ(rc.BitsPerPicture(), 46000);
    EXPECT_EQ(rc.Reaction(), 92000);
    EXPECT_EQ(rc.VbvSize(), 327680);
    EXPECT_EQ(rc.Margin(), 92000);
    // One period before the first removal, which the first vbv_delay puts at V - 1024.
    EXPECT_EQ(rc.VbvOccupancy(), 327680 - 1024 - 46000);
    EXPECT_EQ(rc.MbCount(), 396);
}

TEST(RateSession, VbvSizeKeepsTheOldValueForNonPositiveAndCaps) {
    RateController rc = Cif();
    rc.SetVbvSize(0);
    EXPECT_EQ(rc.VbvSize(), 327680);
    rc.SetVbvSize(1 << 30);
    EXPECT_EQ(rc.VbvSize(), RateController::kMaxVbvBits);
}

TEST(RateSession, ForeignPatternCharacterSwitchesRateControlOff) {
    RateController rc;
    rc.SetBitRate(1000000);
    rc.SequenceStart(352, 288, 25.0f, "IBX");
    EXPECT_FALSE(rc.IsActive());
}

TEST(RateGop, BudgetAndCarry) {
    RateController rc = Cif();
    rc.GopStart(0.f, 16);
    EXPECT_EQ(rc.GopRemaining(), 736000);
    EXPECT_EQ(rc.GopBalance(), 736000);

    // 50000 bits left unspent, no debt: the next budget grows by
    // min((a / N) x occupancy / 8, 50000).
    const int32_t occ = rc.VbvOccupancy();
    rc.SetGopStateForTest(50000, 0, 0);
    rc.GopStart(0.f, 16);
    EXPECT_EQ(rc.GopRemaining(), 736000 + std::min(occ / 8, 50000));
    EXPECT_EQ(rc.GopDebt(), -50000 + occ / 8);

    // An overspend is repaid at most one picture's share per GOP.
    rc.SetGopStateForTest(-100000, 0, 0);
    rc.GopStart(0.f, 16);
    EXPECT_EQ(rc.GopRemaining(), 736000 - 46000);
    EXPECT_EQ(rc.GopDebt(), 100000 - 46000);
}

TEST(RateGop, UnsetPictureCountAndEmptyPatternAreGuarded) {
    RateController rc = Cif();
    rc.GopStart(0.f, 0);  // unset count: the pattern length is used
    EXPECT_EQ(rc.GopRemaining(), 736000);
    rc.SetGopStateForTest(0, 0, 0);
    rc.GopStart(0.f, -3);
    EXPECT_EQ(rc.GopRemaining(), 736000);

    RateController empty;
    empty.SetBitRate(1150000);
    empty.SequenceStart(352, 288, 25.0f, "");
    empty.SetVbvSize(20 * 16384);
    empty.GopStart(0.f, 0);  // no pattern either: one picture's bits
    EXPECT_EQ(empty.GopRemaining(), 46000);
    empty.SetGopStateForTest(0, 0, 0);
    empty.GopStart(0.f, 12);
    EXPECT_EQ(empty.GopRemaining(), 12 * 46000);
}

TEST(RatePicture, BTargetScalesWithOccupancy) {
    RateController rc = Cif();
    rc.GopStart(0.f, 16);
    rc.SetGopStateForTest(rc.GopBalance(), 0, 600000);
    const int32_t occ = rc.VbvOccupancy();
    rc.PictureStart('B', 0.05f, 396);
    // t = 30000 > 46000 / 4, so T = 30000 (0.5 + 0.5 occ / V) before the VBV limits,
    // which do not bite at this occupancy.
    const int32_t expected = static_cast<int32_t>(30000.0L * (0.5L + 0.5L * occ / 327680.0L));
    EXPECT_EQ(rc.PictureTarget(), expected);
    EXPECT_EQ(rc.GopRemaining(), 600000 - expected);
    EXPECT_EQ(rc.VbvOccupancy(), occ + 46000 - expected);
}

TEST(RatePicture, TargetNeverExceedsOccupancyAndShrinksNearTheMargin) {
    RateController rc = Cif();
    rc.GopStart(0.f, 16);
    rc.SetGopStateForTest(rc.GopBalance(), 0, 5000000);
    const int32_t occ = rc.VbvOccupancy();
    rc.PictureStart('I', 1.0f, 396);  // t capped at 344064, above the occupancy
    const long double over = 92000.0L - (occ - 344064);
    const int32_t expected = occ - static_cast<int32_t>(over * 0.5L * std::min(over / 92000.0L, 1.0L));
    EXPECT_EQ(rc.PictureTarget(), expected);
    EXPECT_GE(rc.VbvOccupancy(), 0);
}

TEST(RatePicture, ICapGrowsWithTheBitsPerPicture) {
    // 46000 bits per picture (1.15 Mbit/s at 25 Hz) and below: 344064 bits.
    RateController cif = Cif();
    cif.GopStart(0.f, 16);
    cif.SetGopStateForTest(cif.GopBalance(), 0, 5000000);
    cif.SetVbvSize(1000 * 16384);  // room, so that only the cap bites
    cif.PictureStart('I', 1.0f, 396);
    EXPECT_EQ(cif.PictureTarget(), 344064);
    // 5 Mbit/s at 25 Hz: 200000 bits per picture, the cap scales with them.
    RateController d1;
    d1.SetBitRate(5000000);
    d1.SequenceStart(720, 576, 25.0f, "IBBPBBPBBPBBPBB");
    d1.SetVbvSize(1000 * 16384);
    d1.GopStart(0.f, 15);
    d1.SetGopStateForTest(d1.GopBalance(), 0, 5000000);
    d1.PictureStart('I', 0.5f, 1620);
    EXPECT_EQ(d1.PictureTarget(), 344064LL * 200000 / 46000);
    d1.GopStart(0.f, 15);
    d1.SetGopStateForTest(d1.GopBalance(), 0, 1000000);
    d1.PictureStart('I', 0.5f, 1620);
    EXPECT_EQ(d1.PictureTarget(), 500000);  // under the cap the share decides
}

TEST(RateMacroblock, QuantiserFromTheVirtualBuffer) {
    RateController rc;
    rc.SetStateForTest(60000, 396, 92000, 12000, 396);
    rc.SetPictureQminForTest(1);
    EXPECT_EQ(rc.MbQuantiser(1), 4);  // 12000 x 31 / 92000 = 4.04

    rc.SetStateForTest(60000, 396, 92000, 12000, 396);
    rc.SetPictureQminForTest(5);
    EXPECT_EQ(rc.MbQuantiser(1), 5);  // B picture floor

    for (int32_t d : {90000, 83200}) {  // q >= 28 with d / 200 > 60
        rc.SetStateForTest(60000, 396, 92000, d, 396);
        EXPECT_EQ(rc.MbQuantiser(1), -61) << d;
    }
    rc.SetStateForTest(60000, 396, 200, 199, 396);  // q = 30 but d < 200
    EXPECT_EQ(rc.MbQuantiser(1), 28);
    rc.SetStateForTest(60000, 396, 0, 100, 396);  // r' = 0 is guarded
    EXPECT_EQ(rc.MbQuantiser(1), 28);
}

// The macroblock loop divides in integers; the quotients are defined in
// extended precision.  Random, extreme and just-below-an-integer operands.
TEST(RateMacroblock, IntegerQuotientsMatchExtendedPrecision) {
    auto extended = [](int64_t a, int64_t b) {
        const long double v = static_cast<long double>(a) / static_cast<long double>(b);
        if (v >= 2147483647.0L) return INT32_MAX;
        if (v <= -2147483648.0L) return INT32_MIN;
        return static_cast<int32_t>(v);
    };
    std::vector<std::pair<int64_t, int64_t>> cases;
    const int64_t bigB = 0xFFFFFFFFll;
    for (int64_t b : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{31}, int64_t{396}, bigB, bigB - 1, int64_t{1} << 31}) {
        for (int64_t q : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{1} << 20, int64_t{INT32_MAX} - 1,
                          int64_t{INT32_MAX}, int64_t{INT32_MAX} + 1}) {
            for (int64_t d : {int64_t{-1}, int64_t{0}, int64_t{1}}) {
                const int64_t a = q * b + d;
                if (a > INT64_MAX / 2 || a < INT64_MIN / 2) continue;
                cases.push_back({a, b});
                cases.push_back({-a, b});
            }
        }
    }
    uint64_t s = 12345;
    auto next = [&] { s = s * 6364136223846793005ull + 1442695040888963407ull; return s; };
    for (int32_t i = 0; i < 200000; ++i) {
        const int64_t t = static_cast<int32_t>(next() >> 32);                  // a target, any sign
        const uint64_t weight = (next() >> 32) >> (next() % 32);               // weights of all sizes
        const int64_t b = static_cast<int64_t>(std::max<uint64_t>(1, (next() >> 32) >> (next() % 32)));
        cases.push_back({t * static_cast<int64_t>(weight), b});
        cases.push_back({t * 31, b});
    }
    for (const auto& [a, b] : cases) ASSERT_EQ(TruncatedQuotient(a, b), extended(a, b)) << a << " / " << b;
}

TEST(RateMacroblock, UncodedMacroblocksHandTheirBitsOn) {
    // Four macroblocks of weight 1 and a 400-bit target: 100 bits each.
    RateController rc;
    rc.SetStateForTest(400, 4, 92000, 0, 4);
    rc.MbUncoded(8);
    rc.MbUncodedWeight(1);  // its 100 bits go to the following macroblocks
    rc.MbQuantiser(1);      // expects 100 + 100 / 2 (half the rest at a time)
    rc.MbBits(150);
    rc.MbQuantiser(1);      // spent as expected; expects 100 + the remaining 50
    EXPECT_EQ(rc.VirtualBuffer(), 0);
    rc.MbBits(100);
    rc.MbQuantiser(1);
    EXPECT_EQ(rc.VirtualBuffer(), -50);
}

TEST(RatePictureEnd, StuffingAndStatistics) {
    RateController rc = Cif();
    rc.GopStart(0.f, 16);
    // Force an overflow of 13 bits: occupancy + P - (V - 1024) = 13.
    rc.PictureStart('p', 0.f, 1);
    const int32_t target = (327680 - 1024) - 46000 + 13;
    rc.PictureEnd('p', rc.VbvOccupancy() + rc.PictureTarget() - target);
    EXPECT_EQ(rc.StuffingRequest(), 16);

    RateController s = Cif();
    s.GopStart(0.f, 16);
    const float averages[] = {6.7f, 9.2f};
    for (float a : averages) {
        s.SetStateForTest(10000, 10, 92000, 0, 10);
        for (int i = 0; i < 10; ++i) s.MbUncoded(0);
        // Feed qSum through uncoded reports so that qSum / k = a.
        s.SetStateForTest(10000, 10, 92000, 0, 10);
        const int32_t total = static_cast<int32_t>(a * 10 + 0.5f);
        for (int i = 0; i < 10; ++i) s.MbUncoded(i == 0 ? total : 0);
        s.PictureEnd('P', 1000);
    }
    int32_t stats[5];
    s.GetStatistics(stats);
    EXPECT_EQ(stats[1], 9);  // largest P average
    EXPECT_EQ(stats[3], 6);  // smallest P average
    EXPECT_EQ(stats[2], 0);
    EXPECT_EQ(stats[4], 999);
    EXPECT_FLOAT_EQ(s.AverageQuantiser('P'), 9.2f);
}

TEST(RateVbvDelay, DelaysDescribeTheModelledBuffer) {
    RateController rc = Cif();
    rc.GopStart(0.f, 16);
    // The first picture starts the decoder with V - 1024 bits buffered.
    rc.PictureStart('I', 0.2f, 396);
    EXPECT_EQ(rc.VbvDelay('I', 0, 140), (90000LL * (327680 - 1024) - 90000LL * 140) / 1150000);  // 25553
    rc.PictureEnd('I', 120000);
    // Before the next removal the buffer holds what was left plus one period.
    const int64_t before = 327680 - 1024 - 120000 + 46000;
    rc.PictureStart('B', 0.05f, 396);
    EXPECT_EQ(rc.VbvDelay('B', 0, 0), 90000 * before / 1150000);
    rc.PictureEnd('B', 30000);
    rc.PictureStart('p', 0.0f, 1);  // a repeated picture takes no target
    EXPECT_EQ(rc.VbvDelay('P', 0, 0), 90000 * (before - 30000 + 46000) / 1150000);

    RateController slow;  // a delay beyond 16 bits is clamped
    slow.SetBitRate(400);
    slow.SequenceStart(352, 288, 25.0f, "I");
    slow.SetVbvSize(20 * 16384);
    EXPECT_EQ(slow.VbvDelay('I', 0, 0), 65535);
}

TEST(RateStill, AttemptsRestartTheModel) {
    RateController rc;
    rc.SetBitRate(400000);
    rc.SequenceStart(352, 288, 25.0f, "I");
    rc.SetVbvSize(24 * 16384);
    rc.StillPictureStart(352, 288, 400000);
    EXPECT_EQ(rc.PictureTarget(), std::min(380000, 344064));
    EXPECT_EQ(rc.VbvOccupancy(), 24 * 16384 - 1024);
    // The occupancy before was V - 1024 - 16000 = 376192: diff = 376192 - 344064.
    const long double x = 0.75L * (376192 - 344064) / (24 * 16384) + 0.25L;
    EXPECT_EQ(rc.PictureReaction(), static_cast<int32_t>(190000 * x));
    EXPECT_EQ(rc.VirtualBuffer(), static_cast<int32_t>(18387 * x));  // 3 x 190000 / 31 + 0.5
}

// Codes a picture of 396 equal macroblocks that each take `bits`, and
// returns the quantisers the controller asked for.
std::vector<int32_t> CodePicture(RateController& rc, char type, float share, int32_t bits) {
    std::vector<int32_t> q;
    rc.PictureStart(type, share, 396);
    int32_t total = 0;
    for (int m = 0; m < 396; ++m) {
        q.push_back(rc.MbQuantiser(1));
        rc.MbBits(bits);
        total += bits;
    }
    rc.PictureEnd(type, total);
    return q;
}

// The steady policy holds a picture's quantiser where the picture spends
// what its type's complexity predicts, where the classic virtual buffer
// follows every deviation from the picture's target.
TEST(RateSteady, QuantiserStaysEvenAcrossAPicture) {
    for (const MbQuantiserPolicy policy : {MbQuantiserPolicy::kClassic, MbQuantiserPolicy::kSteady}) {
        RateController rc = Cif();
        rc.SetMbQuantiserPolicy(policy);
        rc.GopStart(0.f, 16);
        CodePicture(rc, 'I', 0.3f, 400);
        CodePicture(rc, 'P', 0.2f, 120);
        // A P picture that codes like the last one, with a target of a
        // third less: the classic rule climbs through the picture.
        const std::vector<int32_t> q = CodePicture(rc, 'P', 0.1f, 120);
        const auto [lo, hi] = std::minmax_element(q.begin() + 10, q.end());
        if (policy == MbQuantiserPolicy::kSteady) EXPECT_LE(*hi - *lo, 2) << "steady";
        else EXPECT_GT(*hi - *lo, 4) << "classic";
    }
}

// When the macroblocks so far have taken more than their share of what the
// decoder buffer holds, the rest keep their DC coefficients only.
TEST(RateSteady, AStarvedPictureKeepsOnlyDcCoefficients) {
    RateController rc = Cif();
    rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
    rc.GopStart(0.f, 16);
    CodePicture(rc, 'I', 0.3f, 400);
    rc.PictureStart('P', 0.1f, 396);
    int32_t first = 0, last = 0;
    for (int m = 0; m < 396; ++m) {
        const int32_t q = rc.MbQuantiser(1);
        if (m == 0) first = q;
        last = q;
        rc.MbBits(3000);  // far beyond any buffer
    }
    EXPECT_GT(first, 0);
    EXPECT_EQ(last, -64) << "positions 1..63 of every block dropped, at scale 28";
}

// A B picture that costs next to nothing (a repeated frame) between two that
// code alike must not make the second one's quantiser climb: the estimate
// of its type falls by a quarter at most.
TEST(RateSteady, ANearlyFreePictureLeavesTheNextOfItsTypeEven) {
    RateController rc = Cif();
    rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
    rc.GopStart(0.f, 16);
    // Macroblocks whose bits fall with the quantiser as real ones do.
    auto code = [&](char type, float share, int32_t complexity) {
        std::vector<int32_t> q;
        rc.PictureStart(type, share, 396);
        int32_t total = 0;
        for (int m = 0; m < 396; ++m) {
            const int32_t scale = rc.MbQuantiser(1);
            q.push_back(scale);
            const int32_t bits = complexity / std::max(scale, 1);
            rc.MbBits(bits);
            total += bits;
        }
        rc.PictureEnd(type, total);
        return q;
    };
    code('I', 0.3f, 1000);
    code('P', 0.2f, 500);
    const std::vector<int32_t> first = code('B', 0.05f, 300);
    code('B', 0.05f, 10);
    const std::vector<int32_t> second = code('B', 0.05f, 300);
    const auto [lo, hi] = std::minmax_element(second.begin() + 10, second.end());
    EXPECT_LE(*hi - *lo, 2);
    EXPECT_LE(second.back(), first.back() + 2);
}
// Nothing is predicted from B pictures, and a well-predicted P picture's
// quality carries into those after it: where P pictures cost a fifth of an
// I picture, B pictures are coded 40% coarser than P pictures; where they
// cost nearly as much, 15%.
TEST(RateSteady, BPicturesCoarserWhereAnchorsPredictWell) {
    // The B pictures' mean scale over the P pictures' in the fourth GOP.
    auto bOverP = [](double pShare) {
        RateController rc = Cif();
        rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
        // Macroblocks whose bits fall with the quantiser as real ones do;
        // the picture's mean scale.
        auto code = [&](char type, int32_t complexity) {
            rc.PictureStart(type, 0.1f, 396);
            int64_t total = 0, scales = 0;
            for (int m = 0; m < 396; ++m) {
                const int32_t scale = std::max(rc.MbQuantiser(1), 1);
                scales += scale;
                const int32_t bits = complexity / scale;
                rc.MbBits(bits);
                total += bits;
            }
            rc.PictureEnd(type, static_cast<int32_t>(total));
            return static_cast<double>(scales) / 396;
        };
        const int32_t intra = 3000, predicted = static_cast<int32_t>(intra * pShare), bi = predicted / 2;
        double p = 0, b = 0;
        for (int gop = 0; gop < 4; ++gop) {
            rc.GopStart(0.f, 16);
            code('I', intra);
            p = b = 0;
            for (int group = 0; group < 5; ++group) {
                p += code('P', predicted);
                b += code('B', bi) + code('B', bi);
            }
        }
        return (b / 10) / (p / 5);
    };
    const double well = bOverP(0.2), poor = bOverP(0.9);
    EXPECT_NEAR(well, 1.4, 0.1);
    EXPECT_NEAR(poor, 1.15, 0.1);
    EXPECT_GT(well, poor + 0.1);
}

// Pictures that want far more than the buffer holds: their macroblocks turn
// to the least they can be coded with once starved (uncoded P, DC-only I),
// and the P pictures leave the next I picture room for its DC coefficients,
// so the modelled decoder buffer never runs dry.
TEST(RateSteady, StarvedPicturesLeaveTheNextIPictureItsDcCoefficients) {
    RateController rc;  // CIF at 250 kbit/s: 10 000 bits a picture
    rc.SetBitRate(250000);
    rc.SequenceStart(352, 288, 25.0f, "IBBPBBPBBPBBPBBP");
    rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
    rc.SetVbvSize(10 * 16384);
    rc.GopStart(0.f, 16);
    auto code = [&](char type, int32_t leastBits) {
        rc.PictureStart(type, 0.1f, 396);
        int32_t total = 0;
        for (int m = 0; m < 396; ++m) {
            const int32_t bits = rc.MbQuantiser(1) < 0 ? leastBits : 3000;
            rc.MbBits(bits);
            total += bits;
        }
        rc.PictureEnd(type, total);
        return rc.VbvOccupancy();
    };
    EXPECT_GT(code('I', 48), 0);
    for (int p = 0; p < 5; ++p) EXPECT_GT(code('P', 12), 0) << "P picture " << p;
    EXPECT_GT(code('I', 48), 0) << "the I picture after them";
}

// An I picture whose DC coefficients alone nearly fill the buffer: its
// macroblocks are coded in full (2400 bits, noise) only while the rest of
// the picture can still keep its own DC coefficients, those of the lower
// half costing three times the upper half's, and the decoder buffer holds
// the picture.  A change of quantiser costs a macroblock 6 bits more.
TEST(RateSteady, AnIPictureKeepsWhatItsOwnMacroblocksDcCoefficientsNeed) {
    RateController rc;  // CIF at 64 kbit/s, a 32 768-bit buffer
    rc.SetBitRate(64000);
    rc.SequenceStart(352, 288, 25.0f, "IBBPBBPBBPBBPBBP");
    rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
    rc.SetVbvSize(2 * 16384);
    rc.GopStart(0.f, 16);
    std::vector<int32_t> dc(396);
    for (int m = 0; m < 396; ++m) dc[m] = m < 198 ? 30 : 90;  // 23 760 bits
    rc.PictureStart('I', 0.5f, 396);
    rc.SetIntraMacroblockBits(dc.data());
    const int64_t holds = int64_t{rc.VbvOccupancy()} + rc.PictureTarget();
    int64_t total = 0;
    int32_t full = 0, lastQ = 0;
    for (int m = 0; m < 396; ++m) {
        const int32_t q = rc.MbQuantiser(1);
        const int32_t bits = (q < 0 ? dc[m] : 2400) + (m > 0 && q != lastQ ? 6 : 0);
        full += q < 0 ? 0 : 1;
        lastQ = q;
        rc.MbBits(bits);
        total += bits;
    }
    EXPECT_GT(full, 0);
    EXPECT_LE(total, holds);
}

// A still camera at a high rate: each I picture takes most of the buffer,
// and the classic reserve of two pictures' bits leaves the P picture after
// it no target at all.  It is planned all the same (its scale within twice
// the other P pictures', as far as the low buffer lets it), not handed to
// the classic rule, which coded it at scale 19 here.
TEST(RateSteady, ThePictureAfterALargeIPictureKeepsThePlan) {
    RateController rc;
    rc.SetBitRate(1150000);
    rc.SequenceStart(352, 288, 25.0f, "IBBPBBPBBPBBPBBP");
    rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
    rc.SetVbvSize(20 * 16384);
    // Bits x scale of a whole picture, as the camera's pictures cost.
    const double complexity[3] = {520000, 120000, 55000};
    auto code = [&](char type) {
        const int t = type == 'I' ? 0 : type == 'P' ? 1 : 2;
        rc.PictureStart(type, type == 'I' ? 0.3f : 0.06f, 396);
        int32_t total = 0, qSum = 0;
        for (int m = 0; m < 396; ++m) {
            const int32_t q = rc.MbQuantiser(1);
            const int32_t scale = q < 0 ? 28 : q;
            const int32_t bits = static_cast<int32_t>(complexity[t] / 396 / scale);
            rc.MbBits(bits);
            total += bits;
            qSum += scale;
        }
        rc.PictureEnd(type, total);
        return qSum / 396.0;
    };
    const char* order = "IPBBPBBPBBPBBPBB";  // coded order
    double afterI = 0, others = 0;
    int othersCount = 0;
    for (int gop = 0; gop < 4; ++gop) {
        rc.GopStart(0.f, 16);
        for (int i = 0; i < 16; ++i) {
            const double q = code(order[i]);
            if (gop == 0 || order[i] != 'P') continue;
            if (i == 1) {
                afterI = std::max(afterI, q);
            } else {
                others += q;
                ++othersCount;
            }
        }
    }
    ASSERT_GT(othersCount, 0);
    EXPECT_LT(afterI, 2 * others / othersCount) << "the other P pictures: " << others / othersCount;
}

// A GOP longer than a pattern holds (counts of 1 I, 199 P and 400 B
// pictures): the bits its I picture took from the decoder buffer come back
// within a few dozen pictures, not over the GOP's 600, so a stream that
// ends early keeps its rate.  (Planned over the whole GOP, the buffer is
// still two thirds of the way down 30 pictures on.)
TEST(RateSteady, ALongGopRepaysItsIPictureSoon) {
    RateController rc;
    rc.SetBitRate(3000000);
    rc.SequenceStart(352, 288, 25.0f, 1, 199, 400);
    rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
    rc.SetVbvSize(60 * 16384);
    rc.GopStart(0.f, 600);
    // Macroblocks whose bits fall with the quantiser as real ones do, and
    // shares of what is left of the GOP as the host gives them.
    const int32_t perMb[3] = {8000, 3000, 2000};
    int32_t left[3] = {1, 199, 400};
    auto code = [&](int t) {
        double sum = 0;
        for (int k = 0; k < 3; ++k) sum += left[k] * perMb[k];
        rc.PictureStart("IPB"[t], static_cast<float>(perMb[t] / sum), 396);
        --left[t];
        int32_t total = 0;
        for (int m = 0; m < 396; ++m) {
            const int32_t q = rc.MbQuantiser(1);
            const int32_t bits = q < 0 ? 48 : perMb[t] / q;  // starved: DC coefficients only
            rc.MbBits(bits);
            total += bits;
        }
        rc.PictureEnd("IPB"[t], total);
    };
    const int32_t start = rc.VbvOccupancy();
    code(0);
    const int32_t afterI = rc.VbvOccupancy();
    ASSERT_LT(afterI, start - rc.VbvSize() / 4) << "the I picture should take a good part of the buffer";
    for (int i = 1; i <= 30; ++i) code(i % 3 == 0 ? 1 : 2);
    EXPECT_GT(rc.VbvOccupancy(), start - (start - afterI) / 5) << "30 pictures on";
}

}  // namespace
}  // namespace mpeg1enc

namespace mpeg1enc {
namespace {

// Pictures far cheaper at scale 1 than the rate pays for: the plan says by
// how much (a scale below 1, for the coders to spend the bits on finer
// levels), and a picture that then takes twice what scale 1 took keeps
// scale 1 throughout, since it expects the bits the plan gives.  At
// a rate that scale 1 exceeds there is nothing to spare.
TEST(RateSteady, BitsToSpareBeyondScaleOneAreOfferedAndSpentEvenly) {
    for (const int32_t complexity : {40, 4000}) {
        SCOPED_TRACE(complexity);
        RateController rc = Cif();
        rc.SetMbQuantiserPolicy(MbQuantiserPolicy::kSteady);
        rc.GopStart(0.f, 16);
        double surplus = 0;
        std::vector<int32_t> q;
        auto code = [&](char type, float share, double factor) {
            q.clear();
            rc.PictureStart(type, share, 396);
            surplus = rc.SurplusQuantiser();
            int32_t total = 0;
            for (int m = 0; m < 396; ++m) {
                const int32_t scale = rc.MbQuantiser(1);
                q.push_back(scale);
                const auto bits = static_cast<int32_t>(factor * complexity / std::max(scale, 1));
                rc.MbBits(bits);
                total += bits;
            }
            rc.PictureEnd(type, total);
        };
        code('I', 0.3f, 3.0);
        code('B', 0.05f, 0.5);
        code('B', 0.05f, 0.5);
        code('P', 0.2f, 1.0);
        code('B', 0.05f, 0.5);
        code('B', 0.05f, 0.5);
        code('P', 0.2f, 2.0);
        if (complexity == 4000) {
            EXPECT_EQ(surplus, 0.0);
            continue;
        }
        EXPECT_GT(surplus, 0.0);
        EXPECT_LT(surplus, 1.0);
        EXPECT_EQ(*std::max_element(q.begin(), q.end()), 1);
    }
}

}  // namespace
}  // namespace mpeg1enc
