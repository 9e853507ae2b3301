// A host that knows only the public header and links the shared library:
// create, configure, open, write a sequence header and end code, close.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "mpeg1enc/mpeg1enc.h"

namespace {

struct Fields {
    uint32_t code, width, height, aspect, rate, bitRate, marker, vbv, constrained, loadIntra, loadNonIntra;
};

Fields ParseHeader(const uint8_t* p) {
    uint64_t hi = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | p[4 + i];
    Fields f{};
    f.code = (uint32_t(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
    f.width = uint32_t(hi >> 52) & 0xFFF;
    f.height = uint32_t(hi >> 40) & 0xFFF;
    f.aspect = uint32_t(hi >> 36) & 0xF;
    f.rate = uint32_t(hi >> 32) & 0xF;
    f.bitRate = uint32_t(hi >> 14) & 0x3FFFF;
    f.marker = uint32_t(hi >> 13) & 1;
    f.vbv = uint32_t(hi >> 3) & 0x3FF;
    f.constrained = uint32_t(hi >> 2) & 1;
    f.loadIntra = uint32_t(hi >> 1) & 1;
    f.loadNonIntra = uint32_t(hi) & 1;
    return f;
}

struct HeaderCase {
    int width, height;
    float rate;
    float aspect;
    int bitRate;
    int level;
    Fields expected;
};

class SequenceHeaderThroughInterface : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(SequenceHeaderThroughInterface, WritesEveryField) {
    const HeaderCase& c = GetParam();
    IMpeg1Encoder* enc = CreateTslMPEG1Encoder();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->SetFrameSize(c.width, c.height), 0);
    enc->SetFrameRate(c.rate);
    enc->SetAspectRatio(c.aspect);
    enc->SetBitRate(c.bitRate);
    enc->SetSearchLevel(c.level);
    ASSERT_EQ(enc->Open(0), 0);

    std::vector<uint8_t> out(64, 0xEE);
    uint8_t* p = out.data();
    ASSERT_EQ(enc->WriteSequenceHeader(&p), 12);
    const Fields f = ParseHeader(out.data());
    const Fields& e = c.expected;
    EXPECT_EQ(f.code, 0x1B3u);
    EXPECT_EQ(f.width, e.width);
    EXPECT_EQ(f.height, e.height);
    EXPECT_EQ(f.aspect, e.aspect);
    EXPECT_EQ(f.rate, e.rate);
    EXPECT_EQ(f.bitRate, e.bitRate);
    EXPECT_EQ(f.marker, 1u);
    EXPECT_EQ(f.vbv, e.vbv);
    EXPECT_EQ(f.constrained, e.constrained);
    EXPECT_EQ(f.loadIntra, 0u);
    EXPECT_EQ(f.loadNonIntra, 0u);

    uint8_t* q = out.data() + 16;
    ASSERT_EQ(enc->WriteSequenceEnd(&q), 4);
    EXPECT_EQ(0, std::memcmp(out.data() + 16, "\x00\x00\x01\xB7", 4));
    enc->Close();
    delete enc;
}

INSTANTIATE_TEST_SUITE_P(
    Formats, SequenceHeaderThroughInterface,
    ::testing::Values(
        // CIF at 25 Hz, level 0 (f_code 4), 1.15 Mbit/s: constrained.
        HeaderCase{352, 288, 25.0f, 4.0f / 3.0f, 1150000, 0, {0, 352, 288, 8, 3, 2875, 1, 20, 1, 0, 0}},
        // Default level 1 (f_code 5) is never constrained; 29.97 Hz -> code 4.
        HeaderCase{352, 288, 29.97f, 4.0f / 3.0f, 1150000, 1, {0, 352, 288, 8, 4, 2875, 1, 20, 0, 0, 0}},
        // SIF 525 at 23.976, 16:9, 2 Mbit/s: VBV 112 above 1856000, cut to the 88
        // that a vbv_delay below 0xFFFF can describe at this rate.
        HeaderCase{352, 240, 23.976f, 16.0f / 9.0f, 2000000, 0, {0, 352, 240, 6, 1, 5000, 1, 88, 0, 0, 0}},
        // 720x576, no rate control: variable-rate marker, VBV 112.
        HeaderCase{720, 576, 25.0f, 16.0f / 9.0f, 0, 2, {0, 720, 576, 3, 3, 0x3FFFF, 1, 112, 0, 0, 0}},
        // Not a multiple of 16; square pixels; 30 Hz; 640x480 -> VBV 112.
        HeaderCase{350, 200, 30.0f, 4.0f / 3.0f, 800000, 0, {0, 350, 200, 1, 5, 2000, 1, 20, 1, 0, 0}},
        // 1280x720: VBV 288 (cut to 266 at this rate), 60 Hz -> code 4; rate
        // rounds up to 400.
        HeaderCase{1280, 720, 60.0f, 16.0f / 9.0f, 6000001, 3, {0, 1280, 720, 1, 4, 15001, 1, 266, 0, 0, 0}}));

TEST(SharedLibraryHost, SlotsAnswerThroughTheVtable) {
    IMpeg1Encoder* enc = CreateTslMPEG1Encoder();
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->QueryCapability(0x3C200), 1);
    EXPECT_EQ(enc->QueryCapability2(0x3C200), 0);
    EXPECT_EQ(enc->GetSearchLevel(), 1);
    char pattern[36];
    enc->GetGopPattern(pattern);
    EXPECT_STREQ(pattern, "IBBPBBPBBPBBPBBP");
    int32_t w = 0, h = 0;
    EXPECT_EQ(enc->GetPaddedSize(&w, &h), 0);
    EXPECT_EQ(w, 352);
    EXPECT_EQ(h, 288);
    EXPECT_EQ(FrameBufferSize(352, 288), 160672);
    // Without a session nothing is written.
    std::vector<uint8_t> out(32, 0xEE);
    uint8_t* p = out.data();
    EXPECT_EQ(enc->WriteSequenceHeader(&p), 0);
    EXPECT_EQ(enc->WriteSequenceEnd(&p), 0);
    EXPECT_EQ(out[0], 0xEE);
    delete enc;
}

}  // namespace
