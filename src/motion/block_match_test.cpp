/*
 * Checks the full-sample, half-sample, averaged and transformed block costs of each dispatch table
 * the CPU can run. AllTables supplies the tables, and the tests compare them with scalar models
 * written here or with the plain reference table. ModelMatcher carries its own copy of the match
 * cache through the same sequence of calls as a BlockMatcher, because a kernel's result depends on
 * the calls before it. The hand-made cases use Quad, whose flat planes make each expected sum easy
 * to work out. The random cases use fixed seeds, so a failure can be repeated.
 */
#include "motion/block_match.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace mpeg1enc {
namespace {

// One dispatch level under test; the name appears in failure messages. Both tables are handed to
// BlockMatcher by pointer, and it keeps copies.
struct NamedTables {
    std::string name;
    SadOps sad;
    PredictionOps prediction;
};

// The plain tables, then every SIMD level this CPU runs.
std::vector<NamedTables> AllTables() {
    // The plain table comes first and is present on any CPU, so the tests still run where there is
    // no SIMD at all.
    std::vector<NamedTables> all{{"reference", ReferenceSadOps(), ReferencePredictionOps()}};
    const CpuFeatures& cpu = DetectedCpuFeatures();
    // Features accumulate in f from one level to the next, so the AVX2 entry also has the lower
    // levels that the CPU reports, much as a real feature set would.
    CpuFeatures f;
    if (!cpu.sse2) return all;
    f.sse2 = true;
    all.push_back({"sse2", SadOpsFor(f), PredictionOpsFor(f)});
    if (cpu.ssse3) { f.ssse3 = true; all.push_back({"ssse3", SadOpsFor(f), PredictionOpsFor(f)}); }
    if (cpu.sse41) { f.sse41 = true; all.push_back({"sse41", SadOpsFor(f), PredictionOpsFor(f)}); }
    if (cpu.avx2) { f.avx2 = true; all.push_back({"avx2", SadOpsFor(f), PredictionOpsFor(f)}); }
    return all;
}

// A plane of exactly width x height samples, so that ASan sees any read
// past a block that touches the last row or column.
struct Plane {
    // The width doubles as the stride, so a matcher looking at a plane must be given exactly this
    // width as its stride.
    int32_t width, height;
    std::vector<uint8_t> s;
    Plane(int32_t w, int32_t h, uint8_t fill = 0) : width(w), height(h), s(static_cast<size_t>(w) * h, fill) {}
    uint8_t& at(int32_t x, int32_t y) { return s[static_cast<size_t>(y) * width + x]; }
    uint8_t at(int32_t x, int32_t y) const { return s[static_cast<size_t>(y) * width + x]; }
    const uint8_t* data() const { return s.data(); }
};

// --- A literal model of the five kernels, written from their description:
// segments (row, first column, width) in evaluation order, the result scale,
// and which segments end with a comparison.

struct ModelSegment {
    int row, col, width;
};

// The segment lists are written out again rather than taken from the kernel templates, so an
// accidental change to a sampling pattern there shows up as a mismatch. A deliberate change has to
// be made in both places.
struct ModelKernel {
    std::vector<ModelSegment> segments;
    int scale;
    bool profiled;
    // Read for profiled kernels only; the other two compare after each segment whatever this
    // holds.
    int firstTest;  // first segment (0-based) followed by a comparison
};

std::vector<ModelSegment> FullRows() {
    std::vector<ModelSegment> rows;
    for (int r = 0; r < 16; ++r) rows.push_back({r, 0, 16});
    return rows;
}

const ModelKernel& ModelOf(int kernel) {
    // The order must follow BlockMatchKernelIndex, since the kernel number indexes this array
    // directly and without a range check. Segment order matters as well as content, because it
    // decides where a candidate is given up.
    static const ModelKernel kernels[5] = {
        {FullRows(), 1, false, 0},
        {{{0, 0, 8}, {2, 8, 8}, {4, 0, 8}, {6, 8, 8}, {8, 0, 8}, {10, 8, 8}, {12, 0, 8}, {14, 8, 8}}, 4, false, 0},
        {FullRows(), 1, true, 0},
        {{{0, 0, 8}, {3, 0, 8}, {3, 8, 8}, {6, 8, 8}, {9, 0, 8}, {12, 0, 8}, {12, 8, 8}, {15, 8, 8}}, 4, true, 2},
        {{{0, 0, 8}, {5, 8, 8}, {9, 0, 8}, {14, 8, 8}}, 8, true, 1},
    };
    return kernels[kernel];
}

// Scalar counterpart of BlockMatcher with its cache. Results agree only if both objects receive
// the same selections, invalidations and matches in the same order.
class ModelMatcher {
public:
    bool abandoned = false;  // whether the last call gave up early
    void Select(int kernel) {
        kernel_ = kernel;
        // Mirrors SelectKernel: kernels 2 and 3 start afresh, while 0, 1 and 4 carry on with the
        // cached block position and whatever bests or thresholds are stored.
        if (kernel == 2 || kernel == 3) Invalidate();
    }
    // Only the position is forgotten. Block positions are never negative here, so -1 makes the
    // next Match count as a new block, and that call resets or ignores the old state.
    void Invalidate() { lastX_ = lastY_ = -1; }
    uint32_t Match(const Plane& cur, const Plane& ref, int x, int y, int rx, int ry) {
        const ModelKernel& k = ModelOf(kernel_);
        const bool fresh = x != lastX_ || y != lastY_;
        lastX_ = x;
        lastY_ = y;
        // Only the active kernel's best is reset. The other one keeps its value, and a later
        // kernel change on the same block will meet it again, exactly as with best0 and best1 in
        // MatchCache.
        if (fresh) {
            if (kernel_ == 0) best0_ = 0xffff;
            if (kernel_ == 1) best1_ = 0xffff;
        }
        const int n = static_cast<int>(k.segments.size());
        // The signed 64-bit sum keeps the comparisons below free of wrap-around. The largest full
        // sum is 256 * 255 = 65280, below the initial best of 0xffff, so a new block always runs
        // to completion.
        int64_t sum = 0;
        for (int i = 0; i < n; ++i) {
            const ModelSegment& s = k.segments[i];
            for (int c = s.col; c < s.col + s.width; ++c)
                sum += std::abs(cur.at(x + c, y + s.row) - ref.at(rx + c, ry + s.row));
            // Set before the possible returns and cleared after them, so an early return leaves it
            // true and a completed candidate leaves it false.
            abandoned = true;
            // The comparison is strict, so a candidate that equals the best is summed to the end
            // and returns its own total.
            if (kernel_ == 0 && sum > best0_) return best0_ + 1;
            // The unscaled partial sum is compared with a best that is already multiplied by 4.
            // The returned value therefore depends on the segment at which the sum first exceeds
            // it, which makes the evaluation order part of the contract.
            if (kernel_ == 1 && sum > best1_) return static_cast<uint32_t>(4 * sum);
            if (k.profiled) {
                // The partial sum is stored before the test, so an abandoned candidate overwrites
                // part of the profile. The thresholds are left alone and still describe the last
                // candidate that completed. Index n - i runs from n at the first segment down to 1
                // at the last.
                p_[n - i] = sum;
                if (!fresh && i >= k.firstTest && sum > t_[n - i]) return 0xffff;
            }
            abandoned = false;
        }
        // Reached only by completed candidates. For kernel 1 this can raise the best, since its
        // test lets through totals up to four times worse.
        if (kernel_ == 0) best0_ = static_cast<uint32_t>(sum);
        if (kernel_ == 1) best1_ = static_cast<uint32_t>(4 * sum);
        if (k.profiled) {
            t_[1] = p_[1];
            // Each threshold is the partial sum plus an eighth of what was still to come. With a
            // total of 100 and 60 reached at point j, the threshold is 60 + (40 >> 3) = 65. Sums
            // never shrink, so the shifted difference is not negative.
            for (int j = 2; j <= n; ++j) t_[j] = p_[j] + ((p_[1] - p_[j]) >> 3);
        }
        return static_cast<uint32_t>(k.scale * sum);
    }

private:
    int kernel_ = 0;
    int lastX_ = -1, lastY_ = -1;
    uint32_t best0_ = 0xffff, best1_ = 0xffff;
    // Shared by the three profiled kernels, as in MatchCache, so a switch to kernel 4 on the same
    // block compares against thresholds left by another profiled kernel.
    int64_t p_[17] = {}, t_[17] = {};
};

uint32_t ExactSad(const Plane& a, int x, int y, const Plane& b, int bx, int by) {
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c) s += static_cast<uint32_t>(std::abs(a.at(x + c, y + r) - b.at(bx + c, by + r)));
    return s;
}

