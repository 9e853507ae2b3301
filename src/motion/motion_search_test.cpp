#include "motion/motion_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace mpeg1enc {
namespace {

using Offset = std::pair<int, int>;
using Offsets = std::vector<Offset>;

// --- A scripted cost surface: every kernel slot returns a cost chosen by the
// candidate's displacement from the block, and logs the call.  This pins the
// order in which the search visits candidates independently of any picture.
struct ScriptedCosts {
    struct Call {
        int x, y, dx, dy;
        bool newBlock;
    };
    const uint8_t* curBase = nullptr;
    const uint8_t* refBase = nullptr;
    std::map<Offset, uint32_t> byOffset;
    uint32_t otherwise = 5000;
    std::vector<Call> log;

    static ScriptedCosts* active;
    static uint32_t Kernel(MatchCache&, bool newBlock, const uint8_t* cur, const uint8_t* ref, int32_t stride) {
        ScriptedCosts& s = *active;
        const auto c = cur - s.curBase, r = ref - s.refBase;
        const int x = static_cast<int>(c % stride), y = static_cast<int>(c / stride);
        const Call call{x, y, static_cast<int>(r % stride) - x, static_cast<int>(r / stride) - y, newBlock};
        s.log.push_back(call);
        const auto it = s.byOffset.find({call.dx, call.dy});
        return it == s.byOffset.end() ? s.otherwise : it->second;
    }
    static SadOps Ops() {
        SadOps ops = ReferenceSadOps();
        for (auto& k : ops.kernels) k = Kernel;
        return ops;
    }
};
ScriptedCosts* ScriptedCosts::active = nullptr;

// 128x128 frame (8x8 macroblocks); level 4 is kSad16x16 with the predictive
// search everywhere, level 0 the checkerboard, level 8 the exhaustive stage.
struct Scripted {
    static constexpr int32_t kSize = 128;
    ScriptedCosts costs;
    std::vector<uint8_t> cur, ref;
    std::vector<int32_t> field;
    SadOps ops = ScriptedCosts::Ops();
    MotionEstimator me{nullptr, &ops};

