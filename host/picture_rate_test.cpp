/*
 * Tests the planner and the text parser separately, each from a table of cases. Planner rows give
 * a rate and policy with the full expected plan, or just a refusal. Parser cases check the exact
 * reduced fraction, and a list of malformed or zero texts must be turned down.
 */
#include "picture_rate.h"

#include <gtest/gtest.h>

#include "mpeg1enc/host.h"

namespace mpeg1enc {
namespace {

TEST(PictureRate, PolicyTable) {
    struct Case {
        int32_t num, den, policy;
        bool ok;
        // Left at zero in refused rows, where they are not compared.
        int32_t codedNum = 0, codedDen = 0, multiple = 0, decimation = 0;
        int32_t rateCode = 0;  // for the library to write; 0: its own
    };
    // Several rows pin the choice of the smallest multiple: 1 picture/s gives 24 with multiple 24,
    // before 25 or 30 can match. 20 pictures/s is accepted as 60 / 3 under the exact policy but
    // refused under decimation, which stops at 30 and does not combine halving with a multiple.
    const Case cases[] = {
        {25, 1, MPEG1ENC_RATE_EXACT, true, 25, 1, 1, 1},
        {24, 1, MPEG1ENC_RATE_EXACT, true, 24, 1, 1, 1},
        {30, 1, MPEG1ENC_RATE_EXACT, true, 30, 1, 1, 1},
        {24000, 1001, MPEG1ENC_RATE_EXACT, true, 24000, 1001, 1, 1},
        {30000, 1001, MPEG1ENC_RATE_EXACT, true, 30000, 1001, 1, 1},
        {15, 1, MPEG1ENC_RATE_EXACT, true, 30, 1, 2, 1},
        {10, 1, MPEG1ENC_RATE_EXACT, true, 30, 1, 3, 1},
        {12, 1, MPEG1ENC_RATE_EXACT, true, 24, 1, 2, 1},
        {25, 2, MPEG1ENC_RATE_EXACT, true, 25, 1, 2, 1},
        {5, 1, MPEG1ENC_RATE_EXACT, true, 25, 1, 5, 1},
        {15000, 1001, MPEG1ENC_RATE_EXACT, true, 30000, 1001, 2, 1},
        {1, 1, MPEG1ENC_RATE_EXACT, true, 24, 1, 24, 1},
        {50, 1, MPEG1ENC_RATE_EXACT, true, 50, 1, 1, 1, 6},
        {60000, 1001, MPEG1ENC_RATE_EXACT, true, 60000, 1001, 1, 1, 7},
        {60, 1, MPEG1ENC_RATE_EXACT, true, 60, 1, 1, 1, 8},
        // Rates that only a rate above 30 divides.
        {20, 1, MPEG1ENC_RATE_EXACT, true, 60, 1, 3, 1, 8},
        {20000, 1001, MPEG1ENC_RATE_EXACT, true, 60000, 1001, 3, 1, 7},
        {48, 1, MPEG1ENC_RATE_EXACT, false},
        {100, 1, MPEG1ENC_RATE_EXACT, false},
        // Decimation codes nothing above 30.
        {50, 1, MPEG1ENC_RATE_DECIMATE, true, 25, 1, 1, 2},
        {60000, 1001, MPEG1ENC_RATE_DECIMATE, true, 30000, 1001, 1, 2},
        {60, 1, MPEG1ENC_RATE_DECIMATE, true, 30, 1, 1, 2},
        {48, 1, MPEG1ENC_RATE_DECIMATE, true, 24, 1, 1, 2},
        {15, 1, MPEG1ENC_RATE_DECIMATE, true, 30, 1, 2, 1},
        {20, 1, MPEG1ENC_RATE_DECIMATE, false},
        {100, 1, MPEG1ENC_RATE_DECIMATE, false},
        {0, 1, MPEG1ENC_RATE_EXACT, false},
    };
    for (const Case& c : cases) {
        const PictureRatePlan p = PlanPictureRate(c.num, c.den, c.policy);
        EXPECT_EQ(p.ok, c.ok) << c.num << "/" << c.den;
        if (!c.ok) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(p.error.rfind("fps: ", 0), 0u) << p.error;
            // The zero rate is refused earlier with a message that lists no rates.
            if (c.num > 0) {
                EXPECT_NE(p.error.find("29.97"), std::string::npos) << p.error;
            }
            // A refused plan keeps its default rate of 25/1, which would not equal the row's
            // zeros.
            continue;
        }
        // Numerator and denominator are compared separately, so an equal but differently written
        // fraction would fail.
        EXPECT_EQ(p.codedNum, c.codedNum) << c.num << "/" << c.den;
        EXPECT_EQ(p.codedDen, c.codedDen) << c.num << "/" << c.den;
        EXPECT_EQ(p.multiple, c.multiple) << c.num << "/" << c.den;
        EXPECT_EQ(p.decimation, c.decimation) << c.num << "/" << c.den;
        EXPECT_EQ(p.rateCode, c.rateCode) << c.num << "/" << c.den;
    }
}

TEST(PictureRate, ParsesFractionsAndRoundedNtscDecimals) {
    struct Case {
        const char* text;
        int32_t num, den;
    };
    // 7.5 guards against over-eager rounding: 7.5 * 1.001 = 7.5075 is not near a whole number, so
    // it remains 15/2.
    const Case good[] = {{"25", 25, 1},       {"30000/1001", 30000, 1001}, {"29.97", 30000, 1001},
                         {"23.976", 24000, 1001}, {"14.985", 15000, 1001}, {"59.94", 60000, 1001},
                         {"12.5", 25, 2},     {"7.5", 15, 2},              {"60/2", 30, 1}};
    for (const Case& c : good) {
        int32_t n = 0, d = 0;
        // Stops at the first failure, since n and d hold no parsed value then.
        ASSERT_TRUE(ParsePictureRate(c.text, &n, &d)) << c.text;
        EXPECT_EQ(n, c.num) << c.text;
        EXPECT_EQ(d, c.den) << c.text;
    }
    // "0" and "0/1" pass the digit test and are refused for their value; the others fail on an
    // empty part or a character that is not a digit.
    for (const char* bad : {"", "0", "-25", "25/", "/2", "2.5.1", "abc", "25fps", "0/1"}) {
        int32_t n = 0, d = 0;
        EXPECT_FALSE(ParsePictureRate(bad, &n, &d)) << bad;
    }
}

}  // namespace
}  // namespace mpeg1enc