// Halves round up, so 0 and 1 average to 1; this is also the rounding of the SIMD byte-average
// instruction.
int Avg(int a, int b) { return (a + b + 1) >> 1; }

// Half-sample prediction sample at (x + c, y + r) + (halfX, halfY) / 2.
int HalfSample(const Plane& ref, int x, int y, int halfX, int halfY) {
    // The extra column is read only when halfX is set and the extra row only when halfY is set, so
    // a full-sample position may touch the plane's edge. The diagonal adds all four samples before
    // its single rounding.
    const int a = ref.at(x, y);
    if (halfX && halfY) return (a + ref.at(x, y + 1) + ref.at(x + 1, y) + ref.at(x + 1, y + 1) + 2) >> 2;
    if (halfX) return Avg(a, ref.at(x + 1, y));
    if (halfY) return Avg(a, ref.at(x, y + 1));
    return a;
}

uint32_t ModelCostHalf(const Plane& cur, int x, int y, const Plane& ref, int rx, int ry, int halfX, int halfY) {
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r)
        for (int c = 0; c < 16; ++c)
            s += static_cast<uint32_t>(std::abs(cur.at(x + c, y + r) - HalfSample(ref, rx + c, ry + r, halfX, halfY)));
    return s;
}

// --- Fixtures for the hand-made cases.

