#include "motion/fcode_chooser.h"

#include <gtest/gtest.h>

namespace mpeg1enc {
namespace {

// One picture of n vectors: each searched at (reach, 0) and written with
// differences (difference, 0).
void Observe(FCodeChooser& c, int n, int32_t reach, int32_t difference) {
    c.StartPicture();
    for (int i = 0; i < n; ++i) {
        c.AddSearched(i % 2 ? reach : -reach, 0);
        c.AddDifference(i % 2 ? difference : -difference, 0);
    }
    c.EndPicture();
}

TEST(FCodeChooser, TakesTheCheapestRangeThatHoldsTheMotion) {
    struct Case {
        const char* what;
        int32_t reach, difference, ceiling, expected;
    };
    const Case cases[] = {
        // Zero differences cost a bit at any f_code: the wider range stays.
        {"still", 0, 0, 5, 5},
        // f_code 1 holds -16..15 half samples: 10 fits with its margin.
        {"slow", 10, 1, 5, 1},
        // 14 x 5/4 + 2 passes 15, 31 holds it.
        {"near the edge of f_code 1", 14, 1, 5, 2},
        // Small differences code shortest at f_code 1, but 100 needs 4.
        {"fast", 100, 3, 5, 4},
        // Large differences code shorter at wide ranges (40: 12 bits at
        // f_code 3, 11 at 4, 9 at 5).
        {"moving, varied", 40, 40, 5, 5},
        {"at the ceiling's edge", 255, 3, 5, 5},
        {"ceiling below the motion", 100, 3, 2, 2},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.what);
        FCodeChooser c;
        EXPECT_EQ(c.Choose(t.ceiling), t.ceiling) << "before any picture";
        Observe(c, 100, t.reach, t.difference);
        EXPECT_EQ(c.Choose(t.ceiling), t.expected);
    }
}

TEST(FCodeChooser, LooksAtTheLastPictureOnlyAndForgetsOnReset) {
    FCodeChooser c;
    Observe(c, 100, 100, 3);
    EXPECT_EQ(c.Choose(5), 4);
    Observe(c, 100, 2, 1);
    EXPECT_EQ(c.Choose(5), 1);
    // A picture in progress does not count until it ends.
    c.StartPicture();
    c.AddSearched(300, 300);
    EXPECT_EQ(c.Choose(5), 1);
    c.EndPicture();
    EXPECT_EQ(c.Choose(5), 5);
    c.Reset();
    EXPECT_EQ(c.Choose(3), 3);
    // An outlier does not widen every vector's code: one of 400 at the
    // reach of f_code 4 costs less than 399 wider differences.
    c.StartPicture();
    for (int i = 0; i < 399; ++i) {
        c.AddSearched(4, -2);
        c.AddDifference(2, 0);
    }
    c.AddSearched(0, -100);
    c.EndPicture();
    EXPECT_LE(c.Choose(5), 2);
    // Motion beyond every range keeps the widest; magnitudes beyond the
    // histogram count as its last bin.
    Observe(c, 100, 1 << 20, 3);
    EXPECT_EQ(c.Choose(7), 7);
}

}  // namespace
}  // namespace mpeg1enc
