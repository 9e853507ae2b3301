/*
 * Turns the variable-length code tables, typed as readable bit strings, into arrays of code and
 * length that the writers can index directly. All of it happens at compile time: the builders are
 * consteval, so a throw in one of them is not a run-time exception but an error that stops the
 * build. Bits parses a single string, and each builder places the results at the index its users
 * look up, leaving length 0 where no code exists. The run/level pairs are typed once and feed a
 * plain list, two unsigned lookup tables and a signed table that has sign and escape already
 * worked in.
 */
#include "bitstream/vlc_tables.h"

namespace mpeg1enc {
namespace {

// Codes are typed as bit strings, grouped in fours as they are usually
// printed; 's' is a sign bit, kept as 0 in the value and counted in the
// length.  Parsing at compile time keeps code and length from disagreeing.
consteval VlcCode Bits(const char* s) {
    uint32_t code = 0;
    int32_t length = 0;
    for (; *s != '\0'; ++s) {
        if (*s == ' ') continue;
        if (*s != '0' && *s != '1' && *s != 's') throw "bad code character";
        // A sign character shifts in a 0 like a plain zero does, so "011s" becomes code 6 with
        // length 4, and a negative level only has to set the lowest bit.
        code = (code << 1) | (*s == '1' ? 1u : 0u);
        ++length;
    }
    // Lengths go to 17 although the code has 16 bits: the longest strings begin with many zeros.
    // "0000 0000 0001 1111 s" is 17 bits long, but its value is just 62. The length has to be kept
    // because those leading zeros cannot be told from the value.
    if (length == 0 || length > 17 || code > 0xFFFF) throw "code out of range";
    return VlcCode{static_cast<uint16_t>(code), static_cast<uint8_t>(length)};
}

// Indexed by the increment itself, 1 to 33. Entry 0 has no code, and the loop starts at 1 so that
// the null pointer is never parsed.
consteval std::array<VlcCode, 34> BuildAddressIncrement() {
    constexpr const char* kCodes[34] = {
        nullptr,
        "1",              "011",            "010",            "0011",
        "0010",           "0001 1",         "0001 0",         "0000 111",
        "0000 110",       "0000 1011",      "0000 1010",      "0000 1001",
        "0000 1000",      "0000 0111",      "0000 0110",      "0000 0101 11",
        "0000 0101 10",   "0000 0101 01",   "0000 0101 00",   "0000 0100 11",
        "0000 0100 10",   "0000 0100 011",  "0000 0100 010",  "0000 0100 001",
        "0000 0100 000",  "0000 0011 111",  "0000 0011 110",  "0000 0011 101",
        "0000 0011 100",  "0000 0011 011",  "0000 0011 010",  "0000 0011 001",
        "0000 0011 000",
    };
    std::array<VlcCode, 34> t{};
    for (int i = 1; i <= 33; ++i) t[i] = Bits(kCodes[i]);
    return t;
}

// A macroblock type and its code. The type adds up flags: 1 intra, 2 forward, 4 backward, 8 coded,
// 16 quantiser.
struct TypeEntry {
    int32_t mbType;
    const char* bits;
};

// The entry count is deduced from the array, so a row can be added without changing a number
// elsewhere. Types that are not listed keep length 0, and a type outside 0..31 is an index error
// that fails the build.
template <int N>
consteval std::array<VlcCode, 32> BuildMbType(const TypeEntry (&entries)[N]) {
    std::array<VlcCode, 32> t{};
    for (const TypeEntry& e : entries) t[e.mbType] = Bits(e.bits);
    return t;
}

constexpr TypeEntry kIntraTypes[] = {{1, "1"}, {17, "01"}};

constexpr TypeEntry kPTypes[] = {
    {10, "1"},       // forward, coded
    {8, "01"},       // coded, no motion compensation
    {2, "001"},      // forward, not coded
    {1, "0001 1"},   // intra
    {26, "0001 0"},  // forward, coded, quantiser
    {24, "0000 1"},  // coded, quantiser, no motion compensation
    {17, "0000 01"}, // intra, quantiser
};

// Interpolated means both directions at once, so it has flags 2 + 4 = 6; coded makes it 14 and a
// new quantiser 30.
constexpr TypeEntry kBTypes[] = {
    {6, "10"},        // interpolated, not coded
    {14, "11"},       // interpolated, coded
    {4, "010"},       // backward, not coded
    {12, "011"},      // backward, coded
    {2, "0010"},      // forward, not coded
    {10, "0011"},     // forward, coded
    {1, "0001 1"},    // intra
    {30, "0001 0"},   // interpolated, coded, quantiser
    {26, "0000 11"},  // forward, coded, quantiser
    {28, "0000 10"},  // backward, coded, quantiser
    {17, "0000 01"},  // intra, quantiser
};

// A coded block pattern, one bit for each of the six blocks, and its code. Pattern 0 has no row.
struct PatternEntry {
    int32_t cbp;
    const char* bits;
};

// In code order, as the pattern table is usually printed.
constexpr PatternEntry kPatterns[63] = {
    {60, "111"},       {4, "1101"},       {8, "1100"},       {16, "1011"},
    {32, "1010"},      {12, "1001 1"},    {48, "1001 0"},    {20, "1000 1"},
    {40, "1000 0"},    {28, "0111 1"},    {44, "0111 0"},    {52, "0110 1"},
    {56, "0110 0"},    {1, "0101 1"},     {61, "0101 0"},    {2, "0100 1"},
    {62, "0100 0"},    {24, "0011 11"},   {36, "0011 10"},   {3, "0011 01"},
    {63, "0011 00"},   {5, "0010 111"},   {9, "0010 110"},   {17, "0010 101"},
    {33, "0010 100"},  {6, "0010 011"},   {10, "0010 010"},  {18, "0010 001"},
    {34, "0010 000"},  {7, "0001 1111"},  {11, "0001 1110"}, {19, "0001 1101"},
    {35, "0001 1100"}, {13, "0001 1011"}, {49, "0001 1010"}, {21, "0001 1001"},
    {41, "0001 1000"}, {14, "0001 0111"}, {50, "0001 0110"}, {22, "0001 0101"},
    {42, "0001 0100"}, {15, "0001 0011"}, {51, "0001 0010"}, {23, "0001 0001"},
    {43, "0001 0000"}, {25, "0000 1111"}, {37, "0000 1110"}, {26, "0000 1101"},
    {38, "0000 1100"}, {29, "0000 1011"}, {45, "0000 1010"}, {53, "0000 1001"},
    {57, "0000 1000"}, {30, "0000 0111"}, {46, "0000 0110"}, {54, "0000 0101"},
    {58, "0000 0100"}, {31, "0000 0011 1"}, {47, "0000 0011 0"}, {55, "0000 0010 1"},
    {59, "0000 0010 0"}, {27, "0000 0001 1"}, {39, "0000 0001 0"},
};

consteval std::array<VlcCode, 64> BuildPattern() {
    std::array<VlcCode, 64> t{};
    for (const PatternEntry& e : kPatterns) {
        // A filled entry has a length above 0, so a repeat is caught here. With 63 rows for the
        // patterns 1 to 63, a repeat would also mean that another pattern was left without a code.
        if (t[e.cbp].length != 0) throw "pattern listed twice";
        t[e.cbp] = Bits(e.bits);
    }
    return t;
}

// Indexed by 16 plus the signed motion code, so -16..16 maps to 0..32 and no separate sign lookup
// is needed.
consteval std::array<VlcCode, 33> BuildMotion() {
    // Magnitudes 1..16; the sign bit is 0 for positive, 1 for negative.
    constexpr const char* kMagnitude[17] = {
        "1",            "01s",          "001s",         "0001 s",
        "0000 11s",     "0000 101s",    "0000 100s",    "0000 011s",
        "0000 0101 1s", "0000 0101 0s", "0000 0100 1s", "0000 0100 01s",
        "0000 0100 00s", "0000 0011 11s", "0000 0011 10s", "0000 0011 01s",
        "0000 0011 00s",
    };
    std::array<VlcCode, 33> t{};
    // Zero has no sign bit and is therefore set outside the loop, which writes a pair of entries
    // for each magnitude.
    t[16] = Bits(kMagnitude[0]);
    for (int m = 1; m <= 16; ++m) {
        const VlcCode c = Bits(kMagnitude[m]);
        t[16 + m] = c;
        // The sign is the last bit of the string, so setting bit 0 gives the negative code:
        // magnitude 1 is 010 at index 17 and 011 at index 15. The cast is needed because the OR
        // widens the value and braces refuse to narrow it.
        t[16 - m] = VlcCode{static_cast<uint16_t>(c.code | 1u), c.length};
    }
    return t;
}

// One code for each size from 0 to 8 bits, enough for differences up to 255. The parameter is a
// reference to exactly nine strings, so an array of another length does not compile.
consteval std::array<VlcCode, 9> BuildDcSize(const char* const (&bits)[9]) {
    std::array<VlcCode, 9> t{};
    for (int i = 0; i < 9; ++i) t[i] = Bits(bits[i]);
    return t;
}

// Size 0 costs three bits in luminance but two in chrominance, while sizes 1 and 2 take two bits
// in both.
constexpr const char* kDcLuma[9] = {"100",    "00",      "01",       "101",      "110",
                                    "1110",   "1111 0",  "1111 10",  "1111 110"};
constexpr const char* kDcChroma[9] = {"00",     "01",      "10",       "110",      "1110",
                                      "1111 0", "1111 10", "1111 110", "1111 1110"};

// A run of zeros, the magnitude of the level after it, and the code. The sign is left to the final
// 's', so one row serves both the positive and the negative level.
struct RunLevelText {
    int32_t run;
    int32_t level;
    const char* bits;
};

// dct_coeff_next in code-length order.  Run 0, level 1 is the "11s" form;
// the "1s" form of a block's first coefficient is kept separately.
constexpr RunLevelText kRunLevels[kRunLevelPairCount] = {
    {0, 1, "11s"},
    {1, 1, "011s"},
    {0, 2, "0100 s"},
    {2, 1, "0101 s"},
    {0, 3, "0010 1s"},
    {3, 1, "0011 1s"},
    {4, 1, "0011 0s"},
    {1, 2, "0001 10s"},
    {5, 1, "0001 11s"},
    {6, 1, "0001 01s"},
    {7, 1, "0001 00s"},
    {0, 4, "0000 110s"},
    {2, 2, "0000 100s"},
    {8, 1, "0000 111s"},
    {9, 1, "0000 101s"},
    {0, 5, "0010 0110 s"},
    {0, 6, "0010 0001 s"},
    {1, 3, "0010 0101 s"},
    {3, 2, "0010 0100 s"},
    {10, 1, "0010 0111 s"},
    {11, 1, "0010 0011 s"},
    {12, 1, "0010 0010 s"},
    {13, 1, "0010 0000 s"},
    {0, 7, "0000 0010 10s"},
    {1, 4, "0000 0011 00s"},
    {2, 3, "0000 0010 11s"},
    {4, 2, "0000 0011 11s"},
    {5, 2, "0000 0010 01s"},
    {14, 1, "0000 0011 10s"},
    {15, 1, "0000 0011 01s"},
    {16, 1, "0000 0010 00s"},
    {0, 8, "0000 0001 1101 s"},
    {0, 9, "0000 0001 1000 s"},
    {0, 10, "0000 0001 0011 s"},
    {0, 11, "0000 0001 0000 s"},
    {1, 5, "0000 0001 1011 s"},
    {2, 4, "0000 0001 0100 s"},
    {3, 3, "0000 0001 1100 s"},
    {4, 3, "0000 0001 0010 s"},
    {6, 2, "0000 0001 1110 s"},
    {7, 2, "0000 0001 0101 s"},
    {8, 2, "0000 0001 0001 s"},
    {17, 1, "0000 0001 1111 s"},
    {18, 1, "0000 0001 1010 s"},
    {19, 1, "0000 0001 1001 s"},
    {20, 1, "0000 0001 0111 s"},
    {21, 1, "0000 0001 0110 s"},
    {0, 12, "0000 0000 1101 0s"},
    {0, 13, "0000 0000 1100 1s"},
    {0, 14, "0000 0000 1100 0s"},
    {0, 15, "0000 0000 1011 1s"},
    {1, 6, "0000 0000 1011 0s"},
    {1, 7, "0000 0000 1010 1s"},
    {2, 5, "0000 0000 1010 0s"},
    {3, 4, "0000 0000 1001 1s"},
    {5, 3, "0000 0000 1001 0s"},
    {9, 2, "0000 0000 1000 1s"},
    {10, 2, "0000 0000 1000 0s"},
    {22, 1, "0000 0000 1111 1s"},
    {23, 1, "0000 0000 1111 0s"},
    {24, 1, "0000 0000 1110 1s"},
    {25, 1, "0000 0000 1110 0s"},
    {26, 1, "0000 0000 1101 1s"},
    {0, 16, "0000 0000 0111 11s"},
    {0, 17, "0000 0000 0111 10s"},
    {0, 18, "0000 0000 0111 01s"},
    {0, 19, "0000 0000 0111 00s"},
    {0, 20, "0000 0000 0110 11s"},
    {0, 21, "0000 0000 0110 10s"},
    {0, 22, "0000 0000 0110 01s"},
    {0, 23, "0000 0000 0110 00s"},
    {0, 24, "0000 0000 0101 11s"},
    {0, 25, "0000 0000 0101 10s"},
    {0, 26, "0000 0000 0101 01s"},
    {0, 27, "0000 0000 0101 00s"},
    {0, 28, "0000 0000 0100 11s"},
    {0, 29, "0000 0000 0100 10s"},
    {0, 30, "0000 0000 0100 01s"},
    {0, 31, "0000 0000 0100 00s"},
    {0, 32, "0000 0000 0011 000s"},
    {0, 33, "0000 0000 0010 111s"},
    {0, 34, "0000 0000 0010 110s"},
    {0, 35, "0000 0000 0010 101s"},
    {0, 36, "0000 0000 0010 100s"},
    {0, 37, "0000 0000 0010 011s"},
    {0, 38, "0000 0000 0010 010s"},
    {0, 39, "0000 0000 0010 001s"},
    {0, 40, "0000 0000 0010 000s"},
    {1, 8, "0000 0000 0011 111s"},
    {1, 9, "0000 0000 0011 110s"},
    {1, 10, "0000 0000 0011 101s"},
    {1, 11, "0000 0000 0011 100s"},
    {1, 12, "0000 0000 0011 011s"},
    {1, 13, "0000 0000 0011 010s"},
    {1, 14, "0000 0000 0011 001s"},
    {1, 15, "0000 0000 0001 0011 s"},
    {1, 16, "0000 0000 0001 0010 s"},
    {1, 17, "0000 0000 0001 0001 s"},
    {1, 18, "0000 0000 0001 0000 s"},
    {6, 3, "0000 0000 0001 0100 s"},
    {11, 2, "0000 0000 0001 1010 s"},
    {12, 2, "0000 0000 0001 1001 s"},
    {13, 2, "0000 0000 0001 1000 s"},
    {14, 2, "0000 0000 0001 0111 s"},
    {15, 2, "0000 0000 0001 0110 s"},
    {16, 2, "0000 0000 0001 0101 s"},
    {27, 1, "0000 0000 0001 1111 s"},
    {28, 1, "0000 0000 0001 1110 s"},
    {29, 1, "0000 0000 0001 1101 s"},
    {30, 1, "0000 0000 0001 1100 s"},
    {31, 1, "0000 0000 0001 1011 s"},
};

// Keeps the order of the text list and the sign bit at 0. Runs go to 31 and levels to 40, so both
// fit in a byte.
consteval std::array<RunLevelCode, kRunLevelPairCount> BuildRunLevelList() {
    std::array<RunLevelCode, kRunLevelPairCount> t{};
    for (int i = 0; i < kRunLevelPairCount; ++i) {
        const RunLevelText& e = kRunLevels[i];
        t[i] = RunLevelCode{static_cast<uint8_t>(e.run), static_cast<uint8_t>(e.level), Bits(e.bits)};
    }
    return t;
}

// Runs 0 and 1 have the long level ranges, so they get 64 slots each: run 1, level 18 is at 64 +
// 18 = 82. Pairs without a code keep length 0, which is how a lookup learns that it must use the
// escape.
consteval std::array<VlcCode, 128> BuildLowRuns() {
    std::array<VlcCode, 128> t{};
    for (const RunLevelText& e : kRunLevels) {
        if (e.run > 1) continue;
        // A level of 64 or more under run 0 would land among the slots of run 1, so the range is
        // checked before the index is formed.
        if (e.level > kLowRunMaxLevel) throw "level outside the low-run table";
        if (t[e.run * 64 + e.level].length != 0) throw "pair listed twice";
        t[e.run * 64 + e.level] = Bits(e.bits);
    }
    return t;
}

// From run 2 on the largest coded level is 5, so eight slots per run are enough: run 31, level 1
// is at 31 * 8 + 1 = 249. The rows of runs 0 and 1 stay empty.
consteval std::array<VlcCode, 256> BuildHighRuns() {
    std::array<VlcCode, 256> t{};
    for (const RunLevelText& e : kRunLevels) {
        if (e.run <= 1) continue;
        // Checked for the same reason as in the low-run table: a level of 8 or more would fall
        // into the next run's slots.
        if (e.run > kMaxCodedRun || e.level > kHighRunMaxLevel) throw "pair outside the high-run table";
        if (t[e.run * 8 + e.level].length != 0) throw "pair listed twice";
        t[e.run * 8 + e.level] = Bits(e.bits);
    }
    return t;
}

// Joins both tables into one lookup by run and signed level, so that a writer needs no branch for
// sign, table or escape. Each run has 128 slots, and the bias moves the most negative level to
// slot 0. The slot for level 0 stays 0, as no such pair exists.
consteval std::array<uint32_t, kSignedRunLevelRuns * 128> BuildSignedRunLevels() {
    std::array<uint32_t, kSignedRunLevelRuns * 128> t{};
    const std::array<VlcCode, 128> low = BuildLowRuns();
    const std::array<VlcCode, 256> high = BuildHighRuns();
    for (int32_t run = 0; run < kSignedRunLevelRuns; ++run) {
        for (int32_t level = -kSignedRunLevelBias; level < 128 - kSignedRunLevelBias; ++level) {
            if (level == 0) continue;
            const int32_t magnitude = level < 0 ? -level : level;
            VlcCode c;
            // The limits on the magnitude matter as much as those on the run: without them run 2,
            // magnitude 9 would read index 25, which is run 3, level 1. If neither line finds a
            // code, c keeps length 0 and the escape is taken.
            if (run <= 1 && magnitude <= kLowRunMaxLevel) c = low[run * 64 + magnitude];
            if (run > 1 && magnitude <= kHighRunMaxLevel) c = high[run * 8 + magnitude];
            uint32_t code, length;
            if (c.length != 0) {
                code = c.code | (level < 0 ? 1u : 0u);
                length = c.length;
            } else {
                // The escape code, six bits of run and the low eight bits of the level in two's
                // complement. Run 2, level 6 becomes 000001 000010 00000110. This is the short
                // escape, whose level field cannot hold magnitudes of 128 or more.
                code = (uint32_t{kDctEscape.code} << 14) | (static_cast<uint32_t>(run) << 8) |
                       (static_cast<uint32_t>(level) & 0xFF);
                length = 20;
            }
            // The length takes the low five bits, which hold up to 31 and so have room for 20; the
            // code sits above it. Run 1, level 1 is 0110 with length 4, stored as 6 * 32 + 4 =
            // 196, and level -1 as 7 * 32 + 4 = 228.
            t[run * 128 + level + kSignedRunLevelBias] = (code << 5) | length;
        }
    }
    return t;
}

}  // namespace

// These definitions lie outside the unnamed namespace to be reachable from other sources. As
// constexpr implies const, they have external linkage only if an earlier declaration says extern.
// Their values are constants, so they can be used during start-up without regard to initialisation
// order.
constexpr std::array<uint32_t, kSignedRunLevelRuns * 128> kSignedRunLevelCodes = BuildSignedRunLevels();
constexpr std::array<VlcCode, 34> kAddressIncrementCodes = BuildAddressIncrement();
// The three type tables share one index, the five-bit macroblock type, and differ in which types
// have a code and in the code itself: type 10 is 1 in a P picture and 0011 in a B picture.
constexpr std::array<VlcCode, 32> kIntraMbTypeCodes = BuildMbType(kIntraTypes);
constexpr std::array<VlcCode, 32> kPMbTypeCodes = BuildMbType(kPTypes);
constexpr std::array<VlcCode, 32> kBMbTypeCodes = BuildMbType(kBTypes);
constexpr std::array<VlcCode, 64> kCodedBlockPatternCodes = BuildPattern();
constexpr std::array<VlcCode, 33> kMotionCodes = BuildMotion();
constexpr std::array<VlcCode, 9> kDcSizeLumaCodes = BuildDcSize(kDcLuma);
constexpr std::array<VlcCode, 9> kDcSizeChromaCodes = BuildDcSize(kDcChroma);
// The same pairs as in the two tables below, but as a list to walk through and not to index. All
// come from the one text list, so a change there reaches each of them.
constexpr std::array<RunLevelCode, kRunLevelPairCount> kRunLevelCodes = BuildRunLevelList();
constexpr std::array<VlcCode, 128> kRunLevelLowRuns = BuildLowRuns();
constexpr std::array<VlcCode, 256> kRunLevelHighRuns = BuildHighRuns();

}  // namespace mpeg1enc