    explicit Scripted(int32_t level, int32_t range = 15)
        : cur(kSize * kSize), ref(kSize * kSize), field(2 * (kSize / 16) * (kSize / 16)) {
        ScriptedCosts::active = &costs;
        costs.curBase = cur.data();
        costs.refBase = ref.data();
        me.SetGeometry(kSize, kSize, kSize, kSize);
        me.SetSearchRange(range, -range - 1);
        me.SetLevel(level);
        EXPECT_TRUE(me.Configure());
        me.SetSearchRangeNow(range, -range);
        me.SetPlanes(cur.data(), ref.data(), field.data());
    }
    int32_t Index(int col, int row) const { return row * (kSize / 16) + col; }
    void SetNeighbour(int col, int row, int vx, int vy, uint32_t best) {
        field[2 * Index(col, row)] = vx;
        field[2 * Index(col, row) + 1] = vy;
        me.ForwardBestSad()[Index(col, row)] = best;
    }
    Offset Vector(int col, int row) const { return {field[2 * Index(col, row)], field[2 * Index(col, row) + 1]}; }
    // Forward search of (col, row); the candidates it evaluated, zero first.
    Offsets Search(int col, int row, int32_t q = 8) {
        costs.log.clear();
        me.SearchForward(col, row, q);
        Offsets visited;
        for (const auto& c : costs.log) visited.push_back({c.dx, c.dy});
        return visited;
    }
};

Offsets Around(Offset centre, const Offsets& pattern) {
    Offsets out;
    for (const auto& p : pattern) out.push_back({centre.first + p.first, centre.second + p.second});
    return out;
}
Offsets Concat(Offsets a, const Offsets& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Offsets kLarge = {{0, 2}, {1, 1}, {2, 0}, {1, -1}, {0, -2}, {-1, -1}, {-2, 0}, {-1, 1}};
const Offsets kSmall = {{0, 1}, {1, 0}, {0, -1}, {-1, 0}};

TEST(MotionEstimator, InitialSettingsAndLevelTable) {
    MotionEstimator fresh;
    EXPECT_EQ(fresh.RangePos(), 15);
    EXPECT_EQ(fresh.RangeNeg(), -16);
    EXPECT_EQ(fresh.KernelIndex(), 3);
    EXPECT_EQ(fresh.Type(), 1);
    EXPECT_EQ(fresh.SearchLevel(), 1);
    EXPECT_EQ(fresh.ForwardBestSad(), nullptr);

    const struct {
        int32_t level, width, height, kernel, type;
    } cases[] = {
        {0, 352, 288, 3, 1},   {3, 352, 288, 0, 1}, {4, 352, 288, 0, 0},  {8, 352, 288, 0, 2},
        {11, 352, 288, 0, 0},  {0, 400, 288, 4, 1}, {4, 400, 288, 3, 1},  {5, 720, 576, 2, 0},
        {7, 720, 576, 0, 0},   {8, 720, 576, 0, 2}, {9, 720, 576, 0, 0},  {2, 368, 300, 3, 1},
        // 384 x 288 = 110 592 is still small; one more row is large.
        {3, 384, 288, 0, 1},   {3, 384, 289, 3, 1},
        // No row of their own: like the top levels.
        {12, 720, 576, 0, 0},  {-3, 352, 288, 0, 0}, {100, 352, 288, 0, 0},
    };
    for (const auto& c : cases) {
        MotionEstimator me;
        me.SetGeometry((c.width + 15) & ~15, (c.height + 15) & ~15, c.width, c.height);
        me.SetLevel(c.level);
        ASSERT_TRUE(me.Configure());
        EXPECT_EQ(me.KernelIndex(), c.kernel) << c.level << " " << c.width << "x" << c.height;
        EXPECT_EQ(me.Matcher().KernelIndex(), c.kernel);
        EXPECT_EQ(me.Type(), c.type) << c.level << " " << c.width << "x" << c.height;
    }
}

TEST(MotionEstimator, ActiveAreaAndWindows) {
    MotionEstimator me;
    me.SetGeometry(368, 288, 360, 280);
    me.SetSearchRange(15, -16);
    ASSERT_TRUE(me.Configure());
    const ActiveArea& a = me.Area();
    EXPECT_EQ(a.left, 4);
    EXPECT_EQ(a.right, 364);
    EXPECT_EQ(a.firstCol, 0);
    EXPECT_EQ(a.lastCol, 22);
    EXPECT_EQ(a.top, 4);
    EXPECT_EQ(a.bottom, 284);
    EXPECT_EQ(a.lastRow, 17);
    EXPECT_TRUE(me.IsInsideActiveArea(22, 17));
    EXPECT_FALSE(me.IsInsideActiveArea(23, 0));
    EXPECT_FALSE(me.IsInsideActiveArea(0, 18));
    EXPECT_FALSE(me.IsInsideActiveArea(-1, 0));
    // Windows end at right - 16 = 348 and start at the left edge 4; the
    // configured limits apply until the coders load theirs.
    const SearchWindow last = me.WindowAt(352, 0);
    EXPECT_EQ(last.xMax, 348);
    EXPECT_EQ(last.xMin, 336);
    EXPECT_EQ(last.yMin, 4);
    EXPECT_EQ(me.WindowAt(336, 0).xMax, 348);
    EXPECT_EQ(me.WindowAt(0, 0).xMin, 4);
    EXPECT_EQ(me.WindowAt(160, 160).xMin, 144);
    me.SetSearchRangeNow(7, -7);
    EXPECT_EQ(me.WindowAt(160, 160).xMin, 153);
    EXPECT_EQ(me.WindowAt(160, 160).yMax, 167);
    EXPECT_EQ(me.RangeNeg(), -7);
}

TEST(MotionEstimator, ConfigureAllocatesKeepsAndRefusesBadGeometry) {
    MotionEstimator me;
    me.SetGeometry(32, 16, 30, 16);
    EXPECT_TRUE(me.Configure());
    ASSERT_NE(me.ForwardBestSad(), nullptr);
    EXPECT_EQ(me.MbCount(), 2);
    uint32_t* const arrays[] = {me.ForwardBestSad(), me.ForwardZeroSad(), me.BackwardBestSad(), me.BackwardZeroSad()};
    for (uint32_t* p : arrays) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(p[0], 0u);
        EXPECT_EQ(p[1], 0u);
        p[0] = p[1] = 77;
    }
    // Reconfiguring (a new level) keeps the arrays and their contents.
    me.SetLevel(7);
    EXPECT_TRUE(me.Configure());
    EXPECT_EQ(me.ForwardBestSad(), arrays[0]);
    EXPECT_EQ(me.BackwardZeroSad()[1], 77u);
    me.ClearSadArrays();
    for (uint32_t* p : arrays) EXPECT_EQ(p[0] + p[1], 0u);
    // A larger frame without Release gets arrays of its size.
    me.SetGeometry(720, 576, 720, 576);
    EXPECT_TRUE(me.Configure());
    EXPECT_EQ(me.MbCount(), 45 * 36);
    me.BackwardZeroSad()[45 * 36 - 1] = 1;  // in bounds under ASan
    me.Release();
    EXPECT_EQ(me.ForwardBestSad(), nullptr);

    const struct {
        int32_t w, h;
    } bad[] = {{0, 0}, {0, 16}, {24, 16}, {16, 8}, {-16, 16}};
    for (const auto& b : bad) {
        MotionEstimator m;
        m.SetGeometry(b.w, b.h, b.w, b.h);
        EXPECT_FALSE(m.Configure()) << b.w << "x" << b.h;
        EXPECT_EQ(m.ForwardBestSad(), nullptr);
    }
}

TEST(MotionEstimator, GoodZeroVectorCostsOneCall) {
    Scripted s(4);
    s.costs.byOffset[{0, 0}] = 511;
    for (int row = 0; row < 8; ++row)
        for (int col = 0; col < 8; ++col) {
            EXPECT_EQ(s.Search(col, row), (Offsets{{0, 0}}));
            EXPECT_EQ(s.Vector(col, row), Offset(0, 0));
            EXPECT_EQ(s.me.ForwardBestSad()[s.Index(col, row)], 511u);
            EXPECT_EQ(s.me.ForwardZeroSad()[s.Index(col, row)], 511u);
        }
}

// The zero threshold from the neighbours (left, top, top-right): their
// smallest cost when any of them moved, else their largest, within
// [512, 1024].
TEST(MotionEstimator, ZeroThresholdFromNeighbours) {
    const struct {
        int vx;
        uint32_t left, top, topRight;
        int32_t threshold;
    } cases[] = {
        {0, 800, 700, 600, 800}, {1, 800, 700, 600, 600}, {1, 300, 900, 900, 512},
        {0, 2000, 10, 10, 1024}, {1, 2000, 1500, 1100, 1024}, {0, 0, 0, 0, 512},
    };
    for (const auto& c : cases) {
        for (int32_t s0 : {c.threshold, c.threshold + 1}) {
            Scripted s(4);
            s.SetNeighbour(2, 3, c.vx, 0, c.left);
            s.SetNeighbour(3, 2, 0, 0, c.top);
            s.SetNeighbour(4, 2, 0, 0, c.topRight);
            s.costs.byOffset[{0, 0}] = static_cast<uint32_t>(s0);
            const size_t calls = s.Search(3, 3).size();
            if (s0 == c.threshold) {
                EXPECT_EQ(calls, 1u) << "threshold " << c.threshold;
            } else {
                EXPECT_GT(calls, 1u) << "threshold " << c.threshold;
            }
        }
    }
}

// What a search thread checks its result against: every neighbour value the
// search may read, and nothing else.
TEST(MotionEstimator, SamePredictorsSeesEveryNeighbourTheSearchReads) {
    Scripted s(4);
    for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) s.SetNeighbour(c, r, c - r, r, 700 + 10 * c + r);
    const int32_t* field = s.field.data();
    const uint32_t* best = s.me.ForwardBestSad();
    const struct {
        int col, row;
        std::vector<Offset> read, unread;  // (col, row) of neighbours
    } cases[] = {
        {3, 3, {{2, 3}, {3, 2}, {4, 2}}, {{2, 2}, {5, 2}, {4, 3}}},  // inside
        {0, 3, {{0, 2}, {1, 2}}, {{1, 3}}},                          // first column: no left
        {7, 3, {{6, 3}, {7, 2}}, {{6, 2}}},                          // last column: no top-right
        {3, 0, {{2, 0}}, {{4, 0}}},                                  // first row: left only
    };
    for (const auto& c : cases) {
        const MotionEstimator::Predictors taken = s.me.PredictorsOf(c.col, c.row, field, best);
        EXPECT_TRUE(s.me.SamePredictors(c.col, c.row, 600, taken, field, best));
        auto check = [&](Offset n, bool read) {
            const int32_t i = s.Index(n.first, n.second);
            // Vector x, vector y, best cost.
            auto bump = [&](int what, int delta) {
                if (what < 2) s.field[2 * i + what] += delta;
                else s.me.ForwardBestSad()[i] += static_cast<uint32_t>(delta);
            };
            for (int what = 0; what < 3; ++what) {
                bump(what, 1);
                EXPECT_EQ(s.me.SamePredictors(c.col, c.row, 600, taken, field, best), !read)
                    << c.col << "," << c.row << " neighbour " << n.first << "," << n.second << " value " << what;
                // A good zero vector ends the search before any neighbour is read.
                EXPECT_TRUE(s.me.SamePredictors(c.col, c.row, 511, taken, field, best));
                bump(what, -1);
            }
        };
        for (const Offset& n : c.read) check(n, true);
        for (const Offset& n : c.unread) check(n, false);
    }
}

