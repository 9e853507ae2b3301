/*
 * Tests the sequence header check with headers written bit by bit through BitWriter, so that
 * writer and parser are held to the same layout. Header makes the bytes, Format the settings to
 * compare with, and Match runs one request and returns both the result and the reused count field.
 * The tests cover matches, mismatches, damaged or short data, the same calls through the encoder
 * object, and the bit reader alone.
 */
#include "inspect/sequence_header_check.h"

#include <gtest/gtest.h>

#include <vector>

#include "interface/encoder.h"

namespace mpeg1enc {
namespace {

// The fixed fields add up to 96 bits, or 12 bytes, and each matrix adds 64 bytes. With
// withMatrices false the load flags can still be set, but no matrix bytes follow.
std::vector<uint8_t> Header(uint32_t w, uint32_t h, uint32_t aspect, uint32_t rate, bool loadIntra = false,
                            bool loadNonIntra = false, bool withMatrices = true) {
    // Large enough for the longest header here, 12 + 2 x 64 = 140 bytes.
    std::vector<uint8_t> out(256, 0);
    BitWriter bw;
    bw.base = out.data();
    bw.PutBits(0x1B3, 32);
    bw.PutBits(w, 12);
    bw.PutBits(h, 12);
    bw.PutBits(aspect, 4);
    bw.PutBits(rate, 4);
    bw.PutBits(2875, 18);
    bw.PutBits(1, 1);
    bw.PutBits(20, 10);
    bw.PutBits(0, 1);
    bw.PutBits(loadIntra, 1);
    if (loadIntra && withMatrices)
        for (int i = 0; i < 64; ++i) bw.PutBits(16, 8);
    bw.PutBits(loadNonIntra, 1);
    if (loadNonIntra && withMatrices)
        for (int i = 0; i < 64; ++i) bw.PutBits(16, 8);
    bw.Flush();
    out.resize(bw.byteTotal);
    return out;
}

StreamFormat Format(int32_t w, int32_t h, float rate, int32_t num, int32_t den) {
    StreamFormat f{};
    f.width = w;
    f.height = h;
    f.pictureRate = rate;
    f.aspectNumerator = num;
    f.aspectDenominator = den;
    return f;
}

// Returns the call's result and the status word after it.
std::pair<int32_t, int32_t> Match(const std::vector<uint8_t>& data, const StreamFormat& f, int32_t count = -999) {
    SequenceHeaderRequest r{};
    // -999 stands for the real size, so that 0 and -5 can be passed on as counts under test.
    r.byteCountOrStatus = count == -999 ? static_cast<int32_t>(data.size()) : count;
    r.data = data.data();
    r.format = &f;
    const int32_t result = MatchSequenceHeader(&r);
    return {result, r.byteCountOrStatus};
}

TEST(MatchSequenceHeader, Outcomes) {
    const auto cif25 = Header(352, 288, 8, 3);
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
        StreamFormat format;
        int32_t result, status;
    };
    // The 350x288 row would fail on aspect too, since that size expects code 1, but size is
    // checked first and gives 2.
    const Case cases[] = {
        {"match", cif25, Format(352, 288, 25.0f, 4, 3), 1, 12},
        {"rate within tolerance", cif25, Format(352, 288, 25.014f, 4, 3), 1, 12},
        {"rate off", cif25, Format(352, 288, 25.02f, 4, 3), 0, 3},
        {"width off", cif25, Format(350, 288, 25.0f, 4, 3), 0, 2},
        {"aspect 16:9 vs code 8", cif25, Format(352, 288, 25.0f, 16, 9), 0, 4},
        {"no code for 5:4", Header(720, 576, 8, 3), Format(720, 576, 25.0f, 5, 4), 0, 4},
        {"16:9 625 lines", Header(720, 576, 3, 3), Format(720, 576, 25.0f, 16, 9), 1, 12},
        {"525 lines 4:3", Header(704, 480, 12, 4), Format(704, 480, 29.97f, 4, 3), 1, 12},
        {"other sizes expect 1", Header(640, 480, 1, 5), Format(640, 480, 30.0f, 5, 4), 1, 12},
        {"720x288 falls in the last row", Header(720, 288, 1, 3), Format(720, 288, 25.0f, 4, 3), 1, 12},
        {"23.976 has no rate", Header(640, 480, 1, 1), Format(640, 480, 23.976f, 4, 3), 0, 3},
        {"24 has no rate", Header(640, 480, 1, 2), Format(640, 480, 24.0f, 4, 3), 0, 3},
        {"rate code 7", Header(640, 480, 1, 7), Format(640, 480, 59.94f, 4, 3), 1, 12},
        {"matrices present", Header(352, 288, 8, 3, true, true), Format(352, 288, 25.0f, 4, 3), 1, -1},
        {"matrices missing", Header(352, 288, 8, 3, true, true, false), Format(352, 288, 25.0f, 4, 3), 1, -1},
    };
    for (const Case& c : cases) {
        const auto [result, status] = Match(c.data, c.format);
        EXPECT_EQ(result, c.result) << c.what;
        // A match leaves the byte count in place, so the status column of matching rows, 12 or -1,
        // is not read.
        if (c.result == 1) {
            EXPECT_EQ(status, static_cast<int32_t>(c.data.size())) << "unchanged: " << c.what;
        } else {
            EXPECT_EQ(status, c.status) << c.what;
        }
    }
}

TEST(MatchSequenceHeader, DataThatCannotHoldAHeaderAnswersStatusOne) {
    const auto good = Header(352, 288, 8, 3);
    const StreamFormat f = Format(352, 288, 25.0f, 4, 3);
    EXPECT_EQ(Match(good, f, 0), std::make_pair(0, 1));
    EXPECT_EQ(Match(good, f, -5), std::make_pair(0, 1));
    // The three bytes 00 00 01 read as 1, not 0x1B3.
    EXPECT_EQ(Match(good, f, 3), std::make_pair(0, 1));  // shorter than the start code
    auto wrongCode = good;
    wrongCode[3] = 0xB8;
    EXPECT_EQ(Match(wrongCode, f), std::make_pair(0, 1));

    SequenceHeaderRequest r{};
    r.byteCountOrStatus = 12;
    r.data = nullptr;
    r.format = &f;
    EXPECT_EQ(MatchSequenceHeader(&r), 0);
    EXPECT_EQ(r.byteCountOrStatus, 1);
    // The failed call above replaced the count with 1, so it is set again before the next.
    r.byteCountOrStatus = 12;
    EXPECT_EQ(ProbeSequenceHeader(&r), 0);
    EXPECT_EQ(r.byteCountOrStatus, 1);
}

TEST(MatchSequenceHeader, TruncatedHeaderReadsMissingBitsAsZero) {
    // Only the start code and the width: the height reads 0, so the size differs.
    const auto good = Header(352, 288, 8, 3);
    const StreamFormat f = Format(352, 288, 25.0f, 4, 3);
    // The fifth byte holds only the top 8 of the 12 width bits, so 352 (0x160) reads as 0x16, or
    // 22, and the height as 0.
    EXPECT_EQ(Match(good, f, 5), std::make_pair(0, 2));
}

TEST(ProbeSequenceHeader, IgnoresTheFormat) {
    const auto good = Header(352, 288, 8, 3);
    SequenceHeaderRequest r{};
    r.byteCountOrStatus = static_cast<int32_t>(good.size());
    r.data = good.data();
    // Probing does not read the format, so null is accepted here; matching would answer status 2
    // for it.
    r.format = nullptr;
    EXPECT_EQ(ProbeSequenceHeader(&r), 1);
    EXPECT_EQ(r.byteCountOrStatus, 12);
}

TEST(MatchSequenceHeader, ReachableThroughTheInterfaceBeforeOpen) {
    Mpeg1Encoder e;
    const auto good = Header(352, 288, 8, 3);
    const StreamFormat f = Format(352, 288, 25.0f, 4, 3);
    SequenceHeaderRequest r{};
    r.byteCountOrStatus = static_cast<int32_t>(good.size());
    r.data = good.data();
    r.format = &f;
    IMpeg1Encoder& host = e;
    EXPECT_EQ(host.MatchSequenceHeader(&r), 1);
    // The first call succeeded and left the count alone, so the same request can be used again.
    EXPECT_EQ(host.ProbeSequenceHeader(&r), 1);
}

TEST(RingBitReader, ReadsAcrossBytesAndStopsWhenEmpty) {
    const uint8_t data[] = {0xA5, 0x3C};
    // Two bytes need three slots: with two, the write position would wrap onto the read position
    // and the reader would look empty.
    RingBitReader r(3);
    r.Write(data, 2);
    EXPECT_EQ(r.ReadBits(3), 0x5u);     // 101
    EXPECT_EQ(r.ReadBits(7), 0x14u);    // 00101 00
    EXPECT_EQ(r.ReadBits(10), 0x3Cu);   // only 6 bits left: 111100
    EXPECT_TRUE(r.Empty());
    EXPECT_EQ(r.ReadBits(8), 0u);
    EXPECT_EQ(r.ReadBits(0), 0u);
}

}  // namespace
}  // namespace mpeg1enc
