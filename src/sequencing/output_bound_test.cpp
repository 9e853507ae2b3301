// EncodeFrameOutputBound must hold for the worst content the encoder can be
// given.  The output buffer here is exactly the bound, on the heap, so the
// sanitizer build also catches a write past it.
#include <gtest/gtest.h>

#include <memory>

#include "interface/encoder.h"
#include "support/encoder_fixture.h"

namespace mpeg1enc {
namespace {

struct BoundCase {
    int width, height, bitRate, quantiser, repeat, mode;
    bool still;
};

TEST(OutputBound, NoiseAtScaleOneStaysWithinIt) {
    const BoundCase cases[] = {
        {352, 288, 0, 1, 0, 0, false},        {176, 144, 0, 1, 3, 0, false},  {33, 17, 0, 1, 2, 0, false},
        {16, 16, 0, 1, 5, 0, false},          {352, 288, 64000, 1, 4, 0, false},  // starved: truncation, stuffing
        {176, 144, 20000000, 1, 6, 0, false},  // overfed: stuffing on every picture
        {176, 144, 20000000, 1, 0, 2, true},   {352, 288, 0, 1, 0, 0, true},
    };
    for (const BoundCase& c : cases) {
        Mpeg1Encoder e;
        e.SetFrameSize(c.width, c.height);
        e.SetBitRate(c.bitRate);
        e.SetQuantiserScales(c.quantiser, c.quantiser, c.quantiser);
        e.SetCodingMode(c.mode);
        e.SetGopPictureCount(4);
        ASSERT_EQ(e.Open(0), 0);
        const int64_t bound = EncodeFrameOutputBound(c.width, c.height, e.bitRate, c.repeat);
        auto out = std::make_unique<uint8_t[]>(static_cast<std::size_t>(bound));
        FrameAnalyser analyser(c.width, c.height);
        uint8_t* own = AllocateFrameBuffer(c.width, c.height);
        uint8_t* host = own;
        const int cw = (c.width + 1) / 2, ch = (c.height + 1) / 2;
        std::vector<uint8_t> y(static_cast<std::size_t>(c.width) * c.height), u(cw * ch), v(cw * ch);
        uint32_t seed = 99;
        int64_t largest = 0;
        for (int frame = 0; frame < 6; ++frame) {
            for (auto* plane : {&y, &u, &v})
                for (auto& s : *plane) s = static_cast<uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
            PictureParams p;
            p.pictureType = 'I';
            p.gopStart = frame % 4 == 0 ? 1 : 0;
            p.rateShare = 1.0f;
            p.repeatCount = static_cast<uint16_t>(c.repeat);
            p.still = c.still;
            SourcePicture src{y.data(), u.data(), v.data(), c.width, cw, cw};
            analyser.Fill(host, src, p);
            const int32_t n = e.EncodeFrame(&host, out.get(), 0, 0.f);
            ASSERT_GT(n, 0);
            largest = std::max<int64_t>(largest, n);
            ASSERT_LE(n + 3, bound) << c.width << "x" << c.height << " rate " << c.bitRate;
        }
        // Noise at scale 1 comes within a factor of three of the bound (the
        // bound assumes every coefficient an escape, which noise is not).
        if (c.bitRate == 0 && !c.still && c.width % 16 == 0 && c.height % 16 == 0) {
            EXPECT_GT(largest * 3, bound) << c.width << "x" << c.height;
        }
        e.Close();
        FreeFrameBuffer(own);
    }
}

// At one picture per second a period holds more bits than the buffer; the
// first picture's stuffing must still stay within a second's bits, even for
// a B picture with no share of the budget followed by repeated pictures.
TEST(OutputBound, OnePictureASecondStaysWithinIt) {
    const int32_t width = 51, height = 62, bitRate = 8388608, repeat = 2;
    for (const char type : {'B', 'I', 'P'}) {
        Mpeg1Encoder e;
        e.SetFrameSize(width, height);
        e.SetFrameRate(1.0f);
        e.SetBitRate(bitRate);
        ASSERT_EQ(e.Open(0), 0);
        const int64_t bound = EncodeFrameOutputBound(width, height, e.bitRate, repeat);
        auto out = std::make_unique<uint8_t[]>(static_cast<std::size_t>(bound));
        FrameAnalyser analyser(width, height);
        uint8_t* own = AllocateFrameBuffer(width, height);
        uint8_t* host = own;
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        std::vector<uint8_t> y(static_cast<std::size_t>(width) * height, 90), u(cw * ch, 128), v(cw * ch, 128);
        for (int frame = 0; frame < 3; ++frame) {
            PictureParams p;
            p.pictureType = type;
            p.gopStart = frame == 0 ? 1 : 0;
            p.rateShare = 0.0f;
            p.repeatCount = static_cast<uint16_t>(repeat);
            SourcePicture src{y.data(), u.data(), v.data(), width, cw, cw};
            analyser.Fill(host, src, p);
            const int32_t n = e.EncodeFrame(&host, out.get(), 0, 0.f);
            ASSERT_GT(n, 0);
            ASSERT_LE(n + 3, bound) << type << " picture " << frame;
        }
        e.Close();
        FreeFrameBuffer(own);
    }
}

}  // namespace
}  // namespace mpeg1enc
