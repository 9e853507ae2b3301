// Settings, presets and the simple slots of the encoder object.
#include "interface/encoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace mpeg1enc {
namespace {

// Sums the answers over each code below 0x40000, so an unlisted code that answered 1 would move a
// total. List A has 19 codes; the second query drops 0x3C11C and 0x3C200 and adds 0x21001, giving
// 19 - 2 + 1 = 18.
TEST(Capabilities, ListsAAndBAnswerExactly) {
    Mpeg1Encoder e;
    const uint32_t listA[] = {0x10409, 0x1C104, 0x1C106, 0x1C107, 0x1C10C, 0x1C10D, 0x1C10E,
                              0x1C112, 0x1C115, 0x1C119, 0x1C11A, 0x1C11B, 0x1C122, 0x1C123,
                              0x1DA7D, 0x1E000, 0x2C130, 0x3C11C, 0x3C200};
    int a = 0, b = 0;
    for (uint32_t code = 0; code < 0x40000; ++code) {
        a += e.QueryCapability(code);
        b += e.QueryCapability2(code);
    }
    EXPECT_EQ(a, 19);
    EXPECT_EQ(b, 18);
    for (uint32_t c : listA) {
        EXPECT_EQ(e.QueryCapability(c), 1) << std::hex << c;
        EXPECT_EQ(e.QueryCapability2(c), c == 0x3C11C || c == 0x3C200 ? 0 : 1) << std::hex << c;
    }
    EXPECT_EQ(e.QueryCapability(0x1C108), 0);
    EXPECT_EQ(e.QueryCapability(0x21001), 0);
    EXPECT_EQ(e.QueryCapability2(0x21001), 1);
    // Lies above the scanned range, so the loop does not cover it.
    EXPECT_EQ(e.QueryCapability(0xFFFFFFFFu), 0);
}

TEST(EncoderDefaults, FreshObject) {
    Mpeg1Encoder e;
    EXPECT_EQ(e.GetSearchLevel(), 1);
    int32_t w = 0, h = 0;
    EXPECT_EQ(e.GetPaddedSize(&w, &h), 0);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
    char pattern[36];
    e.GetGopPattern(pattern);
    EXPECT_STREQ(pattern, "IBBPBBPBBPBBPBBP");
    // One less than the 16 letters of the pattern, the same relation SetGopPattern keeps. Open
    // replaces it with the full length.
    EXPECT_EQ(e.framesSinceGopStart, 15);
    uint32_t bitsOf;
    // Copying the float's bytes into an integer pins its exact bit pattern, so even a neighbouring
    // float value fails.
    std::memcpy(&bitsOf, &e.pictureRate, 4);
    EXPECT_EQ(bitsOf, 0x41EFC28Fu);
    std::memcpy(&bitsOf, &e.aspectRatio, 4);
    EXPECT_EQ(bitsOf, 0x3FAAAAABu);
    EXPECT_EQ(e.integerRate, 30);
    EXPECT_EQ(e.vbvDelay, 0xFFFF);
    EXPECT_EQ(e.quantiserScaleI + e.quantiserScaleP + e.quantiserScaleB, 24);
    EXPECT_EQ(e.forward.fCode, 5);
    EXPECT_EQ(e.forward.fullPel, 1);
    EXPECT_EQ(e.codingMode, 0);
    EXPECT_EQ(e.bitRate, 0);
    // 352x288 gives 22 columns times 18 rows.
    EXPECT_EQ(e.ctx.geometry.mbCount, 396);
    EXPECT_FALSE(e.SessionOpen());
}

// The integer rate drops the fraction, as 12.5 becoming 12 shows, except for the NTSC rates
// 23.976, 29.97 and 59.94, which go up to 24, 30 and 60. The float rate itself is stored unchanged
// in each case.
TEST(EncoderSettings, FrameRateTruncatesAndMapsNtscRates) {
    const std::pair<float, int32_t> cases[] = {{23.976f, 24}, {29.97f, 30}, {59.94f, 60}, {25.0f, 25},
                                               {15.0f, 15},   {50.0f, 50},  {60.0f, 60},  {12.5f, 12}};
    for (auto [rate, r] : cases) {
        Mpeg1Encoder e;
        EXPECT_EQ(e.SetFrameRate(rate), rate);
        EXPECT_EQ(e.integerRate, r) << rate;
        EXPECT_EQ(e.pictureRate, rate);
    }
    Mpeg1Encoder e;
    e.SetFrameRate(25.0f);
    // Zero and negative rates are refused. The return value is the rate still in force, here the
    // 25 set just before.
    EXPECT_EQ(e.SetFrameRate(0.0f), 25.0f);
    EXPECT_EQ(e.SetFrameRate(-5.0f), 25.0f);
    EXPECT_EQ(e.integerRate, 25);
}

// A refused pattern must leave the stored one intact, so each rejection of a string is followed by
// reading the pattern back.
TEST(EncoderSettings, GopPatternAcceptsOnlyIPBUpTo35) {
    Mpeg1Encoder e;
    EXPECT_EQ(e.SetGopPattern("IPPX"), 0);
    char p[40];
    e.GetGopPattern(p);
    EXPECT_STREQ(p, "IBBPBBPBBPBBPBBP");
    // One letter is enough, and the counter then holds length minus one, which is 0.
    EXPECT_EQ(e.SetGopPattern("I"), 1);
    EXPECT_EQ(e.framesSinceGopStart, 0);
    EXPECT_EQ(e.SetGopPattern(""), 1);
    EXPECT_EQ(e.framesSinceGopStart, -1);
    const std::string max35 = "I" + std::string(34, 'B');
    EXPECT_EQ(e.SetGopPattern(max35.c_str()), 1);
    e.GetGopPattern(p);
    EXPECT_EQ(std::string(p), max35);
    // Too long for the stored pattern: rejected, pattern unchanged.
    EXPECT_EQ(e.SetGopPattern((max35 + "P").c_str()), 0);
    e.GetGopPattern(p);
    EXPECT_EQ(std::string(p), max35);
    EXPECT_EQ(e.SetGopPattern(nullptr), 0);
}

// SetFrameSize pads to whole macroblocks, so 350 becomes 352 while the active width stays 350.
// SetActiveSize must leave the padded size alone: the buffers and macroblock counts depend on it.
TEST(EncoderSettings, FrameSizeRecomputesGeometryActiveSizeDoesNot) {
    Mpeg1Encoder e;
    EXPECT_EQ(e.SetFrameSize(350, 240), 0);
    EXPECT_EQ(e.ctx.geometry.paddedWidth, 352);
    EXPECT_EQ(e.ctx.geometry.activeWidth, 350);
    EXPECT_EQ(e.frameWidth, 350);
    // 320 is itself a multiple of 16, so a recomputed padded width would be 320 and the check for
    // 352 would catch it.
    EXPECT_EQ(e.SetActiveSize(320, 200), 0);
    EXPECT_EQ(e.ctx.geometry.activeWidth, 320);
    EXPECT_EQ(e.ctx.geometry.paddedWidth, 352);
    EXPECT_EQ(e.frameWidth, 350);
}

// A refused mode returns 0 and keeps the last accepted one, so 10 survives the attempt with 1, and
// 2 survives the attempt with -1.
TEST(EncoderSettings, CodingModeAcceptsZeroTwoTen) {
    Mpeg1Encoder e;
    EXPECT_EQ(e.SetCodingMode(10), 1);
    EXPECT_EQ(e.SetCodingMode(1), 0);
    EXPECT_EQ(e.codingMode, 10);
    EXPECT_EQ(e.SetCodingMode(2), 1);
    EXPECT_EQ(e.SetCodingMode(-1), 0);
    EXPECT_EQ(e.codingMode, 2);
    EXPECT_EQ(e.SetCodingMode(0), 1);
}

TEST(EncoderSettings, InertSlots) {
    Mpeg1Encoder e;
    e.SetOptionFlag(5);
    EXPECT_EQ(e.GetOptionFlag(), 5u);
    e.SetOptionFlag(0xFF);
    EXPECT_EQ(e.GetOptionFlag(), 0xFFu);
    EXPECT_EQ(e.ReservedQuery(7), 0);
    // The value needs more than 32 bits, so a truncated argument or return value would show.
    EXPECT_EQ(e.SetReserved64(-123456789012345LL), -123456789012345LL);
    // None of the calls that follow may disturb the search level, which is compared again after
    // the last of them.
    const int32_t levelBefore = e.GetSearchLevel();
    e.SetOptionValue(3);
    e.CountFrame();
    e.NoOp30(1);
    e.NoOp31(2);
    e.NoOp32(3);
    e.NoOp33(4);
    e.NoOp34(5);
    e.NoOp37(6);
    EXPECT_EQ(e.GetSearchLevel(), levelBefore);
    int32_t stats[5] = {-1, -1, -1, -1, -1};
    // The call hands back the pointer it was given.
    EXPECT_EQ(e.GetQuantiserStatistics(stats), stats);
}

// One expected row: level goes to SetSearchLevel and stored is what GetSearchLevel must then
// return. The two differ for -2, which is stored as 0. ceb is checked against codeEveryBlock,
// interp against interpolationSwitch, and hmin and hmax against the half-sample SAD limits.
struct PresetCase {
    int32_t level, stored, skip;
    uint8_t ceb, interp;
    int32_t range, neg, fcode;
    uint8_t fullPel;
    int32_t minP, minB, hmin, hmax;
};

// Covers the named levels and two without a row of their own, 9 and -7, which share the default
// settings but keep their number. A new encoder per case stops one preset from hiding what another
// fails to set.
TEST(SearchLevel, PresetRows) {
    const PresetCase cases[] = {
        {-2, 0, 64, 0, 0, 0, 0, 1, 1, 4, 3, 0, 0},         {0, 0, 64, 0, 0, 63, -64, 4, 1, 4, 3, 0, 0},
        {1, 1, 64, 0, 1, 127, -128, 5, 1, 4, 3, 0, 0},     {2, 2, 32, 0, 1, 127, -128, 5, 0, 4, 3, 512, 768},
        {3, 3, 32, 1, 1, 127, -128, 5, 0, 4, 3, 512, 1024}, {4, 4, 16, 1, 1, 127, -128, 5, 0, 3, 2, 512, 2048},
        {5, 5, 8, 1, 1, 127, -128, 5, 0, 0, 0, 256, 3072},  {6, 6, 4, 1, 1, 127, -128, 5, 0, 0, 0, 128, 4096},
        {7, 7, 4, 1, 1, 127, -128, 5, 0, 0, 0, 32, 8192},   {9, 9, 8, 1, 1, 127, -128, 5, 0, 0, 0, 512, 1024},
        {-7, -7, 8, 1, 1, 127, -128, 5, 0, 0, 0, 512, 1024},
    };
    for (const PresetCase& c : cases) {
        Mpeg1Encoder e;
        e.SetSearchLevel(c.level);
        SCOPED_TRACE(c.level);
        EXPECT_EQ(e.GetSearchLevel(), c.stored);
        EXPECT_EQ(e.skipSadThreshold, c.skip);
        EXPECT_EQ(e.codeEveryBlock, c.ceb);
        EXPECT_EQ(e.interpolationSwitch, c.interp);
        EXPECT_EQ(e.ctx.searchRange, c.range);
        EXPECT_EQ(e.ctx.searchRangeNeg, c.neg);
        EXPECT_EQ(e.forward.fCode, c.fcode);
        // The other vector fields follow from the f_code. For 5, rSize is 4, f is 1 << 4 = 16 and
        // fMinus1 is 15; for 1 they are 0, 1 and 0.
        EXPECT_EQ(e.forward.rSize, c.fcode - 1);
        EXPECT_EQ(e.forward.f, 1 << (c.fcode - 1));
        EXPECT_EQ(e.forward.fMinus1, (1 << (c.fcode - 1)) - 1);
        EXPECT_EQ(e.forward.fullPel, c.fullPel);
        EXPECT_EQ(e.backward.fCode, c.fcode);
        EXPECT_EQ(e.backward.fullPel, c.fullPel);
        EXPECT_EQ(e.minBlockCoefficientsP, c.minP);
        EXPECT_EQ(e.minBlockCoefficientsB, c.minB);
        EXPECT_EQ(e.halfSampleSadMin, c.hmin);
        EXPECT_EQ(e.halfSampleSadMax, c.hmax);
        // Stays 0 because the table leaves out -1, the request that turns the automatic level on.
        EXPECT_EQ(e.automaticLevel, 0);
    }
}

// Level -1 is stored as 2 and takes that row, hence the 768. A later explicit level changes the
// preset but does not clear automaticLevel, which also keeps the constrained flag at 0 in Open.
TEST(SearchLevel, AutomaticStartsAtTwoAndStaysOn) {
    Mpeg1Encoder e;
    e.SetSearchLevel(-1);
    EXPECT_EQ(e.GetSearchLevel(), 2);
    EXPECT_EQ(e.automaticLevel, 1);
    EXPECT_EQ(e.halfSampleSadMax, 768);
    e.SetSearchLevel(5);
    EXPECT_EQ(e.GetSearchLevel(), 5);
    EXPECT_EQ(e.automaticLevel, 1);
}

// Releasing puts back the value of the current level's preset instead of simply clearing it: 1 at
// level 4, but 0 at level 1. In both cases it returns the current level.
TEST(SearchLevel, ForceAndReleaseCodeEveryBlock) {
    Mpeg1Encoder e;
    e.SetSearchLevel(4);
    EXPECT_EQ(e.ReleaseCodeEveryBlock(), 4);
    EXPECT_EQ(e.codeEveryBlock, 1);  // level 4's preset keeps it
    e.SetSearchLevel(1);
    EXPECT_EQ(e.ForceCodeEveryBlock(), 1);
    EXPECT_EQ(e.codeEveryBlock, 1);
    EXPECT_EQ(e.forceCodeEveryBlockFlag, 1);
    EXPECT_EQ(e.ReleaseCodeEveryBlock(), 1);
    EXPECT_EQ(e.codeEveryBlock, 0);
    EXPECT_EQ(e.forceCodeEveryBlockFlag, 0);
}

// 64 takes 7 bits, so its code is 7 - 3 = 4; 128 takes 8 bits and gives 5.
TEST(FCode, BitLengthOfTheRangeMinusThree) {
    EXPECT_EQ(FCodeForRange(64), 4);
    EXPECT_EQ(FCodeForRange(128), 5);
    EXPECT_EQ(FCodeForRange(8), 1);
    EXPECT_EQ(FCodeForRange(1024), 8);
}

}  // namespace
}  // namespace mpeg1enc

