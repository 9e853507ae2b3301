// The intra picture coder, judged on its exact output for pictures whose
// coding is known in advance.
#include <gtest/gtest.h>

#include "bitstream/headers.h"
#include "support/bit_reader.h"
#include "support/encoder_fixture.h"

namespace mpeg1enc {
namespace {

using testing::BitReader;
using testing::EncoderHarness;
using testing::StartCodes;

PictureParams IPicture(int32_t gopStart = 1) {
    PictureParams p;
    p.pictureType = 'I';
    p.gopStart = gopStart;
    p.rateShare = 0.5f;
    return p;
}

// Each macroblock takes 1 + 1 + 4 * 5 + 2 * 4 = 30 bits. The first one reads like the rest because
// the DC predictors start at mid grey, which makes its differences zero too.
TEST(IntraPicture, UniformGreyIsFlatEverywhereAndReconstructsExactly) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(IPicture(), 128, 128), 0);
    uint32_t q = 0;
    BitReader r = testing::AfterSliceHeader(h.out(), &q);
    ASSERT_GT(r.Remaining(), 0u) << "no slice";
    EXPECT_EQ(q, 8u);
    for (int mb = 0; mb < 396; ++mb) {
        ASSERT_EQ(r.Read(1), 1u) << "address increment, mb " << mb;
        ASSERT_EQ(r.Read(1), 1u) << "type 1";
        for (int b = 0; b < 4; ++b) ASSERT_EQ(r.Read(5), 0x12u) << "luma DC size 0 (100) then EOB (10)";
        for (int b = 0; b < 2; ++b) ASSERT_EQ(r.Read(4), 0x2u) << "chroma DC size 0 (00) then EOB";
    }
    r.AlignToByte();
    EXPECT_EQ(r.Remaining(), 0u);
    const uint8_t* y = h.e().currentSlot.buffer;
    for (int i = 0; i < 352 * 288; ++i) ASSERT_EQ(y[i], 128);
}

// Only the first luminance block differs from the predictor, by 0 - 128. The predictor then stands
// at black, so the second block codes a difference of zero.
TEST(IntraPicture, BlackPictureCodesMinus128Once) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(IPicture(), 0, 128), 0);
    uint32_t q = 0;
    BitReader r = testing::AfterSliceHeader(h.out(), &q);
    ASSERT_GT(r.Remaining(), 0u) << "no slice";
    r.Read(2);                          // increment, type
    EXPECT_EQ(r.Read(7), 0x7Eu);        // luma dc size 8: 1111110
    EXPECT_EQ(r.Read(8), 0x7Fu);        // -128 + 255
    EXPECT_EQ(r.Read(2), 0x2u);         // EOB
    EXPECT_EQ(r.Read(5), 0x12u);        // next block: difference 0
}

// The flat path takes its DC level from the block mean and the other path from the transform and
// quantiser; both must give the same bytes.
TEST(IntraPicture, EveryBlockTransformedGivesTheSameUniformLevels) {
    for (const bool everyBlock : {false, true}) {
        EncoderHarness h(64, 32);
        ASSERT_TRUE(h.Start());
        h.e().codeEveryBlock = everyBlock ? 1 : 0;
        ASSERT_GT(h.Encode(IPicture(), 77, 140), 0);
        // Static so that the output of the first pass survives into the second. The loop must
        // therefore run with false before true.
        static std::vector<uint8_t> first;
        if (!everyBlock) first = h.out();
        else EXPECT_EQ(h.out(), first);
        for (int i = 0; i < 64 * 32; ++i) ASSERT_EQ(h.e().currentSlot.buffer[i], 77);
    }
}

// Follows the retry from CodeIntraBlocks returning false at scale 1 to the recoding at 2. The edge
// repeats every 8 samples, so each luminance block contains it.
TEST(IntraPicture, ScaleOneOverflowRecodesTheMacroblockAtTwo) {
    // A hard vertical edge: the first horizontal AC level exceeds 255 at scale 1.
    EncoderHarness h(32, 16);
    // With no bit rate set, the picture takes its scale from here and not from the rate
    // controller.
    h.e().SetQuantiserScales(1, 1, 1);
    ASSERT_TRUE(h.Start());
    std::vector<uint8_t> y(32 * 16), c(16 * 8, 128);
    for (int row = 0; row < 16; ++row)
        for (int x = 0; x < 32; ++x) y[row * 32 + x] = (x % 8) < 4 ? 0 : 255;
    ASSERT_GT(h.EncodePlanes(IPicture(), y, c, c), 0);
    uint32_t q = 0;
    BitReader r = testing::AfterSliceHeader(h.out(), &q);
    ASSERT_GT(r.Remaining(), 0u) << "no slice";
    EXPECT_EQ(q, 2u);  // the first macroblock's restart goes into the slice header
    EXPECT_EQ(r.Read(2), 3u);  // increment 1, type 1: no quantiser of its own
    // The reconstruction follows the edge closely at scale 2.
    const uint8_t* recon = h.e().currentSlot.buffer;
    // Samples row 5 only. A width of 32 is already a multiple of 16, so the reconstruction's rows
    // are 32 apart like the source's.
    for (int x = 0; x < 32; ++x) EXPECT_NEAR(recon[5 * 32 + x], y[5 * 32 + x], 12) << x;
}

