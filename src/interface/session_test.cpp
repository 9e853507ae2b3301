// Open, Close and the codes a session derives from the settings.
#include <gtest/gtest.h>

#include <vector>

#include "interface/encoder.h"

namespace mpeg1enc {
namespace {

TEST(Session, OpenAllocatesTheFourBuffersAndAssignsSlots) {
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);
    const FrameGeometry& g = e.ctx.geometry;
    EXPECT_EQ(g.TrailerSize(), 8608);
    for (uint8_t* b : e.frameBuffers) {
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
        EXPECT_EQ(b[0], 0);
        EXPECT_EQ(b[g.lumaSize - 1], 0);
        EXPECT_EQ(b[g.lumaSize], 128);
        EXPECT_EQ(b[3 * g.lumaSize / 2 - 1], 128);
        const FrameInfo* info = e.Info(b);
        EXPECT_EQ(info->blockDeviations, nullptr);  // a fresh buffer holds no frame
        EXPECT_EQ(info->gopStart, 0);
        EXPECT_EQ(b[g.FrameBufferBytes() - 1], 0);
    }
    const std::ptrdiff_t arrayInts = 2 * g.mbCount;
    EXPECT_EQ(e.currentSlot.buffer, e.frameBuffers[0]);
    EXPECT_EQ(e.currentSlot.vectors, e.vectorArea);
    EXPECT_EQ(e.forwardSlot.buffer, e.frameBuffers[1]);
    EXPECT_EQ(e.forwardSlot.vectors, e.vectorArea + 2 * arrayInts);
    EXPECT_EQ(e.backwardSlot.buffer, e.frameBuffers[3]);
    EXPECT_EQ(e.backwardSlot.vectors, e.vectorArea + 1 * arrayInts);
    EXPECT_EQ(e.spareBuffer, e.frameBuffers[2]);
    EXPECT_EQ(e.framesSinceGopStart, 16);
    EXPECT_EQ(e.gopCount, 0);
    EXPECT_EQ(e.previousType, 'I');
    EXPECT_EQ(e.currentType, 'I');
    e.Close();
    for (uint8_t* b : e.frameBuffers) EXPECT_EQ(b, nullptr);
    EXPECT_EQ(e.vectorArea, nullptr);
    EXPECT_EQ(e.currentSlot.buffer, nullptr);
    EXPECT_FALSE(e.SessionOpen());
}

TEST(Session, SecondOpenWithoutCloseReleasesTheFirstBuffers) {
    // Leak detection in the sanitizer build catches a buffer that is lost.
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);
    e.SetFrameSize(176, 144);
    ASSERT_EQ(e.Open(0), 0);
    EXPECT_EQ(e.ctx.geometry.mbCount, 99);
    e.Close();
    ASSERT_EQ(e.Open(0), 0);  // sessions follow one another on one object
    e.Close();
}

TEST(Session, SizeSwitchesFollowLevelAndLumaSize) {
    struct Case {
        int w, h, level;
        uint8_t intra, inter, reduced, flat, ceb;
        int minP, minB;
    };
    const Case cases[] = {
        {352, 288, 1, 0, 0, 0, 0, 1, 0, 0},   // small: every block coded, no minimums
        {352, 288, 3, 0, 0, 0, 0, 1, 4, 3},   // level > 2 leaves the preset alone
        {480, 400, 2, 0, 1, 0, 1, 0, 4, 3},   // 192000 samples
        {720, 480, 2, 1, 1, 1, 1, 0, 4, 3},
        {720, 480, 3, 0, 0, 0, 0, 1, 4, 3},
    };
    for (const Case& c : cases) {
        Mpeg1Encoder e;
        e.SetFrameSize(c.w, c.h);
        e.SetSearchLevel(c.level);
        ASSERT_EQ(e.Open(0), 0);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " level " << c.level);
        EXPECT_EQ(e.adaptiveIntraThreshold, c.intra);
        EXPECT_EQ(e.adaptiveInterThreshold, c.inter);
        EXPECT_EQ(e.reducedTransformSwitch, c.reduced);
        EXPECT_EQ(e.flatBlockSwitch, c.flat);
        EXPECT_EQ(e.codeEveryBlock, c.ceb);
        EXPECT_EQ(e.minBlockCoefficientsP, c.minP);
        EXPECT_EQ(e.minBlockCoefficientsB, c.minB);
        e.Close();
    }
}

