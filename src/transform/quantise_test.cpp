/*
 * Checks the quantiser kernels against arithmetic models written separately in this file, and the
 * SIMD kernels against the reference kernels where a divisor need not come from a quantiser scale.
 * A test builds a block and a divisor matrix, RunMember calls one table entry on them, and
 * Difference compares levels, dequantised values and count with an Expected from ModelIntra or
 * ModelInter. Buffers start filled with a sentinel, so a missing or stray write shows up as a
 * wrong value. Later tests cover the matrices, the truncation of blocks and the choice of table by
 * CPU features.
 */
#include "transform/quantise.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/cpu.h"

namespace mpeg1enc {
namespace {

using Block = std::array<int16_t, 64>;
using Matrix = std::array<uint16_t, 64>;

struct KernelSet {
    std::string name;
    QuantiserTable table;
    // The table holds just function pointers, so the rounding is kept beside it. It picks the
    // intra model in CheckAllMembers and the matching reference in ReferenceOf.
    IntraRounding rounding;
};

// The reference and every SIMD set this CPU can run, for each intra
// rounding; each reference comes before the SIMD sets of its rounding.
std::vector<KernelSet> KernelSets() {
    std::vector<KernelSet> sets;
    const CpuFeatures& cpu = DetectedCpuFeatures();
    for (const IntraRounding r : {IntraRounding::kNearest, IntraRounding::kLow}) {
        const std::string suffix = r == IntraRounding::kLow ? " (low intra rounding)" : "";
        sets.push_back({"reference" + suffix, ReferenceQuantisers(r), r});
        // The kernels really run in these tests, so a set is added only if the CPU has its
        // instructions. On a CPU without AVX2 the tests pass without having exercised that set.
        if (cpu.sse2) sets.push_back({"sse2" + suffix, Sse2Quantisers(r), r});
        if (cpu.avx2) sets.push_back({"avx2" + suffix, Avx2Quantisers(r), r});
    }
    return sets;
}

// The reference set of a set's rounding.
const KernelSet& ReferenceOf(const std::vector<KernelSet>& sets, const KernelSet& set) {
    // Takes the first set with the same rounding, which is the reference because KernelSets pushes
    // it ahead of the SIMD sets. Changing that push order would make SIMD kernels be compared with
    // themselves.
    for (const KernelSet& s : sets)
        if (s.rounding == set.rounding) return s;
    return sets[0];
}

// Indices are in natural order, row i / 8 and column i % 8: 27 is row 3, column 3 and inside,
// while 4 (column 4) and 32 (row 4) are outside.
bool InRegion(int i) { return i / 8 < 4 && i % 8 < 4; }

// ---- Independent model: the rounding rules stated as arithmetic on q and W,
// and the reconstruction an MPEG-1 decoder performs.

int Sign(int v) { return (v > 0) - (v < 0); }

// The matrix divisor is 2 q W, so 16|c| over the divisor equals the 8|c| / (q W) used here. With c
// = -58, q = 1, W = 83 the low branch gives (3712 + 249) / 664 = 5. The nearest branch has 464 /
// 83 = 5 with remainder 49, and 98 > 83 raises it to 6. The sign is put back after the magnitude
// is capped at 255.
int ModelIntraAc(int c, int q, int w, IntraRounding rounding) {
    if (rounding == IntraRounding::kLow) {
        // floor(8|c| / (q W) + 3/8).
        const int l = (64 * std::abs(c) + 3 * q * w) / (8 * q * w);
        return Sign(c) * std::min(l, 255);
    }
    // 8|c| / (q W) to nearest, halves toward zero.
    const int num = 8 * std::abs(c), den = q * w;
    int l = num / den;
    // The comparison must be strict to send halves toward zero: c = 24, q = 8, W = 16 gives 192 /
    // 128 = 1 remainder 64, and 128 > 128 fails, so the level stays 1. With c = 25 the remainder
    // is 72 and the level becomes 2.
    if (2 * (num % den) > den) ++l;
    return Sign(c) * std::min(l, 255);
}

// DC ignores both q and the matrix. 3 gives 0 and 4 gives 1; negative input ends at 0, and 2047
// gives 256 before the clamp brings it to 255.
int ModelIntraDc(int c) { return std::clamp(static_cast<int>(std::floor((c + 4) / 8.0)), 0, 255); }

// The integer form of the ceiling adds 2q - 1 before dividing. For q = 4, c = 16 gives 23 / 8 - 1
// = 1 and c = 17 gives 24 / 8 - 1 = 2. For c = 0 the expression is -1, which the max turns into 0.
int ModelInter(int c, int q) {
    // ceil(|c| / 2q) - 1: a dead zone of 2q.
    const int l = std::max((std::abs(c) + 2 * q - 1) / (2 * q) - 1, 0);
    return Sign(c) * std::min(l, 255);
}

int DecoderClip(int rec) { return std::clamp(rec, -2048, 2047); }

// Division truncates toward zero, and an even result then moves one step toward zero: level 1, q =
// 8, W = 16 gives 16, then 15. Zero stays zero because Sign(0) is 0. Clipping has to come last,
// since -2048 is even and would otherwise be changed to -2047.
int DecoderIntra(int level, int q, int w) {
    int rec = (2 * level * q * w) / 16;
    if ((rec & 1) == 0) rec -= Sign(rec);
    return DecoderClip(rec);
}

int DecoderInter(int level, int q) {
    if (level == 0) return 0;
    // The weight is 16 at every position, so it cancels the division and leaves (2 level + sign)
    // q. Level 1 gives 12, then 11, at q = 4, but 9 at q = 3, which is already odd.
    int rec = ((2 * level + Sign(level)) * q * 16) / 16;
    if ((rec & 1) == 0) rec -= Sign(rec);
    return DecoderClip(rec);
}

struct Expected {
    // Zero initialisation carries meaning for the 4x4 members: ModelInter skips positions outside
    // the region, and the zeros left in dequant are what the reconstructing member must write
    // there.
    Block levels{}, dequant{};
    int32_t count = 0;
};

// Mirrors the packed return value: the number of nonzero levels in the low bits, plus 256 if
// position 0, 1 or 8 is nonzero. At most 64 levels can be counted, so the two parts cannot
// overlap. All three flag positions lie inside the 4x4 region.
int32_t ModelCount(const Block& levels, bool region4x4) {
    int32_t n = 0;
    for (int i = 0; i < 64; ++i) n += (!region4x4 || InRegion(i)) && levels[i] != 0;
    return n + ((levels[0] | levels[1] | levels[8]) ? 256 : 0);
}

Expected ModelIntra(const Block& c, int q, IntraRounding rounding) {
    Expected e;
    e.levels[0] = static_cast<int16_t>(ModelIntraDc(c[0]));
    e.dequant[0] = static_cast<int16_t>(8 * e.levels[0]);
    for (int i = 1; i < 64; ++i) {
        e.levels[i] = static_cast<int16_t>(ModelIntraAc(c[i], q, kDefaultIntraMatrix[i], rounding));
        e.dequant[i] = static_cast<int16_t>(DecoderIntra(e.levels[i], q, kDefaultIntraMatrix[i]));
    }
    e.count = ModelCount(e.levels, false);
    return e;
}

Expected ModelInter(const Block& c, int q, bool region4x4) {
    Expected e;
    for (int i = 0; i < 64; ++i) {
        if (region4x4 && !InRegion(i)) continue;
        e.levels[i] = static_cast<int16_t>(ModelInter(c[i], q));
        e.dequant[i] = static_cast<int16_t>(DecoderInter(e.levels[i], q));
    }
    e.count = ModelCount(e.levels, region4x4);
    return e;
}

// ---- Running the members.

enum Member { kIntraRecon, kInterRecon, kInter4x4Recon, kIntra, kInter, kInter4x4, kMemberCount };
// Indexed by Member, so the names must stay in the order of the enumerators.
const char* const kMemberNames[] = {"quantiseIntraRecon", "quantiseInterRecon", "quantiseInter4x4Recon",
                                    "quantiseIntra",      "quantiseInter",      "quantiseInter4x4"};

bool IsIntra(int m) { return m == kIntraRecon || m == kIntra; }
bool Is4x4(int m) { return m == kInter4x4Recon || m == kInter4x4; }
// Depends on the three reconstructing members coming first in the enum; a new one placed after
// kInter4x4Recon would be taken for a levels-only member.
bool IsRecon(int m) { return m <= kInter4x4Recon; }

// 0x5A5A is 23130, outside both the level range -255..255 and the reconstruction range
// -2048..2047, so an element left unwritten cannot pass for a result.
constexpr int16_t kSentinel = 0x5A5A;

struct Output {
    alignas(16) Block levels;
    alignas(16) Block dequant;
    int32_t count;
};

// Levels go to a separate buffer, or over the coefficients when `inPlace`.
// Outside the 4x4 region the level buffer starts as the sentinel (separate)
// or the input (in place), and must keep it; dequant starts as the sentinel.
Output RunMember(const QuantiserTable& t, int member, const Block& coef, const Matrix& matrix, bool inPlace) {
    Output out;
    // A private copy lets the in-place mode overwrite the coefficients while the caller's block
    // stays intact for the comparison and for the next member.
    alignas(16) Block in = coef;
    out.levels.fill(kSentinel);
    out.dequant.fill(kSentinel);
    int16_t* levels = inPlace ? in.data() : out.levels.data();
    switch (member) {
        case kIntraRecon: out.count = t.quantiseIntraRecon(levels, out.dequant.data(), in.data(), matrix.data()); break;
        case kInterRecon: out.count = t.quantiseInterRecon(levels, out.dequant.data(), in.data(), matrix.data()); break;
        case kInter4x4Recon:
            out.count = t.quantiseInter4x4Recon(levels, out.dequant.data(), in.data(), matrix.data());
            break;
        case kIntra: out.count = t.quantiseIntra(levels, in.data(), matrix.data()); break;
        case kInter: out.count = t.quantiseInter(levels, in.data(), matrix.data()); break;
        case kInter4x4: out.count = t.quantiseInter4x4(levels, in.data(), matrix.data()); break;
    }
    // In place, the levels are in the input buffer, so they are copied to where Difference looks
    // for them in both modes.
    if (inPlace) out.levels = in;
    return out;
}

Matrix IntraMatrix(int q) {
    Matrix m;
    RebuildIntraMatrix(m.data(), q);
    return m;
}

Matrix NonIntraMatrix(int q) {
    Matrix m;
    RebuildNonIntraMatrix(m.data(), q);
    return m;
}

// Compares a member's output with the model; returns a description of the
// first difference, or an empty string.
std::string Difference(int member, const Output& got, const Expected& want, const Block& coef, bool inPlace) {
    auto at = [&](const char* what, int i, int g, int w) {
        return std::string(what) + "[" + std::to_string(i) + "] = " + std::to_string(g) + ", want " +
               std::to_string(w) + " (coef " + std::to_string(coef[i]) + ")";
    };
    if (got.count != want.count)
        return "count " + std::to_string(got.count) + ", want " + std::to_string(want.count);
    for (int i = 0; i < 64; ++i) {
        const bool region = !Is4x4(member) || InRegion(i);
        // A 4x4 member must leave levels outside its region alone, so the expected value there is
        // whatever the buffer held before the call: the coefficient in place, the sentinel
        // otherwise.
        const int16_t wantLevel = region ? want.levels[i] : (inPlace ? coef[i] : kSentinel);
        if (got.levels[i] != wantLevel) return at("level", i, got.levels[i], wantLevel);
        // Levels-only members are not given the dequant buffer, so it must still be all sentinel.
        // A reconstructing 4x4 member is held to the zeros in `want` outside the region.
        const int16_t wantDequant = IsRecon(member) ? want.dequant[i] : kSentinel;
        if (got.dequant[i] != wantDequant) return at("dequant", i, got.dequant[i], wantDequant);
    }
    return {};
}

// Checks every member of every kernel set on `coef` at quantiser_scale q.
// Returns false once a difference was reported.
bool CheckAllMembers(const std::vector<KernelSet>& sets, const Block& coef, int q, bool inPlace) {
    const Matrix intra = IntraMatrix(q), inter = NonIntraMatrix(q);
    const Expected wantInter = ModelInter(coef, q, false), want4x4 = ModelInter(coef, q, true);
    // Indexed by the boolean rounding == kLow, so nearest must be first. The expected blocks are
    // worked out once per input and shared by all the kernel sets; non-intra results do not depend
    // on the rounding.
    const Expected wantIntraOf[2] = {ModelIntra(coef, q, IntraRounding::kNearest),
                                     ModelIntra(coef, q, IntraRounding::kLow)};
    for (const KernelSet& set : sets) {
        const Expected& wantIntra = wantIntraOf[set.rounding == IntraRounding::kLow];
        for (int member = 0; member < kMemberCount; ++member) {
            const Output got = RunMember(set.table, member, coef, IsIntra(member) ? intra : inter, inPlace);
            const Expected& want = IsIntra(member) ? wantIntra : Is4x4(member) ? want4x4 : wantInter;
            const std::string diff = Difference(member, got, want, coef, inPlace);
            if (!diff.empty()) {
                ADD_FAILURE() << set.name << "." << kMemberNames[member] << " q=" << q
                              << (inPlace ? " in place" : "") << ": " << diff;
                return false;
            }
        }
    }
    return true;
}

// Wraps modulo 4096 into -2048..2047. C++ keeps the sign of the dividend in %, hence the added
// 4096 and second remainder. 2048 becomes -2048, and 2047 + 67 * 63 = 6268 becomes -1924.
int16_t Wrap(int v) { return static_cast<int16_t>(((v + 2048) % 4096 + 4096) % 4096 - 2048); }

// Every coefficient value -2048..2047 at every position (so at every divisor
// the encoder builds) for every quantiser_scale, in two layouts: neighbours
// one apart (many all-zero groups around 0) and 67 apart (mixed groups).
TEST(Quantise, EveryMemberMatchesModelForEveryCoefficientAndScale) {
    const auto sets = KernelSets();
    for (int stride : {1, 67}) {
        for (int q = 1; q <= 31; ++q) {
            // For a fixed stride and position, the 4096 starts map one to one onto the 4096
            // wrapped values, so each position meets the whole range. The test stops at the first
            // reported difference to avoid a flood of repeats.
            for (int start = -2048; start < 2048; ++start) {
                Block coef;
                for (int i = 0; i < 64; ++i) coef[i] = Wrap(start + stride * i);
                if (!CheckAllMembers(sets, coef, q, false)) return;
            }
        }
    }
}

// Realistic and extreme blocks, quantised into a separate buffer and in place.
TEST(Quantise, RandomAndExtremeBlocksMatchModel) {
    const auto sets = KernelSets();
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> scale(1, 31), uniform(-2048, 2047), percent(0, 99);
    std::exponential_distribution<double> laplace(1.0);
    for (int n = 0; n < 20000; ++n) {
        Block coef;
        const int kind = n % 5;
        const double spread = 4.0 + 200.0 * (percent(rng) / 100.0);
        for (int i = 0; i < 64; ++i) {
            int v = 0;
            switch (kind) {
                case 0: v = uniform(rng); break;
                case 1: {  // decaying with frequency, mostly small
                    // Integer division makes this 1 + row + column: position 0 gets the full
                    // spread and position 63 a fifteenth of it.
                    const double s = spread / (1 + i / 8 + i % 8);
                    v = static_cast<int>(laplace(rng) * s) * (percent(rng) < 50 ? -1 : 1);
                    break;
                }
                case 2: v = percent(rng) < 90 ? 0 : uniform(rng); break;
                case 3: {  // saturation and range ends
                    // -2048 is the hardest magnitude for 16-bit lanes: times 16 it is 32768, which
                    // fits only as an unsigned value. 2040 gives DC level 255 without needing the
                    // clamp.
                    static const int kEdges[] = {-2048, -2047, 2047, 2046, -1, 0, 1, 2040, -2040};
                    v = kEdges[percent(rng) % 9];
                    break;
                }
                case 4: v = (percent(rng) - 50) / 2; break;  // around the dead zones
            }
            // The exponential draw in kind 1 has no upper bound, so this clamp is what keeps those
            // blocks in the coefficient range.
            coef[i] = static_cast<int16_t>(std::clamp(v, -2048, 2047));
        }
        if (kind == 1 && percent(rng) < 70) coef[0] = static_cast<int16_t>(percent(rng) * 20);
        // Odd blocks run in place. Since 2 and 5 share no factor, each of the five kinds gets both
        // modes.
        if (!CheckAllMembers(sets, coef, scale(rng), n % 2 == 1)) return;
    }
}

// The stand-alone dequantiser gives the decoder's coefficients for every
// level a quantiser can write, at every scale, intra and not.
TEST(Quantise, DequantiseLevelsIsTheDecodersReconstruction) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> level(-255, 255), dc(0, 255), pick(0, 9);
    for (int q = 1; q <= 31; ++q) {
        alignas(16) uint16_t intra[64], inter[64];
        RebuildIntraMatrix(intra, q);
        RebuildNonIntraMatrix(inter, q);
        for (int n = 0; n < 200; ++n) {
            alignas(16) Block levels;
            for (int i = 0; i < 64; ++i) {
                const int k = pick(rng);
                // Half the levels are zero and about a tenth are the extreme 255 or -255, whose
                // sign alternates from block to block.
                levels[i] = static_cast<int16_t>(k < 5 ? 0 : k == 9 ? (n % 2 ? 255 : -255) : level(rng));
            }
            alignas(16) Block got;
            DequantiseLevels(levels.data(), got.data(), inter, false);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(got[i], DecoderInter(levels[i], q)) << "inter q " << q << " at " << i;
            // The non-intra pass above allows a negative level 0. An intra DC level is 0..255, so
            // it is replaced before the intra pass.
            levels[0] = static_cast<int16_t>(dc(rng));
            DequantiseLevels(levels.data(), got.data(), intra, true);
            ASSERT_EQ(got[0], 8 * levels[0]) << "intra DC, q " << q;
            for (int i = 1; i < 64; ++i)
                ASSERT_EQ(got[i], DecoderIntra(levels[i], q, kDefaultIntraMatrix[i])) << "intra q " << q << " at " << i;
        }
    }
}

TEST(Quantise, UniformBlocksMatchModel) {
    const auto sets = KernelSets();
    for (int value : {0, 1, -1, 3, 4, 255, -255, 2040, 2047, -2047, -2048}) {
        // The non-intra divisor is the same everywhere, so with a uniform block every SIMD step is
        // wholly zero or wholly nonzero, which tests both the skipped and the divided path.
        for (int q : {1, 2, 8, 28, 31}) {
            Block coef;
            coef.fill(static_cast<int16_t>(value));
            if (!CheckAllMembers(sets, coef, q, false) || !CheckAllMembers(sets, coef, q, true)) return;
        }
    }
}

// The SIMD members handle any nonzero divisor, not only the built matrices.
TEST(Quantise, SimdMatchesReferenceForArbitraryDivisors) {
    const auto sets = KernelSets();
    std::mt19937 rng(7);
    // The models need q and W, which an arbitrary divisor does not have, so the reference kernel
    // supplies the expected output here. The range starts at 1 because a zero divisor is not
    // supported. Small divisors drive levels to the cap of 255, while large ones leave most at
    // zero.
    std::uniform_int_distribution<int> divisor(1, 65535), small(1, 64), value(-2048, 2047);
    for (int n = 0; n < 20000; ++n) {
        Matrix m;
        for (auto& d : m) d = static_cast<uint16_t>(n % 2 ? divisor(rng) : small(rng));
        Block coef;
        for (auto& c : coef) c = static_cast<int16_t>(value(rng));
        for (int member = 0; member < kMemberCount; ++member) {
            for (size_t s = 0; s < sets.size(); ++s) {
                const Output want = RunMember(ReferenceOf(sets, sets[s]).table, member, coef, m, false);
                const Output got = RunMember(sets[s].table, member, coef, m, false);
                ASSERT_EQ(got.count, want.count) << sets[s].name << "." << kMemberNames[member];
                ASSERT_EQ(got.levels, want.levels) << sets[s].name << "." << kMemberNames[member];
                ASSERT_EQ(got.dequant, want.dequant) << sets[s].name << "." << kMemberNames[member];
            }
        }
    }
}

// Uniform matrices, the non-intra ones (32 s) among them, take a faster
// division in some members; every value around them must still divide
// exactly, over every coefficient.
TEST(Quantise, SimdMatchesReferenceForUniformDivisors) {
    const auto sets = KernelSets();
    // 32 takes the AVX2 shift path, and 64, 96, 480, 960 and 992 the reciprocal path (scales 2, 3,
    // 15, 30 and 31). The rest must fall back to the float division: 1, 16, 31, 33 and 993 are not
    // multiples of 32, and 1024 and above exceed 31 * 32. At 65535, intra to nearest still reaches
    // level 1 for -2048, as 32768 + 32767 = 65535.
    for (const int d : {1, 16, 31, 32, 33, 64, 96, 480, 960, 992, 993, 1024, 1056, 2048, 4096, 65535}) {
        Matrix m;
        m.fill(static_cast<uint16_t>(d));
        for (int start = -2048; start < 2048; start += 64) {
            Block coef;
            for (int i = 0; i < 64; ++i) coef[i] = static_cast<int16_t>(start + i);
            for (int member = 0; member < kMemberCount; ++member) {
                for (size_t s = 0; s < sets.size(); ++s) {
                    const Output want = RunMember(ReferenceOf(sets, sets[s]).table, member, coef, m, false);
                    const Output got = RunMember(sets[s].table, member, coef, m, false);
                    ASSERT_EQ(got.count, want.count) << sets[s].name << "." << kMemberNames[member] << " divisor " << d;
                    ASSERT_EQ(got.levels, want.levels) << sets[s].name << "." << kMemberNames[member] << " divisor " << d;
                    ASSERT_EQ(got.dequant, want.dequant) << sets[s].name << "." << kMemberNames[member] << " divisor " << d;
                }
            }
        }
    }
}

// ---- Single coefficients with known results.

struct PointCase {
    bool intra;
    int q, position, coef, level, dequant;
};

// Expected values can be followed through the kernels. Intra q = 8, position 1 has divisor 256: c
// = 8 gives 128 + 127 = 255, below the divisor, so level 0; c = 9 gives 271 and level 1, which
// reconstructs to 256 / 16 = 16, then 15.
const PointCase kPointCases[] = {
    // Intra q = 8, position 1 (W 16, divisor 256): rounding and the odd reconstruction.
    {true, 8, 1, 8, 0, 0},
    {true, 8, 1, 9, 1, 15},
    {true, 8, 1, -9, -1, -15},
    {true, 8, 1, 24, 1, 15},  // exactly 1.5 rounds toward zero
    {true, 8, 1, 25, 2, 31},
    // Intra DC: (c + 4) / 8, kept in 0..255.
    {true, 8, 0, 2040, 255, 2040},
    {true, 8, 0, 3, 0, 0},
    {true, 8, 0, 4, 1, 8},
    {true, 31, 0, 2047, 255, 2040},
    {true, 8, 0, -100, 0, 0},
    // Intra levels cap at 255; large reconstructions clip like a decoder's.
    {true, 1, 1, 2047, 255, 509},
    {true, 31, 7, 2047, 16, 2047},    // 16 * 2108 / 16 = 2108 -> 2107 -> 2047
    {true, 31, 7, -2047, -16, -2048},
    // Non-intra q = 4 (divisor 128): dead zone up to 8.
    {false, 4, 5, 8, 0, 0},
    {false, 4, 5, 9, 1, 11},
    {false, 4, 5, 16, 1, 11},
    {false, 4, 5, 17, 2, 19},
    {false, 4, 5, -9, -1, -11},
    {false, 4, 0, 9, 1, 11},  // no DC special case
    {false, 1, 2, 600, 255, 511},
    {false, 1, 2, -600, -255, -511},
    {false, 31, 3, 2047, 33, 2047},  // 67 * 31 = 2077 clips
    {false, 31, 3, -2047, -33, -2048},
    {false, 3, 3, 7, 1, 9},  // odd scale: (2 + 1) * 3 is already odd
};

TEST(Quantise, KnownSingleCoefficients) {
    for (const KernelSet& set : KernelSets()) {
        for (const PointCase& pc : kPointCases) {
            // The intra rows list levels rounded to nearest. With low rounding c = 9 at q = 8, W =
            // 16 gives 960 / 1024, so level 0 instead of 1. Non-intra rows hold for both
            // roundings.
            if (pc.intra && set.rounding != IntraRounding::kNearest) continue;
            Block coef{};
            coef[pc.position] = static_cast<int16_t>(pc.coef);
            const Matrix m = pc.intra ? IntraMatrix(pc.q) : NonIntraMatrix(pc.q);
            const int member = pc.intra ? kIntraRecon : kInterRecon;
            const Output out = RunMember(set.table, member, coef, m, false);
            SCOPED_TRACE(set.name + (pc.intra ? " intra" : " inter") + " q=" + std::to_string(pc.q) +
                         " pos=" + std::to_string(pc.position) + " c=" + std::to_string(pc.coef));
            EXPECT_EQ(out.levels[pc.position], pc.level);
            EXPECT_EQ(out.dequant[pc.position], pc.dequant);
        }
    }
}

// 8 x 58 / 83 = 5.59 at position 63, q 1: to nearest 6, rounded low 5.
TEST(Quantise, LowIntraRoundingTakesTheLevelBelowWhereNearestRoundsUp) {
    for (const KernelSet& set : KernelSets()) {
        Block coef{};
        coef[63] = -58;
        // The divisor is 2 * 83 = 166 and 16 * 58 = 928. Nearest adds 82 and gets 1010 / 166 = 6;
        // low adds 62 and gets 990 / 166 = 5. Reconstruction gives 62, then 61, for level 6, and
        // 51, already odd, for level 5.
        const Output out = RunMember(set.table, kIntraRecon, coef, IntraMatrix(1), false);
        const bool low = set.rounding == IntraRounding::kLow;
        EXPECT_EQ(out.levels[63], low ? -5 : -6) << set.name;
        EXPECT_EQ(out.dequant[63], low ? -51 : -61) << set.name;
    }
}

// ---- Level counts.

struct CountCase {
    const char* name;
    int member;
    std::vector<std::pair<int, int>> coefs;  // position, value; the rest zero
    // The returned value including the flag, so 257 means one nonzero level at position 0, 1 or 8.
    int32_t count;
};

TEST(Quantise, LevelCounts) {
    const std::vector<CountCase> cases = {
        {"all zero, inter", kInterRecon, {}, 0},
        {"all zero, 4x4", kInter4x4Recon, {}, 0},
        {"only position 9", kInterRecon, {{9, 100}}, 1},
        {"only position 8", kInterRecon, {{8, 100}}, 257},
        {"only position 1", kInter, {{1, -100}}, 257},
        {"only DC", kInterRecon, {{0, 100}}, 257},
        {"below the dead zone at 8", kInterRecon, {{8, 16}, {9, 100}}, 1},
        {"4x4 low and high", kInter4x4, {{0, 100}, {27, -100}}, 258},
        {"4x4 ignores outside", kInter4x4Recon, {{4, 100}, {32, 100}, {63, -100}}, 0},
        {"intra DC 3 is not counted", kIntraRecon, {{0, 3}, {9, 100}}, 1},
        {"intra DC only", kIntra, {{0, 1024}}, 257},
        {"intra zero block", kIntraRecon, {}, 0},
        {"intra DC and position 63", kIntraRecon, {{0, 800}, {63, 2047}}, 258},
    };
    const Matrix intra = IntraMatrix(8), inter = NonIntraMatrix(8);
    for (const KernelSet& set : KernelSets()) {
        for (const CountCase& cc : cases) {
            Block coef{};
            for (auto [pos, v] : cc.coefs) coef[pos] = static_cast<int16_t>(v);
            // Running in place leaves the input coefficients outside the 4x4 region in the level
            // buffer, which shows that they are not counted.
            const Output out = RunMember(set.table, cc.member, coef, IsIntra(cc.member) ? intra : inter, true);
            EXPECT_EQ(out.count, cc.count) << set.name << ": " << cc.name;
            if (cc.coefs.empty() && IsRecon(cc.member)) {
                // Even with nothing to quantise, the member has to write zeros over the sentinel
                // in dequant.
                EXPECT_EQ(out.dequant, Block{}) << set.name << ": " << cc.name;
            }
        }
        Block full;
        full.fill(2047);
        EXPECT_EQ(RunMember(set.table, kInter, full, inter, false).count, 64 + 256) << set.name;
        EXPECT_EQ(RunMember(set.table, kInter4x4, full, inter, false).count, 16 + 256) << set.name;
        EXPECT_EQ(RunMember(set.table, kIntra, full, intra, false).count, 64 + 256) << set.name;
    }
}

// ---- Matrices.

TEST(QuantiserMatrix, DefaultIntraMatrixIsTheStandardOne) {
    const uint8_t firstRow[8] = {8, 16, 19, 22, 26, 27, 29, 34};
    const uint8_t lastRow[8] = {27, 29, 35, 38, 46, 56, 69, 83};
    const uint8_t firstColumn[8] = {8, 16, 19, 22, 22, 26, 26, 27};
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(kDefaultIntraMatrix[k], firstRow[k]) << k;
        EXPECT_EQ(kDefaultIntraMatrix[56 + k], lastRow[k]) << k;
        EXPECT_EQ(kDefaultIntraMatrix[8 * k], firstColumn[k]) << k;
    }
    int sum = 0;
    // The sum guards the entries not listed above: a change to any single one of them alters it.
    for (uint8_t w : kDefaultIntraMatrix) sum += w;
    EXPECT_EQ(sum, 2114);
}

