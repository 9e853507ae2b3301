#include "bitstream/headers.h"

#include <gtest/gtest.h>

#include <vector>

#include "interface/encoder.h"
#include "support/bit_reader.h"
#include "sequencing/sequencing.h"

namespace mpeg1enc {
namespace {

using testing::BitReader;

struct TimeCase {
    int32_t t, rate;
    uint32_t hours, minutes, seconds, pictures;
};

TEST(GopTimeCode, MillisecondsAndPictureCounts) {
    const TimeCase cases[] = {
        {0, 30, 0, 0, 0, 0},
        {1999, 30, 0, 0, 2, 0},         // 999 ms rounds to picture 30 -> next second
        {1500, 30, 0, 0, 1, 15},
        {3600000, 30, 1, 0, 0, 0},
        {86400000, 30, 0, 0, 0, 0},     // hours wrap at 24
        {3723040, 25, 1, 2, 3, 1},      // 40 ms at 25 Hz is one picture
        {-75, 25, 0, 0, 3, 0},          // negated picture count
        {-3601 * 30 - 7, 30, 1, 0, 1, 7},
        {INT32_MIN, 64, 6, 3, 14, 8},   // 2^31 pictures: must not overflow (64/s counts as 60)
        {-63, 64, 0, 0, 1, 3},          // above 60/s pictures stay within 0..59
        {1990, 64, 0, 0, 1, 59},        // 990 ms at 60/s: picture 59, never 60 or more
    };
    for (const TimeCase& c : cases) {
        const uint32_t code = GopTimeCode(c.t, c.rate);
        EXPECT_EQ((code >> 19) & 31, c.hours) << c.t;
        EXPECT_EQ((code >> 13) & 63, c.minutes) << c.t;
        EXPECT_EQ((code >> 12) & 1, 1u) << "marker " << c.t;
        EXPECT_EQ((code >> 6) & 63, c.seconds) << c.t;
        EXPECT_EQ(code & 63, c.pictures) << c.t;
    }
}

TEST(PictureRateCode, FromFloatRate) {
    const std::pair<float, int32_t> cases[] = {{23.976f, 1}, {24.0f, 2},  {25.0f, 3}, {29.97f, 4},
                                               {30.0f, 5},   {50.0f, 4},  {60.0f, 4}, {15.0f, 4},
                                               {23.0f, 4},   {59.94f, 4}, {30.9f, 5}, {25.5f, 3}};
    for (auto [r, code] : cases) EXPECT_EQ(PictureRateCode(r), code) << r;
}

class HeaderWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        out.assign(256, 0xEE);
        e.bits.base = out.data();
        e.bits.byteTotal = 0;
        e.bits.bitCount = 0;
    }
    BitReader Finish() {
        e.bits.Flush();
        return BitReader(out.data(), static_cast<std::size_t>(e.bits.byteTotal));
    }
    Mpeg1Encoder e;
    std::vector<uint8_t> out;
};

TEST_F(HeaderWriterTest, GopHeaderFields) {
    e.integerRate = 25;
    PutGopHeader(e, 12345, 1);
    BitReader r = Finish();
    EXPECT_EQ(r.Read(32), kGroupStartCode);
    EXPECT_EQ(r.Read(1), 0u);   // drop_frame_flag
    EXPECT_EQ(r.Read(5), 0u);   // hours
    EXPECT_EQ(r.Read(6), 0u);   // minutes
    EXPECT_EQ(r.Read(1), 1u);   // marker
    EXPECT_EQ(r.Read(6), 12u);  // seconds
    EXPECT_EQ(r.Read(6), 9u);   // pictures: 345 ms at 25 Hz
    EXPECT_EQ(r.Read(1), 1u);  // closed_gop
    EXPECT_EQ(r.Read(1), 0u);  // broken_link
    EXPECT_EQ(e.bits.byteTotal, 8u);
}

TEST_F(HeaderWriterTest, PictureHeaderWithoutRateControlCarriesFFFF) {
    e.bitRateField = kVariableBitRateField;
    e.temporalReference = 5;
    WritePictureHeader(e, 3);  // B: both vector fields
    BitReader r = Finish();
    EXPECT_EQ(r.Read(32), kPictureStartCode);
    EXPECT_EQ(r.Read(10), 5u);
    EXPECT_EQ(r.Read(3), 3u);
    EXPECT_EQ(r.Read(16), 0xFFFFu);
    EXPECT_EQ(r.Read(1), e.forward.fullPel);
    EXPECT_EQ(r.Read(3), static_cast<uint32_t>(e.forward.fCode));
    EXPECT_EQ(r.Read(1), e.backward.fullPel);
    EXPECT_EQ(r.Read(3), static_cast<uint32_t>(e.backward.fCode));
    EXPECT_EQ(r.Read(1), 0u);  // extra_bit_picture
}