namespace mpeg1enc {
namespace {

// Interleaves the calls on two live encoders, so state shared between them would show up as the
// wrong macroblock count, rate control or buffer size.
TEST(EncoderObjects, EachObjectKeepsItsOwnGeometryAndRateState) {
    Mpeg1Encoder a, b;
    a.SetFrameSize(720, 576);
    b.SetFrameSize(176, 144);
    a.SetBitRate(5000000);
    EXPECT_EQ(a.ctx.geometry.mbCount, 1620);
    EXPECT_EQ(b.ctx.geometry.mbCount, 99);
    ASSERT_EQ(a.Open(0), 0);
    ASSERT_EQ(b.Open(0), 0);
    EXPECT_TRUE(a.ctx.rate.IsActive());
    EXPECT_FALSE(b.ctx.rate.IsActive());
    // The luma size 720 * 576 = 414720 is not above 414720 but is above 221184, which selects 112,
    // and 5000000 bit/s is fast enough that the vbv_delay limit (222) does not cut it. The small
    // frame without a bit rate gets 20.
    EXPECT_EQ(a.vbvSizeCode, 112);
    EXPECT_EQ(b.vbvSizeCode, 20);
    a.Close();
    b.Close();
}

// Two threads open and close sessions of different sizes 200 times each and compare each sequence
// header with their first. Each thread writes only its own vector, which is read after the join.
TEST(EncoderObjects, SessionsOnSeveralThreadsDoNotInterfere) {
    auto run = [](int width, int height, std::vector<uint8_t>* header) {
        for (int i = 0; i < 200; ++i) {
            Mpeg1Encoder e;
            e.SetFrameSize(width, height);
            if (e.Open(0) != 0) return;
            std::vector<uint8_t> out(32);
            uint8_t* p = out.data();
            const int32_t n = e.WriteSequenceHeader(&p);
            e.Close();
            // Trims the buffer to the bytes written, so that the comparison covers the header
            // alone.
            out.resize(static_cast<std::size_t>(n));
            // Once cleared, the vector stays empty, because each later header differs from an
            // empty one and clears it again. The size checks after the join then fail.
            if (i == 0) *header = out;
            else if (out != *header) header->clear();  // any divergence shows up as an empty header
        }
    };
    std::vector<uint8_t> h1, h2;
    std::thread t1(run, 720, 576, &h1), t2(run, 352, 240, &h2);
    t1.join();
    t2.join();
    ASSERT_EQ(h1.size(), 12u);
    ASSERT_EQ(h2.size(), 12u);
    // The 12-bit width follows the 4-byte start code: byte 4 holds its upper 8 bits and the high
    // half of byte 5 the lower 4. 720 is 0x2D0, so byte 4 is 0x2D and that half is 0.
    EXPECT_EQ((h1[4] << 4) | (h1[5] >> 4), 720);
    EXPECT_EQ((h2[4] << 4) | (h2[5] >> 4), 352);
}

}  // namespace
}  // namespace mpeg1enc