TEST(MotionEstimator, LargeDiamondPassesAndNextEntries) {
    const struct {
        const char* name;
        std::map<Offset, uint32_t> costs;
        Offsets visited;
        Offset vector;
        uint32_t best;
    } cases[] = {
        // Move by (2, 0): the next pass takes 5 entries from entry 0.
        {"axis move", {{{0, 0}, 1000}, {{2, 0}, 900}},
         Concat(Concat({{0, 0}}, kLarge), Around({2, 0}, {{0, 2}, {1, 1}, {2, 0}, {1, -1}, {0, -2}})), {2, 0}, 900},
        // Diagonal move by (1, 1) (entry 1, next 0): three entries.
        {"diagonal move", {{{0, 0}, 1000}, {{1, 1}, 900}},
         Concat(Concat({{0, 0}}, kLarge), Around({1, 1}, {{0, 2}, {1, 1}, {2, 0}})), {1, 1}, 900},
        // Move by (-2, 0) (entry 6, next 4), wrapping: entries 4, 5, 6, 7, 0.
        {"wrapping move", {{{0, 0}, 1000}, {{-2, 0}, 900}},
         Concat(Concat({{0, 0}}, kLarge), Around({-2, 0}, {{0, -2}, {-1, -1}, {-2, 0}, {-1, 1}, {0, 2}})), {-2, 0},
         900},
        // A pass that gains 63 ends the search although the best moved.
        {"gain 63", {{{0, 0}, 1000}, {{2, 0}, 937}}, Concat({{0, 0}}, kLarge), {2, 0}, 937},
        // No gain at all.
        {"no gain", {{{0, 0}, 1000}}, Concat({{0, 0}}, kLarge), {0, 0}, 1000},
        // The lowest of a pass wins; strictly lower replaces, so the first of
        // two equal costs stays.
        {"first of equals", {{{0, 0}, 1000}, {{1, 1}, 800}, {{-1, -1}, 800}},
         Concat(Concat({{0, 0}}, kLarge), Around({1, 1}, {{0, 2}, {1, 1}, {2, 0}})), {1, 1}, 800},
        // Two moves: (2, 0), then (0, 2) from there (entry 0, next 6), both
        // along an axis.
        {"walk", {{{0, 0}, 1000}, {{2, 0}, 900}, {{2, 2}, 800}},
         Concat(Concat(Concat({{0, 0}}, kLarge), Around({2, 0}, {{0, 2}, {1, 1}, {2, 0}, {1, -1}, {0, -2}})),
                Around({2, 2}, {{-2, 0}, {-1, 1}, {0, 2}, {1, 1}, {2, 0}})),
         {2, 2}, 800},
    };
    for (const auto& c : cases) {
        Scripted s(4);
        s.costs.byOffset = c.costs;
        // Interior macroblock whose neighbours have zero vectors and zero
        // costs (fresh arrays): the large diamond, stop level 0.
        EXPECT_EQ(s.Search(3, 3), c.visited) << c.name;
        EXPECT_EQ(s.Vector(3, 3), c.vector) << c.name;
        EXPECT_EQ(s.me.ForwardBestSad()[s.Index(3, 3)], c.best) << c.name;
        EXPECT_EQ(s.me.ForwardZeroSad()[s.Index(3, 3)], c.costs.at({0, 0})) << c.name;
    }
}

