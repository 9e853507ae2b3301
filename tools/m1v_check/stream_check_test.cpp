#include "stream_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace m1v {
namespace {

// MSB-first bit writer for hand-built streams.
class Bits {
public:
    void Put(uint32_t value, int n) {
        for (int i = n - 1; i >= 0; --i) PutBit((value >> i) & 1u);
    }
    void Align() {
        while (fill_ != 0) PutBit(0);
    }
    void StartCode(uint8_t code) {
        Align();
        Put(0x000001, 24);
        Put(code, 8);
    }
    void Byte(uint8_t b, size_t count = 1) {
        Align();
        bytes_.insert(bytes_.end(), count, b);
    }
    size_t size() const { return bytes_.size(); }
    std::vector<uint8_t>& bytes() {
        Align();
        return bytes_;
    }

private:
    void PutBit(uint32_t bit) {
        if (fill_ == 0) bytes_.push_back(0);
        bytes_.back() |= static_cast<uint8_t>(bit << (7 - fill_));
        fill_ = (fill_ + 1) % 8;
    }
    std::vector<uint8_t> bytes_;
    int fill_ = 0;
};

// 400000 bit/s (field 1000), 25 pictures/s, VBV 2 * 16384 = 32768 bits:
// 16000 bits per picture period, and one bit lasts 0.225 ticks of 90 kHz.
struct Format {
    int width = 32, height = 32;
    int aspect = 1, rate = 3;
    uint32_t bitRate = 1000;
    uint32_t vbv = 2;
    uint32_t marker = 1;
};

struct StreamBuilder {
    Bits b;
    Format f;

