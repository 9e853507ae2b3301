#include <gtest/gtest.h>

#include "interface/encoder.h"
#include "sequencing/sequencing.h"

namespace mpeg1enc {
namespace {

struct Case {
    int32_t start;
    std::vector<int32_t> loads;  // one per GOP start after the arming one
    int32_t level, counter;
};

TEST(AdaptiveLevel, MovesByTheLoadMeasure) {
    const Case cases[] = {
        {2, {30, 30, 30}, 2, 3},      // three high readings: not yet
        {2, {30, 30, 30, 30}, 3, 0},  // the fourth raises and restarts the count
        {2, {30, 20, 30}, 2, 2},      // the neutral band keeps the count
        {4, {12}, 3, 0},
        {4, {5}, 2, 0},
        {1, {5}, 0, 0},
        {0, {5}, 0, 0},
        {7, {30, 30, 30, 30, 30}, 7, 0},  // at the top nothing grows
        {3, {30, 30, 30, 12}, 2, 0},  // lowering clears the count
    };
    for (const Case& c : cases) {
        Mpeg1Encoder e;
        e.SetSearchLevel(-1);
        e.SetSearchLevel(c.start);
        ASSERT_EQ(e.Open(0), 0);
        AdaptSearchLevel(e, 0);  // arms only
        EXPECT_EQ(e.GetSearchLevel(), c.start);
        EXPECT_NE(e.lastGopTick, 0u);
        for (int32_t load : c.loads) AdaptSearchLevel(e, load);
        EXPECT_EQ(e.GetSearchLevel(), c.level) << "from " << c.start;
        EXPECT_EQ(e.levelRaiseCounter, c.counter) << "from " << c.start;
        e.Close();
    }
}

TEST(AdaptiveLevel, ForcedCodeEveryBlockSurvivesALevelChange) {
    Mpeg1Encoder e;
    e.SetFrameSize(720, 576);  // large enough that Open leaves the preset's value
    e.SetSearchLevel(-1);
    e.SetSearchLevel(3);
    ASSERT_EQ(e.Open(0), 0);
    e.ForceCodeEveryBlock();
    AdaptSearchLevel(e, 0);
    AdaptSearchLevel(e, 5);  // to level 1, whose preset clears the flag
    EXPECT_EQ(e.GetSearchLevel(), 1);
    EXPECT_EQ(e.codeEveryBlock, 1);
    // Reconfigure followed the new level: its f_code enters the constrained test.
    EXPECT_EQ(e.forward.fCode, 5);
    e.Close();
}

TEST(AdaptiveLevel, SequenceHeadersKeepTheConstrainedFlag) {
    // CIF at 25 Hz is constrained at level 0 (f_code 4) but not above; in
    // automatic mode the repeated headers must not change the flag.
    Mpeg1Encoder e;
    e.SetFrameRate(25.0f);
    e.SetBitRate(1150000);
    e.SetSearchLevel(-1);
    e.SetSearchLevel(1);
    ASSERT_EQ(e.Open(0), 0);
    EXPECT_EQ(e.constrainedFlag, 0);
    AdaptSearchLevel(e, 0);
    AdaptSearchLevel(e, 5);  // to level 0
    EXPECT_EQ(e.GetSearchLevel(), 0);
    EXPECT_EQ(e.forward.fCode, 4);
    EXPECT_EQ(e.constrainedFlag, 0);
    e.Close();
}

}  // namespace
}  // namespace mpeg1enc