TEST(MotionEstimator, MacroblocksWithoutNeighboursUseFixedThresholds) {
    // First row, first column and last column: Z = E = 512 and the large
    // diamond.  A candidate at 512 ends the search at once.
    const struct {
        int col, row;
    } edges[] = {{3, 0}, {0, 3}, {7, 3}};
    for (const auto& e : edges) {
        Scripted s(4);
        s.costs.byOffset = {{{0, 0}, 512}};
        EXPECT_EQ(s.Search(e.col, e.row).size(), 1u);
        // (0, 2), the first large-diamond entry, reaches E = 512: the
        // better (2, 0) is never tried.
        s.costs.byOffset = {{{0, 0}, 513}, {{0, 2}, 512}, {{2, 0}, 100}};
        EXPECT_EQ(s.Search(e.col, e.row), (Offsets{{0, 0}, {0, 2}})) << e.col << "," << e.row;
        EXPECT_EQ(s.Vector(e.col, e.row), Offset(0, 2));
    }
    // Same costs in the interior (neighbours at cost 0): E = 0, no early end.
    Scripted s(4);
    s.costs.byOffset = {{{0, 0}, 513}, {{0, 2}, 512}};
    EXPECT_GT(s.Search(3, 3).size(), 2u);
}

TEST(MotionEstimator, SmallDiamondAfterShortNeighbourVectors) {
    Scripted s(4);
    s.SetNeighbour(2, 3, 1, 0, 600);
    s.SetNeighbour(3, 2, 0, 0, 600);
    s.SetNeighbour(4, 2, 0, 1, 600);
    // Z = 600 (vectors moved), E = 600; M = 1: the small diamond.
    s.costs.byOffset = {{{0, 0}, 1000}, {{1, 0}, 900}, {{2, 0}, 700}, {{3, 0}, 600}};
    const Offsets want = Concat(Concat(Concat({{0, 0}}, kSmall), Around({1, 0}, {{0, 1}, {1, 0}, {0, -1}})),
                                Around({2, 0}, {{0, 1}, {1, 0}}));  // (3, 0) costs 600 <= E: ends at once
    EXPECT_EQ(s.Search(3, 3), want);
    EXPECT_EQ(s.Vector(3, 3), Offset(3, 0));
    EXPECT_EQ(s.me.ForwardBestSad()[s.Index(3, 3)], 600u);
}

TEST(MotionEstimator, NeighbourVectorsThenSmallDiamond) {
    Scripted s(4);
    s.SetNeighbour(2, 3, 5, 0, 2000);
    s.SetNeighbour(3, 2, 0, 0, 2000);  // zero entries are not tried
    s.SetNeighbour(4, 2, -3, 2, 2000);
    s.costs.byOffset = {{{0, 0}, 3000}, {{5, 0}, 1500}, {{-3, 2}, 1000}, {{-3, 3}, 900}};
    const Offsets want =
        Concat(Concat({{0, 0}, {5, 0}, {-3, 2}}, Around({-3, 2}, kSmall)), Around({-3, 3}, {{-1, 0}, {0, 1}, {1, 0}}));
    EXPECT_EQ(s.Search(3, 3), want);
    EXPECT_EQ(s.Vector(3, 3), Offset(-3, 3));
    // A neighbour's vector at cost <= 512 ends the search.
    s.costs.byOffset = {{{0, 0}, 3000}, {{5, 0}, 512}};
    EXPECT_EQ(s.Search(3, 3), (Offsets{{0, 0}, {5, 0}}));
    EXPECT_EQ(s.me.ForwardBestSad()[s.Index(3, 3)], 512u);
}