    // 12 bytes.
    StreamBuilder& Sequence() { return Sequence(f); }
    StreamBuilder& Sequence(const Format& g) {
        b.StartCode(0xB3);
        b.Put(g.width, 12);
        b.Put(g.height, 12);
        b.Put(g.aspect, 4);
        b.Put(g.rate, 4);
        b.Put(g.bitRate, 18);
        b.Put(g.marker, 1);
        b.Put(g.vbv, 10);
        b.Put(0, 3);  // constrained, no matrices
        return *this;
    }
    // 8 bytes.
    StreamBuilder& Gop(bool closed = true, int seconds = 0) {
        b.StartCode(0xB8);
        b.Put(0, 1);
        b.Put(0, 5);
        b.Put(0, 6);
        b.Put(1, 1);
        b.Put(static_cast<uint32_t>(seconds), 6);
        b.Put(0, 6);
        b.Put(closed ? 1 : 0, 1);
        b.Put(0, 1);
        return *this;
    }
    // Picture header (8 bytes for I and P, 9 for B; type as coded) and one
    // slice, padded so that the picture takes exactly `bytes` bytes.
    StreamBuilder& Picture(uint32_t type, uint32_t vbvDelay, size_t bytes, uint32_t tr = 0,
                           uint32_t fCode = 1) {
        const size_t start = b.size();
        PictureHeader(type, vbvDelay, tr, fCode);
        Slice(1, 8);
        const size_t used = b.size() - start;
        if (bytes > used) b.Byte(0x55, bytes - used);
        return *this;
    }
    StreamBuilder& PictureHeader(uint32_t type, uint32_t vbvDelay, uint32_t tr = 0, uint32_t fCode = 1) {
        b.StartCode(0x00);
        b.Put(tr, 10);
        b.Put(type, 3);
        b.Put(vbvDelay, 16);
        if (type == 2 || type == 3) b.Put(fCode, 4);
        if (type == 3) b.Put(fCode, 4);
        b.Put(0, 1);
        return *this;
    }
    StreamBuilder& Slice(uint8_t position, uint32_t quantiser) {
        b.StartCode(position);
        b.Put(quantiser, 5);
        b.Put(0, 1);
        b.Byte(0x55, 2);  // a little macroblock data
        return *this;
    }
    StreamBuilder& End() {
        b.StartCode(0xB7);
        return *this;
    }
    StreamReport Check() {
        std::vector<uint8_t>& d = b.bytes();
        return CheckStream(d.data(), d.size());
    }
};

// Five I pictures of 2000 bytes (16000 bits, one picture period's worth).
// Picture 0's start code ends at byte 24 (192 bits, 43.2 ticks); decoding
// 4500 ticks later 192 + 20000 bits have arrived, picture 0 ends at byte
// 2020 (16160 bits): 4032 bits stay, and every later picture finds 20032
// bits before and 4032 after its removal, except the last: the stream ends
// 4 bytes after it, so only 32 bits (the end code) can be left.  The
// implied delay of every picture is 4500.
StreamBuilder SteadyStream(int pictures = 5) {
    StreamBuilder s;
    s.Sequence().Gop();
    for (int i = 0; i < pictures; ++i) s.Picture(1, 4500, 2000, static_cast<uint32_t>(i));
    s.End();
    return s;
}

TEST(StreamCheck, SteadyConstantRateStreamIsFine) {
    StreamBuilder s = SteadyStream();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    ASSERT_EQ(r.sequences.size(), 1u);
    EXPECT_EQ(r.sequences[0].width, 32);
    EXPECT_EQ(r.sequences[0].pictureRateCode, 3);
    EXPECT_EQ(r.sequences[0].bitRate, 1000u);
    EXPECT_EQ(r.sequences[0].vbvBufferSize, 2u);
    ASSERT_EQ(r.gops.size(), 1u);
    EXPECT_TRUE(r.gops[0].closedGop);
    ASSERT_EQ(r.pictures.size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const Picture& p = r.pictures[i];
        EXPECT_EQ(p.byteOffset, 20 + 2000 * i);
        EXPECT_EQ(p.bits, 16000);
        EXPECT_EQ(p.type, 'I');
        EXPECT_EQ(p.temporalReference, static_cast<int32_t>(i));
        EXPECT_EQ(p.vbvDelay, 4500u);
        EXPECT_EQ(p.slices, 1);
        EXPECT_EQ(p.occupancyBefore, i == 0 ? 20192 : i == 4 ? 16032 : 20032) << i;
        EXPECT_EQ(p.occupancyAfter, i == 4 ? 32 : 4032) << i;
        EXPECT_NEAR(p.impliedDelay, 4500.0, 1e-6) << i;
    }
    EXPECT_EQ(r.sequenceEnds, 1);
    EXPECT_TRUE(r.vbvModelled);
    EXPECT_TRUE(r.violations.empty());
    EXPECT_EQ(r.maxOccupancy, 20192);
    EXPECT_EQ(r.minOccupancy, 32);
    EXPECT_NEAR(r.maxDelayDiscrepancy, 0.0, 1e-6);
    // (20 + 5 * 2000 + 4) bytes over 5 / 25 s.
    EXPECT_NEAR(r.averageBitRate, 10024 * 8 * 5.0, 1e-6);
    EXPECT_NE(FormatReport(r, false).find("result: OK"), std::string::npos);
}

TEST(StreamCheck, CountsPictureTypesAndReadsCodes) {
    StreamBuilder s;
    s.Sequence().Gop(false, 7);
    s.Picture(1, 4500, 2000, 2).Picture(2, 4500, 2000, 5, 3).Picture(3, 4500, 2000, 0, 2);
    s.Picture(3, 4500, 2000, 1, 2).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    EXPECT_EQ(r.countI, 1);
    EXPECT_EQ(r.countP, 1);
    EXPECT_EQ(r.countB, 2);
    EXPECT_EQ(r.gops[0].seconds, 7);
    EXPECT_FALSE(r.gops[0].closedGop);
    EXPECT_EQ(r.pictures[1].forwardFCode, 3);
    EXPECT_EQ(r.pictures[1].temporalReference, 5);
    EXPECT_EQ(r.pictures[2].forwardFCode, 2);
    EXPECT_EQ(r.pictures[2].backwardFCode, 2);
}

// Headers ahead of a picture leave the buffer with it.  A sequence and GOP
// header (20 bytes) before picture 2, whose own size shrinks by as much,
// keep every removal where it was, but picture 2's start code now ends at
// byte 4044 (32352 bits, 7279.2 ticks) and its decoding instant is
// 43.2 + 4500 + 2 * 3600 ticks: an implied delay of 4464.
TEST(StreamCheck, RepeatedHeadersAreRemovedWithTheFollowingPicture) {
    StreamBuilder s;
    s.Sequence().Gop().Picture(1, 4500, 2000).Picture(1, 4500, 2000);
    s.Sequence().Gop().Picture(1, 4464, 1980).Picture(1, 4500, 2000).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    ASSERT_EQ(r.pictures.size(), 4u);
    EXPECT_EQ(r.pictures[2].bits, 1980 * 8);
    EXPECT_EQ(r.pictures[2].occupancyAfter, 4032);
    EXPECT_NEAR(r.pictures[2].impliedDelay, 4464.0, 1e-6);
    EXPECT_NEAR(r.maxDelayDiscrepancy, 0.0, 1e-6);
    EXPECT_TRUE(r.violations.empty());
}

TEST(StreamCheck, ReportsTheLargestDelayDiscrepancy) {
    StreamBuilder s;
    s.Sequence().Gop().Picture(1, 4500, 2000).Picture(1, 4500, 2000).Picture(1, 4390, 2000);
    s.Picture(1, 4550, 2000).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.violations.empty());
    EXPECT_NEAR(r.maxDelayDiscrepancy, 110.0, 1e-6);
    EXPECT_EQ(r.maxDelayDiscrepancyPicture, 2);
}

