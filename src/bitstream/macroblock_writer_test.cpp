/*
 * Checks the macroblock writers in two ways: against exact bit strings typed by hand, and by round
 * trips through the reference decoders of the test support header. WrittenBits runs a writer
 * callback and gives its output as text with one character per bit, which is either compared
 * directly or handed to a BitStringReader and decoded. The round trips also ask that the reader
 * has reached its end, so a stray trailing bit fails even when the decoded value is right. Intra
 * blocks carry state from one to the next in DcPredictors, so they must be decoded in the order
 * written, with predictors that start from the same values. Random inputs come from fixed seeds.
 */
#include "bitstream/macroblock_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bitstream/vlc_test_support.h"

namespace mpeg1enc {
namespace {

using testing::BitStringReader;
using testing::Strip;
using testing::WrittenBits;

// Fills the 256-entry size table in its constructor, so that DcTable can hold it as a
// function-local static.
struct DcSizes {
    std::array<uint8_t, 256> table{};
    DcSizes() { FillDcSizeTable(table.data()); }
};
// The table is built on the first call and then shared by the tests; the returned pointer stays
// valid while they run because the object is static.
const uint8_t* DcTable() {
    static const DcSizes sizes;
    return sizes.table.data();
}

using Block = std::array<int16_t, 64>;

// Builds a block from pairs of scan position and level. Positions are in zigzag order and must lie
// in 0..63, since they index kRefZigzag unchecked; the level lands at the matching natural
// position. Positions not given stay zero, and a position given twice keeps the later level.
Block LevelsAtScan(std::initializer_list<std::pair<int32_t, int32_t>> positionLevel) {
    Block b{};
    for (auto [pos, level] : positionLevel) b[testing::kRefZigzag[pos]] = static_cast<int16_t>(level);
    return b;
}

// What the quantisers return: nonzero count, plus 256 for a level at
// natural position 0, 1 or 8.
int32_t LevelCount(const Block& b) {
    // A block has at most 64 nonzero levels, so the count never reaches the 256 flag: a full block
    // gives 64 + 256 = 320, and the remainder by 256 is still the plain count.
    int32_t n = 0;
    for (int16_t v : b) n += v != 0;
    if (b[0] != 0 || b[1] != 0 || b[8] != 0) n += 256;
    return n;
}

// Spot values first, then the defining rule for each nonzero entry.
TEST(DcSizeTable, HoldsTheSignificantBitCount) {
    const uint8_t* t = DcTable();
    const std::pair<int32_t, int32_t> cases[] = {{0, 0}, {1, 1}, {2, 2},   {3, 2},   {4, 3},  {7, 3},
                                                 {8, 4}, {127, 7}, {128, 8}, {200, 8}, {255, 8}};
    for (auto [v, s] : cases) EXPECT_EQ(t[v], s) << v;
    // Size s must satisfy 2^(s-1) <= v < 2^s; for v = 200 that is 128 <= 200 < 256, so s = 8. The
    // loop starts at 1 because size 0 would make the first shift count negative.
    for (int32_t v = 1; v < 256; ++v) {
        EXPECT_LE(1 << (t[v] - 1), v);
        EXPECT_LT(v, 1 << t[v]);
    }
}

// One expected output: a label for the failure message, a callback that writes to a fresh
// BitWriter, and the bits it must produce.
struct BitsCase {
    const char* name;
    std::function<void(BitWriter&)> write;
    const char* bits;  // spaces ignored
};

// Compares the whole string, so missing and surplus bits both fail. EXPECT keeps going after a
// mismatch, and the label tells which case it was.
void ExpectBits(const std::vector<BitsCase>& cases) {
    for (const BitsCase& c : cases) EXPECT_EQ(WrittenBits(c.write), Strip(c.bits)) << c.name;
}

// Increments up to 33 have a code of their own. Above that, each escape 0000 0001 000 stands for
// 33 and the rest follows: 67 = 33 + 33 + 1 takes two escapes and the code for 1. 66 takes one
// escape and the code for 33, not two escapes, because nothing may be left as zero.
TEST(MacroblockWriter, AddressIncrementCodesAndEscapes) {
    ExpectBits({
        {"0", [](BitWriter& b) { PutAddressIncrement(b, 0); }, ""},
        {"1", [](BitWriter& b) { PutAddressIncrement(b, 1); }, "1"},
        {"33", [](BitWriter& b) { PutAddressIncrement(b, 33); }, "0000 0011 000"},
        {"34", [](BitWriter& b) { PutAddressIncrement(b, 34); }, "0000 0001 000  1"},
        {"66", [](BitWriter& b) { PutAddressIncrement(b, 66); }, "0000 0001 000  0000 0011 000"},
        {"67", [](BitWriter& b) { PutAddressIncrement(b, 67); }, "0000 0001 000  0000 0001 000  1"},
    });
}

// Going up to 200 exercises as many as six escapes in a row: 200 - 6 * 33 = 2.
TEST(MacroblockWriter, AddressIncrementsRoundTrip) {
    for (int32_t n = 1; n <= 200; ++n) {
        BitStringReader r(WrittenBits([n](BitWriter& b) { PutAddressIncrement(b, n); }));
        EXPECT_EQ(testing::DecodeAddressIncrement(r), n);
        EXPECT_TRUE(r.AtEnd()) << n;
    }
}

// The macroblock types each picture type has; every other MbTypeCode must
// write nothing.
TEST(MacroblockWriter, MacroblockTypeCodesPerPictureType) {
    struct Row {
        int32_t mbType;
        const char* p;
        const char* b;
    };
    // The type is a sum of flags: 1 intra, 2 forward, 4 backward, 8 coded, 16 quantiser. So 26 =
    // 16 + 8 + 2 is a forward, coded macroblock with a new quantiser, and 14 = 8 + 4 + 2 is an
    // interpolated, coded one.
    const Row rows[] = {
        {1, "0001 1", "0001 1"},  {17, "0000 01", "0000 01"}, {2, "001", "0010"},   {4, "", "010"},
        {6, "", "10"},            {8, "01", ""},              {10, "1", "0011"},    {12, "", "011"},
        {14, "", "11"},           {24, "0000 1", ""},         {26, "0001 0", "0000 11"},
        {28, "", "0000 10"},      {30, "", "0001 0"},
    };
    // One expected string per possible five-bit type, so the loop below can check all 32 values
    // against each of the three writers.
    std::array<std::string, 32> p{}, b{}, i{};
    for (const Row& r : rows) {
        p[r.mbType] = Strip(r.p);
        b[r.mbType] = Strip(r.b);
    }
    i[1] = "1";
    // The intra writer appends the scale itself when the quantiser flag is set: 21 is 10101 in
    // five bits. Type 1 is called with the same 21 and must leave it out.
    i[17] = "01" "10101";  // quantiser_scale 21 follows
    for (int32_t t = 0; t < 32; ++t) {
        SCOPED_TRACE("MbTypeCode " + std::to_string(t));
        EXPECT_EQ(WrittenBits([t](BitWriter& w) { PutIntraMbType(w, t, 21); }), i[t]);
        EXPECT_EQ(WrittenBits([t](BitWriter& w) { PutPMbType(w, t); }), p[t]);
        EXPECT_EQ(WrittenBits([t](BitWriter& w) { PutBMbType(w, t); }), b[t]);
        // Bits above the type in a macroblock flag word are not part of it.
        EXPECT_EQ(WrittenBits([t](BitWriter& w) { PutPMbType(w, t | 0x7E0); }), p[t]);
        // 0x7E0 sets bits 5 to 10, so the low five bits, and with them the expected code, are
        // unchanged.
        EXPECT_EQ(WrittenBits([t](BitWriter& w) { PutBMbType(w, t | 0x7E0); }), b[t]);
    }
    // Both ends of the scale range, to show that the field keeps its leading zeros and is five
    // bits wide.
    EXPECT_EQ(WrittenBits([](BitWriter& w) { PutIntraMbType(w, 17, 1); }), "01" "00001");
    EXPECT_EQ(WrittenBits([](BitWriter& w) { PutIntraMbType(w, 17, 31); }), "01" "11111");
}

// Pattern 0 is left out because the code table has no entry for it; a macroblock without coded
// blocks says so through its type.
TEST(MacroblockWriter, CodedBlockPatternsRoundTrip) {
    for (int32_t cbp = 1; cbp < 64; ++cbp) {
        BitStringReader r(WrittenBits([cbp](BitWriter& b) { PutCodedBlockPattern(b, cbp); }));
        EXPECT_EQ(testing::DecodeCodedBlockPattern(r), cbp);
        EXPECT_TRUE(r.AtEnd()) << cbp;
    }
}

// A difference d is first wrapped into -16f..16f-1. A nonzero one is then sent as a magnitude code
// for ((|d| - 1) / f) + 1 with its sign, followed by f_code - 1 residual bits holding (|d| - 1)
// mod f. For f = 2, d = 40 wraps by 64 to -24: 23 / 2 + 1 = 12 selects 0000 0100 00 with sign 1,
// and the residual is 23 mod 2 = 1. Zero is the single bit 1, with no residual.
TEST(MacroblockWriter, MotionComponentExamples) {
    const VectorCodeParams f1 = VectorCodeParams::FromFCode(1, 0);
    const VectorCodeParams f2 = VectorCodeParams::FromFCode(2, 0);
    // f_code 7 gives f = 64 and six residual bits. The full-sample flag is set here, yet the
    // expected bits still follow from d and f alone.
    const VectorCodeParams f7 = VectorCodeParams::FromFCode(7, 1);
    ExpectBits({
        {"f1 d=0", [&](BitWriter& b) { PutMotionComponent(b, 0, f1); }, "1"},
        {"f2 d=0", [&](BitWriter& b) { PutMotionComponent(b, 0, f2); }, "1"},
        {"f7 d=0", [&](BitWriter& b) { PutMotionComponent(b, 0, f7); }, "1"},
        {"f1 d=1", [&](BitWriter& b) { PutMotionComponent(b, 1, f1); }, "010"},
        {"f1 d=-1", [&](BitWriter& b) { PutMotionComponent(b, -1, f1); }, "011"},
        {"f1 d=5", [&](BitWriter& b) { PutMotionComponent(b, 5, f1); }, "0000 1010"},
        {"f1 d=17 wraps to -15", [&](BitWriter& b) { PutMotionComponent(b, 17, f1); }, "0000 0011 011"},
        {"f1 d=-16", [&](BitWriter& b) { PutMotionComponent(b, -16, f1); }, "0000 0011 001"},
        {"f1 d=15", [&](BitWriter& b) { PutMotionComponent(b, 15, f1); }, "0000 0011 010"},
        {"f1 d=16 wraps to -16", [&](BitWriter& b) { PutMotionComponent(b, 16, f1); }, "0000 0011 001"},
        {"f1 d=-17 wraps to 15", [&](BitWriter& b) { PutMotionComponent(b, -17, f1); }, "0000 0011 010"},
        {"f2 d=3", [&](BitWriter& b) { PutMotionComponent(b, 3, f2); }, "0010 0"},
        {"f2 d=4", [&](BitWriter& b) { PutMotionComponent(b, 4, f2); }, "0010 1"},
        {"f2 d=-3", [&](BitWriter& b) { PutMotionComponent(b, -3, f2); }, "0011 0"},
        {"f2 d=1", [&](BitWriter& b) { PutMotionComponent(b, 1, f2); }, "010 0"},
        {"f2 d=-32", [&](BitWriter& b) { PutMotionComponent(b, -32, f2); }, "0000 0011 001 1"},
        {"f2 d=40 wraps to -24", [&](BitWriter& b) { PutMotionComponent(b, 40, f2); }, "0000 0100 001 1"},
        {"f7 d=-1024", [&](BitWriter& b) { PutMotionComponent(b, -1024, f7); }, "0000 0011 001 111111"},
        {"f7 d=1023", [&](BitWriter& b) { PutMotionComponent(b, 1023, f7); }, "0000 0011 000 111110"},
    });
}

// Every vector the range allows, from every predictor the range allows
// (sampled for the wide ranges), must come back out of a decoder, and the
// coders' bit count for it must be what is written.
TEST(MacroblockWriter, MotionComponentsRoundTripThroughTheDecoderReconstruction) {
    // A fixed seed makes a failing pair come back on the next run with the same standard library;
    // the distributions may draw other values on a different one.
    std::mt19937 rng(11172);
    for (int32_t fCode = 1; fCode <= 7; ++fCode) {
        SCOPED_TRACE("f_code " + std::to_string(fCode));
        const VectorCodeParams params = VectorCodeParams::FromFCode(fCode, 0);
        // The legal vector range: f_code 1 has f = 1 and gives -16..15, f_code 7 has f = 64 and
        // gives -1024..1023.
        const int32_t lo = -16 * params.f, hi = 16 * params.f - 1;
        // The difference of two legal vectors can leave the range, and it is the wrap on both
        // sides that brings the vector back. With f_code 1, predictor -16 and vector 15 differ by
        // 31, which is written as -1; the decoder gets -17 and wraps it to 15. An ASSERT in here
        // returns from the lambda only, so the loops around it carry on with further pairs.
        auto check = [&](int32_t predictor, int32_t vector) {
            const std::string bits =
                WrittenBits([&](BitWriter& b) { PutMotionComponent(b, vector - predictor, params); });
            // The string has one character per bit, so its size is the true cost that
            // MotionComponentBits must predict.
            ASSERT_EQ(MotionComponentBits(vector - predictor, params), static_cast<int32_t>(bits.size()))
                << "predictor " << predictor << " vector " << vector;
            BitStringReader r(bits);
            ASSERT_EQ(testing::DecodeMotionComponent(r, fCode, predictor), vector)
                << "predictor " << predictor << " vector " << vector;
            ASSERT_TRUE(r.AtEnd());
        };
        // Trying all pairs grows with the square of the range: f_code 3 has 128 * 128 = 16384 of
        // them, while f_code 7 would have 2048 * 2048, over four million.
        if (fCode <= 3) {
            for (int32_t p = lo; p <= hi; ++p)
                for (int32_t v = lo; v <= hi; ++v) check(p, v);
        } else {
            std::uniform_int_distribution<int32_t> any(lo, hi);
            // The ends of the range and the values around zero are where wrapping and sign
            // handling change, so these pairs are always tried and not left to the random draws.
            const int32_t extremes[] = {lo, lo + 1, -1, 0, 1, hi - 1, hi};
            for (int32_t p : extremes)
                for (int32_t v : extremes) check(p, v);
            for (int32_t i = 0; i < 20000; ++i) check(any(rng), any(rng));
        }
    }
}

// A difference is sent as the code for its size, then that many bits. Positive values go out as
// they are, negative ones as x + 2^size - 1, which makes the first bit 0. For -5 the size is 3 and
// -5 + 7 = 2, so luminance gives 101 and 010. A zero difference has size 0 and no further bits.
TEST(MacroblockWriter, DcDifferenceCodes) {
    const uint8_t* t = DcTable();
    ExpectBits({
        {"luma 0", [t](BitWriter& b) { PutLumaDcDifference(b, 0, t); }, "100"},
        {"chroma 0", [t](BitWriter& b) { PutChromaDcDifference(b, 0, t); }, "00"},
        {"luma -1", [t](BitWriter& b) { PutLumaDcDifference(b, -1, t); }, "00 0"},
        {"luma +1", [t](BitWriter& b) { PutLumaDcDifference(b, 1, t); }, "00 1"},
        {"chroma -1", [t](BitWriter& b) { PutChromaDcDifference(b, -1, t); }, "01 0"},
        {"luma -255", [t](BitWriter& b) { PutLumaDcDifference(b, -255, t); }, "1111110 0000 0000"},
        {"luma 255", [t](BitWriter& b) { PutLumaDcDifference(b, 255, t); }, "1111110 1111 1111"},
        {"chroma -255", [t](BitWriter& b) { PutChromaDcDifference(b, -255, t); }, "11111110 0000 0000"},
        {"luma -128", [t](BitWriter& b) { PutLumaDcDifference(b, -128, t); }, "1111110 0111 1111"},
        {"luma 5", [t](BitWriter& b) { PutLumaDcDifference(b, 5, t); }, "101 101"},
        {"luma -5", [t](BitWriter& b) { PutLumaDcDifference(b, -5, t); }, "101 010"},
    });
}

// -255..255 covers the difference of any two levels in 0..255. Luminance and chrominance are both
// tried because their size codes differ.
TEST(MacroblockWriter, DcDifferencesRoundTrip) {
    const uint8_t* t = DcTable();
    for (int32_t x = -255; x <= 255; ++x) {
        BitStringReader luma(WrittenBits([&](BitWriter& b) { PutLumaDcDifference(b, x, t); }));
        EXPECT_EQ(testing::DecodeDcDifference(luma, true), x);
        EXPECT_TRUE(luma.AtEnd());
        BitStringReader chroma(WrittenBits([&](BitWriter& b) { PutChromaDcDifference(b, x, t); }));
        EXPECT_EQ(testing::DecodeDcDifference(chroma, false), x);
        EXPECT_TRUE(chroma.AtEnd());
    }
}

// Pairs outside the code table use the escape 0000 01, six bits of run and the level in eight bits
// of two's complement. From magnitude 128 on the level takes 16 bits: 0000 0000 or 1000 0000 for
// the sign, then the low eight bits. For -200 these are 256 - 200 = 56, or 0011 1000. The cases
// sit on both sides of each change of form: 40 and 41, 127 and 128.
TEST(MacroblockWriter, RunLevelCodesAndEscapes) {
    ExpectBits({
        {"run 0 level 1", [](BitWriter& b) { PutRunLevel(b, 0, 1); }, "110"},
        {"run 0 level -1", [](BitWriter& b) { PutRunLevel(b, 0, -1); }, "111"},
        {"run 1 level 1", [](BitWriter& b) { PutRunLevel(b, 1, 1); }, "0110"},
        {"run 0 level 40", [](BitWriter& b) { PutRunLevel(b, 0, 40); }, "0000 0000 0010 0000"},
        {"run 0 level -40", [](BitWriter& b) { PutRunLevel(b, 0, -40); }, "0000 0000 0010 0001"},
        {"run 31 level -1", [](BitWriter& b) { PutRunLevel(b, 31, -1); }, "0000 0000 0001 1011 1"},
        {"run 0 level 41", [](BitWriter& b) { PutRunLevel(b, 0, 41); }, "0000 01 000000 0010 1001"},
        {"run 1 level 19", [](BitWriter& b) { PutRunLevel(b, 1, 19); }, "0000 01 000001 0001 0011"},
        {"run 2 level 6", [](BitWriter& b) { PutRunLevel(b, 2, 6); }, "0000 01 000010 0000 0110"},
        {"run 17 level 2", [](BitWriter& b) { PutRunLevel(b, 17, 2); }, "0000 01 010001 0000 0010"},
        {"run 32 level 1", [](BitWriter& b) { PutRunLevel(b, 32, 1); }, "0000 01 100000 0000 0001"},
        {"run 63 level -1", [](BitWriter& b) { PutRunLevel(b, 63, -1); }, "0000 01 111111 1111 1111"},
        {"run 0 level 127", [](BitWriter& b) { PutRunLevel(b, 0, 127); }, "0000 01 000000 0111 1111"},
        {"run 0 level -127", [](BitWriter& b) { PutRunLevel(b, 0, -127); }, "0000 01 000000 1000 0001"},
        {"run 0 level 128", [](BitWriter& b) { PutRunLevel(b, 0, 128); }, "0000 01 000000 0000 0000 1000 0000"},
        {"run 0 level -128", [](BitWriter& b) { PutRunLevel(b, 0, -128); }, "0000 01 000000 1000 0000 1000 0000"},
        {"run 5 level 200", [](BitWriter& b) { PutRunLevel(b, 5, 200); }, "0000 01 000101 0000 0000 1100 1000"},
        {"run 5 level -200", [](BitWriter& b) { PutRunLevel(b, 5, -200); }, "0000 01 000101 1000 0000 0011 1000"},
        {"run 0 level 255", [](BitWriter& b) { PutRunLevel(b, 0, 255); }, "0000 01 000000 0000 0000 1111 1111"},
        {"run 0 level -255", [](BitWriter& b) { PutRunLevel(b, 0, -255); }, "0000 01 000000 1000 0000 0000 0001"},
    });
}

// Every (run, level) a quantiser can produce, one at a time, through the
// reference decoder.
TEST(MacroblockWriter, EveryRunLevelRoundTrips) {
    for (int32_t run = 0; run <= 63; ++run) {
        for (int32_t level = -255; level <= 255; ++level) {
            if (level == 0) continue;
            // PutRunLevel writes the pair and nothing else, so the end of block has to be added by
            // hand for the decoder to stop.
            BitStringReader r(WrittenBits([&](BitWriter& b) {
                PutRunLevel(b, run, level);
                b.PutBits(0b10, 2);  // end_of_block
            }));
            Block got{};
            testing::DecodeCoefficients(r, 0, got.data());
            // Decoding starts at scan position 0, so a run of zeros that long puts the level at
            // position run.
            ASSERT_EQ(got[testing::kRefZigzag[run]], level) << "run " << run << " level " << level;
            ASSERT_TRUE(r.AtEnd());
        }
    }
}

// The same pairs inside blocks: the block writers take their codes from a
// table of their own.  A single level at scan position run of a non-intra
// block, and after the DC level of an intra block at 1 + run.
TEST(MacroblockWriter, EveryRunLevelRoundTripsThroughTheBlockWriters) {
    uint8_t dcSizes[256];
    FillDcSizeTable(dcSizes);
    for (int32_t run = 0; run <= 63; ++run) {
        for (int32_t level = -255; level <= 255; ++level) {
            if (level == 0) continue;
            alignas(16) Block block{};
            block[testing::kRefZigzag[run]] = static_cast<int16_t>(level);
            // The count is passed as a plain 1, without the 256 that LevelCount would add for the
            // first positions; the level must be found all the same.
            BitStringReader inter(WrittenBits([&](BitWriter& b) { PutInterBlock(b, block.data(), 1); }));
            Block got{};
            testing::DecodeInterBlock(inter, got.data());
            ASSERT_EQ(got, block) << "non-intra run " << run << " level " << level;
            ASSERT_TRUE(inter.AtEnd());
            // The level would go to scan position 1 + 63 = 64, one past the end of the block.
            if (run == 63) continue;
            block = Block{};
            // Predicted from the starting value 128, DC level 100 gives a difference of -28. The
            // count passed below is 2: the DC level and the single AC level.
            block[0] = 100;
            block[testing::kRefZigzag[1 + run]] = static_cast<int16_t>(level);
            BitStringReader intra(WrittenBits([&](BitWriter& b) {
                DcPredictors dc;
                PutIntraBlock(b, block.data(), 0, 2, dc, dcSizes);
            }));
            int32_t predictor = 128;
            got = Block{};
            testing::DecodeIntraBlock(intra, true, &predictor, got.data());
            ASSERT_EQ(got, block) << "intra run " << run << " level " << level;
            ASSERT_TRUE(intra.AtEnd());
        }
    }
}

TEST(MacroblockWriter, IntraBlockExamples) {
    const uint8_t* t = DcTable();
    // The three predictors get the same value, so the block index alone decides which one is used
    // and which size codes apply: 0 to 3 are luminance, 4 is Cb and 5 is Cr. The inner lambda
    // copies the block, which lets a temporary be passed, and starts from fresh predictors on each
    // call.
    auto intra = [t](Block levels, int32_t blockIndex, int32_t predictor) {
        return [=](BitWriter& b) {
            DcPredictors dc;
            dc.y = dc.cb = dc.cr = predictor;
            PutIntraBlock(b, levels.data(), blockIndex, LevelCount(levels), dc, t);
        };
    };
    const Block flat = LevelsAtScan({{0, 90}});
    // The scan starts after the DC position, so -1 at position 1 has run 0, and 2 at position 3
    // has run 1.
    const Block acOnly = LevelsAtScan({{1, -1}, {3, 2}});
    ExpectBits({
        {"flat luma", intra(flat, 0, 90), "100 10"},
        {"flat chroma", intra(flat, 4, 90), "00 10"},
        {"flat chroma cr", intra(flat, 5, 90), "00 10"},
        {"dc +1", intra(flat, 3, 89), "00 1  10"},
        {"dc -1", intra(flat, 0, 91), "00 0  10"},
        {"all zero after 128", intra(Block{}, 0, 128), "1111110 0111 1111  10"},
        // DC level 0 is not counted: the scan must still find both AC levels.
        {"zero dc with ac", intra(acOnly, 0, 0), "100  111  0001 100  10"},
    });
}

// The first level of a non-intra block has a shorter form for run 0 and magnitude 1: 1 and the
// sign, not 11 and the sign. Its +1 looks like the end of block, 10, which cannot come first in
// such a block. From the second level on that reading would be ambiguous, so +1 is 110 again.
TEST(MacroblockWriter, InterBlockExamples) {
    auto inter = [](Block levels) {
        return [=](BitWriter& b) { PutInterBlock(b, levels.data(), LevelCount(levels)); };
    };
    ExpectBits({
        {"+1 first", inter(LevelsAtScan({{0, 1}})), "10  10"},
        {"-1 first", inter(LevelsAtScan({{0, -1}})), "11  10"},
        {"+1 at position 1", inter(LevelsAtScan({{1, 1}})), "0110  10"},
        {"+1 first then run 0 +1", inter(LevelsAtScan({{0, 1}, {1, 1}})), "10 110  10"},
        {"+2 first uses the next table", inter(LevelsAtScan({{0, 2}})), "0100 0  10"},
        {"-200 first", inter(LevelsAtScan({{0, -200}})), "0000 01 000000 1000 0000 0011 1000  10"},
        {"last position only", inter(LevelsAtScan({{63, 1}})), "0000 01 111111 0000 0001  10"},
    });
}

// Levels beyond the count-th nonzero one are not written: the count is
// what ends the scan, and an overstated count stops at position 63.
TEST(MacroblockWriter, BlocksStopAfterTheCountedLevels) {
    const uint8_t* t = DcTable();
    // The gaps give the runs in the expected strings: position 2 follows 0 with run 1, position 10
    // has run 7, and position 40 has run 29, which with level 7 needs an escape.
    const Block levels = LevelsAtScan({{0, 1}, {2, 3}, {10, -1}, {40, 7}});
    struct Case {
        int32_t count;
        const char* inter;
        const char* intra;  // predictor 1, luminance
    };
    // In the intra column the level 1 is the DC level, equal to its predictor, so it costs just
    // 100 for size 0; it still counts as one of the counted levels. 256 + 2 must stop after two
    // levels, so the flag is not part of the count. 300 is 256 + 44, far more than the four levels
    // there are, and must end at position 63.
    const Case cases[] = {
        {1, "10  10", "100  10"},
        {256 + 2, "10 0010 0101 0  10", "100 0010 0101 0  10"},
        {3, "10 0010 0101 0 0001 001  10", "100 0010 0101 0 0001 001  10"},
        {300, "10 0010 0101 0 0001 001 0000 01 011101 0000 0111  10",
         "100 0010 0101 0 0001 001 0000 01 011101 0000 0111  10"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("count " + std::to_string(c.count));
        // A block of exactly 64 levels on the heap, so reading past it trips the sanitizer.
        auto heap = std::make_unique<int16_t[]>(64);
        std::copy(levels.begin(), levels.end(), heap.get());
        EXPECT_EQ(WrittenBits([&](BitWriter& b) { PutInterBlock(b, heap.get(), c.count); }), Strip(c.inter));
        EXPECT_EQ(WrittenBits([&](BitWriter& b) {
                      DcPredictors dc;
                      dc.y = 1;
                      PutIntraBlock(b, heap.get(), 0, c.count, dc, t);
                  }),
                  Strip(c.intra));
    }
}

// Each component keeps its own predictor: the four luminance blocks chain,
// Cb and Cr each start from their own value.
TEST(MacroblockWriter, IntraBlocksUpdateTheirComponentsPredictor) {
    const uint8_t* t = DcTable();
    // Luminance starts from the default 128, so the differences coded are -118, 10, 10 and 10. Cb
    // goes from 100 to 250 and Cr from 7 to 0, which would come out differently if a component
    // used the predictor of another.
    const int32_t dcLevels[6] = {10, 20, 30, 40, 250, 0};
    DcPredictors dc;
    dc.cb = 100;
    dc.cr = 7;
    const std::string bits = WrittenBits([&](BitWriter& b) {
        for (int32_t i = 0; i < 6; ++i) {
            const Block l = LevelsAtScan({{0, dcLevels[i]}});
            // The sixth block has DC level 0 and so a count of 0; its DC difference must be
            // written even then.
            PutIntraBlock(b, l.data(), i, LevelCount(l), dc, t);
        }
    });
    // Each predictor ends at the last DC level of its own component.
    EXPECT_EQ(dc.y, 40);
    EXPECT_EQ(dc.cb, 250);
    EXPECT_EQ(dc.cr, 0);
    BitStringReader r(bits);
    // The decoder needs the same starting values as the writer, or each luminance level after the
    // first would be shifted along with it.
    int32_t y = 128, cb = 100, cr = 7;
    for (int32_t i = 0; i < 6; ++i) {
        Block got{};
        testing::DecodeIntraBlock(r, i < 4, i < 4 ? &y : (i == 4 ? &cb : &cr), got.data());
        EXPECT_EQ(got[0], dcLevels[i]) << "block " << i;
    }
    EXPECT_TRUE(r.AtEnd());
    dc.Reset();
    EXPECT_EQ(dc.y + dc.cb + dc.cr, 3 * 128);
}

// Random blocks shaped like quantiser output: mostly small levels near the
// start, some long runs, some escapes, and the extremes of the range.
Block RandomBlock(std::mt19937& rng, bool intra) {
    Block b{};
    std::uniform_int_distribution<int32_t> percent(0, 99);
    const int32_t density = std::uniform_int_distribution<int32_t>(0, 4)(rng);  // 0 = very sparse
    // Percent chance that a position gets a level. At 2 a block holds little more than one level
    // on average, which gives long runs; at 100 it has no zero at all.
    const int32_t chancePerPosition[5] = {2, 8, 25, 60, 100};
    // Draws a signed level that is never zero, with magnitudes from 1 to 255. Magnitudes above 40
    // have no table code for any run, so they force an escape, and the last group aims at 127 to
    // 129, where the escape grows from 8 to 16 level bits.
    auto level = [&]() {
        const int32_t kind = percent(rng);
        int32_t a;
        if (kind < 60) a = std::uniform_int_distribution<int32_t>(1, 5)(rng);
        else if (kind < 85) a = std::uniform_int_distribution<int32_t>(6, 40)(rng);
        else if (kind < 95) a = std::uniform_int_distribution<int32_t>(41, 255)(rng);
        else a = std::array<int32_t, 5>{127, 128, 129, 254, 255}[percent(rng) % 5];
        return percent(rng) < 50 ? -a : a;
    };
    for (int32_t k = 0; k < 64; ++k)
        if (percent(rng) < chancePerPosition[density]) b[testing::kRefZigzag[k]] = static_cast<int16_t>(level());
    // An intra DC level is not negative, so position 0 is drawn again from 0..255 whatever the
    // loop put there.
    if (intra) {
        b[0] = static_cast<int16_t>(std::uniform_int_distribution<int32_t>(0, 255)(rng));
    } else if (LevelCount(b) % 256 == 0) {
        // The non-intra form has no way to code an empty block, so one without levels is given
        // one. The remainder by 256 in the test above leaves the plain count.
        b[testing::kRefZigzag[percent(rng) % 64]] = static_cast<int16_t>(level());
    }
    return b;
}

TEST(MacroblockWriter, RandomIntraMacroblocksRoundTrip) {
    std::mt19937 rng(1993);
    const uint8_t* t = DcTable();
    for (int32_t mb = 0; mb < 3000; ++mb) {
        std::array<Block, 6> blocks;
        for (Block& b : blocks) b = RandomBlock(rng, true);
        // Predictors start afresh for each macroblock here, which is why the decoder's y, cb and
        // cr go back to 128 below.
        DcPredictors dc;
        const std::string bits = WrittenBits([&](BitWriter& w) {
            for (int32_t i = 0; i < 6; ++i) PutIntraBlock(w, blocks[i].data(), i, LevelCount(blocks[i]), dc, t);
        });
        // The six blocks share one string with nothing between them, so a block that ends a bit
        // early or late upsets the ones after it.
        BitStringReader r(bits);
        int32_t y = 128, cb = 128, cr = 128;
        for (int32_t i = 0; i < 6; ++i) {
            Block got{};
            testing::DecodeIntraBlock(r, i < 4, i < 4 ? &y : (i == 4 ? &cb : &cr), got.data());
            ASSERT_EQ(got, blocks[i]) << "macroblock " << mb << " block " << i;
        }
        ASSERT_TRUE(r.AtEnd());
    }
}

// The least an I picture is coded with: every macroblock's address
// increment and type, and its blocks with their DC levels only, the DC
// predictors carried from block to block as the writer carries them.
TEST(MacroblockWriter, DcOnlyIntraBitsAreWhatTheBlockWritersWrite) {
    std::mt19937 rng(77);
    const uint8_t* t = DcTable();
    // The spread is the largest step between neighbouring means. With 0 all differences are zero,
    // and a macroblock costs 1 + 1 bits for increment and type, 4 * (3 + 2) for luminance and 2 *
    // (2 + 2) for chrominance, 30 in all.
    for (const int32_t spread : {0, 3, 40, 255}) {
        constexpr int32_t kMbs = 99;
        std::vector<uint8_t> means(6 * kMbs);
        int32_t level = 128;
        for (uint8_t& m : means) {
            // For spread 3 the remainder by 7 is 0..6, and subtracting 3 makes it a step of -3..3.
            // The cast comes before the subtraction because the generator's values are unsigned
            // and could not go negative.
            level = std::clamp(level + static_cast<int32_t>(rng() % (2 * spread + 1)) - spread, 0, 255);
            m = static_cast<uint8_t>(level);
        }
        // Declared outside the macroblock loop: the first blocks of a macroblock are predicted
        // from the last ones of the macroblock before it.
        DcPredictors dc;
        const std::string bits = WrittenBits([&](BitWriter& w) {
            for (int32_t i = 0; i < kMbs; ++i) {
                PutAddressIncrement(w, 1);
                // Type 1 has no quantiser flag, so the scale of 0 is not written.
                PutIntraMbType(w, 1, 0);
                for (int32_t b = 0; b < 6; ++b) {
                    Block block{};
                    // The means are laid out as six in a row for each macroblock, in block order 0
                    // to 5.
                    block[0] = means[6 * i + b];
                    PutIntraBlock(w, block.data(), b, LevelCount(block), dc, t);
                }
            }
        });
        EXPECT_EQ(DcOnlyIntraBits(means.data(), kMbs, t), static_cast<int64_t>(bits.size())) << "spread " << spread;
    }
}

// Non-intra blocks keep no state between them, so each is written and decoded by itself.
TEST(MacroblockWriter, RandomInterBlocksRoundTrip) {
    std::mt19937 rng(2023);
    for (int32_t n = 0; n < 20000; ++n) {
        const Block b = RandomBlock(rng, false);
        BitStringReader r(WrittenBits([&](BitWriter& w) { PutInterBlock(w, b.data(), LevelCount(b)); }));
        Block got{};
        testing::DecodeInterBlock(r, got.data());
        ASSERT_EQ(got, b) << "block " << n;
        ASSERT_TRUE(r.AtEnd());
    }
}

// A whole P macroblock in stream order, as the picture coders call the
// writers, read back element by element.
TEST(MacroblockWriter, PredictedMacroblockInStreamOrder) {
    // f_code 3 gives f = 4 and a range of -64..63, so both components below are coded without
    // wrapping.
    const VectorCodeParams fwd = VectorCodeParams::FromFCode(3, 0);
    const Block b1 = LevelsAtScan({{0, -1}, {5, 3}});
    const Block b5 = LevelsAtScan({{2, 60}});
    const std::string bits = WrittenBits([&](BitWriter& w) {
        PutAddressIncrement(w, 40);
        PutPMbType(w, 26);
        // The P type writer puts out the type code alone; the five-bit scale announced by the
        // quantiser flag in 26 is the caller's to write, directly after it.
        w.PutBits(9, 5);
        PutMotionComponent(w, 37, fwd);
        PutMotionComponent(w, -2, fwd);
        // Block i has bit 5 - i in the pattern, so 16 is block 1 and 1 is block 5. The blocks that
        // follow must be these two, in that order.
        PutCodedBlockPattern(w, 16 | 1);
        PutInterBlock(w, b1.data(), LevelCount(b1));
        PutInterBlock(w, b5.data(), LevelCount(b5));
    });
    BitStringReader r(bits);
    EXPECT_EQ(testing::DecodeAddressIncrement(r), 40);
    EXPECT_EQ(r.Bits(5), 0b00010u);  // forward, coded, quantiser
    EXPECT_EQ(r.Bits(5), 9u);
    // What was written are differences already, so they are decoded against a predictor of 0.
    EXPECT_EQ(testing::DecodeMotionComponent(r, 3, 0), 37);
    EXPECT_EQ(testing::DecodeMotionComponent(r, 3, 0), -2);
    EXPECT_EQ(testing::DecodeCodedBlockPattern(r), 17);
    Block got{};
    testing::DecodeInterBlock(r, got.data());
    EXPECT_EQ(got, b1);
    // The array still holds b1, whose levels sit at other positions than that of b5, so the
    // comparison holds only if decoding clears the block first.
    testing::DecodeInterBlock(r, got.data());
    EXPECT_EQ(got, b5);
    EXPECT_TRUE(r.AtEnd());
}

}  // namespace
}  // namespace mpeg1enc