TEST(MotionEstimator, ExhaustiveStageScansSixteenBySixteen) {
    const struct {
        int col, vx, vy;
        size_t scanned;
    } cases[] = {
        {3, 5, 0, 256},        // inside the +-15 window
        {3, 12, 4, 11 * 16},   // the window ends at +15: columns 5..15
        {1, -14, 0, 10 * 16},  // and starts at -15: columns -15..-6
    };
    for (const auto& c : cases) {
        Scripted s(8);
        s.SetNeighbour(c.col - 1, 3, c.vx, c.vy, 2000);
        s.costs.byOffset = {{{0, 0}, 3000}, {{c.vx, c.vy}, 1500}, {{c.vx - 7, c.vy + 8}, 1200},
                            {{c.vx - 1, c.vy}, 1200}};
        const Offsets visited = s.Search(c.col, 3);
        ASSERT_EQ(visited.size(), 2 + c.scanned) << c.vx;
        // Rows top to bottom, positions left to right, around the predictor.
        const int x = 16 * c.col;
        const int x0 = std::max(c.vx - 7, std::max(-x, -15));
        EXPECT_EQ(visited[2], Offset(x0, c.vy - 7));
        EXPECT_EQ(visited.back(), Offset(std::min(c.vx + 8, 15), c.vy + 8));
        // The first of two equal lowest costs (row vy before row vy + 8) wins.
        EXPECT_EQ(s.Vector(c.col, 3), Offset(c.vx - 1, c.vy));
        EXPECT_EQ(s.me.ForwardBestSad()[s.Index(c.col, 3)], 1200u);
    }
}

TEST(MotionEstimator, ZeroRangeGivesZeroVectors) {
    Scripted s(4, 0);
    s.costs.byOffset = {{{0, 0}, 3000}};
    s.costs.otherwise = 0;
    s.SetNeighbour(2, 3, 5, 0, 2000);
    EXPECT_EQ(s.Search(3, 3), (Offsets{{0, 0}}));
    EXPECT_EQ(s.Vector(3, 3), Offset(0, 0));
    EXPECT_EQ(s.me.ForwardBestSad()[s.Index(3, 3)], 3000u);
}

TEST(MotionEstimator, CheckerboardDispatch) {
    // Level 0 on a small frame: kSadSparse64Profiled, checkerboard.
    Scripted s(0);
    ASSERT_EQ(s.me.Type(), kSearchCheckerboard);
    s.costs.byOffset = {{{0, 0}, 3000}};
    // (3, 3): predictive; neighbours two away with zero vectors and costs:
    // the large diamond, nothing better.
    EXPECT_EQ(s.Search(3, 3).size(), 9u);
    // (3, 2): neighbour vectors only; every candidate is (0, 0) here.
    EXPECT_EQ(s.Search(3, 2), (Offsets{{0, 0}}));
    EXPECT_EQ(s.me.ForwardBestSad()[s.Index(3, 2)], 3000u);
    // Predictors of (4, 4) come from (2, 4), (4, 2) and (6, 2).
    s.SetNeighbour(2, 4, 6, 0, 2000);
    s.SetNeighbour(4, 2, 0, 5, 2000);
    s.SetNeighbour(6, 2, -4, -4, 2000);
    s.SetNeighbour(3, 4, 9, 9, 10);  // odd colour: not a predictor
    s.costs.byOffset = {{{0, 0}, 3000}};
    const Offsets visited = s.Search(4, 4);
    ASSERT_GE(visited.size(), 4u);
    EXPECT_EQ(Offsets(visited.begin(), visited.begin() + 4), (Offsets{{0, 0}, {6, 0}, {0, 5}, {-4, -4}}));
}

// The other colour of the checkerboard takes the first neighbour vector
// below max(64 q, 1024), else the cheapest (with fixed tie rules), else zero.
TEST(MotionEstimator, NeighbourVectorSearch) {
    const Offset kLeft{1, 0}, kTop{0, 1}, kTopRight{2, 2}, kTopLeft{-3, 0};
    const struct {
        const char* name;
        uint32_t zero, left, top, topRight, topLeft;
        int32_t q;
        Offset vector;
        uint32_t best;
        size_t calls;
    } cases[] = {
        {"zero below 1024", 1023, 0, 0, 0, 0, 8, {0, 0}, 1023, 1},
        {"zero below 64q", 1500, 0, 0, 0, 0, 24, {0, 0}, 1500, 1},
        {"first below threshold", 3000, 2000, 1000, 500, 500, 8, kTop, 1000, 3},
        {"left first", 3000, 1023, 10, 10, 10, 8, kLeft, 1023, 2},
        {"cheapest: top-left beats top on a tie", 3000, 2000, 1500, 1800, 1500, 8, kTopLeft, 1500, 5},
        {"cheapest: left beats top-right on a tie", 3000, 1500, 1600, 1500, 1600, 8, kLeft, 1500, 5},
        {"cheapest: left/top-right pair wins a tie with the other pair", 3000, 1500, 1500, 1600, 1600, 8, kLeft,
         1500, 5},
        {"cheapest even above the zero cost", 1100, 4000, 3000, 5000, 6000, 8, kTop, 3000, 5},
        {"unusable costs give zero", 3000, 0xff00, 0xffff, 0xff00, 0xff00, 8, {0, 0}, 3000, 5},
    };
    for (const auto& c : cases) {
        Scripted s(0);
        // (3, 2) has the odd colour; its candidates: (2, 2), (3, 1), (5, 1), (1, 1).
        s.SetNeighbour(2, 2, kLeft.first, kLeft.second, 0);
        s.SetNeighbour(3, 1, kTop.first, kTop.second, 0);
        s.SetNeighbour(5, 1, kTopRight.first, kTopRight.second, 0);
        s.SetNeighbour(1, 1, kTopLeft.first, kTopLeft.second, 0);
        s.costs.byOffset = {{{0, 0}, c.zero}, {kLeft, c.left}, {kTop, c.top}, {kTopRight, c.topRight},
                            {kTopLeft, c.topLeft}};
        EXPECT_EQ(s.Search(3, 2, c.q).size(), c.calls) << c.name;
        EXPECT_EQ(s.Vector(3, 2), c.vector) << c.name;
        EXPECT_EQ(s.me.ForwardBestSad()[s.Index(3, 2)], c.best) << c.name;
        EXPECT_EQ(s.me.ForwardZeroSad()[s.Index(3, 2)], c.zero) << c.name;
    }
}