// 32x32 planes: the current block at (0, 0), reference blocks at (0, 0),
// (16, 0), (0, 16), (16, 16).
struct Quad {
    // Both planes start at the same flat value, so an untouched reference block costs 0 and a
    // bumped one costs exactly what was added to it.
    Plane cur{32, 32, 100};
    Plane ref{32, 32, 100};
    BlockMatcher matcher;
    explicit Quad(const NamedTables& t) : matcher(&t.prediction, &t.sad) { Point(); }
    // The matcher holds raw pointers into the two vectors, so this must be called again after a
    // whole plane is assigned, because assignment may move its storage.
    void Point() { matcher.SetPlanes(cur.data(), ref.data(), 32); }
    // Adds d to n samples of row r of the reference block at (bx, by).
    void Bump(int bx, int by, int r, int n, int d) {
        // The result is cut to 8 bits. The hand-made cases stay well below 255 (the largest is 100
        // + 101 = 201), so the cost added is always n * d.
        for (int c = 0; c < n; ++c) ref.at(bx + c, by + r) = static_cast<uint8_t>(ref.at(bx + c, by + r) + d);
    }
};

TEST(BlockMatcher, IdenticalBlocksCostZeroEverywhere) {
    for (const NamedTables& t : AllTables()) {
        Quad q(t);
        std::mt19937 rng(5);
        for (auto& v : q.cur.s) v = static_cast<uint8_t>(rng());
        q.ref = q.cur;
        q.Point();
        for (int k = 0; k < kBlockMatchKernelCount; ++k) {
            q.matcher.SelectKernel(k);
            // Selecting a kernel starts afresh only for 2 and 3; the explicit invalidation gives
            // the others a new block too, as the position is the same on each pass.
            q.matcher.InvalidateMatchCache();
            EXPECT_EQ(q.matcher.Match(16, 16, 16, 16), 0u) << t.name << " kernel " << k;
            // The second call runs against a best or thresholds of 0. It still returns 0 because a
            // sum equal to the limit is not given up.
            EXPECT_EQ(q.matcher.Match(16, 16, 16, 16), 0u) << t.name << " kernel " << k << " again";
        }
        EXPECT_EQ(q.matcher.SadPlain16x16(3, 5, 3, 5), 0u) << t.name;
        EXPECT_EQ(q.matcher.CostHalf(0, 3, 5, 3, 5), 0u) << t.name;
    }
}

TEST(BlockMatcher, FirstCallForABlockIsExactWhateverWasCached) {
    std::mt19937 rng(6);
    for (const NamedTables& t : AllTables()) {
        Quad q(t);
        for (auto& v : q.cur.s) v = static_cast<uint8_t>(rng());
        for (auto& v : q.ref.s) v = static_cast<uint8_t>(rng());
        for (int k = 0; k < kBlockMatchKernelCount; ++k) {
            q.matcher.SelectKernel(k);
            // The model never sees the two warm-up calls below. Agreement therefore shows that
            // nothing cached for block (0, 0) affects the first result for block (16, 16).
            ModelMatcher model;
            model.Select(k);
            // Leave a tight best behind for block (0, 0), then move to a new block.
            q.matcher.Match(0, 0, 0, 0);
            q.matcher.Match(0, 0, 16, 16);
            const uint32_t want = model.Match(q.cur, q.ref, 16, 16, 1, 2);
            EXPECT_EQ(q.matcher.Match(16, 16, 1, 2), want) << t.name << " kernel " << k;
            // A completed result is a multiple of the kernel's scale. The give-up value 0xffff is
            // not: it leaves 3 modulo 4 and 7 modulo 8, so this also catches a scaled profiled
            // kernel that gave up.
            EXPECT_EQ(want % ModelOf(k).scale, 0u);
        }
    }
}

TEST(BlockMatcher, Sad16x16GivesUpWithBestPlusOne) {
    for (const NamedTables& t : AllTables()) {
        Quad q(t);
        q.Bump(0, 0, 5, 10, 10);   // block (0,0): SAD 100 spread over row 5
        q.Bump(16, 0, 0, 1, 101);  // block (16,0): 101 in row 0 alone
        q.Bump(0, 16, 15, 4, 25);  // block (0,16): 100 in the last row
        q.Bump(16, 16, 0, 1, 99);  // block (16,16): 99
        q.matcher.SelectKernel(kSad16x16);
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 100u) << t.name;
        EXPECT_EQ(q.matcher.Match(0, 0, 16, 0), 101u) << t.name;  // 100 + 1
        // The returned 101 is both this candidate's own SAD and best + 1, so only the unchanged
        // best shows that it was abandoned.
        EXPECT_EQ(q.matcher.Cache().best0, 100u);
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 16), 100u) << t.name;  // tie completes
        EXPECT_EQ(q.matcher.Match(0, 0, 16, 16), 99u) << t.name;
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 100u) << t.name;   // now 99 + 1
        // Here too the 100 could be the real SAD or 99 + 1; a best still at 99 settles it.
        EXPECT_EQ(q.matcher.Cache().best0, 99u);
    }
}