// Picture 1 of 5000 bytes ends at byte 7020 (56160 bits) while only
// 20192 + 16000 bits have arrived at its decoding instant.
TEST(StreamCheck, Underflow) {
    StreamBuilder s;
    s.Sequence().Gop().Picture(1, 4500, 2000).Picture(1, 4500, 5000).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    ASSERT_EQ(r.violations.size(), 1u);
    EXPECT_EQ(r.violations[0].fault, VbvFault::kUnderflow);
    EXPECT_EQ(r.violations[0].picture, 1);
    EXPECT_EQ(r.violations[0].bits, 56160 - 36192);
    EXPECT_EQ(r.minOccupancy, 36192 - 56160);
    EXPECT_NE(FormatReport(r, false).find("result: VBV VIOLATION"), std::string::npos);
}

// Pictures of 1000 bytes (8000 bits) against 16000 bits per period: the
// buffer fills by 8000 bits a picture, 20192, 28032, 36032, 44032 before
// the removals, then 52032 before a last picture of 6500 bytes that takes
// the rest of the stream: over 32768 from picture 2 on.
TEST(StreamCheck, Overflow) {
    StreamBuilder s;
    s.Sequence().Gop();
    for (int i = 0; i < 4; ++i) s.Picture(1, 4500, 1000);
    s.Picture(1, 4500, 6500).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    ASSERT_EQ(r.violations.size(), 3u) << FormatReport(r, true);
    const int64_t excess[] = {36032 - 32768, 44032 - 32768, 52032 - 32768};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(r.violations[i].fault, VbvFault::kOverflow);
        EXPECT_EQ(r.violations[i].picture, i + 2);
        EXPECT_EQ(r.violations[i].bits, excess[i]);
    }
    EXPECT_EQ(r.maxOccupancy, 52032);
    EXPECT_EQ(r.pictures[4].occupancyAfter, 32);
}

// A start delay that lets more than the buffer in before the first
// removal: 192 + 40000 bits have arrived, 7424 over.  Arrival stops with
// the stream (6024 bytes), so the later pictures are within bounds.
TEST(StreamCheck, OverflowBeforeTheFirstPicture) {
    StreamBuilder s;
    s.Sequence().Gop().Picture(1, 9000, 2000).Picture(1, 9000, 2000).Picture(1, 9000, 2000).End();
    const StreamReport r = s.Check();
    ASSERT_EQ(r.violations.size(), 1u) << FormatReport(r, true);
    EXPECT_EQ(r.violations[0].fault, VbvFault::kOverflow);
    EXPECT_EQ(r.violations[0].picture, 0);
    EXPECT_EQ(r.violations[0].bits, 40192 - 32768);
    EXPECT_EQ(r.pictures[1].occupancyBefore, 6024 * 8 - 16160);
}