TEST(Session, ConstrainedParameterFlag) {
    struct Case {
        int w, h;
        float rate;
        int level, bitRate;
        uint8_t expected;
    };
    const Case cases[] = {
        {352, 288, 29.97f, 1, 1150000, 0},  // f_code 5, and 396 x 30 > 9900
        {352, 288, 25.0f, 0, 1150000, 1},   // 396 x 25 = 9900, f_code 4, VBV 20
        {352, 288, 25.0f, 0, 2000000, 0},   // VBV code 112
        {352, 288, 25.0f, -2, 0, 1},        // rate control off: VBV 20 still
        {352, 240, 29.97f, 0, 1150000, 1},  // 330 x 30 = 9900
        {352, 240, 60.0f, 0, 1150000, 0},   // rate above 30
        {768, 128, 25.0f, 0, 1000000, 1},   // 384 macroblocks
        {784, 128, 25.0f, 0, 1000000, 0},   // wider than 768
        {368, 288, 25.0f, 0, 1000000, 0},   // 414 macroblocks
    };
    for (const Case& c : cases) {
        Mpeg1Encoder e;
        e.SetFrameSize(c.w, c.h);
        e.SetFrameRate(c.rate);
        e.SetSearchLevel(c.level);
        e.SetBitRate(c.bitRate);
        ASSERT_EQ(e.Open(0), 0);
        EXPECT_EQ(e.constrainedFlag, c.expected) << c.w << "x" << c.h << " @" << c.rate << " level " << c.level;
        e.Close();
    }
}

// The automatic level changes presets between GOPs; the repeated sequence
// headers must stay equal to the first, so the flag must not follow the
// preset that happens to be in force.
TEST(Session, ConstrainedFlagStaysPutUnderTheAutomaticLevel) {
    Mpeg1Encoder e;
    e.SetFrameSize(352, 288);
    e.SetFrameRate(25.0f);
    e.SetBitRate(1150000);
    e.SetSearchLevel(-1);
    ASSERT_EQ(e.Open(0), 0);
    EXPECT_EQ(e.constrainedFlag, 0);
    for (int32_t level : {0, -2, 3, 0}) {
        e.SetSearchLevel(level);  // as the automatic step does, f_code 4 at level 0
        e.Reconfigure();
        EXPECT_EQ(e.constrainedFlag, 0) << "level " << level;
    }
    e.Close();
}

TEST(Session, PelAspectRatioCode) {
    struct Case {
        int w, h;
        float aspect;
        int32_t code;
    };
    const Case cases[] = {
        {720, 576, 1.7778f, 3}, {720, 576, 1.3333f, 8}, {352, 288, 1.4f, 3},  {352, 288, 1.3999f, 8},
        {352, 240, 1.7778f, 6}, {704, 480, 1.3333f, 12}, {640, 480, 1.3333f, 1}, {640, 480, 1.7778f, 1},
        {576, 176, 1.7778f, 3},  // same luminance size as 352 x 288
    };
    for (const Case& c : cases) {
        Mpeg1Encoder e;
        e.SetFrameSize(c.w, c.h);
        e.SetAspectRatio(c.aspect);
        ASSERT_EQ(e.Open(0), 0);
        EXPECT_EQ(e.pelAspectCode, c.code) << c.w << "x" << c.h << " " << c.aspect;
        e.Close();
    }
}

TEST(Session, RateControlInitialisation) {
    struct Case {
        int w, h, bitRate, mode;
        int32_t storedRate, field, vbvCode;
        bool active;
    };
    const Case cases[] = {
        {352, 288, 1150000, 0, 1150000, 2875, 20, true},
        {352, 288, 1150001, 0, 1150400, 2876, 20, true},
        // 112 above 1856000 bit/s, but a buffer must fill within the longest
        // vbv_delay (65534 ticks of 90 kHz): 88 at 2 Mbit/s, 222 at 5.
        {352, 288, 2000000, 0, 2000000, 5000, 88, true},
        {352, 288, 64000, 0, 64000, 160, 2, true},
        {352, 288, 10000, 0, 10000, 25, 1, true},
        {352, 288, 0, 0, 0, 0x3FFFF, 20, false},
        {480, 400, 3000000, 0, 3000000, 7500, 40, true},
        {720, 576, 5000000, 0, 5000000, 12500, 112, true},
        {1280, 720, 5000000, 0, 5000000, 12500, 222, true},
        {1280, 720, 8000000, 0, 8000000, 20000, 288, true},
        // The top of the range would need 262144 in an 18-bit field.
        {352, 288, 200000000, 0, 104857600, 0x3FFFE, 112, true},
        {352, 288, 400000, 2, 400000, 0x3FFFF, 24, true},
        // A still budget beyond the 10-bit VBV field is capped there.
        {352, 288, 20000000, 2, 20000000, 0x3FFFF, 1023, true},
    };
    for (const Case& c : cases) {
        Mpeg1Encoder e;
        e.SetFrameSize(c.w, c.h);
        e.SetFrameRate(25.0f);
        e.SetBitRate(c.bitRate);
        e.SetCodingMode(c.mode);
        ASSERT_EQ(e.Open(0), 0);
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.bitRate << " mode " << c.mode);
        EXPECT_EQ(e.bitRate, c.storedRate);
        EXPECT_EQ(e.bitRateField, c.field);
        EXPECT_EQ(e.vbvSizeCode, c.vbvCode);
        EXPECT_EQ(e.ctx.rate.IsActive(), c.active);
        EXPECT_EQ(e.ctx.rate.VbvSize(), c.vbvCode * 16384);
        e.Close();
    }
}

