// EncodeFrame: headers that fall due, the buffer exchange, repeated pictures
// and refused frames.
#include <gtest/gtest.h>

#include "bitstream/headers.h"
#include "support/bit_reader.h"
#include "support/encoder_fixture.h"

namespace mpeg1enc {
namespace {

using testing::EncoderHarness;
using testing::StartCodes;

PictureParams Picture(char type, int32_t gopStart, uint16_t tr = 0) {
    PictureParams p;
    p.pictureType = type;
    p.gopStart = gopStart;
    p.temporalReference = tr;
    p.rateShare = 0.1f;
    p.forwardReference = type != 'I';
    p.backwardReference = type == 'B';
    return p;
}

std::string CodeSequence(const std::vector<uint8_t>& bytes) {
    std::string s;
    for (auto [pos, code] : StartCodes(bytes)) {
        if (code == 0xB3) s += 'S';
        else if (code == 0xB8) s += 'G';
        else if (code == 0x00) s += 'P';
        else if (code == 0xB7) s += 'E';
        else if (code >= 0x01 && code <= 0xAF) s += 's';
    }
    return s;
}

TEST(EncodeFrame, SequenceHeaderOnlyFromTheSecondGopOn) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "GPs");
    ASSERT_GT(h.Encode(Picture('I', 0, 1)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "Ps");
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "SGPs");
    // gopStart 2: a new budget without headers.
    const int32_t before = h.e().ctx.rate.GopRemaining();
    ASSERT_GT(h.Encode(Picture('I', 2)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "Ps");
    EXPECT_EQ(h.e().gopCount, 2);
    (void)before;
}

TEST(EncodeFrame, GopTimeCodeFromThePresentationTime) {
    EncoderHarness h;
    h.e().SetFrameRate(25.0f);
    ASSERT_TRUE(h.Start());
    PictureParams p = Picture('I', 1);
    p.presentationTime = 123456789;  // 12345 ms
    p.closedGop = true;
    ASSERT_GT(h.Encode(p), 0);
    testing::BitReader r(h.out());
    EXPECT_EQ(r.Read(32), kGroupStartCode);
    EXPECT_EQ(r.Read(25), GopTimeCode(12345, 25));
    EXPECT_EQ(r.Read(1), 1u);  // closed_gop
    EXPECT_EQ(r.Read(1), 0u);
}

TEST(EncodeFrame, RepeatedPicturesFollowWithConsecutiveTemporalReferences) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    PictureParams p = Picture('P', 0, 3);
    p.repeatCount = 2;
    ASSERT_GT(h.Encode(p), 0);
    EXPECT_EQ(CodeSequence(h.out()), "PsPsPs");
    std::vector<uint32_t> trs, types;
    for (auto [pos, code] : StartCodes(h.out())) {
        if (code != 0) continue;
        testing::BitReader r(h.out().data() + pos + 4, 2);
        trs.push_back(r.Read(10));
        types.push_back(r.Read(3));
    }
    EXPECT_EQ(trs, (std::vector<uint32_t>{3, 4, 5}));
    EXPECT_EQ(types, (std::vector<uint32_t>{2, 2, 2}));
    // The encoder clears the count in the frame it was given.
    const FrameInfo* info = h.e().Info(h.e().currentSlot.buffer);
    EXPECT_EQ(info->repeatCount, 0);
}

TEST(EncodeFrame, BuffersChangeHandsAtEveryCall) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    Mpeg1Encoder& e = h.e();
    uint8_t* mine = h.hostBuffer();
    uint8_t* spare = e.spareBuffer;
    uint8_t* current = e.currentSlot.buffer;
    uint8_t* forward = e.forwardSlot.buffer;
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    // The host gets the former spare; RotateAdvance makes its frame current
    // and leaves the old forward buffer as the next spare.
    EXPECT_EQ(h.hostBuffer(), spare);
    EXPECT_EQ(e.currentSlot.buffer, mine);
    EXPECT_EQ(e.forwardSlot.buffer, current);
    EXPECT_EQ(e.spareBuffer, forward);
}

TEST(EncodeFrame, KeepInputCodesTheCurrentPictureAgainAndReturnsTheHostsBuffer) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('I', 1), 60), 0);
    ASSERT_GT(h.Encode(Picture('P', 0, 1), 90), 0);
    Mpeg1Encoder& e = h.e();
    uint8_t* pBuffer = e.currentSlot.buffer;
    const uint8_t pSample = pBuffer[0];
    PictureParams keep = Picture('I', 0, 2);
    keep.keepInput = true;
    uint8_t* given = h.hostBuffer();
    ASSERT_GT(h.Encode(keep, 200), 0);
    EXPECT_EQ(h.hostBuffer(), given);          // the host's own buffer comes back
    EXPECT_EQ(e.currentSlot.buffer, pBuffer);  // the P picture was coded again
    EXPECT_NEAR(pBuffer[0], pSample, 2);       // not the new content (200)
}

