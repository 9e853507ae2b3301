/*
 * Turns the code tables into strings of 0 and 1 and checks them in three ways. The codes that can
 * occur at one point of the syntax form a code space, which must be prefix-free and add up to an
 * exact share of the 17-bit space. Then come entry counts, and last a comparison with strings
 * typed separately in the support header. Strings keep leading zeros significant, so a wrong
 * length fails even when the code value is right.
 */
#include "bitstream/vlc_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bitstream/vlc_test_support.h"

namespace mpeg1enc {
namespace {

using testing::CodeBits;

std::string Str(const VlcCode& c) { return CodeBits(c.code, c.length); }

// The code space a decoder sees at one point of the syntax, as strings.
struct CodeSpace {
    const char* name;
    std::vector<std::string> codes;
    // Sum of 2^(17 - length): 2^17 for a complete code.  The expected value
    // pins exactly which parts of the space the syntax leaves unused.
    int64_t kraft17;
};

// Entries of length 0 are dropped because they would become empty strings, and an empty string is
// a prefix of every code. RunLevelSpace does the same job for kRunLevelCodes, whose elements wrap
// a VlcCode.
std::vector<std::string> Coded(const auto& table) {
    std::vector<std::string> out;
    for (const VlcCode& c : table)
        if (c.length != 0) out.push_back(Str(c));
    return out;
}

// Expands each entry into its two signed codes, so that the sum counts both. Both variants reach
// the same total: the first-coefficient space gives up 110, 111 and end of block (1/8 + 1/8 + 1/4)
// and gains 10 and 11 (1/4 + 1/4).
std::vector<std::string> RunLevelSpace(bool firstCoefficient) {
    std::vector<std::string> out;
    for (const RunLevelCode& e : kRunLevelCodes) {
        // The regular codes 110 and 111 of this pair start with the short code 11, so keeping them
        // would break the prefix check.
        if (firstCoefficient && e.run == 0 && e.level == 1) continue;
        out.push_back(CodeBits(e.vlc.code, e.vlc.length));
        out.push_back(CodeBits(e.vlc.code | 1u, e.vlc.length));
    }
    out.push_back(Str(kDctEscape));
    if (firstCoefficient) {
        out.push_back(CodeBits(kFirstCoeffRun0Level1.code, kFirstCoeffRun0Level1.length));
        out.push_back(CodeBits(kFirstCoeffRun0Level1.code | 1u, kFirstCoeffRun0Level1.length));
    } else {
        out.push_back(Str(kEndOfBlock));
    }
    return out;
}

std::vector<CodeSpace> AllCodeSpaces() {
    // Units of 2^-17 keep each share a whole number, as no code may exceed 17 bits. An unused
    // 8-bit prefix costs 2^9 = 512 units, an 11-bit one 2^6 = 64 and a 12-bit one 2^5 = 32, which
    // gives the amounts subtracted below.
    constexpr int64_t kFull = int64_t{1} << 17;
    std::vector<std::string> address = Coded(kAddressIncrementCodes);
    address.push_back(Str(kAddressEscape));
    address.push_back(Str(kAddressStuffing));
    return {
        // Unused: 0000 0000, 0000 0010 and 0000 0001 001..110.
        {"macroblock_address_increment", address, kFull - 2 * 512 - 6 * 64},
        {"macroblock_type I", Coded(kIntraMbTypeCodes), kFull * 3 / 4},
        {"macroblock_type P", Coded(kPMbTypeCodes), kFull - 2048},  // 0000 00
        {"macroblock_type B", Coded(kBMbTypeCodes), kFull - 2048},  // 0000 00
        {"coded_block_pattern", Coded(kCodedBlockPatternCodes), kFull - 512},  // 0000 0000
        // Unused: 0000 0000, 0000 0001, 0000 0010.
        {"motion_code", Coded(kMotionCodes), kFull - 3 * 512},
        {"dct_dc_size_luminance", Coded(kDcSizeLumaCodes), kFull - 1024},   // 1111 111
        {"dct_dc_size_chrominance", Coded(kDcSizeChromaCodes), kFull - 512},  // 1111 1111
        // Only 0000 0000 0000 is unused.
        {"dct_coeff_next", RunLevelSpace(false), kFull - 32},
        {"dct_coeff_first", RunLevelSpace(true), kFull - 32},
    };
}

TEST(VlcTables, EveryCodeSpaceIsPrefixFreeAndFillsTheExpectedShare) {
    for (const CodeSpace& space : AllCodeSpaces()) {
        SCOPED_TRACE(space.name);
        int64_t kraft = 0;
        for (const std::string& c : space.codes) {
            // Fatal checks, because the shift below needs 17 - size to stay within 0..16; the size
            // is unsigned, so a longer code would wrap to a huge shift count.
            ASSERT_GE(c.size(), 1u);
            ASSERT_LE(c.size(), 17u);
            kraft += int64_t{1} << (17 - c.size());
        }
        EXPECT_EQ(kraft, space.kraft17);
        EXPECT_LE(kraft, int64_t{1} << 17);
        // Both orders of each pair are tried, since being a prefix works in one direction. Equal
        // codes fail too, each being a prefix of the other.
        for (size_t i = 0; i < space.codes.size(); ++i) {
            for (size_t j = 0; j < space.codes.size(); ++j) {
                if (i == j) continue;
                EXPECT_NE(space.codes[j].compare(0, space.codes[i].size(), space.codes[i]), 0)
                    << space.codes[i] << " is a prefix of " << space.codes[j];
            }
        }
    }
}

TEST(VlcTables, SizesOfTheTables) {
    EXPECT_EQ(Coded(kAddressIncrementCodes).size(), 33u);
    EXPECT_EQ(kAddressIncrementCodes[0].length, 0);
    EXPECT_EQ(Coded(kIntraMbTypeCodes).size(), 2u);
    EXPECT_EQ(Coded(kPMbTypeCodes).size(), 7u);
    EXPECT_EQ(Coded(kBMbTypeCodes).size(), 11u);
    EXPECT_EQ(Coded(kCodedBlockPatternCodes).size(), 63u);
    EXPECT_EQ(kCodedBlockPatternCodes[0].length, 0);
    EXPECT_EQ(Coded(kMotionCodes).size(), 33u);
    EXPECT_EQ(kRunLevelCodes.size(), 111u);
    // The 58 pairs of runs 0 and 1 and the 53 others add up to the 111 entries of kRunLevelCodes.
    EXPECT_EQ(Coded(kRunLevelLowRuns).size(), 40u + 18u);  // run 0: 1..40, run 1: 1..18
    EXPECT_EQ(Coded(kRunLevelHighRuns).size(), 111u - 58u);
}

TEST(VlcTables, MatchTheIndependentlyTypedCodes) {
    const auto& address = testing::RefAddressIncrements();
    for (int32_t i = 1; i <= 33; ++i) EXPECT_EQ(Str(kAddressIncrementCodes[i]), address[i]) << "increment " << i;
    EXPECT_EQ(Str(kAddressEscape), testing::kRefAddressEscape);
    EXPECT_EQ(Str(kAddressStuffing), testing::kRefAddressStuffing);

    const auto& cbp = testing::RefCodedBlockPatterns();
    for (int32_t i = 1; i < 64; ++i) EXPECT_EQ(Str(kCodedBlockPatternCodes[i]), cbp[i]) << "cbp " << i;

    const auto& motion = testing::RefMotionMagnitudes();
    EXPECT_EQ(Str(kMotionCodes[16]), "1");
    for (int32_t m = 1; m <= 16; ++m) {
        // The two signs mirror each other around index 16: m = 16 reaches entries 32 and 0.
        EXPECT_EQ(Str(kMotionCodes[16 + m]), motion[m] + "0") << "motion_code " << m;
        EXPECT_EQ(Str(kMotionCodes[16 - m]), motion[m] + "1") << "motion_code " << -m;
    }

    for (int32_t s = 0; s <= 8; ++s) {
        EXPECT_EQ(Str(kDcSizeLumaCodes[s]), testing::RefDcSizeLuma()[s]) << "luma size " << s;
        EXPECT_EQ(Str(kDcSizeChromaCodes[s]), testing::RefDcSizeChroma()[s]) << "chroma size " << s;
    }

    ASSERT_EQ(testing::RefRunLevels().size(), 111u);
    // Distinct pairs here, the equal count of 111 and the lookup of each reference pair below
    // together show that both lists hold the same pairs.
    std::set<std::pair<int32_t, int32_t>> seen;
    for (const RunLevelCode& e : kRunLevelCodes) {
        EXPECT_TRUE(seen.insert({e.run, e.level}).second) << "run " << int{e.run} << " level " << int{e.level};
        EXPECT_EQ(e.vlc.code & 1u, 0u) << "sign bit must be left clear";
    }
    for (const testing::RefRunLevel& r : testing::RefRunLevels()) {
        SCOPED_TRACE("run " + std::to_string(r.run) + " level " + std::to_string(r.level));
        const VlcCode c = r.run <= 1 ? kRunLevelLowRuns[r.run * 64 + r.level] : kRunLevelHighRuns[r.run * 8 + r.level];
        // The appended 0 is the clear sign bit: reference 11 must match stored 110.
        EXPECT_EQ(Str(c), std::string(r.bits) + "0");
        EXPECT_TRUE(seen.count({r.run, r.level}));
    }
    EXPECT_EQ(Str(kEndOfBlock), testing::kRefEndOfBlock);
    EXPECT_EQ(Str(kDctEscape), testing::kRefEscape);
}

// A handful of codes as they are printed in the standard's tables.
TEST(VlcTables, WellKnownCodes) {
    struct Case {
        VlcCode code;
        const char* bits;
    };
    const Case cases[] = {
        {kAddressIncrementCodes[1], "1"},
        {kAddressIncrementCodes[6], "0001 1"},
        {kAddressIncrementCodes[33], "0000 0011 000"},
        {kAddressEscape, "0000 0001 000"},
        {kPMbTypeCodes[10], "1"},
        {kPMbTypeCodes[17], "0000 01"},
        {kBMbTypeCodes[6], "10"},
        {kBMbTypeCodes[26], "0000 11"},
        {kCodedBlockPatternCodes[60], "111"},
        {kCodedBlockPatternCodes[63], "0011 00"},
        {kCodedBlockPatternCodes[39], "0000 0001 0"},
        {kMotionCodes[16 + 1], "010"},
        {kMotionCodes[16 - 16], "0000 0011 001"},
        {kDcSizeLumaCodes[0], "100"},
        {kDcSizeChromaCodes[8], "1111 1110"},
        {kRunLevelLowRuns[0 * 64 + 1], "110"},
        {kRunLevelLowRuns[1 * 64 + 1], "0110"},
        {kRunLevelLowRuns[0 * 64 + 40], "0000 0000 0010 0000"},
        {kRunLevelLowRuns[1 * 64 + 18], "0000 0000 0001 0000 0"},
        {kRunLevelHighRuns[31 * 8 + 1], "0000 0000 0001 1011 0"},
        {kRunLevelHighRuns[2 * 8 + 5], "0000 0000 1010 00"},
    };
    for (const Case& c : cases) EXPECT_EQ(Str(c.code), testing::Strip(c.bits));
    // Pairs that take the escape although their run/level ranges are tabulated.
    EXPECT_EQ(kRunLevelLowRuns[1 * 64 + 19].length, 0);
    // Run 6 has codes up to level 3 and run 17 for level 1 alone, so these entries lie inside the
    // table but stay empty.
    EXPECT_EQ(kRunLevelHighRuns[6 * 8 + 4].length, 0);
    EXPECT_EQ(kRunLevelHighRuns[17 * 8 + 2].length, 0);
}

}  // namespace
}  // namespace mpeg1enc