TEST(Session, OpenRefusesSettingsThatCannotGiveAValidStream) {
    struct Case {
        int w, h, qI, qP, qB;
        float rate;
    };
    const Case bad[] = {
        {0, 288, 8, 8, 8, 25.0f},    {352, 0, 8, 8, 8, 25.0f},    {4096, 288, 8, 8, 8, 25.0f},
        {352, 4096, 8, 8, 8, 25.0f}, {-16, 288, 8, 8, 8, 25.0f},  {352, 288, 0, 8, 8, 25.0f},
        {352, 288, 8, 32, 8, 25.0f}, {352, 288, 8, 8, -1, 25.0f}, {352, 288, 8, 8, 8, 65.0f},
        {352, 288, 8, 8, 8, 0.5f},   // integer rate 0: the time code would divide by it
    };
    for (const Case& c : bad) {
        Mpeg1Encoder e;
        ASSERT_EQ(e.Open(0), 0);  // an earlier session's buffers must go too
        e.SetFrameSize(c.w, c.h);
        e.SetQuantiserScales(c.qI, c.qP, c.qB);
        e.SetFrameRate(c.rate);
        EXPECT_EQ(e.Open(0), -1) << c.w << "x" << c.h << " q " << c.qI << "," << c.qP << "," << c.qB << " @" << c.rate;
        EXPECT_FALSE(e.SessionOpen());
        for (uint8_t* b : e.frameBuffers) EXPECT_EQ(b, nullptr);
        std::vector<uint8_t> out(16, 0xEE);
        uint8_t* p = out.data();
        EXPECT_EQ(e.WriteSequenceHeader(&p), 0);
        EXPECT_EQ(e.WriteSequenceEnd(&p), 0);
        EXPECT_EQ(out[0], 0xEE);
        e.Close();  // harmless after a refused Open
    }
    const Case good[] = {{1, 1, 1, 1, 1, 1.0f}, {4095, 16, 31, 31, 31, 64.9f}};
    for (const Case& c : good) {
        Mpeg1Encoder e;
        e.SetFrameSize(c.w, c.h);
        e.SetQuantiserScales(c.qI, c.qP, c.qB);
        e.SetFrameRate(c.rate);
        EXPECT_EQ(e.Open(0), 0) << c.w << "x" << c.h;
        e.Close();
    }
}

// Still budgets under 16384 bits would give vbv_buffer_size 0: the header
// announces the smallest buffer instead.
TEST(Session, SmallStillBudgetsAnnounceTheSmallestVbvBuffer) {
    for (int32_t budget : {0, 1, 15000}) {
        Mpeg1Encoder e;
        e.SetFrameSize(16, 16);
        e.SetBitRate(budget);
        e.SetCodingMode(2);
        ASSERT_EQ(e.Open(0), 0);
        std::vector<uint8_t> out(64);
        uint8_t* p = out.data();
        ASSERT_EQ(e.WriteSequenceHeader(&p), 12);
        // vbv_buffer_size: the 10 bits after bit_rate (18) and the marker.
        const uint32_t field = (static_cast<uint32_t>(out[10]) << 8 | out[11]) >> 3 & 0x3FF;
        EXPECT_EQ(field, 1u) << budget;
        EXPECT_LT(e.bitRate, 16384);
        e.Close();
    }
}

TEST(Session, SequenceHeaderRestartsTheStreamPosition) {
    Mpeg1Encoder e;
    ASSERT_EQ(e.Open(0), 0);
    std::vector<uint8_t> out(64);
    uint8_t* p = out.data();
    EXPECT_EQ(e.WriteSequenceEnd(&p), 4);
    EXPECT_EQ(e.WriteSequenceEnd(&p), 4);
    EXPECT_EQ(e.bits.byteTotal, 8u);
    EXPECT_EQ(e.WriteSequenceHeader(&p), 12);
    EXPECT_EQ(e.bits.byteTotal, 12u);
    EXPECT_EQ(e.WriteSequenceHeader(&p), 12);
    EXPECT_EQ(e.WriteSequenceEnd(&p), 4);
    EXPECT_EQ(e.bits.bitCount, 0);
    e.Close();
}

TEST(Session, SequenceStartOfTheRateController) {
    Mpeg1Encoder e;
    e.SetFrameRate(25.0f);
    e.SetBitRate(1150000);
    ASSERT_EQ(e.Open(0), 0);
    const RateController& rc = e.ctx.rate;
    EXPECT_EQ(rc.GopLength(), 16);
    EXPECT_EQ(rc.GopBits(), 736000);
    EXPECT_EQ(rc.BitsPerPicture(), 46000);
    EXPECT_EQ(rc.Reaction(), 92000);
    EXPECT_EQ(rc.VbvSize(), 327680);
    EXPECT_EQ(rc.Margin(), 92000);
    EXPECT_EQ(rc.VbvOccupancy(), 327680 - 1024 - 46000);
    e.Close();
}

}  // namespace
}  // namespace mpeg1enc
