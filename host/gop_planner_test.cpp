/*
 * Runs PlanGops on small patterns and compares the plan with values worked out by hand. Frame
 * counts that are no multiple of the pattern length make the last GOP a short one, and refused
 * patterns must leave the plan empty.
 */
#include "gop_planner.h"

#include <gtest/gtest.h>

#include <string>

namespace mpeg1enc {
namespace {

std::string CodedTypes(const GopPlan& plan) {
    std::string s;
    for (const PlannedPicture& p : plan.pictures) s += p.type;
    return s;
}

TEST(GopPlanner, IntraOnlyWithRepeats) {
    GopSettings s;
    s.pattern = "IIIII";
    s.repeatCount = 2;
    s.pictureRate = 25.0f;
    GopPlan plan;
    ASSERT_TRUE(PlanGops(s, 7, &plan));
    EXPECT_EQ(plan.gopPictureCount, 15);
    // Stops the test here on a wrong count, since the loop below indexes seven entries.
    ASSERT_EQ(plan.pictures.size(), 7u);
    // Each coded picture spans 1 + 2 periods, so references step by 3 and restart at frame 5,
    // where the second GOP begins.
    const int trs[] = {0, 3, 6, 9, 12, 0, 3};
    // Equal weights cancel out: 2.5 / 12.5 is 1/5, then 2.5 / 10 is 1/4; the two-picture GOP
    // starts again at 1/2.
    const float shares[] = {1 / 5.f, 1 / 4.f, 1 / 3.f, 1 / 2.f, 1.f, 1 / 2.f, 1.f};
    for (int i = 0; i < 7; ++i) {
        const PlannedPicture& p = plan.pictures[static_cast<std::size_t>(i)];
        EXPECT_EQ(p.displayIndex, i);
        EXPECT_EQ(p.gopStart, i % 5 == 0 ? 1 : 0) << i;
        EXPECT_EQ(p.temporalReference, trs[i]) << i;
        EXPECT_FLOAT_EQ(p.rateShare, shares[i]) << i;
        EXPECT_EQ(p.repeatCount, 2);
        EXPECT_EQ(p.presentationTime, static_cast<int64_t>(i) * 3 * 400000);  // 40 ms periods
        EXPECT_EQ(p.forwardReference, 0);
    }
}

TEST(GopPlanner, BPicturesFollowTheirAnchorInCodedOrder) {
    GopSettings s;
    s.pattern = "IBBPBBP";
    GopPlan plan;
    ASSERT_TRUE(PlanGops(s, 10, &plan));
    EXPECT_EQ(CodedTypes(plan), "IPBBPBB" "IPB");  // the last GOP I B B ends on an anchor: I B P
    const int display[] = {0, 3, 1, 2, 6, 4, 5, 7, 9, 8};
    for (int i = 0; i < 10; ++i) EXPECT_EQ(plan.pictures[static_cast<std::size_t>(i)].displayIndex, display[i]);
    // Coded third but shown second, so its reference follows display offset 1.
    EXPECT_EQ(plan.pictures[2].temporalReference, 1);
    EXPECT_EQ(plan.pictures[2].backwardReference, 1);
    EXPECT_EQ(plan.pictures[1].forwardReference, 1);
    EXPECT_EQ(plan.pictures[1].backwardReference, 0);
    // The shares of a GOP use up what is left: the last picture takes all.
    EXPECT_FLOAT_EQ(plan.pictures[6].rateShare, 1.0f);
    EXPECT_FLOAT_EQ(plan.pictures[0].rateShare, 2.5f / (2.5f + 2 * 1.0f + 4 * 0.5f));
}

TEST(GopPlanner, RefusesPatternsItCannotStart) {
    GopPlan plan;
    // "IXP" passes the first-letter check and fails in the character scan.
    for (const char* bad : {"", "PIB", "IXP", "BIP"}) {
        GopSettings s;
        s.pattern = bad;
        EXPECT_FALSE(PlanGops(s, 10, &plan)) << bad;
        EXPECT_TRUE(plan.pictures.empty());
    }
}

}  // namespace
}  // namespace mpeg1enc