TEST(MotionEstimator, NeighbourVectorSearchSkipsZeroMissingAndOutsideCandidates) {
    Scripted s(0);
    // (1, 0): first row, so only the left neighbour exists; (2, 1): its
    // top-left candidate needs col > 2; vectors leaving the frame cost 0xffff.
    s.costs.byOffset = {{{0, 0}, 3000}};
    s.costs.otherwise = 1;
    s.SetNeighbour(0, 0, -17, 0, 0);  // would reach x = -1
    EXPECT_EQ(s.Search(1, 0), (Offsets{{0, 0}}));
    EXPECT_EQ(s.Vector(1, 0), Offset(0, 0));
    s.SetNeighbour(1, 1, 0, 0, 0);  // zero vector: not tried
    s.SetNeighbour(2, 0, 0, -17, 0);  // would reach y = -1
    s.SetNeighbour(4, 0, 0, 200, 0);  // past the bottom
    s.SetNeighbour(0, 0, 5, 5, 0);  // (col - 2, row - 1) but col = 2 is not > 2
    EXPECT_EQ(s.Search(2, 1), (Offsets{{0, 0}}));
    EXPECT_EQ(s.Vector(2, 1), Offset(0, 0));
    EXPECT_EQ(s.me.ForwardBestSad()[s.Index(2, 1)], 3000u);
    // Last column: x + 16 + vx must stay inside the aligned width.
    s.SetNeighbour(6, 4, 1, 0, 0);
    EXPECT_EQ(s.Search(7, 4), (Offsets{{0, 0}}));
    s.SetNeighbour(6, 4, -1, 0, 0);
    EXPECT_EQ(s.Search(7, 4), (Offsets{{0, 0}, {-1, 0}}));
    EXPECT_EQ(s.Vector(7, 4), Offset(-1, 0));
}

TEST(MotionEstimator, BackwardSearchSkipAndFreshCache) {
    const struct {
        int32_t level, col, row;
        uint32_t forwardBest;
        int32_t q;
        bool skipped;
        int32_t vector;  // both components
    } cases[] = {
        {0, 3, 3, 1000, 4, true, 0},   // 1000 < max(512, 1024)
        {0, 3, 3, 1024, 4, false, 0},
        {0, 3, 3, 1500, 12, true, 0},  // < 1536
        {0, 3, 2, 10, 4, false, 7},    // other colour: takes a neighbour's (7, 7)
        {4, 3, 3, 10, 4, false, 0},    // no checkerboard, no skip
    };
    for (const auto& c : cases) {
        Scripted s(c.level);
        s.costs.byOffset = {{{0, 0}, 3000}};
        std::vector<int32_t> backward(s.field.size(), 7);
        s.me.ForwardBestSad()[s.Index(c.col, c.row)] = c.forwardBest;
        s.me.SetPlanes(s.cur.data(), s.ref.data(), backward.data());
        s.costs.log.clear();
        s.me.SearchBackward(c.col, c.row, c.q);
        const int32_t i = s.Index(c.col, c.row);
        EXPECT_EQ(backward[2 * i], c.vector);
        EXPECT_EQ(backward[2 * i + 1], c.vector);
        if (c.skipped) {
            EXPECT_TRUE(s.costs.log.empty());
            EXPECT_EQ(s.me.BackwardBestSad()[i], 0xffffu);
            EXPECT_EQ(s.me.BackwardZeroSad()[i], 0xffffu);
        } else {
            ASSERT_FALSE(s.costs.log.empty());
            EXPECT_EQ(s.me.BackwardZeroSad()[i], 3000u);
        }
        EXPECT_EQ(s.me.ForwardBestSad()[i], c.forwardBest);
    }
    // The backward search of a block just searched forward starts afresh.
    Scripted s(4);
    s.costs.byOffset = {{{0, 0}, 3000}};
    s.me.SearchForward(3, 3, 8);
    s.costs.log.clear();
    s.me.SearchBackward(3, 3, 8);
    ASSERT_FALSE(s.costs.log.empty());
    EXPECT_TRUE(s.costs.log.front().newBlock);
    EXPECT_FALSE(s.costs.log.back().newBlock);
}

// --- Real pictures.

