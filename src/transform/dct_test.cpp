/*
 * Checks the forward and inverse 8x8 DCT routines chosen by TransformsFor against a
 * double-precision DCT, against blocks with known results and against each other. Parameterised
 * fixtures run each test body once per instruction set: TransformTest fetches the function table
 * into t_ before the body, while the accuracy test fetches its own, and both skip sets the CPU
 * lacks. Random data comes from a generator created afresh in each test, so the implementations
 * see identical blocks and one digest can hold for them all. Output blocks are usually prefilled
 * with junk, so a position left unwritten shows up as a mismatch.
 */
#include "transform/dct.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace mpeg1enc {
namespace {

// The 32-byte alignment allows aligned 256-bit loads and stores, and C++17 allocation keeps it for
// blocks held in a std::vector. A plain `Block b;` leaves the values uninitialised.
struct alignas(32) Block {
    int16_t v[64];
};

// The pseudo-random generator of the IEEE 1180 test procedure (32-bit
// arithmetic): a value in -lo..hi.
class Ieee1180Random {
public:
    // The lower bound is passed as a magnitude: Next(256, 255) scales x to 0..511 and subtracts
    // 256, giving -256..255. Next(0, 63) gives 0..63.
    int32_t Next(int32_t lo, int32_t hi) {
        // Unsigned arithmetic makes the overflow wrap modulo 2^32, which the sequence relies on.
        state_ = state_ * 1103515245u + 12345u;
        // The mask drops the top and bottom bits, so the largest numerator is one below the
        // divisor and x stays under 1. Without that, the result could reach hi + 1.
        const double x = static_cast<double>(state_ & 0x7ffffffeu) / static_cast<double>(0x7fffffff);
        return static_cast<int32_t>(x * (lo + hi + 1)) - lo;
    }

private:
    // The fixed seed makes each new generator repeat the same sequence. The pinned digest depends
    // on it.
    uint32_t state_ = 1;
};

// Orthonormal 8x8 DCT and inverse in double precision.
double Basis(int32_t k, int32_t n) {
    // These factors give each basis row unit length. A constant block of value k therefore has a
    // DC of 8k, since each of the two passes multiplies by the square root of 8.
    const double c = k == 0 ? std::sqrt(0.125) : 0.5;
    return c * std::cos((2 * n + 1) * k * M_PI / 16.0);
}

// Rows are frequencies and columns are sample positions. The static local is computed on the first
// call and shared by both exact transforms.
const std::array<double, 64>& BasisTable() {
    static const std::array<double, 64> table = [] {
        std::array<double, 64> t{};
        for (int32_t k = 0; k < 8; ++k)
            for (int32_t n = 0; n < 8; ++n) t[8 * k + n] = Basis(k, n);
        return t;
    }();
    return table;
}

// Works as two one-dimensional passes, rows into tmp and then columns into out, which equals the
// full two-dimensional sum at far less cost. The results stay unrounded so that callers can see
// how close a value is to a half.
std::array<double, 64> ExactForward(const int16_t* f) {
    const auto& b = BasisTable();
    std::array<double, 64> tmp{}, out{};
    for (int32_t y = 0; y < 8; ++y)  // along rows
        for (int32_t u = 0; u < 8; ++u) {
            double s = 0;
            for (int32_t x = 0; x < 8; ++x) s += b[8 * u + x] * f[8 * y + x];
            tmp[8 * y + u] = s;
        }
    for (int32_t v = 0; v < 8; ++v)  // down columns
        for (int32_t u = 0; u < 8; ++u) {
            double s = 0;
            for (int32_t y = 0; y < 8; ++y) s += b[8 * v + y] * tmp[8 * y + u];
            out[8 * v + u] = s;
        }
    return out;
}

// Because the basis is orthonormal, the inverse uses the same table transposed: the sums run over
// the frequency index u or v instead of the sample index. Applied to unrounded ExactForward output
// it would restore the samples up to double rounding.
std::array<double, 64> ExactInverse(const int16_t* c) {
    const auto& b = BasisTable();
    std::array<double, 64> tmp{}, out{};
    for (int32_t v = 0; v < 8; ++v)
        for (int32_t x = 0; x < 8; ++x) {
            double s = 0;
            for (int32_t u = 0; u < 8; ++u) s += b[8 * u + x] * c[8 * v + u];
            tmp[8 * v + x] = s;
        }
    for (int32_t y = 0; y < 8; ++y)
        for (int32_t x = 0; x < 8; ++x) {
            double s = 0;
            for (int32_t v = 0; v < 8; ++v) s += b[8 * v + y] * tmp[8 * v + x];
            out[8 * y + x] = s;
        }
    return out;
}

// Supplies the count argument of inverseDct, which limits how many nonzero coefficients are used.
int32_t CountNonzero(const Block& b) {
    return static_cast<int32_t>(std::count_if(b.v, b.v + 64, [](int16_t c) { return c != 0; }));
}

Block Constant(int16_t k) {
    Block b;
    std::fill(b.v, b.v + 64, k);
    return b;
}

// Same as Constant, but the name marks a block whose contents the call under test is expected to
// overwrite.
Block Filled(int16_t garbage) { return Constant(garbage); }

::testing::AssertionResult SameBlock(const Block& got, const Block& want) {
    // Stops at the first difference, so a failure names one position in raster order even if the
    // whole block is wrong.
    for (int32_t i = 0; i < 64; ++i)
        if (got.v[i] != want.v[i])
            return ::testing::AssertionFailure()
                   << "position " << i << " (row " << i / 8 << ", column " << i % 8 << "): got " << got.v[i]
                   << ", want " << want.v[i];
    return ::testing::AssertionSuccess();
}

// Every version the build can run here, each tested for behaviour and the
// SIMD ones also against the plain one.
struct Implementation {
    // Becomes part of the generated test names, so it must be unique and hold only letters, digits
    // and underscores.
    std::string name;
    CpuFeatures features;
};

// GoogleTest finds this by argument-dependent lookup and prints the name in failure messages
// instead of the raw bytes of the struct.
void PrintTo(const Implementation& impl, std::ostream* os) { *os << impl.name; }

// The features accumulate, so the Avx2 entry has sse2 set as well. The plain version must stay
// first because SimdImplementations drops the first entry.
std::vector<Implementation> AllImplementations() {
    std::vector<Implementation> list{{"Reference", CpuFeatures{}}};
    CpuFeatures f;
    f.sse2 = true;
    list.push_back({"Sse2", f});
    f.avx2 = true;
    list.push_back({"Avx2", f});
    return list;
}

std::vector<Implementation> SimdImplementations() {
    std::vector<Implementation> list = AllImplementations();
    list.erase(list.begin());
    return list;
}

// A requirement counts only if it is set, so the entry with no features runs on any CPU.
bool Runnable(const CpuFeatures& f) {
    const CpuFeatures& cpu = DetectedCpuFeatures();
    return (!f.sse2 || cpu.sse2) && (!f.avx2 || cpu.avx2);
}

class TransformTest : public ::testing::TestWithParam<Implementation> {
protected:
    // GoogleTest does not run the test body after a skip in SetUp, so t_ is never used with its
    // table unfetched.
    void SetUp() override {
        if (!Runnable(GetParam().features)) GTEST_SKIP() << GetParam().name << " not supported by this CPU";
        t_ = TransformsFor(GetParam().features);
    }
    TransformTable t_;
};

std::string ImplementationName(const ::testing::TestParamInfo<Implementation>& info) { return info.param.name; }

// ---------------------------------------------------------------------------
// Inverse accuracy: the IEEE 1180-1990 procedure.

struct Ieee1180Range {
    int32_t lo, hi, sign;
};

// The parameter is a pair of implementation and sample range, so this suite cannot share the
// TransformTest fixture and repeats the CPU check in its body.
class InverseIeee1180 : public ::testing::TestWithParam<std::tuple<Implementation, Ieee1180Range>> {};

// The bounds are stored as magnitudes, so no minus sign gets into the name, where GoogleTest would
// reject it. An example is Sse2_L256_H255_neg.
std::string Ieee1180Name(const ::testing::TestParamInfo<InverseIeee1180::ParamType>& info) {
    const Implementation& impl = std::get<0>(info.param);
    const Ieee1180Range& r = std::get<1>(info.param);
    return impl.name + "_L" + std::to_string(r.lo) + "_H" + std::to_string(r.hi) + (r.sign > 0 ? "_pos" : "_neg");
}

// Each round turns random samples into rounded coefficients with the exact forward transform, then
// inverts those with both the exact and the tested code. Both inverses start from the same
// integers, so the error measured belongs to the tested inverse alone.
TEST_P(InverseIeee1180, MeetsAccuracyLimits) {
    const auto& [impl, range] = GetParam();
    if (!Runnable(impl.features)) GTEST_SKIP();
    const TransformTable t = TransformsFor(impl.features);
    constexpr int32_t kBlocks = 10000;

    Ieee1180Random rng;
    // Errors are summed per position with and without sign: the signed sum exposes a bias, the
    // squared sum the overall size of the errors.
    std::array<int64_t, 64> sumErr{}, sumSq{};
    int32_t peak = 0;
    for (int32_t n = 0; n < kBlocks; ++n) {
        Block input;
        // The sign is applied after drawing, so the range 256, 255 with sign -1 yields -255..256
        // from the mirrored sequence.
        for (auto& s : input.v) s = static_cast<int16_t>(range.sign * rng.Next(range.lo, range.hi));
        const auto exactCoef = ExactForward(input.v);
        Block coef;
        // Coefficients are rounded and held to 12 bits before either inverse sees them.
        for (int32_t i = 0; i < 64; ++i)
            coef.v[i] = static_cast<int16_t>(std::clamp(std::nearbyint(exactCoef[i]), -2048.0, 2047.0));
        const auto exactOut = ExactInverse(coef.v);
        Block out = Filled(0x5a5a);
        // An all-zero block may occur for narrow ranges; count 1 covers it.
        t.inverseDct(coef.v, out.v, std::max(CountNonzero(coef), 1));
        for (int32_t i = 0; i < 64; ++i) {
            // Expected and actual values are limited to the same 9-bit range, so overshoot beyond
            // it on either side does not count as an error.
            const int32_t want = static_cast<int32_t>(std::clamp(std::nearbyint(exactOut[i]), -256.0, 255.0));
            const int32_t got = std::clamp<int32_t>(out.v[i], -256, 255);
            const int32_t e = got - want;
            sumErr[i] += e;
            sumSq[i] += e * e;
            peak = std::max(peak, std::abs(e));
        }
    }

    double worstPosMse = 0, worstPosMean = 0, totalErr = 0, totalSq = 0;
    for (int32_t i = 0; i < 64; ++i) {
        const double mse = static_cast<double>(sumSq[i]) / kBlocks;
        const double mean = static_cast<double>(sumErr[i]) / kBlocks;
        // Over 10000 blocks this allows a squared error sum of 600 at one position, and the mean
        // limit below allows a signed sum of 150. Checking positions singly keeps a bad one from
        // hiding in the average.
        EXPECT_LE(mse, 0.06) << "position " << i;
        EXPECT_LE(std::abs(mean), 0.015) << "position " << i;
        worstPosMse = std::max(worstPosMse, mse);
        worstPosMean = std::max(worstPosMean, std::abs(mean));
        totalErr += static_cast<double>(sumErr[i]);
        totalSq += static_cast<double>(sumSq[i]);
    }
    // The overall figures divide by all 640000 samples, so the limits below allow a total squared
    // error of 12800 and a net signed error of 960.
    const double overallMse = totalSq / (64.0 * kBlocks), overallMean = totalErr / (64.0 * kBlocks);
    EXPECT_LE(peak, 1);
    EXPECT_LE(overallMse, 0.02);
    EXPECT_LE(std::abs(overallMean), 0.0015);
    std::printf("IEEE 1180 %s L=%d H=%d sign=%+d: peak %d, worst pmse %.4f, omse %.5f, worst pme %.4f, ome %.5f\n",
                impl.name.c_str(), range.lo, range.hi, range.sign, peak, worstPosMse, overallMse, worstPosMean,
                overallMean);
}

// Combine runs each implementation with each of the six ranges, 18 cases in all.
INSTANTIATE_TEST_SUITE_P(
    Dct, InverseIeee1180,
    ::testing::Combine(::testing::ValuesIn(AllImplementations()),
                       ::testing::Values(Ieee1180Range{256, 255, 1}, Ieee1180Range{256, 255, -1},
                                         Ieee1180Range{5, 5, 1}, Ieee1180Range{5, 5, -1},
                                         Ieee1180Range{300, 300, 1}, Ieee1180Range{300, 300, -1})),
    Ieee1180Name);

TEST_P(TransformTest, InverseOfZeroBlockIsZero) {
    const Block zero = Constant(0);
    Block out = Filled(0x1234);
    // The count asks for one nonzero coefficient that does not exist, so the scan has to end at
    // the block's end and still write all 64 outputs.
    t_.inverseDct(zero.v, out.v, 1);
    EXPECT_TRUE(SameBlock(out, zero));
}

// ---------------------------------------------------------------------------
// Forward accuracy: the exact DCT rounded to nearest, except where the exact
// value lies so close to a half that single-precision error may tip it.
// Where u and v are 0 or 4 the flowgraph is exact (multiples of 1/8), so
// there the ties must go to even.

TEST_P(TransformTest, ForwardMatchesExactDctRounded) {
    constexpr double kNearHalf = 1e-3;  // observed float error stays below 2e-4
    struct Range {
        int32_t lo, hi;
    };
    Ieee1180Random rng;
    int32_t ambiguous = 0, ties = 0;
    constexpr int32_t kBlocks = 20000;
    // The generator carries on from the first range into the second, so the order of the ranges
    // affects the data.
    for (const Range range : {Range{0, 255}, Range{255, 255}}) {  // samples 0..255, residuals -255..255
        for (int32_t n = 0; n < kBlocks; ++n) {
            Block in;
            for (auto& s : in.v) s = static_cast<int16_t>(rng.Next(range.lo, range.hi));
            const Block original = in;
            Block coef = Filled(0x2222);
            t_.forwardDct(in.v, coef.v);
            // Must come before the exact transform, which reads the same block and would otherwise
            // be computed from altered samples.
            ASSERT_TRUE(SameBlock(in, original)) << "input modified";
            const auto exact = ExactForward(in.v);
            for (int32_t i = 0; i < 64; ++i) {
                const double lower = std::floor(exact[i]);
                // Selects positions 0, 4, 32 and 36. Each basis value there is plus or minus the
                // square root of 1/8, so a product of two is plus or minus 1/8.
                if (i % 4 == 0 && i / 8 % 4 == 0) {
                    // Rounding to whole eighths removes the double-precision noise, so a tie is
                    // recognised exactly. For example 20 eighths is 2.5 and must give 2, while 28
                    // eighths is 3.5 and must give 4.
                    const double eighths = std::round(exact[i] * 8);
                    ties += static_cast<int32_t>(std::fmod(std::abs(eighths), 8.0) == 4.0);
                    ASSERT_EQ(coef.v[i], std::nearbyint(eighths / 8)) << "position " << i << " exact " << exact[i];
                } else if (std::abs(exact[i] - lower - 0.5) < kNearHalf) {
                    ++ambiguous;
                    // Either neighbour is accepted here: an exact value of 7.4996 lies 0.0004 from
                    // the half, so 7 and 8 both pass.
                    ASSERT_TRUE(coef.v[i] == lower || coef.v[i] == lower + 1)
                        << "position " << i << " exact " << exact[i] << " got " << coef.v[i];
                } else {
                    ASSERT_EQ(coef.v[i], std::nearbyint(exact[i])) << "position " << i << " exact " << exact[i];
                }
            }
        }
    }
    EXPECT_GT(ties, 1000);                      // the tie rule was exercised
    // The bound is one percent of the 2560000 coefficients compared, or 25600.
    EXPECT_LT(ambiguous, 2 * kBlocks * 64 / 100);  // the exemption stays an exception
}

TEST_P(TransformTest, ForwardLowEqualsForwardOnLowCornerAndZeroesTheRest) {
    Ieee1180Random rng;
    std::vector<Block> inputs = {Constant(0), Constant(255), Constant(-255), Constant(INT16_MAX),
                                 Constant(INT16_MIN)};
    for (int32_t n = 0; n < 2000; ++n) {
        Block b;
        // Odd rounds use residuals in -255..255, even rounds samples in 0..255.
        const int32_t lo = n % 2 ? 255 : 0;
        for (auto& s : b.v) s = static_cast<int16_t>(rng.Next(lo, 255));
        inputs.push_back(b);
    }
    for (const Block& in : inputs) {
        Block full = Filled(0x3333), low = Filled(0x7777);
        t_.forwardDct(in.v, full.v);
        t_.forwardDctLow(in.v, low.v);
        // Only the 4x4 corner is copied from the full transform. The other 48 positions must come
        // out as zeros, which the junk in `low` would reveal if they were not written.
        Block want = Constant(0);
        for (int32_t v = 0; v < 4; ++v)
            for (int32_t u = 0; u < 4; ++u) want.v[8 * v + u] = full.v[8 * v + u];
        ASSERT_TRUE(SameBlock(low, want));
    }
}

// ---------------------------------------------------------------------------
// Known blocks.

TEST_P(TransformTest, ConstantBlocksGiveDcOnlyAndInvertBack) {
    for (const int16_t k : {0, 1, 10, 128, 255, -1, -128, -255}) {
        SCOPED_TRACE(k);
        const Block in = Constant(k);
        Block want = Constant(0);
        // A constant 255 gives a DC of 2040, and the inverse divides by 8 again to return 255 at
        // each position. The results are exact, so no tolerance is needed.
        want.v[0] = static_cast<int16_t>(8 * k);
        Block coef = Filled(0x4444), low = Filled(0x4444);
        t_.forwardDct(in.v, coef.v);
        t_.forwardDctLow(in.v, low.v);
        EXPECT_TRUE(SameBlock(coef, want));
        EXPECT_TRUE(SameBlock(low, want));
        Block back = Filled(0x4444);
        t_.inverseDct(coef.v, back.v, 1);
        EXPECT_TRUE(SameBlock(back, in));
    }
}

TEST_P(TransformTest, HorizontalRamp) {
    Block in;
    for (int32_t i = 0; i < 64; ++i) in.v[i] = static_cast<int16_t>(10 * (i % 8));
    Block want = Constant(0);
    // Each row holds 0, 10, .. 70, with mean 35, so the DC is 8 * 35 = 280. The ramp is
    // antisymmetric about its mean and the even cosines are symmetric, so the other even terms
    // vanish.
    const int16_t firstRow[8] = {280, -182, 0, -19, 0, -6, 0, -1};
    std::copy(firstRow, firstRow + 8, want.v);
    Block coef = Filled(0x5555);
    t_.forwardDct(in.v, coef.v);
    EXPECT_TRUE(SameBlock(coef, want));
    // The vertical ramp is its transpose.
    Block vin, vwant = Constant(0);
    for (int32_t i = 0; i < 64; ++i) vin.v[i] = static_cast<int16_t>(10 * (i / 8));
    // The same eight values move to the first column, which catches an implementation that mixes
    // up rows and columns.
    for (int32_t v = 0; v < 8; ++v) vwant.v[8 * v] = firstRow[v];
    t_.forwardDct(vin.v, coef.v);
    EXPECT_TRUE(SameBlock(coef, vwant));
}

// The count argument: only its low 8 bits matter, 0 acts as 1, and the scan
// stops after the count-th nonzero coefficient in raster order.
TEST_P(TransformTest, InverseCountHandling) {
    Block dc = Constant(0);
    dc.v[0] = 80;
    // The low 8 bits of these are 1, 0, 0 and 1, so each must use the DC alone: 80 / 8 = 10 at all
    // positions.
    for (const int32_t count : {1, 0, 256, 257}) {
        Block out = Filled(0x6666);
        t_.inverseDct(dc.v, out.v, count);
        EXPECT_TRUE(SameBlock(out, Constant(10))) << "count " << count;
    }

    Block two = dc;
    // Position 9 is row 1, column 1, which comes after the DC in raster order. A count of 1 must
    // therefore ignore it.
    two.v[9] = 100;
    Block dcOnly, both;
    t_.inverseDct(dc.v, dcOnly.v, 1);
    t_.inverseDct(two.v, both.v, 2);
    // Without a difference between the two results, the table below could not tell a count of 1
    // from a count of 2.
    EXPECT_FALSE(SameBlock(both, dcOnly));
    struct Case {
        int32_t count;
        const Block* want;
    };
    // 257 and 258 reduce to 1 and 2, which lets a caller pass the quantisers' level count with its
    // 256 flag still added. 3 and 64 exceed the two nonzero coefficients, so the scan runs to the
    // end of the block.
    for (const Case c : {Case{1, &dcOnly}, Case{257, &dcOnly}, Case{0, &dcOnly}, Case{256, &dcOnly},
                         Case{2, &both}, Case{258, &both}, Case{3, &both}, Case{64, &both}}) {
        Block out = Filled(0x6666);
        t_.inverseDct(two.v, out.v, c.count);
        EXPECT_TRUE(SameBlock(out, *c.want)) << "count " << c.count;
    }
}

// A count below the number of nonzero coefficients transforms the block
// truncated after the count-th nonzero one, bit for bit.
TEST_P(TransformTest, InverseCountTruncatesInRasterOrder) {
    Ieee1180Random rng;
    for (int32_t n = 0; n < 500; ++n) {
        Block coef = Constant(0);
        // Cycles through 1..64, so a position is filled with a chance of 1/64 up to certainty and
        // both sparse and dense blocks occur.
        const int32_t density = 1 + n % 64;
        for (auto& c : coef.v)
            if (rng.Next(0, 63) < density) c = static_cast<int16_t>(rng.Next(2048, 2047));
        const int32_t nonzero = CountNonzero(coef);
        if (nonzero == 0) continue;
        // Gives 1..nonzero, which includes the full count, where nothing is cut off.
        const int32_t count = 1 + rng.Next(0, nonzero - 1);
        Block truncated = coef;
        int32_t met = 0;
        // Builds the expected input by hand: the first `count` nonzero values stay and later ones
        // become zero, while zeros met on the way use up none of the count.
        for (auto& c : truncated.v)
            if (c != 0 && ++met > count) c = 0;
        Block got = Filled(0x0101), want = Filled(0x0202);
        t_.inverseDct(coef.v, got.v, count | (n % 3 == 0 ? 256 : 0));
        t_.inverseDct(truncated.v, want.v, count);
        ASSERT_TRUE(SameBlock(got, want)) << "count " << count << " of " << nonzero;
    }
}

TEST_P(TransformTest, InverseInPlaceEqualsOutOfPlace) {
    Ieee1180Random rng;
    for (int32_t n = 0; n < 200; ++n) {
        Block coef = Constant(0);
        for (auto& c : coef.v)
            if (rng.Next(0, 3) == 0) c = static_cast<int16_t>(rng.Next(1000, 1000));
        const int32_t count = std::max(CountNonzero(coef), 1);
        Block separate;
        t_.inverseDct(coef.v, separate.v, count);
        Block inPlace = coef;
        // Source and destination are the same block, so an implementation must not store a result
        // over a coefficient it has yet to read.
        t_.inverseDct(inPlace.v, inPlace.v, count);
        ASSERT_TRUE(SameBlock(inPlace, separate));
    }
}

// Results beyond int16 saturate instead of wrapping.
TEST_P(TransformTest, OutputsSaturate) {
    Block coef = Filled(0);
    t_.forwardDct(Constant(INT16_MAX).v, coef.v);  // DC would be 8 * 32767
    EXPECT_EQ(coef.v[0], INT16_MAX);
    t_.forwardDct(Constant(INT16_MIN).v, coef.v);
    EXPECT_EQ(coef.v[0], INT16_MIN);

    // All coefficients at the extreme: the samples near the corners reach
    // about seven times the int16 range.
    for (const int16_t k : {int16_t{INT16_MAX}, int16_t{INT16_MIN}}) {
        const Block big = Constant(k);
        Block out;
        t_.inverseDct(big.v, out.v, 64);
        // At the top left sample all the basis values are positive, so 64 equal coefficients add
        // up with the same sign and the result must stop at k itself.
        EXPECT_EQ(out.v[0], k);
        const auto exact = ExactInverse(big.v);
        for (int32_t i = 0; i < 64; ++i)
            EXPECT_NEAR(out.v[i], std::clamp(std::nearbyint(exact[i]), -32768.0, 32767.0), 1.0) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Dct, TransformTest, ::testing::ValuesIn(AllImplementations()), ImplementationName);

// ---------------------------------------------------------------------------
// SIMD versions against the plain ones, bit for bit.

class TransformSimdTest : public TransformTest {};

// Eight fixed blocks for the extremes and sharp patterns come first, followed by 3000 random ones.
std::vector<Block> ForwardInputs() {
    std::vector<Block> blocks = {Constant(0), Constant(255), Constant(-255), Constant(INT16_MAX),
                                 Constant(INT16_MIN)};
    Block checker, rows, impulse = Constant(0);
    for (int32_t i = 0; i < 64; ++i) {
        checker.v[i] = ((i / 8 + i % 8) % 2) ? 255 : -255;
        rows.v[i] = (i / 8) % 2 ? 255 : 0;
    }
    impulse.v[27] = 255;
    blocks.insert(blocks.end(), {checker, rows, impulse});
    Ieee1180Random rng;
    for (int32_t n = 0; n < 3000; ++n) {
        Block b;
        // Rotates between samples, residuals and the full int16 range. The last kind reaches
        // saturation, where the SIMD and plain code must still agree.
        const int32_t kind = n % 3;
        for (auto& s : b.v)
            s = static_cast<int16_t>(kind == 0 ? rng.Next(0, 255) : kind == 1 ? rng.Next(255, 255)
                                                                              : rng.Next(32768, 32767));
        blocks.push_back(b);
    }
    return blocks;
}

TEST_P(TransformSimdTest, ForwardMatchesReferenceBitForBit) {
    for (const Block& in : ForwardInputs()) {
        // The two junk values differ, so a position that neither version writes fails the
        // comparison too.
        Block want = Filled(0x0f0f), got = Filled(0x7070);
        ForwardDctReference(in.v, want.v);
        t_.forwardDct(in.v, got.v);
        ASSERT_TRUE(SameBlock(got, want));
        ForwardDctLowReference(in.v, want.v);
        t_.forwardDctLow(in.v, got.v);
        ASSERT_TRUE(SameBlock(got, want));
    }
}

TEST_P(TransformSimdTest, InverseMatchesReferenceBitForBit) {
    struct Input {
        Block coef;
        int32_t count;
    };
    std::vector<Input> inputs;
    for (const int16_t k : {int16_t{2040}, int16_t{2048}, int16_t{-2048}, int16_t{4095}, int16_t{INT16_MAX},
                            int16_t{INT16_MIN}}) {
        inputs.push_back({Constant(k), 64});
        Block alternating;
        for (int32_t i = 0; i < 64; ++i) alternating.v[i] = static_cast<int16_t>(i % 2 ? k : -k);
        inputs.push_back({alternating, 64});
    }
    // DC-only blocks, and a single coefficient anywhere.
    for (int32_t dc = -32768; dc <= 32767; dc += 7) {
        Block coef = Constant(0);
        coef.v[0] = static_cast<int16_t>(dc);
        inputs.push_back({coef, 1});
        coef.v[0] = 0;
        coef.v[(dc + 32768) % 64] = static_cast<int16_t>(dc == 0 ? 1 : dc);
        inputs.push_back({coef, 1});
    }
    Ieee1180Random rng;
    for (int32_t n = 0; n < 5000; ++n) {
        Block coef = Constant(0);
        const int32_t density = 1 + n % 64;
        // Each fifth block uses nearly the full int16 range instead of the normal coefficient
        // range, to compare overflow behaviour.
        const int32_t magnitude = n % 5 == 0 ? 32767 : 2048;
        for (auto& c : coef.v)
            if (rng.Next(0, 63) < density) c = static_cast<int16_t>(rng.Next(magnitude, magnitude - 1));
        const int32_t nonzero = CountNonzero(coef);
        // Mostly the true count, sometimes fewer, sometimes with the flag.
        int32_t count = n % 4 == 3 && nonzero > 0 ? 1 + rng.Next(0, nonzero - 1) : std::max(nonzero, 1);
        // The flag leaves the low 8 bits alone, because the count is at most 64.
        if (n % 7 == 0) count |= 256;
        inputs.push_back({coef, count});
    }
    for (const Input& in : inputs) {
        Block want = Filled(0x0f0f), got = Filled(0x7070);
        InverseDctReference(in.coef.v, want.v, in.count);
        t_.inverseDct(in.coef.v, got.v, in.count);
        ASSERT_TRUE(SameBlock(got, want)) << "count " << in.count;
    }
}

INSTANTIATE_TEST_SUITE_P(Dct, TransformSimdTest,
                         ::testing::ValuesIn(SimdImplementations()),
                         ImplementationName);

// The exact bits are part of the contract (an encoder's reconstruction must
// not depend on the build): a digest of many outputs pins them.
TEST_P(TransformTest, OutputBitsArePinned) {
    uint64_t digest = 1469598103934665603u;  // FNV-1a
    const auto mix = [&digest](const Block& b) {
        for (const int16_t s : b.v) {
            // The cast to unsigned keeps a negative value within 16 bits, so -1 enters as 65535
            // instead of flipping the upper bits of the digest. Multiplying after each XOR makes
            // the result depend on order as well as content.
            digest = (digest ^ static_cast<uint16_t>(s)) * 1099511628211u;
        }
    };
    Ieee1180Random rng;
    for (int32_t n = 0; n < 4000; ++n) {
        Block in, out;
        for (auto& s : in.v) s = static_cast<int16_t>(n % 2 ? rng.Next(255, 255) : rng.Next(0, 255));
        t_.forwardDct(in.v, out.v);
        mix(out);
        t_.forwardDctLow(in.v, out.v);
        mix(out);
        Block coef = Constant(0);
        for (auto& c : coef.v)
            if (rng.Next(0, 7) == 0) c = static_cast<int16_t>(rng.Next(2048, 2047));
        // A count of 5 puts truncated blocks into the digest, while 64 uses the whole block.
        t_.inverseDct(coef.v, out.v, n % 3 == 0 ? 5 : 64);
        mix(out);
    }
    // One constant serves all implementations. It also depends on the generator, the ranges, the
    // block count and the order of the mix calls, so changing any of these changes it even if the
    // transforms stay the same.
    EXPECT_EQ(digest, 10350656550873995123u);
}

TEST(TransformTable, WithoutSimdFeaturesUsesReference) {
    // Compares function pointers instead of results, since equal output could not show which
    // version was selected.
    const TransformTable t = TransformsFor(CpuFeatures{});
    EXPECT_EQ(t.forwardDct, &ForwardDctReference);
    EXPECT_EQ(t.inverseDct, &InverseDctReference);
    EXPECT_EQ(t.forwardDctLow, &ForwardDctLowReference);

    TransformTable installed;
    InstallTransforms(installed);
    // Installing must amount to selecting for the usable features, so production code and tests
    // reach the same functions.
    const TransformTable usable = TransformsFor(UsableCpuFeatures());
    EXPECT_EQ(installed.forwardDct, usable.forwardDct);
    EXPECT_EQ(installed.inverseDct, usable.inverseDct);
    EXPECT_EQ(installed.forwardDctLow, usable.forwardDctLow);
}

}  // namespace
}  // namespace mpeg1enc