TEST(QuantiserMatrix, RebuildScalesByTwiceTheQuantiser) {
    struct Case {
        int q, position;
        uint16_t intra, nonIntra;
    };
    // Intra divisors are 2 q W, for example 2 * 31 * 83 = 5146, and non-intra ones 32 q. Position
    // 0 of the intra matrix is 64 at every scale, since DC does not follow the quantiser.
    const Case cases[] = {
        {8, 0, 64, 256}, {8, 1, 256, 256}, {1, 0, 64, 32}, {1, 63, 166, 32}, {31, 0, 64, 992}, {31, 63, 5146, 992},
        {31, 7, 2108, 992},
        {0, 1, 32, 32},     // below the range: treated as 1
        {-3, 63, 166, 32},  //
        {40, 63, 5146, 992},  // above: treated as 31
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IntraMatrix(c.q)[c.position], c.intra) << "q=" << c.q << " pos=" << c.position;
        EXPECT_EQ(NonIntraMatrix(c.q)[c.position], c.nonIntra) << "q=" << c.q << " pos=" << c.position;
    }
    // Rebuilding for another scale replaces every divisor.
    Matrix m = IntraMatrix(31);
    RebuildIntraMatrix(m.data(), 8);
    EXPECT_EQ(m, IntraMatrix(8));
    m = NonIntraMatrix(12);
    RebuildNonIntraMatrix(m.data(), 8);
    EXPECT_EQ(m, NonIntraMatrix(8));
}