TEST(StreamCheck, VariableRateSkipsTheModel) {
    {
        StreamBuilder s;
        s.f.bitRate = 0x3FFFF;
        s.Sequence().Gop().Picture(1, 0xFFFF, 2000).Picture(1, 0xFFFF, 9000).End();
        const StreamReport r = s.Check();
        EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
        EXPECT_FALSE(r.vbvModelled);
        EXPECT_TRUE(r.violations.empty());
        EXPECT_NE(r.vbvNote.find("0x3FFFF"), std::string::npos);
    }
    {
        StreamBuilder s;
        s.Sequence().Gop().Picture(1, 0xFFFF, 2000).Picture(1, 0xFFFF, 9000).End();
        const StreamReport r = s.Check();
        EXPECT_FALSE(r.vbvModelled);
        EXPECT_TRUE(r.violations.empty());
        EXPECT_NE(r.vbvNote.find("0xFFFF"), std::string::npos);
    }
}

// A sequence after a sequence end starts the model again at its own first
// byte: the same steady pictures pass in both.
TEST(StreamCheck, ModelRestartsAfterSequenceEnd) {
    StreamBuilder s = SteadyStream(3);
    s.Sequence().Gop().Picture(1, 4500, 2000).Picture(1, 4500, 2000).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    EXPECT_TRUE(r.violations.empty()) << FormatReport(r, true);
    ASSERT_EQ(r.pictures.size(), 5u);
    EXPECT_EQ(r.pictures[3].occupancyBefore, 20192);
    EXPECT_EQ(r.pictures[3].occupancyAfter, 4032);
    EXPECT_EQ(r.pictures[4].occupancyAfter, 32);  // only the end code left
    EXPECT_EQ(r.sequenceEnds, 2);
}