TEST(BlockMatcher, SadSparse64ScalesAndGivesUpAboveTheBest) {
    for (const NamedTables& t : AllTables()) {
        Quad q(t);
        q.Bump(0, 0, 0, 8, 3);     // sampled 24 (row 0, columns 0-7)
        q.Bump(0, 0, 1, 16, 50);   // row 1 is never sampled
        // Eight samples differing by 13 give 104. That unscaled partial sum exceeds the scaled
        // best of 96, so the candidate ends at once and returns 4 * 104 = 416.
        q.Bump(16, 0, 0, 8, 13);   // partial 104 > 96 after the first segment
        q.Bump(16, 0, 14, 8, 1);
        q.matcher.SelectKernel(kSadSparse64);
        // The sampled difference is 8 * 3 = 24, scaled to 96. The 800 added in row 1 must not
        // appear in it.
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 96u) << t.name;
        EXPECT_EQ(q.matcher.Cache().best1, 96u);
        EXPECT_EQ(q.matcher.Match(0, 0, 16, 0), 4u * 104) << t.name;  // stopped after one segment
        EXPECT_EQ(q.matcher.Cache().best1, 96u);
        // A completed candidate sets the best even when it is worse: 40 > 24
        // but 40 <= 96 never trips a comparison.
        for (int c = 8; c < 16; ++c) q.ref.at(c, 16 + 2) = 105;  // sampled 40, in segment (2, 8-15)
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 16), 160u) << t.name;
        EXPECT_EQ(q.matcher.Cache().best1, 160u);
    }
}

TEST(BlockMatcher, Sad16x16ProfiledTiesTakeOverAndEarlyRowsCut) {
    for (const NamedTables& t : AllTables()) {
        Quad q(t);
        q.Bump(0, 0, 15, 16, 4);   // 64, all in the last row: T[16] = 0 + 64 / 8 = 8
        q.Bump(16, 0, 0, 16, 4);   // 64, all in row 0: 64 > T[16]
        q.Bump(0, 16, 0, 8, 1);    // row 0 sum 8 = T[16]: passes, total 8
        q.matcher.SelectKernel(kSad16x16Profiled);
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 64u) << t.name;
        EXPECT_EQ(q.matcher.Cache().threshold[16], 8);
        EXPECT_EQ(q.matcher.Cache().threshold[1], 64);
        EXPECT_EQ(q.matcher.Match(0, 0, 16, 0), 0xffffu) << t.name;
        // The abandoned candidate wrote its 64 into the profile at index 16, but thresholds are
        // rebuilt only on completion, so the next candidate is still judged by the first curve.
        EXPECT_EQ(q.matcher.Cache().threshold[1], 64);  // untouched
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 64u) << t.name;  // tie completes
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 16), 8u) << t.name;
        EXPECT_EQ(q.matcher.Cache().threshold[1], 8);
        // All of this candidate's cost came in row 0, so nothing was left to add and each
        // threshold equals 8 + (0 >> 3) = 8.
        EXPECT_EQ(q.matcher.Cache().threshold[16], 8);
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 0xffffu) << t.name;  // 64 > 8 at the end
    }
}

TEST(BlockMatcher, CacheIsKeyedOnTheBlockPositionOnly) {
    for (const NamedTables& t : AllTables()) {
        Quad q(t);
        // It has the same size as the first reference because SetReferencePlane changes the
        // pointer and keeps the stride.
        Plane other(32, 32, 100);
        q.Bump(0, 0, 3, 16, 2);  // 32 against the first reference
        for (int c = 0; c < 16; ++c) other.at(c, 7) = 103;  // 48 against the other
        q.matcher.SelectKernel(kSad16x16);
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 32u);
        q.matcher.SetReferencePlane(other.data());
        // The true cost is 48, but the block position has not changed, so the best of 32 from the
        // first plane still applies and the result is 32 + 1.
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 33u) << t.name;  // beaten by the other reference's best
        q.matcher.InvalidateMatchCache();
        EXPECT_EQ(q.matcher.Match(0, 0, 0, 0), 48u) << t.name;
        EXPECT_EQ(q.matcher.Cache().lastX, 0);
        q.matcher.InvalidateMatchCache();
        EXPECT_EQ(q.matcher.Cache().lastX, -1);
        EXPECT_EQ(q.matcher.Cache().lastY, -1);
    }
}

