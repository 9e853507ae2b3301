#include "test_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <vector>

#include "frame_analyser.h"

namespace mpeg1enc {
namespace {

constexpr PatternKind kAllKinds[] = {PatternKind::kGradient, PatternKind::kMovingBars,
                                     PatternKind::kMovingObject, PatternKind::kNoise,
                                     PatternKind::kDemo};

struct Picture {
    int32_t width, height, cw, ch;
    std::vector<uint8_t> y, u, v;
    Picture(PatternKind kind, int32_t t, int32_t w, int32_t h)
        : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2), y(static_cast<size_t>(w) * h),
          u(static_cast<size_t>(cw) * ch), v(u.size()) {
        RenderTestPattern(kind, t, w, h, y.data(), u.data(), v.data());
    }
    int Y(int32_t x, int32_t yy) const { return y[static_cast<size_t>(yy) * width + x]; }
    bool operator==(const Picture& o) const { return y == o.y && u == o.u && v == o.v; }
};

uint64_t Fnv1a(const Picture& p) {
    uint64_t h = 14695981039346656037ull;
    for (const auto* plane : {&p.y, &p.u, &p.v})
        for (uint8_t b : *plane) h = (h ^ b) * 1099511628211ull;
    return h;
}

TEST(TestPattern, NamesRoundTrip) {
    for (PatternKind kind : kAllKinds) {
        PatternKind parsed = PatternKind::kNoise;
        ASSERT_TRUE(ParsePatternKind(PatternKindName(kind), &parsed));
        EXPECT_EQ(parsed, kind);
    }
    PatternKind untouched = PatternKind::kGradient;
    EXPECT_FALSE(ParsePatternKind("Demo", &untouched));
    EXPECT_FALSE(ParsePatternKind("", &untouched));
    EXPECT_EQ(untouched, PatternKind::kGradient);
}

// Writes exactly the three planes, for sizes down to 1x1 and odd ones.
TEST(TestPattern, FillsExactlyThePlanesOfAnySize) {
    for (PatternKind kind : kAllKinds) {
        for (auto [w, h] : {std::pair{1, 1}, std::pair{3, 5}, std::pair{17, 9}, std::pair{352, 288}}) {
            const size_t luma = static_cast<size_t>(w) * h;
            const size_t chroma = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
            constexpr size_t kGuard = 64;
            std::vector<uint8_t> y(luma + kGuard, 0xEE), u(chroma + kGuard, 0xEE), v(chroma + kGuard, 0xEE);
            RenderTestPattern(kind, 3, w, h, y.data(), u.data(), v.data());
            for (size_t i = 0; i < kGuard; ++i) {
                ASSERT_EQ(y[luma + i], 0xEE) << PatternKindName(kind) << " " << w << "x" << h;
                ASSERT_EQ(u[chroma + i], 0xEE) << PatternKindName(kind) << " " << w << "x" << h;
                ASSERT_EQ(v[chroma + i], 0xEE) << PatternKindName(kind) << " " << w << "x" << h;
            }
        }
    }
}

// Same arguments, same samples: on every call and on every build (the
// checksums are those of the reference build; any change to a pattern
// shows here and must be deliberate).
TEST(TestPattern, DeterministicAndPinned) {
    struct Case {
        PatternKind kind;
        uint64_t checksum;
    };
    const Case cases[] = {
        {PatternKind::kGradient, 10286261137004810917ull},
        {PatternKind::kMovingBars, 15453707160011111461ull},
        {PatternKind::kMovingObject, 14455955634371223540ull},
        {PatternKind::kNoise, 9037251476937032446ull},
        {PatternKind::kDemo, 5101834274141856294ull},
    };
    for (const Case& c : cases) {
        const Picture a(c.kind, 5, 64, 48), b(c.kind, 5, 64, 48);
        EXPECT_TRUE(a == b) << PatternKindName(c.kind);
        EXPECT_EQ(Fnv1a(a), c.checksum) << PatternKindName(c.kind);
        // Every kind changes from frame to frame.
        EXPECT_FALSE(a == Picture(c.kind, 6, 64, 48)) << PatternKindName(c.kind);
    }
}

// Bands of rows, drawn in any order (as on several threads), make the whole
// picture, odd sizes and a last band past the bottom included.
TEST(TestPattern, BandsOfRowsMakeTheWholePicture) {
    for (PatternKind kind : kAllKinds) {
        for (const auto& [w, h, step] : {std::tuple{64, 48, 16}, std::tuple{33, 17, 6}, std::tuple{352, 288, 144}}) {
            const Picture whole(kind, 4, w, h);
            Picture banded(kind, 0, w, h);  // overwritten band by band
            for (int32_t from = ((h - 1) / step) * step; from >= 0; from -= step)
                RenderTestPatternRows(kind, 4, w, h, from, from + step, banded.y.data(), banded.u.data(),
                                      banded.v.data());
            EXPECT_TRUE(banded == whole) << PatternKindName(kind) << " " << w << "x" << h;
        }
    }
}

// Bars move 3 samples right and bands 1 sample down per frame.
TEST(TestPattern, BarsMoveByAKnownVector) {
    const Picture a(PatternKind::kMovingBars, 10, 96, 64), b(PatternKind::kMovingBars, 11, 96, 64);
    for (int32_t yy = 1; yy < 64; ++yy)
        for (int32_t x = 3; x < 96; ++x) ASSERT_EQ(b.Y(x, yy), a.Y(x - 3, yy - 1)) << x << "," << yy;
    // And they are hard edges: two levels per band.
    int edges = 0;
    for (int32_t x = 1; x < 96; ++x) edges += std::abs(a.Y(x, 0) - a.Y(x - 1, 0)) >= 100;
    EXPECT_GE(edges, 5);
}

// The background pans by (kPatternPanX, kPatternPanY) per frame under a
// moving object, so motion search has something true to find.
TEST(TestPattern, ObjectSceneBackgroundPans) {
    const int32_t w = 176, h = 144;
    for (int32_t t : {0, 9}) {
        const Picture a(PatternKind::kMovingObject, t, w, h), b(PatternKind::kMovingObject, t + 1, w, h);
        int matches = 0, total = 0;
        for (int32_t yy = 0; yy + kPatternPanY < h; ++yy)
            for (int32_t x = 0; x + kPatternPanX < w; ++x, ++total)
                matches += b.Y(x, yy) == a.Y(x + kPatternPanX, yy + kPatternPanY);
        // All but the object's old and new places (2 x 1/16 of the picture).
        EXPECT_GT(matches, total * 85 / 100) << t;
        EXPECT_LT(matches, total) << t;  // the object does not move with the background
        // Not a trivially flat background: the unshifted frames differ.
        int same = 0;
        for (size_t i = 0; i < a.y.size(); ++i) same += a.y[i] == b.y[i];
        EXPECT_LT(same, static_cast<int>(a.y.size()) / 4) << t;
    }
}

TEST(TestPattern, GradientIsSmoothNoiseIsNot) {
    const Picture g(PatternKind::kGradient, 4, 352, 288), n(PatternKind::kNoise, 4, 352, 288);
    int gradientStep = 0;
    long noiseSteps = 0, noiseSum = 0;
    for (int32_t yy = 0; yy < 288; ++yy)
        for (int32_t x = 1; x < 352; ++x) {
            gradientStep = std::max(gradientStep, std::abs(g.Y(x, yy) - g.Y(x - 1, yy)));
            noiseSteps += std::abs(n.Y(x, yy) - n.Y(x - 1, yy));
            noiseSum += n.Y(x, yy);
        }
    EXPECT_LE(gradientStep, 2);
    const long count = 288L * 351;
    EXPECT_NEAR(static_cast<double>(noiseSteps) / count, 85.3, 3.0);  // E|a - b| of uniform bytes
    EXPECT_NEAR(static_cast<double>(noiseSum) / count, 127.5, 2.0);
}

// The demo mixes flat, textured and noisy macroblocks: the range of work a
// rate controller has to share bits over.
TEST(TestPattern, DemoSpansFlatToBusyMacroblocks) {
    const int32_t w = 352, h = 288;
    const Picture p(PatternKind::kDemo, 12, w, h);
    uint8_t* buffer = AllocateFrameBuffer(w, h);
    FrameAnalyser analyser(w, h);
    analyser.Fill(buffer, {p.y.data(), p.u.data(), p.v.data(), w, p.cw, p.cw}, PictureParams{});
    const FrameInfo* info = FrameInfoOf(buffer, w, h);
    int quiet = 0, busy = 0;
    for (int32_t mb = 0; mb < analyser.macroblockCount(); ++mb) {
        const uint16_t* d = info->blockDeviations + 6 * mb;
        const int largest = *std::max_element(d, d + 4);
        quiet += largest <= 3;
        busy += largest >= 40;
    }
    FreeFrameBuffer(buffer);
    EXPECT_GE(quiet, 10);
    EXPECT_GE(busy, 10);
}

// The live counter reads back as drawn, across the bits' range, and a
// picture without one reads as none.
TEST(TestPattern, PictureCounterReadsBackAsDrawn) {
    const int32_t w = 176, h = 144, cw = 88, ch = 72;
    std::vector<uint8_t> y(w * h), u(cw * ch), v(cw * ch);
    for (const int64_t n : {int64_t{0}, int64_t{1}, int64_t{12345}, (int64_t{1} << kCounterBits) - 1}) {
        RenderTestPattern(PatternKind::kDemo, static_cast<int32_t>(n % 100), w, h, y.data(), u.data(), v.data());
        DrawPictureCounter(n, w, h, y.data(), u.data(), v.data());
        EXPECT_EQ(ReadPictureCounter(y.data(), w, h, w), n);
    }
    std::vector<uint8_t> grey(w * h, 128);
    EXPECT_EQ(ReadPictureCounter(grey.data(), w, h, w), -1);
    EXPECT_EQ(ReadPictureCounter(y.data(), 100, h, w), -1) << "too narrow for the counter";
}

}  // namespace
}  // namespace mpeg1enc
