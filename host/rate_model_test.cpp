#include "rate_model.h"

#include <gtest/gtest.h>

namespace mpeg1enc {
namespace {

// Shares of one GOP in coded order: I P B B P B B ... each is the share of
// what is left, so the bits they give out add up to the whole budget.
double SpentOverGop(RateModel& m, const char* coded) {
    m.GopStart();
    double left = 1.0, spent = 0;
    for (const char* t = coded; *t; ++t) {
        const double share = m.ShareFor(*t);
        spent += share * left;
        left -= share * left;
        m.Update(*t, 0, 0);  // counts the picture, keeps the complexities
    }
    return spent;
}

TEST(RateModel, SharesOfAGopSpendTheWholeBudget) {
    RateModel m(12, 2, 46000);
    EXPECT_NEAR(SpentOverGop(m, "IPBBPBBPBBPBB"), 1.0, 1e-6);
    RateModel p(10, 0, 46000);
    EXPECT_NEAR(SpentOverGop(p, "IPPPPPPPPP"), 1.0, 1e-6);
}

TEST(RateModel, LearnsFromBitsAndQuantisers) {
    RateModel m(12, 2, 46000);
    m.GopStart();
    const float before = m.ShareFor('I');
    // An I picture that took many bits at a coarse quantiser: intra content is hard.
    m.Update('I', 400000, 12.0);
    EXPECT_DOUBLE_EQ(m.Complexity('I'), 4800000.0);
    m.GopStart();
    EXPECT_GT(m.ShareFor('I'), before);
    // Unmeasured pictures (no quantiser) do not change the model.
    m.Update('P', 1000, 0.0);
    EXPECT_DOUBLE_EQ(m.Complexity('P'), 60000.0);
    // B pictures get less than P pictures of the same complexity.
    m.Update('B', 7500, 8.0);
    EXPECT_LT(m.ShareFor('B'), m.ShareFor('P'));
}

}  // namespace
}  // namespace mpeg1enc