TEST(BlockMatcher, SelectingAProfiledFullOrSparse64KernelStartsAFreshBlock) {
    const struct {
        int kernel;
        bool invalidates;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
    for (const auto& c : cases) {
        // Null tables select the default dispatch, so this test does not loop over the levels; the
        // reset belongs to SelectKernel, not to a kernel.
        BlockMatcher m(nullptr, nullptr);
        Plane p(16, 16);
        m.SetPlanes(p.data(), p.data(), 16);
        // Stores position (0, 0), so lastX reads 0 afterwards unless the selection below resets it
        // to -1.
        m.Match(0, 0, 0, 0);
        m.SelectKernel(c.kernel);
        EXPECT_EQ(m.KernelIndex(), c.kernel);
        EXPECT_EQ(m.Cache().lastX, c.invalidates ? -1 : 0) << c.kernel;
    }
}

// Random call sequences (new candidates for the same block, new blocks,
// invalidations, other references, kernel changes) against the model.
TEST(BlockMatcher, KernelsFollowTheModelOnRandomCallSequences) {
    const int32_t w = 64, h = 48;
    std::mt19937 rng(7);
    // Smooth gives close candidates that often compete, Noise pairs a near copy (refB) with an
    // unrelated plane (refA), and Extreme drives the sums to their limits.
    enum class Content { Smooth, Noise, Extreme };
    for (Content content : {Content::Smooth, Content::Noise, Content::Extreme}) {
        Plane cur(w, h), refA(w, h), refB(w, h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                int v;
                switch (content) {
                    case Content::Smooth: v = 2 * x + 3 * y + static_cast<int>(rng() % 5); break;
                    case Content::Noise: v = static_cast<int>(rng()); break;
                    default: v = (rng() & 1) ? 255 : 0; break;
                }
                cur.at(x, y) = static_cast<uint8_t>(v);
                refA.at(x, y) = static_cast<uint8_t>(content == Content::Smooth ? v + static_cast<int>(rng() % 7) : rng());
                // For Extreme, refB is the inverse of the current plane, so the candidate at the
                // block's own position costs the full 65280.
                refB.at(x, y) = static_cast<uint8_t>(content == Content::Extreme ? 255 - v : v + static_cast<int>(rng() % 3));
            }
        for (const NamedTables& t : AllTables()) {
            for (int start = 0; start < kBlockMatchKernelCount; ++start) {
                SCOPED_TRACE(t.name + " kernel " + std::to_string(start) + " content " +
                             std::to_string(static_cast<int>(content)));
                BlockMatcher m(&t.prediction, &t.sad);
                ModelMatcher model;
                m.SetPlanes(cur.data(), refA.data(), w);
                const Plane* ref = &refA;
                m.SelectKernel(start);
                model.Select(start);
                int x = 16, y = 16;
                int abandoned = 0;
                for (int call = 0; call < 3000; ++call) {
                    // Out of 100 draws, 8 move the block, 4 invalidate, 3 swap the reference and 1
                    // picks a kernel. The rest stay on the same block, which lets the cached state
                    // build up and be used.
                    const unsigned op = rng() % 100;
                    if (op < 8) {
                        x = static_cast<int>(rng() % (w - 15));
                        y = static_cast<int>(rng() % (h - 15));
                    } else if (op < 12) {
                        m.InvalidateMatchCache();
                        model.Invalidate();
                    } else if (op < 15) {
                        // Swapped without invalidation on purpose: the bests and thresholds of the
                        // old plane stay in force on both sides, and the results must still agree.
                        ref = ref == &refA ? &refB : &refA;
                        m.SetReferencePlane(ref->data());
                    } else if (op < 16) {
                        const int k = static_cast<int>(rng() % 5);
                        m.SelectKernel(k);
                        model.Select(k);
                    }
                    // Candidates near the block, often repeated, so ties occur.
                    const int rx = std::clamp(x + static_cast<int>(rng() % 7) - 3, 0, w - 16);
                    const int ry = std::clamp(y + static_cast<int>(rng() % 7) - 3, 0, h - 16);
                    const uint32_t want = model.Match(cur, *ref, x, y, rx, ry);
                    const uint32_t got = m.Match(x, y, rx, ry);
                    // An assertion rather than an expectation: after one mismatch the two caches
                    // may differ, and later failures would say nothing new.
                    ASSERT_EQ(got, want) << "call " << call << " block " << x << "," << y << " at " << rx << ","
                                         << ry;
                    abandoned += model.abandoned;
                }
                // Both outcomes must be well represented for the comparison to mean anything.
                EXPECT_GT(abandoned, 300);
                EXPECT_LT(abandoned, 2700);
            }
        }
    }
}

TEST(BlockMatcher, ExactCostsMatchPerSampleSumsAtPlaneEdges) {
    std::mt19937 rng(8);
    // Odd plane sizes; blocks touching the last row and column.
    const struct {
        // 16x16 leaves room for a single block and no half-sample cost, and 17x17 has exactly the
        // one spare column and row that a half-sample cost at (0, 0) needs.
        int32_t w, h;
    } sizes[] = {{16, 16}, {17, 17}, {33, 21}, {48, 32}};
    for (const NamedTables& t : AllTables()) {
        for (const auto& sz : sizes) {
            for (int fill = 0; fill < 3; ++fill) {
                Plane cur(sz.w, sz.h), ref(sz.w, sz.h), other(sz.w, sz.h);
                for (size_t i = 0; i < cur.s.size(); ++i) {
                    // Fill 1 gives the largest possible difference at each sample. Fill 2 sets 255
                    // against alternating 255 and 0, which forms a checkerboard on odd widths and
                    // vertical stripes on even ones.
                    cur.s[i] = fill == 0 ? static_cast<uint8_t>(rng()) : (fill == 1 ? 0 : 255);
                    ref.s[i] = fill == 0 ? static_cast<uint8_t>(rng()) : (fill == 1 ? 255 : ((i & 1) ? 0 : 255));
                    other.s[i] = static_cast<uint8_t>(rng());
                }
                BlockMatcher m(&t.prediction, &t.sad);
                m.SetPlanes(cur.data(), ref.data(), sz.w);
                const int32_t lx = sz.w - 16, ly = sz.h - 16;
                const int32_t positions[][2] = {{0, 0}, {lx, ly}, {lx, 0}, {0, ly}};
                for (const auto& c : positions) {
                    for (const auto& r : positions) {
                        SCOPED_TRACE(t.name + " " + std::to_string(sz.w) + "x" + std::to_string(sz.h));
                        EXPECT_EQ(m.SadPlain16x16(c[0], c[1], r[0], r[1]), ExactSad(cur, c[0], c[1], ref, r[0], r[1]));
                        EXPECT_EQ(m.CostHalf(0, c[0], c[1], r[0], r[1]), ExactSad(cur, c[0], c[1], ref, r[0], r[1]));
                        // Half-sample costs need the extra column and/or row.
                        const bool roomX = r[0] + 17 <= sz.w, roomY = r[1] + 17 <= sz.h;
                        if (roomX) {
                            EXPECT_EQ(m.CostHalfX(c[0], c[1], r[0], r[1]),
                                      ModelCostHalf(cur, c[0], c[1], ref, r[0], r[1], 1, 0));
                        }
                        if (roomY) {
                            EXPECT_EQ(m.CostHalfY(c[0], c[1], r[0], r[1]),
                                      ModelCostHalf(cur, c[0], c[1], ref, r[0], r[1], 0, 1));
                        }
                        if (roomX && roomY) {
                            EXPECT_EQ(m.CostHalfXY(c[0], c[1], r[0], r[1]),
                                      ModelCostHalf(cur, c[0], c[1], ref, r[0], r[1], 1, 1));
                        }
                        uint32_t avg = 0;
                        for (int y = 0; y < 16; ++y)
                            for (int x = 0; x < 16; ++x)
                                avg += static_cast<uint32_t>(std::abs(
                                    cur.at(c[0] + x, c[1] + y) -
                                    Avg(ref.at(r[0] + x, r[1] + y), other.at(lx - r[0] + x, ly - r[1] + y))));
                        // The second block sits at the mirrored position, so when one is at the
                        // top left the other is at the bottom right. Mixing up the two coordinate
                        // pairs or planes would change the sum.
                        EXPECT_EQ(m.CostAverage(c[0], c[1], r[0], r[1], lx - r[0], ly - r[1], ref.data(), other.data()),
                                  avg);
                    }
                }
                // Packed prediction: four 8x8 blocks in TL, TR, BL, BR order.
                alignas(16) uint8_t pred[256];
                for (auto& v : pred) v = static_cast<uint8_t>(rng());
                uint32_t want = 0;
                // The packed index picks the 8x8 block first and then the sample within it: x = 9,
                // y = 10 is block 3, row 2, column 1, or 192 + 16 + 1 = 209.
                for (int y = 0; y < 16; ++y)
                    for (int x = 0; x < 16; ++x)
                        want += static_cast<uint32_t>(std::abs(
                            cur.at(lx + x, ly + y) - pred[64 * (2 * (y / 8) + x / 8) + 8 * (y % 8) + x % 8]));
                EXPECT_EQ(m.SadMbPrediction(cur.data() + ly * sz.w + lx, pred), want) << t.name;
            }
        }
    }
}

TEST(BlockMatcher, DiagonalHalfSampleAveragesFourSamplesAsDecodersDo) {
    // Every 2x2 neighbourhood holds three 0s and one 1: the four-sample
    // average (0 + 0 + 0 + 1 + 2) / 4 is 0, where cascading the column
    // averages (0 and 1) would round up to 1 and drift from the decoder.
    for (const NamedTables& t : AllTables()) {
        Plane cur(17, 17, 1), ref(17, 17, 0);
        for (int y = 1; y < 17; y += 2)
            for (int x = 1; x < 17; x += 2) ref.at(x, y) = 1;
        BlockMatcher m(&t.prediction, &t.sad);
        m.SetPlanes(cur.data(), ref.data(), 17);
        // Each prediction sample is 0 against a current sample of 1, hence 256. Cascaded rounding
        // would predict 1 everywhere and give a cost of 0.
        EXPECT_EQ(m.CostHalfXY(0, 0, 0, 0), 256u) << t.name;
        // Even rows and columns are all 0 (cost 1 per sample), odd ones average to 1.
        EXPECT_EQ(m.CostHalfX(0, 0, 0, 0), 128u) << t.name;
        EXPECT_EQ(m.CostHalfY(0, 0, 0, 0), 128u) << t.name;
    }
}

TEST(BlockMatcher, HorizontalHalfOfConstantRowsIsTheFullSampleCost) {
    std::mt19937 rng(9);
    for (const NamedTables& t : AllTables()) {
        Plane cur(40, 40), ref(40, 40);
        for (auto& v : cur.s) v = static_cast<uint8_t>(rng());
        for (int y = 0; y < 40; ++y) {
            const auto v = static_cast<uint8_t>(rng());
            for (int x = 0; x < 40; ++x) ref.at(x, y) = v;
        }
        BlockMatcher m(&t.prediction, &t.sad);
        m.SetPlanes(cur.data(), ref.data(), 40);
        EXPECT_EQ(m.CostHalfX(5, 7, 11, 3), m.SadPlain16x16(5, 7, 11, 3)) << t.name;
        // The block at column 23 reads columns 23 to 39, ending on the last column of the plane.
        EXPECT_EQ(m.CostHalfX(24, 24, 23, 24), m.SadPlain16x16(24, 24, 23, 24)) << t.name;
    }
}

TEST(BlockMatcher, ExactCostsLeaveTheCacheAlone) {
    Plane cur(33, 33, 7), ref(33, 33, 9);
    BlockMatcher m(nullptr, nullptr);
    m.SetPlanes(cur.data(), ref.data(), 33);
    m.SelectKernel(kSad16x16);
    m.Match(1, 1, 0, 0);
    const MatchCache before = m.Cache();
    // The exact costs use a block position other than the cached (1, 1), so storing it would be
    // noticed.
    m.SadPlain16x16(16, 16, 0, 0);
    m.CostHalfXY(16, 16, 0, 0);
    m.CostAverage(16, 16, 0, 0, 1, 1, ref.data(), cur.data());
    // A byte comparison is valid because MatchCache consists of 32-bit members only and has no
    // padding.
    EXPECT_EQ(std::memcmp(&before, &m.Cache(), sizeof before), 0);
}

TEST(SadOps, UsableTablesFollowTheFeatures) {
    const SadOps usable = SadOpsFor(UsableCpuFeatures());
    if (!UsableCpuFeatures().sse2) {  // MPEG1ENC_NO_SIMD=1
        const SadOps reference = ReferenceSadOps();
        // The tables hold nothing but function pointers, so equal bytes mean the very same
        // functions and not merely equal results.
        EXPECT_EQ(std::memcmp(&usable, &reference, sizeof usable), 0);
    }
    for (const NamedTables& t : AllTables()) {
        // A fill function may set only some entries, as the AVX2 one does with the neighbour
        // costs, so the remaining slots must have been filled from another level.
        for (auto k : t.sad.kernels) EXPECT_NE(k, nullptr) << t.name;
        EXPECT_NE(t.sad.sad16x16, nullptr);
        EXPECT_NE(t.sad.sadPacked16x16, nullptr);
        for (auto* f : t.sad.sadHalf16x16) EXPECT_NE(f, nullptr);
        EXPECT_NE(t.sad.sadAverage16x16, nullptr);
        EXPECT_NE(t.sad.sadHalfNeighbours16x16, nullptr);
    }
}

// The fused half-sample and average costs against the reference table on
// random planes, saturated ones and the odd-parity patterns where a cascade
// of pair averages would round differently.
TEST(SadOps, FusedHalfSampleAndAverageCostsMatchTheReference) {
    std::mt19937 rng(11);
    const SadOps ref = ReferenceSadOps();
    // The odd width makes patterns based on the parity of the sample index alternate down the
    // columns as well as along the rows.
    const int32_t w = 35, h = 34;
    for (int fill = 0; fill < 5; ++fill) {
        Plane cur(w, h), a(w, h), b(w, h);
        for (size_t i = 0; i < cur.s.size(); ++i) {
            const auto r = static_cast<uint8_t>(rng());
            switch (fill) {
                case 0: cur.s[i] = r; a.s[i] = static_cast<uint8_t>(rng()); b.s[i] = static_cast<uint8_t>(rng()); break;
                case 1: cur.s[i] = 0; a.s[i] = 255; b.s[i] = 255; break;
                case 2: cur.s[i] = 255; a.s[i] = 0; b.s[i] = (i & 1) ? 0 : 255; break;
                // Samples of 0 or 1 and of 254 or 255 mix odd and even pair sums at both ends of
                // the range, where the diagonal's correction must neither wrap nor be missed.
                case 3: cur.s[i] = r; a.s[i] = static_cast<uint8_t>(r & 1); b.s[i] = static_cast<uint8_t>(254 + (r >> 7)); break;
                default: cur.s[i] = static_cast<uint8_t>(r | 0x80); a.s[i] = static_cast<uint8_t>(rng() % 3 + 127); b.s[i] = r; break;
            }
        }
        for (const NamedTables& t : AllTables()) {
            for (int n = 0; n < 200; ++n) {
                const int32_t cx = static_cast<int32_t>(rng() % (w - 15)), cy = static_cast<int32_t>(rng() % (h - 15));
                // Reference positions stop one short of the last possible block, leaving the 17th
                // column and row that the half-sample costs read.
                const int32_t rx = static_cast<int32_t>(rng() % (w - 16)), ry = static_cast<int32_t>(rng() % (h - 16));
                const uint8_t* c = cur.data() + cy * w + cx;
                const uint8_t* r = a.data() + ry * w + rx;
                for (int index = 0; index < 4; ++index)
                    ASSERT_EQ(t.sad.sadHalf16x16[index](c, r, w), ref.sadHalf16x16[index](c, r, w))
                        << t.name << " fill " << fill << " index " << index;
                // The eight neighbours need a sample of margin on every side.
                const int32_t nx = 1 + static_cast<int32_t>(rng() % (w - 17)), ny = 1 + static_cast<int32_t>(rng() % (h - 17));
                uint32_t got[8], want[8];
                t.sad.sadHalfNeighbours16x16(c, a.data() + ny * w + nx, w, got);
                BlockMatcher m(&t.prediction, &ref);
                m.SetPlanes(cur.data(), a.data(), w);
                const int32_t order[8][2] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};
                for (int k = 0; k < 8; ++k) {
                    const int32_t ox = order[k][0], oy = order[k][1];
                    // A half step left or up is the same as a half step right or down from the
                    // previous full sample. Neighbour (-1, 1) thus becomes index 3 starting at (nx
                    // - 1, ny), and (0, -1) becomes index 1 at (nx, ny - 1).
                    want[k] = m.CostHalf(2 * (ox != 0) + (oy != 0), cx, cy, nx + (ox < 0 ? -1 : 0), ny + (oy < 0 ? -1 : 0));
                    ASSERT_EQ(got[k], want[k]) << t.name << " fill " << fill << " neighbour " << k;
                }
                const uint8_t* q = b.data() + cy * w + rx;
                ASSERT_EQ(t.sad.sadAverage16x16(c, r, q, w), ref.sadAverage16x16(c, r, q, w)) << t.name << " fill " << fill;
            }
        }
    }
}

}  // namespace
}  // namespace mpeg1enc