TEST(EncodeFrame, RefusesFramesItCannotCode) {
    EncoderHarness h;
    Mpeg1Encoder& e = h.e();
    std::vector<uint8_t> out(1 << 20);
    uint8_t* frame = h.hostBuffer();
    EXPECT_EQ(e.EncodeFrame(&frame, out.data(), 0, 0.f), 0);  // no session
    ASSERT_TRUE(h.Start());
    // A buffer fresh from the encoder holds no frame.
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    uint8_t* fresh = h.hostBuffer();
    EXPECT_EQ(e.EncodeFrame(&fresh, out.data(), 0, 0.f), 0);
    EXPECT_EQ(fresh, h.hostBuffer());  // it stays with the host
    // Statistics present but the complexities missing.
    FrameInfo* info = e.Info(fresh);
    static uint16_t deviations[6 * 396];
    static uint8_t means[6 * 396];
    info->blockDeviations = deviations;
    info->blockMeans = means;
    info->mbComplexity = nullptr;
    info->pictureType = 'I';
    EXPECT_EQ(e.EncodeFrame(&fresh, out.data(), 0, 0.f), 0);
    EXPECT_EQ(e.EncodeFrame(nullptr, out.data(), 0, 0.f), 0);
    EXPECT_EQ(e.EncodeFrame(&fresh, nullptr, 0, 0.f), 0);
}

TEST(EncodeFrame, UnknownPictureTypeCodesNoPictureButKeepsHeaders) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('X', 1)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "G");
}

// Nothing rotates for a P picture after an unknown type: at the start of a
// session the slot it would code holds a buffer that never had a frame.
TEST(EncodeFrame, PPictureAfterAnUnknownTypeAtTheStartCodesNothing) {
    EncoderHarness h(16, 16);
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('X', 1)), 0);
    ASSERT_GE(h.Encode(Picture('P', 0)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "");
    // The next I picture is coded as usual.
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "SGPs");
}

TEST(EncodeFrame, TemporalReferenceAbove1023IsReduced) {
    EncoderHarness h;
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('I', 1, 1030)), 0);
    const auto codes = StartCodes(h.out());
    testing::BitReader r(h.out().data() + codes[1].first + 4, 2);
    EXPECT_EQ(r.Read(10), 6u);
    EXPECT_EQ(r.Read(3), 1u);
}

TEST(StillPictures, ModeZeroIsAClosedUnitEndingTheSequence) {
    EncoderHarness h;
    h.e().SetBitRate(400000);
    ASSERT_TRUE(h.Start());
    PictureParams p = Picture('I', 1, 9);
    p.still = true;
    ASSERT_GT(h.Encode(p), 0);
    EXPECT_EQ(CodeSequence(h.out()), "GPsE");
    EXPECT_LE(h.out().size() * 8, 400000u);
    const auto codes = StartCodes(h.out());
    testing::BitReader gop(h.out().data() + codes[0].first + 4, 4);
    gop.Read(25);
    EXPECT_EQ(gop.Read(1), 1u);  // closed
    testing::BitReader pic(h.out().data() + codes[1].first + 4, 2);
    EXPECT_EQ(pic.Read(10), 0u);  // temporal reference 0
    ASSERT_GT(h.Encode(p), 0);
    EXPECT_EQ(CodeSequence(h.out()), "SGPsE");
}

TEST(StillPictures, AfterTheStillsSequenceEndANewSequenceStarts) {
    EncoderHarness h;
    h.e().SetBitRate(400000);
    ASSERT_TRUE(h.Start());
    ASSERT_GT(h.Encode(Picture('I', 1)), 0);
    PictureParams still = Picture('I', 0);
    still.still = true;
    ASSERT_GT(h.Encode(still), 0);
    EXPECT_EQ(CodeSequence(h.out()), "SGPsE");
    // The host goes on without a GOP start: the picture still gets a sequence and a GOP.
    ASSERT_GT(h.Encode(Picture('P', 0, 1)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "SGPs");
    ASSERT_GT(h.Encode(Picture('P', 0, 2)), 0);
    EXPECT_EQ(CodeSequence(h.out()), "Ps");
    // Ending right after a still adds no second end code.
    ASSERT_GT(h.Encode(still), 0);
    std::vector<uint8_t> out(16, 0xEE);
    uint8_t* p = out.data();
    EXPECT_EQ(h.e().WriteSequenceEnd(&p), 0);
    EXPECT_EQ(out[0], 0xEE);
}

TEST(StillPictures, ModeTwoFitsEachPictureToTheBudget) {
    EncoderHarness h;
    h.e().SetCodingMode(2);
    h.e().SetBitRate(100000);
    ASSERT_TRUE(h.Start());
    std::vector<uint8_t> noise(352 * 288), cu(176 * 144), cv(176 * 144);
    uint32_t seed = 7;
    for (auto* plane : {&noise, &cu, &cv})
        for (auto& s : *plane) s = static_cast<uint8_t>((seed = seed * 1103515245u + 12345u) >> 24);
    ASSERT_GT(h.EncodePlanes(Picture('I', 0), noise, cu, cv), 0);
    EXPECT_EQ(CodeSequence(h.out()), "GPs");
    EXPECT_LE(h.out().size() * 8, 100000u);
    ASSERT_GT(h.EncodePlanes(Picture('I', 0), noise, cu, cv), 0);
    EXPECT_EQ(CodeSequence(h.out()), "SGPs");
}

TEST(StillPictures, WithoutABudgetAllFiveAttemptsRunAndTheLastIsReturned) {
    EncoderHarness h;
    h.e().SetCodingMode(2);
    ASSERT_TRUE(h.Start());
    const uint64_t before = h.e().bits.byteTotal;
    const int32_t n = h.Encode(Picture('I', 0));
    ASSERT_GT(n, 0);
    // Five attempts of the same picture were delivered, each overwriting the last.
    EXPECT_EQ(h.e().bits.byteTotal - before, 5u * static_cast<uint64_t>(n));
}

}  // namespace
}  // namespace mpeg1enc