TEST(StreamCheck, MalformedStreams) {
    struct Case {
        const char* name;
        std::function<void(StreamBuilder&)> build;
        const char* error;
    };
    auto steady = [](StreamBuilder& s) { s.Sequence().Gop().Picture(1, 4500, 2000); };
    const Case cases[] = {
        {"empty", [](StreamBuilder&) {}, "no start code"},
        {"junk first", [&](StreamBuilder& s) { s.b.Byte(0x12); steady(s); s.End(); }, "non-zero data before"},
        {"no sequence header", [](StreamBuilder& s) { s.Gop().Picture(1, 4500, 100).End(); }, "does not begin with a sequence header"},
        {"no GOP", [](StreamBuilder& s) { s.Sequence().Picture(1, 4500, 100).End(); }, "without a group of pictures header"},
        {"picture without slices", [](StreamBuilder& s) { s.Sequence().Gop().PictureHeader(1, 4500).End(); }, "picture without slices"},
        {"slice outside picture", [](StreamBuilder& s) { s.Sequence().Gop().Slice(1, 8).Picture(1, 4500, 100).End(); }, "slice outside a picture"},
        {"coding type 0", [](StreamBuilder& s) { s.Sequence().Gop().Picture(1, 4500, 100).Picture(0, 4500, 100).End(); }, "picture_coding_type 0"},
        {"coding type 5", [](StreamBuilder& s) { s.Sequence().Gop().Picture(1, 4500, 100).Picture(5, 4500, 100).End(); }, "picture_coding_type 5"},
        {"f_code 0", [](StreamBuilder& s) { s.Sequence().Gop().Picture(1, 4500, 100).Picture(2, 4500, 100, 1, 0).End(); }, "forward_f_code 0"},
        {"GOP starts with P", [](StreamBuilder& s) { s.Sequence().Gop().Picture(2, 4500, 100).End(); }, "not an I picture"},
        {"empty GOP", [](StreamBuilder& s) { s.Sequence().Gop().Gop().Picture(1, 4500, 100).End(); }, "group of pictures without pictures"},
        {"rate code 0", [](StreamBuilder& s) { Format f; f.rate = 0; s.Sequence(f).Gop().Picture(1, 4500, 100).End(); }, "picture_rate code 0"},
        {"rate code 9", [](StreamBuilder& s) { Format f; f.rate = 9; s.Sequence(f).Gop().Picture(1, 4500, 100).End(); }, "picture_rate code 9"},
        {"aspect 0", [](StreamBuilder& s) { Format f; f.aspect = 0; s.Sequence(f).Gop().Picture(1, 4500, 100).End(); }, "pel_aspect_ratio code 0"},
        {"marker 0", [](StreamBuilder& s) { Format f; f.marker = 0; s.Sequence(f).Gop().Picture(1, 4500, 100).End(); }, "marker bit is 0"},
        {"zero width", [](StreamBuilder& s) { Format f; f.width = 0; s.Sequence(f).Gop().Picture(1, 4500, 100).End(); }, "zero picture size"},
        {"bit_rate 0", [](StreamBuilder& s) { Format f; f.bitRate = 0; s.Sequence(f).Gop().Picture(1, 4500, 100).End(); }, "bit_rate 0"},
        {"changed repeat header", [&](StreamBuilder& s) { steady(s); Format f; f.width = 48; s.Sequence(f).Gop().Picture(1, 4500, 2000).End(); }, "differs from the first"},
        {"no sequence end", [&](StreamBuilder& s) { steady(s); }, "does not end with a sequence end code"},
        {"data after end", [&](StreamBuilder& s) { steady(s); s.End(); s.b.Byte(0x42); }, "non-zero data after the sequence end"},
        {"picture after end", [&](StreamBuilder& s) { steady(s); s.End(); s.Picture(1, 4500, 100); }, "picture outside a sequence"},
        {"reserved code", [&](StreamBuilder& s) { steady(s); s.b.StartCode(0xB0); s.End(); }, "reserved start code 0xB0"},
        {"system code", [&](StreamBuilder& s) { steady(s); s.b.StartCode(0xBA); s.End(); }, "system start code 0xBA"},
        {"sequence error code", [&](StreamBuilder& s) { steady(s); s.b.StartCode(0xB4); s.End(); }, "sequence_error_code"},
        {"slice below picture", [](StreamBuilder& s) { s.Sequence().Gop().PictureHeader(1, 4500).Slice(3, 8).End(); }, "slice_vertical_position 3 below"},
        {"slices out of order", [](StreamBuilder& s) { s.Sequence().Gop().PictureHeader(1, 4500).Slice(2, 8).Slice(1, 8).End(); }, "after a slice further down"},
        {"quantiser 0", [](StreamBuilder& s) { s.Sequence().Gop().PictureHeader(1, 4500).Slice(1, 0).End(); }, "quantiser_scale 0"},
        {"junk after picture header", [](StreamBuilder& s) { s.Sequence().Gop().PictureHeader(1, 4500); s.b.Byte(0x77); s.Slice(1, 8).End(); }, "unexpected data after the picture header"},
        {"truncated header", [](StreamBuilder& s) { s.Sequence().Gop().Picture(1, 4500, 100); s.b.StartCode(0xB3); s.b.Put(32, 12); }, "truncated sequence header"},
    };
    for (const Case& c : cases) {
        StreamBuilder s;
        c.build(s);
        const StreamReport r = s.Check();
        ASSERT_TRUE(r.Malformed()) << c.name;
        bool found = false;
        for (const std::string& e : r.errors) found = found || e.find(c.error) != std::string::npos;
        EXPECT_TRUE(found) << c.name << ":\n" << FormatReport(r, true);
        EXPECT_NE(FormatReport(r, false).find("result: MALFORMED"), std::string::npos) << c.name;
    }
}

// Zero stuffing between pictures is legal and counts with the picture
// before it; the baseline of the malformed cases passes.
TEST(StreamCheck, ZeroStuffingBelongsToThePrecedingPicture) {
    StreamBuilder s;
    s.Sequence().Gop().Picture(1, 4500, 1990);
    s.b.Byte(0, 10);
    s.Picture(1, 4500, 2000).End();
    const StreamReport r = s.Check();
    EXPECT_TRUE(r.errors.empty()) << FormatReport(r, true);
    EXPECT_EQ(r.pictures[0].bits, 16000);
    EXPECT_EQ(r.pictures[1].byteOffset, 2020u);
    EXPECT_TRUE(r.violations.empty());
}

}  // namespace
}  // namespace m1v
