/*
 * Checks the padded sizes, macroblock counts and buffer sizes worked out from a frame size.
 */
#include <gtest/gtest.h>

#include "interface/geometry.h"
#include "interface/presets.h"

namespace mpeg1enc {
namespace {

TEST(FrameGeometry, DerivedValues) {
    const FrameGeometry g = FrameGeometry::ForSize(720, 480);
    EXPECT_EQ(g.paddedWidth, 720);
    EXPECT_EQ(g.paddedHeight, 480);
    EXPECT_EQ(g.lumaSize, 345600);
    EXPECT_EQ(g.chromaWidth, 360);
    EXPECT_EQ(g.chromaHeight, 240);
    EXPECT_EQ(g.mbColumns, 45);
    EXPECT_EQ(g.mbRows, 30);
    EXPECT_EQ(g.mbCount, 1350);
    EXPECT_EQ(g.lastBlockColumn, 704);
    EXPECT_EQ(g.lastBlockRow, 464);

    // 350 + 15 = 365, and clearing the low four bits gives 352.
    const FrameGeometry odd = FrameGeometry::ForSize(350, 240);
    EXPECT_EQ(odd.paddedWidth, 352);
    EXPECT_EQ(odd.activeWidth, 350);
    EXPECT_EQ(odd.mbColumns, 22);

    const FrameGeometry cif = FrameGeometry::ForSize(352, 288);
    // 21 * 396 + 295 = 8611, cut to a multiple of 16, is 8608; the planes add 152064.
    EXPECT_EQ(cif.TrailerSize(), 8608);
    EXPECT_EQ(cif.FrameBufferBytes(), 160672);
}

}  // namespace
}  // namespace mpeg1enc