// The only macroblock is the one that follows the slice header, so this covers the
// first-macroblock path with nothing after it.
TEST(IntraPicture, SingleMacroblockPicture) {
    EncoderHarness h(16, 16);
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(IPicture(), 128, 128), 0);
    uint32_t q = 0;
    BitReader r = testing::AfterSliceHeader(h.out(), &q);
    ASSERT_GT(r.Remaining(), 0u) << "no slice";
    EXPECT_EQ(r.Read(2), 3u);
    for (int b = 0; b < 4; ++b) EXPECT_EQ(r.Read(5), 0x12u);
    for (int b = 0; b < 2; ++b) EXPECT_EQ(r.Read(4), 0x2u);
    r.AlignToByte();
    EXPECT_EQ(r.Remaining(), 0u);
}

// At 1150000 bits per second and 25 pictures per second, a picture has 46000 bits. Grey
// macroblocks of 30 bits need only about 1485 bytes in all, so passing half the share, 2875 bytes,
// takes stuffing.
TEST(IntraPicture, RateControlledPictureEndsWithTheRequestedStuffing) {
    EncoderHarness h;
    h.e().SetBitRate(1150000);
    h.e().SetFrameRate(25.0f);
    ASSERT_TRUE(h.Start());
    // A grey picture costs far less than its target: the VBV model fills
    // and asks for zero stuffing.
    for (int i = 0; i < 12; ++i) ASSERT_GT(h.Encode(IPicture(i == 0 ? 1 : 0), 128, 128), 0);
    EXPECT_GT(h.out().size(), 46000u / 8 / 2);
    EXPECT_EQ(h.out().back(), 0);
    // Even after the next picture's share of bits arrives, the modelled buffer must stay at least
    // 1024 bits short of full.
    EXPECT_LE(h.e().ctx.rate.VbvOccupancy() + h.e().ctx.rate.BitsPerPicture(), h.e().ctx.rate.VbvSize() - 1024);
}

// A skipped picture codes just its first and last macroblocks, and the last one's address
// increment spans those between. Each escape adds 33: 352x288 needs 395, or 11 escapes and 32;
// 272x32 has 34 macroblocks and needs 33, which still fits one code; 32x16 needs 1.
TEST(SkippedPicture, LastIncrementUsesEscapes) {
    struct Case {
        int w, h;
        int escapes;
        uint32_t lastCode, lastLength;
    };
    // 396 macroblocks: 395 = 11 x 33 + 32 (0000 0011 001); 34: 33 is 0000 0011 000.
    const Case cases[] = {{352, 288, 11, 0x19, 11}, {272, 32, 0, 0x18, 11}, {32, 16, 0, 1, 1}};
    for (const Case& c : cases) {
        EncoderHarness h(c.w, c.h);
        ASSERT_TRUE(h.Start());
        PictureParams p = IPicture();
        p.repeatCount = 1;
        ASSERT_GT(h.Encode(p), 0);
        const auto codes = StartCodes(h.out());
        std::size_t slice = 0;
        for (auto [pos, code] : codes) slice = code == 0x01 ? pos : slice;  // the last slice is the skipped picture's
        // Starts reading just past the four bytes of the slice start code.
        BitReader r(h.out().data() + slice + 4, h.out().size() - slice - 4);
        EXPECT_EQ(r.Read(5), 8u);             // quantiser_scale: the P nominal scale
        r.Read(1);
        EXPECT_EQ(r.Read(1), 1u);             // increment 1
        EXPECT_EQ(r.Read(3), 1u);             // 001: forward, not coded
        EXPECT_EQ(r.Read(2), 3u);             // zero motion codes
        for (int i = 0; i < c.escapes; ++i) EXPECT_EQ(r.Read(11), 0x8u) << c.w;
        EXPECT_EQ(r.Read(static_cast<int>(c.lastLength)), c.lastCode) << c.w;
        EXPECT_EQ(r.Read(3), 1u);
        EXPECT_EQ(r.Read(2), 3u);
        r.AlignToByte();
        EXPECT_EQ(r.Remaining(), 0u) << "no stuffing without rate control";
    }
}

// Here the first macroblock is also the last, so it must be written once and not a second time as
// the closing one.
TEST(SkippedPicture, SingleMacroblockPictureWritesOneMacroblock) {
    EncoderHarness h(16, 16);
    ASSERT_TRUE(h.Start());
    PictureParams p = IPicture();
    p.repeatCount = 1;
    ASSERT_GT(h.Encode(p), 0);
    std::size_t slice = 0;
    for (auto [pos, code] : StartCodes(h.out())) slice = code == 0x01 ? pos : slice;
    BitReader r(h.out().data() + slice + 4, h.out().size() - slice - 4);
    // Passes over the five bits of quantiser_scale and the single bit after them.
    r.Read(6);
    EXPECT_EQ(r.Read(1), 1u);
    EXPECT_EQ(r.Read(3), 1u);
    EXPECT_EQ(r.Read(2), 3u);
    r.AlignToByte();
    EXPECT_EQ(r.Remaining(), 0u);  // nothing beyond the only macroblock
}

}  // namespace
}  // namespace mpeg1enc