// ---- Truncation.

TEST(Truncation, TakeTruncationRequest) {
    struct Case {
        int32_t q, result, count;
    };
    // A negative q asks for truncation: the scale becomes 28 and the count is -1 - q, held to 64,
    // so -5 gives 4. INT32_MIN is listed because its negation does not fit in int32_t. Other
    // values pass through with a count of 0.
    const Case cases[] = {
        {-5, 28, 4}, {-2, 28, 1}, {-65, 28, 64}, {-1000, 28, 64}, {INT32_MIN, 28, 64},
        {1, 1, 0},   {8, 8, 0},   {31, 31, 0},   {0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts at a value no case expects, so the count must be written even when no truncation
        // was asked for.
        int32_t count = -7;
        EXPECT_EQ(TakeTruncationRequest(c.q, &count), c.result) << c.q;
        EXPECT_EQ(count, c.count) << c.q;
    }
}

TEST(Truncation, TruncateBlockClearsTheLastZigzagPositions) {
    Block original;
    // No element is zero, so any zero found afterwards was put there by TruncateBlock, and
    // counting zeros counts the cleared positions.
    for (int i = 0; i < 64; ++i) original[i] = static_cast<int16_t>(100 + i);

    int32_t count = 0;
    ASSERT_EQ(TakeTruncationRequest(-5, &count), 28);
    Block b = original;
    TruncateBlock(b.data(), count);
    for (int i = 0; i < 64; ++i) {
        // Natural positions 47, 55, 62 and 63 are the last four in zigzag order, 60 to 63.
        const bool cleared = i == 47 || i == 55 || i == 62 || i == 63;
        EXPECT_EQ(b[i], cleared ? 0 : original[i]) << i;
    }

    // The number cleared follows the count, held to 0..64; a count of 3 keeps
    // natural position 47 (zigzag 60) but clears 55, 62 and 63.
    struct Case {
        int32_t count;
        int cleared;
    };
    for (const Case c : {Case{0, 0}, Case{3, 3}, Case{63, 63}, Case{64, 64}, Case{100, 64}, Case{-4, 0}}) {
        b = original;
        TruncateBlock(b.data(), c.count);
        int cleared = 0;
        for (int i = 0; i < 64; ++i) cleared += b[i] == 0;
        EXPECT_EQ(cleared, c.cleared) << c.count;
        if (c.count == 3) {
            EXPECT_EQ(b[47], original[47]);
            EXPECT_EQ(b[55], 0);
        }
        if (c.count == 63) {
            // DC is first in zigzag order, so it is the one coefficient left when 63 are cleared.
            EXPECT_EQ(b[0], original[0]);
        }
    }
}

// ---- Table selection.

bool SameTable(const QuantiserTable& a, const QuantiserTable& b) {
    // Compares by function address, so no kernel is run. A member added to QuantiserTable has to
    // be added here as well, or a wrong choice for it would go unnoticed.
    return a.quantiseIntraRecon == b.quantiseIntraRecon && a.quantiseInterRecon == b.quantiseInterRecon &&
           a.quantiseInter4x4Recon == b.quantiseInter4x4Recon && a.quantiseIntra == b.quantiseIntra &&
           a.quantiseInter == b.quantiseInter && a.quantiseInter4x4 == b.quantiseInter4x4;
}

TEST(QuantiserTable, SelectionFollowsCpuFeatures) {
    const QuantiserTable ref = ReferenceQuantisers();
    EXPECT_TRUE(ref.quantiseIntraRecon && ref.quantiseInterRecon && ref.quantiseInter4x4Recon && ref.quantiseIntra &&
                ref.quantiseInter && ref.quantiseInter4x4);
    EXPECT_TRUE(SameTable(QuantisersFor(CpuFeatures{}), ref));
    CpuFeatures sse2;
    sse2.sse2 = true;
    EXPECT_TRUE(SameTable(QuantisersFor(sse2), Sse2Quantisers()));
    CpuFeatures avx2 = sse2;
    avx2.ssse3 = avx2.sse41 = avx2.avx2 = true;
    EXPECT_TRUE(SameTable(QuantisersFor(avx2), Avx2Quantisers()));

    QuantiserTable installed;
    InstallQuantisers(installed);
    EXPECT_TRUE(SameTable(installed, QuantisersFor(UsableCpuFeatures())));
    const char* noSimd = std::getenv("MPEG1ENC_NO_SIMD");
    // Unset, empty and "0" all leave SIMD enabled; with any other value the installed table must
    // be the reference one.
    if (noSimd && *noSimd && std::strcmp(noSimd, "0") != 0) {
        EXPECT_TRUE(SameTable(installed, ref));
    }
}

}  // namespace
}  // namespace mpeg1enc
