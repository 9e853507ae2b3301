/*
 * Exercises the reader on small files written to a scratch directory: y4m with odd dimensions, raw
 * input with and without a size, and inputs that Open has to refuse.
 */
#include "yuv_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/scratch_dir.h"

namespace mpeg1enc {
namespace {

void Write(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

TEST(YuvReader, ReadsY4mWithItsSizeAndRate) {
    mpeg1enc::testing::ScratchDir dir;
    // 3x3 picture: 9 luma bytes, 2x2 chroma each.
    std::string frame = "FRAME\n" + std::string(9, 'Y') + std::string(4, 'U') + std::string(4, 'V');
    // Two frames follow the header, so the third Read below meets the end of the input.
    Write(dir / "a.y4m", "YUV4MPEG2 W3 H3 F30000:1001 Ip A1:1 C420jpeg\n" + frame + frame);
    YuvReader r;
    ASSERT_TRUE(r.Open(dir / "a.y4m")) << r.error();
    EXPECT_EQ(r.width(), 3);
    EXPECT_EQ(r.height(), 3);
    EXPECT_NEAR(r.pictureRate(), 29.97f, 0.001f);
    YuvPicture p;
    ASSERT_TRUE(r.Read(&p));
    EXPECT_EQ(p.y, std::vector<uint8_t>(9, 'Y'));
    EXPECT_EQ(p.v, std::vector<uint8_t>(4, 'V'));
    ASSERT_TRUE(r.Read(&p));
    EXPECT_FALSE(r.Read(&p));
}

TEST(YuvReader, RawNeedsASizeAndStopsAtAPartialFrame) {
    mpeg1enc::testing::ScratchDir dir;
    // One 16x16 picture takes 384 bytes; the 10 left over cannot fill the next 256-byte luma
    // plane, so the second Read fails.
    Write(dir / "a.yuv", std::string(16 * 16 * 3 / 2, 'x') + std::string(10, 'x'));
    YuvReader noSize;
    EXPECT_FALSE(noSize.Open(dir / "a.yuv"));
    EXPECT_NE(noSize.error().find("size"), std::string::npos);
    YuvReader r;
    ASSERT_TRUE(r.Open(dir / "a.yuv", 16, 16));
    YuvPicture p;
    EXPECT_TRUE(r.Read(&p));
    EXPECT_FALSE(r.Read(&p));
}

TEST(YuvReader, RefusesWhatItCannotRead) {
    mpeg1enc::testing::ScratchDir dir;
    Write(dir / "444.y4m", "YUV4MPEG2 W16 H16 F25:1 C444\n");
    Write(dir / "huge.y4m", "YUV4MPEG2 W5000 H16 F25:1\n");
    // Each name fails at a different step: the colour space tag, the 4095 limit on width, and
    // opening the file.
    for (const char* name : {"444.y4m", "huge.y4m", "missing.y4m"}) {
        YuvReader r;
        EXPECT_FALSE(r.Open(dir / name)) << name;
        EXPECT_FALSE(r.error().empty());
    }
}

}  // namespace
}  // namespace mpeg1enc
