// A long constant-bit-rate encode: 10 000 pictures (400 s) of changing
// content with scene cuts.  The average bit rate must land within 1% of the
// target, the VBV must hold to the last picture, and memory use must stay
// flat: the peak resident size after 10 000 pictures is no larger, to within
// a little, than after 1 000.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stream_check.h"
#include "stream_encoder.h"
#include "support/sanitizer.h"
#include "support/scratch_dir.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

using testing::kSanitized;

// A size line of /proc/self/status ("VmHWM": peak resident set, "VmRSS":
// resident set now), in kB; -1 if unknown.
long StatusKb(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stol(line.substr(prefix.size()));
    return -1;
}

TEST(LongRun, TenThousandPicturesKeepRateVbvAndMemory) {
    if (kSanitized) GTEST_SKIP() << "too slow under the sanitizers";
    constexpr int32_t kPictures = 10000;
    EncodeSettings s;
    s.width = 176;
    s.height = 144;
    s.pictureRate = 25.0f;
    s.bitRate = 400000;
    s.gopPattern = "IBBPBBPBBPBB";
    s.searchLevel = 2;

    testing::ScratchDir dir;
    const std::string path = dir / "long.m1v";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    StreamEncoder enc;
    std::string error;
    // The stream goes to a file, so that its growth does not count as ours.
    ASSERT_TRUE(enc.Open(s, [&](const uint8_t* p, std::size_t n) { std::fwrite(p, 1, n, out); }, &error)) << error;

    // Scenes of 40 to 400 pictures, each of another kind or from another
    // point of its motion, so every cut is a jump in content.
    static const PatternKind kScenes[] = {PatternKind::kDemo, PatternKind::kMovingObject, PatternKind::kGradient,
                                          PatternKind::kMovingBars};
    YuvPicture picture;
    picture.Resize(s.width, s.height);
    uint32_t seed = 12345;
    int32_t scene = 0, sceneEnd = 0, offset = 0;
    long rssAt1000 = -1, residentAt1000 = -1;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kPictures; ++i) {
        if (i == sceneEnd) {
            seed = seed * 1664525u + 1013904223u;
            ++scene;
            sceneEnd = i + 40 + static_cast<int32_t>((seed >> 8) % 361);
            offset = static_cast<int32_t>((seed >> 4) % 5000);
        }
        RenderTestPattern(kScenes[scene % 4], offset + i, s.width, s.height, picture.y.data(), picture.u.data(),
                          picture.v.data());
        ASSERT_TRUE(enc.AddPicture(picture)) << "picture " << i;
        if (i + 1 == 1000) {
            rssAt1000 = StatusKb("VmHWM");
            residentAt1000 = StatusKb("VmRSS");
        }
    }
    ASSERT_TRUE(enc.Finish());
    const long rssAtEnd = StatusKb("VmHWM"), residentAtEnd = StatusKb("VmRSS");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(out);

    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const m1v::StreamReport report = m1v::CheckStream(stream.data(), stream.size());
    const double rateError = (report.averageBitRate - s.bitRate) / s.bitRate;
    std::printf("[ long run ] %d pictures (%d scenes) in %.1f s; %zu bytes, %.0f bit/s (%+.3f%% off %d); VBV "
                "occupancy %lld..%lld of %u bits, %zu violations; peak RSS %ld kB after 1000 pictures, %ld kB "
                "after %d (resident %ld kB, %ld kB)\n",
                kPictures, scene, seconds, stream.size(), report.averageBitRate, 100 * rateError, s.bitRate,
                static_cast<long long>(report.minOccupancy), static_cast<long long>(report.maxOccupancy),
                report.sequences.empty() ? 0u : report.sequences[0].vbvBufferSize * 16384u, report.violations.size(),
                rssAt1000, rssAtEnd, kPictures, residentAt1000, residentAtEnd);

    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, false);
    ASSERT_EQ(static_cast<int32_t>(report.pictures.size()), kPictures);
    ASSERT_TRUE(report.vbvModelled) << report.vbvNote;
    EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, false);
    EXPECT_LT(report.maxDelayDiscrepancy, 90.0) << "picture " << report.maxDelayDiscrepancyPicture;
    EXPECT_LT(std::abs(rateError), 0.01);
    // Nothing accumulates per picture: what the first 1000 pictures needed
    // (the encoder's buffers, a GOP of queued pictures) is all there is.
    ASSERT_GT(rssAt1000, 0);
    // (The resident size too, should an earlier test in this process have
    // set the peak.)
    EXPECT_LE(rssAtEnd - rssAt1000, 2048) << "peak RSS grew from " << rssAt1000 << " kB to " << rssAtEnd << " kB";
    EXPECT_LE(residentAtEnd - residentAt1000, 2048) << "RSS grew from " << residentAt1000 << " kB to " << residentAtEnd;
}

}  // namespace
}  // namespace mpeg1enc