TEST_F(HeaderWriterTest, PictureHeaderVbvDelayCountsPrecedingHeaderBits) {
    // 1.15 Mbit/s CIF: V = 327680; the first picture's delay uses V - 1024.
    RateController& rc = e.ctx.rate;
    rc.SetBitRate(1150000);
    rc.SequenceStart(352, 288, 25.0f, "IBBPBBPBBPBBPBBP");
    rc.SetVbvSize(20 * 16384);
    e.bitRateField = 2875;
    e.pictureStartMark = 0;
    e.bits.bitCount = 140;  // header bits already written in this call
    WritePictureHeader(e, 1);
    BitReader r = Finish();
    r.Read(32);
    r.Read(10);
    EXPECT_EQ(r.Read(3), 1u);
    EXPECT_EQ(r.Read(16), 25553u);
    EXPECT_EQ(r.Read(1), 0u);  // I: no vector fields, extra_bit_picture
    EXPECT_EQ(e.bits.byteTotal, 8u);
}

TEST_F(HeaderWriterTest, TemporalReferenceAbove1023CannotSpillIntoTheType) {
    e.bitRateField = kVariableBitRateField;
    e.temporalReference = 1024 + 7;
    WritePictureHeader(e, 2);
    BitReader r = Finish();
    r.Read(32);
    EXPECT_EQ(r.Read(10), 7u);
    EXPECT_EQ(r.Read(3), 2u);
    EXPECT_EQ(r.Read(16), 0xFFFFu);
}

TEST_F(HeaderWriterTest, SliceHeaderAfterUnalignedBitsStartsOnAByte) {
    e.bits.PutBits(1, 3);
    PutSliceHeader(e, 4, 17);
    BitReader r = Finish();
    EXPECT_EQ(r.Read(8), 0x20u);  // 001 then 5 alignment zeros
    EXPECT_EQ(r.Read(32), kSliceStartCode + 4);
    EXPECT_EQ(r.Read(5), 17u);
    EXPECT_EQ(r.Read(1), 0u);
    EXPECT_EQ(e.bits.bitCount, 3 + 5 + 32 + 6 + 2);  // alignment zeros are counted
}

TEST_F(HeaderWriterTest, SequenceHeaderAndEndCode) {
    e.frameWidth = 720;
    e.frameHeight = 480;
    e.pelAspectCode = 12;
    e.pictureRate = 29.97f;
    e.bitRateField = 15000;
    e.vbvSizeCode = 112;
    e.constrainedFlag = 0;
    PutSequenceHeader(e);
    PutSequenceEndCode(e);
    BitReader r = Finish();
    EXPECT_EQ(r.Read(32), kSequenceHeaderCode);
    EXPECT_EQ(r.Read(12), 720u);
    EXPECT_EQ(r.Read(12), 480u);
    EXPECT_EQ(r.Read(4), 12u);
    EXPECT_EQ(r.Read(4), 4u);
    EXPECT_EQ(r.Read(18), 15000u);
    EXPECT_EQ(r.Read(1), 1u);
    EXPECT_EQ(r.Read(10), 112u);
    EXPECT_EQ(r.Read(3), 0u);
    EXPECT_EQ(r.Read(32), kSequenceEndCode);
    EXPECT_EQ(e.bits.byteTotal, 16u);
}

struct StuffCase {
    int32_t requestBits;
    int32_t zeroBytes;
};

TEST_F(HeaderWriterTest, StuffingRoundsRequestsUpToWholeZeroBytes) {
    for (const StuffCase c : {StuffCase{0, 0}, StuffCase{3, 1}, StuffCase{35, 5}, StuffCase{64, 8}}) {
        SetUp();
        // Drive the controller into an overflow that requests c.requestBits.
        RateController& rc = e.ctx.rate;
        rc.SetBitRate(400);
        rc.SequenceStart(16, 16, 1.0f, "I");
        rc.SetVbvSize(4096);  // V = 4096, P = 400, occupancy 3584
        rc.PictureStart('p', 0.0f, 1);  // T = 0 (the margin cut leaves it at 0 or below)
        // Occupancy is now 3584 + 400 - T; end the picture so that
        // occupancy + P - (V - 1024) equals the request.
        const int32_t target = (4096 - 1024) - 400 + c.requestBits;
        rc.PictureEnd('p', rc.VbvOccupancy() + rc.PictureTarget() - target);
        ASSERT_EQ(rc.StuffingRequest(), (c.requestBits + 7) / 8 * 8);
        e.bits.PutBits(1, 1);
        const int32_t occupancyBefore = rc.VbvOccupancy();
        StuffPictureEnd(e);
        e.bits.Flush();
        ASSERT_EQ(e.bits.byteTotal, static_cast<uint64_t>(1 + (c.requestBits + 7) / 8 * 8 / 8));
        for (int i = 1; i < 1 + c.zeroBytes; ++i) EXPECT_EQ(out[i], 0) << i;
        // The alignment and stuffing bits leave the modelled buffer.
        EXPECT_EQ(rc.VbvOccupancy(), occupancyBefore - 7 - rc.StuffingRequest());
    }
}

}  // namespace
}  // namespace mpeg1enc