namespace mpeg1enc {
namespace {

// SATD's scale, from its definition: a difference constant over the block
// puts it all in the DC coefficients (its SAD); a lone sample differing by
// d puts +-d in each of its quarter's 64 coefficients; a checkerboard of
// +-1 is one coefficient of 64 per quarter, where its SAD is 256.
TEST(SadOps, SatdCountsTheTransformedDifference) {
    const int32_t w = 18, h = 18;
    for (const NamedTables& t : AllTables()) {
        for (int index = 0; index < 4; ++index) {
            SCOPED_TRACE(t.name + " index " + std::to_string(index));
            // A flat reference gives the same prediction at all four half-sample positions, so one
            // expected value serves each index.
            Plane ref(w, h, 100), cur(w, h, 103);
            EXPECT_EQ(t.sad.satdHalf16x16[index](cur.data(), ref.data(), w), 256u * 3);
            Plane lone(w, h, 100);
            // The odd sample is placed in the current block because in the reference the
            // half-sample averaging would spread it out. Its difference of 7 reaches the 64
            // coefficients of one quarter, giving 448.
            lone.at(5, 9) = 93;
            EXPECT_EQ(t.sad.satdHalf16x16[index](lone.data(), ref.data(), w), 64u * 7);
            Plane board(w, h);
            for (int32_t y = 0; y < 16; ++y)
                for (int32_t x = 0; x < 16; ++x) board.at(x, y) = static_cast<uint8_t>((x + y) % 2 ? 99 : 101);
            EXPECT_EQ(t.sad.satdHalf16x16[index](board.data(), ref.data(), w), 4u * 64);
        }
    }
}

// Every SIMD SATD gives the reference's sums, on random blocks and on the
// extremes that make the largest coefficients (0 against 255 everywhere, and
// alternating) that 16-bit lanes must hold.
TEST(SadOps, SatdMatchesTheReference) {
    std::mt19937 rng(12);
    const SadOps ref = ReferenceSadOps();
    const int32_t w = 37, h = 35;
    for (int fill = 0; fill < 5; ++fill) {
        Plane cur(w, h), a(w, h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                const auto r = static_cast<uint8_t>(rng());
                switch (fill) {
                    case 0: cur.at(x, y) = r; a.at(x, y) = static_cast<uint8_t>(rng()); break;
                    case 1: cur.at(x, y) = 0; a.at(x, y) = 255; break;
                    case 2: cur.at(x, y) = 255; a.at(x, y) = 0; break;
                    // Only index 0 sees the full alternation of +-255. The half-sample predictions
                    // average 0 and 255 to a flat 128, which leaves differences of -128 and 127. A
                    // coefficient is at most 64 * 255 = 16320, within a signed 16-bit lane.
                    case 3: cur.at(x, y) = (x + y) % 2 ? 255 : 0; a.at(x, y) = (x + y) % 2 ? 0 : 255; break;
                    default: cur.at(x, y) = static_cast<uint8_t>(r | 0x80); a.at(x, y) = static_cast<uint8_t>(r & 3); break;
                }
            }
        for (const NamedTables& t : AllTables()) {
            for (int n = 0; n < 100; ++n) {
                const int32_t cx = static_cast<int32_t>(rng() % (w - 15)), cy = static_cast<int32_t>(rng() % (h - 15));
                const int32_t rx = static_cast<int32_t>(rng() % (w - 16)), ry = static_cast<int32_t>(rng() % (h - 16));
                const uint8_t* c = cur.data() + cy * w + cx;
                const uint8_t* r = a.data() + ry * w + rx;
                for (int index = 0; index < 4; ++index)
                    ASSERT_EQ(t.sad.satdHalf16x16[index](c, r, w), ref.satdHalf16x16[index](c, r, w))
                        << t.name << " fill " << fill << " index " << index;
            }
        }
    }
}

}  // namespace
}  // namespace mpeg1enc