// Low-frequency texture: random samples box-blurred three times.
std::vector<uint8_t> Texture(int32_t w, int32_t h, uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<int> v(static_cast<size_t>(w) * h);
    for (auto& x : v) x = static_cast<int>(rng() % 256);
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<int> o(v.size());
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                int s = 0, n = 0;
                for (int dy = -3; dy <= 3; ++dy)
                    for (int dx = -3; dx <= 3; ++dx) {
                        const int32_t xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        s += v[yy * w + xx];
                        ++n;
                    }
                o[y * w + x] = s / n;
            }
        v = o;
    }
    // Stretch the contrast back up.
    const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    std::vector<uint8_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i) out[i] = static_cast<uint8_t>((v[i] - *lo) * 255 / std::max(1, *hi - *lo));
    return out;
}

// A whole P-picture search in raster order over the active area.
struct PictureSearch {
    int32_t w, h;
    std::vector<int32_t> field;
    std::vector<uint32_t> best, zero;
};
PictureSearch SearchPicture(MotionEstimator& me, const std::vector<uint8_t>& cur, const std::vector<uint8_t>& ref,
                            int32_t alignedW, int32_t alignedH, int32_t range, int32_t q = 8) {
    PictureSearch p{alignedW, alignedH, std::vector<int32_t>(2 * (alignedW / 16) * (alignedH / 16)), {}, {}};
    me.SetSearchRangeNow(range, -range);
    me.SetPlanes(cur.data(), ref.data(), p.field.data());
    for (int32_t row = 0; row < alignedH / 16; ++row)
        for (int32_t col = 0; col < alignedW / 16; ++col)
            if (me.IsInsideActiveArea(col, row)) me.SearchForward(col, row, q);
    p.best.assign(me.ForwardBestSad(), me.ForwardBestSad() + me.MbCount());
    p.zero.assign(me.ForwardZeroSad(), me.ForwardZeroSad() + me.MbCount());
    return p;
}

TEST(MotionEstimator, FindsAKnownShiftOnEveryLevel) {
    const int32_t w = 352, h = 288;
    const std::vector<uint8_t> big = Texture(w + 64, h + 64, 11);
    const struct {
        int dx, dy;
    } shifts[] = {{3, -2}, {-7, 5}, {12, 0}, {0, -14}, {1, 1}};
    for (const auto& sh : shifts) {
        // ref(x + dx, y + dy) = cur(x, y).
        std::vector<uint8_t> cur(w * h), ref(w * h);
        for (int32_t y = 0; y < h; ++y)
            for (int32_t x = 0; x < w; ++x) {
                cur[y * w + x] = big[(y + 32) * (w + 64) + x + 32];
                ref[y * w + x] = big[(y + 32 - sh.dy) * (w + 64) + x + 32 - sh.dx];
            }
        for (int32_t level = 0; level <= 11; ++level) {
            MotionEstimator me;
            me.SetGeometry(w, h, w, h);
            me.SetLevel(level);
            ASSERT_TRUE(me.Configure());
            const PictureSearch p = SearchPicture(me, cur, ref, w, h, 15);
            // Away from the first rows and the side columns the neighbours'
            // vectors lead every search to the shift.  Near them a search
            // without predictors walks the large diamond alone, which only
            // reaches vectors with an even dx + dy.
            int reachable = 0, found = 0, interior = 0, interiorFound = 0;
            for (int32_t row = 0; row < h / 16; ++row)
                for (int32_t col = 0; col < w / 16; ++col) {
                    const int32_t x = 16 * col + sh.dx, y = 16 * row + sh.dy;
                    if (x < 0 || y < 0 || x > w - 16 || y > h - 16) continue;
                    const int32_t i = row * (w / 16) + col;
                    const bool hit = p.field[2 * i] == sh.dx && p.field[2 * i + 1] == sh.dy;
                    ++reachable;
                    found += hit;
                    if (row >= 3 && col >= 3 && col < w / 16 - 3) {
                        ++interior;
                        interiorFound += hit;
                        if (hit) {
                            EXPECT_EQ(p.best[i], 0u);
                        }
                    }
                }
            EXPECT_GE(interiorFound * 100, interior * 98)
                << "level " << level << " shift " << sh.dx << "," << sh.dy << ": " << interiorFound << "/" << interior;
            EXPECT_GE(found * 100, reachable * 80)
                << "level " << level << " shift " << sh.dx << "," << sh.dy << ": " << found << "/" << reachable;
        }
    }
}

