// A long constant-bit-rate encode through the public host API: 10 000
// pictures (400 s) of changing content with scene cuts.  The average bit
// rate must land within 1% of the target, the VBV must hold to the last
// picture, and memory use must stay flat: the peak resident size after
// 10 000 pictures is no larger, to within a little, than after 1 000.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mpeg1enc/host.h"
#include "stream_check.h"
#include "support/host_stream.h"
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

// Writes every packet the context has ready to out; false on a write error.
bool Drain(Mpeg1encContext* c, FILE* out, int64_t* packets) {
    Mpeg1encPacket p;
    while (mpeg1enc_receive_packet(c, &p) == MPEG1ENC_OK) {
        if (std::fwrite(p.data, 1, p.size, out) != p.size) return false;
        ++*packets;
    }
    return true;
}

TEST(LongRun, TenThousandPicturesKeepRateVbvAndMemory) {
    if (kSanitized) GTEST_SKIP() << "too slow under the sanitizers";
    constexpr int32_t kPictures = 10000;
    constexpr int32_t kWidth = 176, kHeight = 144;
    Mpeg1encSettings s;
    std::string error;
    // Closed GOPs of 12 with 2 B pictures (the old pattern IBBPBBPBBPBB);
    // the host's scene-cut detection stays on, as a host would run it.
    ASSERT_TRUE(testing::MakeSettings({{"size", "176x144"},
                                       {"fps", "25"},
                                       {"bitrate", "400000"},
                                       {"gop", "12"},
                                       {"bframes", "2"},
                                       {"closed_gop", "1"},
                                       {"search", "2"}},
                                      &s, &error))
        << error;

    Mpeg1encContext* c = nullptr;
    char why[256] = {};
    ASSERT_EQ(mpeg1enc_open(&c, &s, why, sizeof why), MPEG1ENC_OK) << why;
    // The stream goes to a file, so that its growth does not count as ours.
    testing::ScratchDir dir;
    const std::string path = dir / "long.m1v";
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) mpeg1enc_close(&c);
    ASSERT_NE(out, nullptr);

    // Scenes of 40 to 400 pictures, each of another kind or from another
    // point of its motion, so every cut is a jump in content.
    static const PatternKind kScenes[] = {PatternKind::kDemo, PatternKind::kMovingObject, PatternKind::kGradient,
                                          PatternKind::kMovingBars};
    YuvPicture picture;
    picture.Resize(kWidth, kHeight);
    const ptrdiff_t chromaStride = (kWidth + 1) / 2;
    const Mpeg1encPicture planes{{picture.y.data(), picture.u.data(), picture.v.data()},
                                 {kWidth, chromaStride, chromaStride},
                                 0};
    uint32_t seed = 12345;
    int32_t scene = 0, sceneEnd = 0, offset = 0;
    int64_t packets = 0;
    long rssAt1000 = -1, residentAt1000 = -1;
    bool ok = true;
    const auto start = std::chrono::steady_clock::now();
    for (int32_t i = 0; i < kPictures && ok; ++i) {
        if (i == sceneEnd) {
            seed = seed * 1664525u + 1013904223u;
            ++scene;
            sceneEnd = i + 40 + static_cast<int32_t>((seed >> 8) % 361);
            offset = static_cast<int32_t>((seed >> 4) % 5000);
        }
        RenderTestPattern(kScenes[scene % 4], offset + i, kWidth, kHeight, picture.y.data(), picture.u.data(),
                          picture.v.data());
        Mpeg1encPicture p = planes;
        p.pts = i;
        ok = mpeg1enc_send_picture(c, &p) == MPEG1ENC_OK;
        EXPECT_TRUE(ok) << "picture " << i << ": " << mpeg1enc_last_error(c);
        ok = ok && Drain(c, out, &packets);
        if (i + 1 == 1000) {
            rssAt1000 = StatusKb("VmHWM");
            residentAt1000 = StatusKb("VmRSS");
        }
    }
    ok = ok && mpeg1enc_send_picture(c, nullptr) == MPEG1ENC_OK && Drain(c, out, &packets);
    Mpeg1encPacket last;
    const bool ended = ok && mpeg1enc_receive_packet(c, &last) == MPEG1ENC_EOF;
    const long rssAtEnd = StatusKb("VmHWM"), residentAtEnd = StatusKb("VmRSS");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mpeg1enc_close(&c);
    std::fclose(out);
    ASSERT_TRUE(ok) << "the encode failed";
    ASSERT_TRUE(ended) << "the stream did not end";

    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const m1v::StreamReport report = m1v::CheckStream(stream.data(), stream.size());
    const double rateError = (report.averageBitRate - s.bit_rate) / s.bit_rate;
    std::printf("[ long run ] %d pictures (%d scenes) in %.1f s; %zu bytes, %.0f bit/s (%+.3f%% off %d); %lld "
                "packets, %zu GOPs (I %d, P %d, B %d); VBV occupancy %lld..%lld of %u bits, %zu violations; peak RSS "
                "%ld kB after 1000 pictures, %ld kB after %d (resident %ld kB, %ld kB)\n",
                kPictures, scene, seconds, stream.size(), report.averageBitRate, 100 * rateError, s.bit_rate,
                static_cast<long long>(packets), report.gops.size(), report.countI, report.countP, report.countB,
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