TEST(MotionEstimator, VectorsStayInsideWindowAndPlane) {
    const struct {
        int32_t activeW, activeH;
    } sizes[] = {{16, 16}, {8, 8}, {17, 31}, {40, 24}, {360, 280}, {200, 40}};
    const int32_t ranges[] = {0, 1, 7, 15, 127};
    std::mt19937 rng(12);
    for (const auto& sz : sizes) {
        const int32_t w = (sz.activeW + 15) & ~15, h = (sz.activeH + 15) & ~15;
        for (int content = 0; content < 3; ++content) {
            // Noise, full-contrast checker, and a texture with a random shift.
            std::vector<uint8_t> cur(w * h), ref(w * h);
            const std::vector<uint8_t> tex = Texture(w, h, 13);
            for (int32_t i = 0; i < w * h; ++i) {
                cur[i] = content == 0 ? static_cast<uint8_t>(rng()) : content == 1 ? ((i ^ (i / w)) & 1) * 255 : tex[i];
                ref[i] = content == 0 ? static_cast<uint8_t>(rng())
                         : content == 1 ? (((i + 1) ^ (i / w)) & 1) * 255
                                        : tex[(i + 5 * w + 3) % (w * h)];
            }
            for (int32_t level = 0; level <= 8; ++level) {
                for (int32_t range : ranges) {
                    SCOPED_TRACE(std::to_string(sz.activeW) + "x" + std::to_string(sz.activeH) + " content " +
                                 std::to_string(content) + " level " + std::to_string(level) + " range " +
                                 std::to_string(range));
                    MotionEstimator me;
                    me.SetGeometry(w, h, sz.activeW, sz.activeH);
                    me.SetLevel(level);
                    ASSERT_TRUE(me.Configure());
                    // Two pictures: the second starts from predictors a B
                    // coder might leave (arbitrary vectors).
                    std::vector<int32_t> field(2 * me.MbCount());
                    for (int pass = 0; pass < 2; ++pass) {
                        me.SetSearchRangeNow(range, -range);
                        me.SetPlanes(cur.data(), ref.data(), field.data());
                        if (pass == 1) {
                            for (auto& v : field) v = static_cast<int32_t>(rng() % 301) - 150;
                        }
                        for (int32_t row = 0; row < h / 16; ++row)
                            for (int32_t col = 0; col < w / 16; ++col) {
                                if (!me.IsInsideActiveArea(col, row)) continue;
                                me.SearchForward(col, row, 8);
                                const int32_t i = row * (w / 16) + col;
                                const int32_t dx = field[2 * i], dy = field[2 * i + 1];
                                const int32_t x = 16 * col + dx, y = 16 * row + dy;
                                ASSERT_TRUE(x >= 0 && x <= w - 16 && y >= 0 && y <= h - 16) << col << "," << row;
                                const bool predictive = me.Type() != kSearchCheckerboard || ((col ^ row) & 1) == 0;
                                if (predictive && (dx || dy)) {
                                    const SearchWindow win = me.WindowAt(16 * col, 16 * row);
                                    ASSERT_TRUE(x >= win.xMin && x <= win.xMax && y >= win.yMin && y <= win.yMax);
                                }
                                if (dx || dy) {
                                    ASSERT_LT(me.ForwardBestSad()[i], kUnusableMatchCost);
                                }
                            }
                        // Backward direction too, with its own field.
                        std::vector<int32_t> backward(field.size());
                        me.SetPlanes(cur.data(), ref.data(), backward.data());
                        for (int32_t row = 0; row < h / 16; ++row)
                            for (int32_t col = 0; col < w / 16; ++col)
                                if (me.IsInsideActiveArea(col, row)) me.SearchBackward(col, row, 8);
                        for (int32_t i = 0; i < me.MbCount(); ++i) {
                            const int32_t x = 16 * (i % (w / 16)) + backward[2 * i];
                            const int32_t y = 16 * (i / (w / 16)) + backward[2 * i + 1];
                            ASSERT_TRUE(x >= 0 && x <= w - 16 && y >= 0 && y <= h - 16);
                        }
                        me.ClearSadArrays();
                    }
                }
            }
        }
    }
}

TEST(MotionEstimator, SameResultsFromEveryTableAndEveryRun) {
    const int32_t w = 176, h = 144;
    const std::vector<uint8_t> tex = Texture(w + 32, h + 32, 17);
    std::vector<uint8_t> cur(w * h), ref(w * h);
    std::mt19937 rng(18);
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x) {
            // A moving patchwork: each quarter of the frame shifts differently.
            const int dx = x < w / 2 ? 3 : -5, dy = y < h / 2 ? -2 : 4;
            cur[y * w + x] = tex[(y + 16) * (w + 32) + x + 16];
            ref[y * w + x] = static_cast<uint8_t>(
                std::min(255, tex[(y + 16 - dy) * (w + 32) + x + 16 - dx] + static_cast<int>(rng() % 9)));
        }
    std::vector<SadOps> tables{ReferenceSadOps()};
    std::vector<PredictionOps> predictions{ReferencePredictionOps()};
    if (DetectedCpuFeatures().sse2) {
        CpuFeatures f;
        f.sse2 = true;
        tables.push_back(SadOpsFor(f));
        predictions.push_back(PredictionOpsFor(f));
    }
    for (int32_t level = 0; level <= 8; ++level) {
        std::vector<PictureSearch> results;
        for (size_t t = 0; t < tables.size(); ++t) {
            for (int run = 0; run < 2; ++run) {
                MotionEstimator me(&predictions[t], &tables[t]);
                me.SetGeometry(w, h, w, h);
                me.SetLevel(level);
                ASSERT_TRUE(me.Configure());
                results.push_back(SearchPicture(me, cur, ref, w, h, 15));
            }
        }
        for (size_t r = 1; r < results.size(); ++r) {
            EXPECT_EQ(results[r].field, results[0].field) << "level " << level << " result " << r;
            EXPECT_EQ(results[r].best, results[0].best) << "level " << level << " result " << r;
            EXPECT_EQ(results[r].zero, results[0].zero) << "level " << level << " result " << r;
        }
    }
}

}  // namespace
}  // namespace mpeg1enc
