// The host API end to end: streams made through mpeg1enc_open / send /
// receive are judged by ffmpeg and mpeg2dec (every picture decodes, in the
// order the host was given them), by the stream checker (syntax, VBV), and
// against the sources.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mpeg1enc/host.hpp"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/scratch_dir.h"
#include "test_pattern.h"
#include "yuv_reader.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;

struct Encoded {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> bytes;
    std::vector<Mpeg1encPacket> packets;  // data pointers cleared
};

YuvPicture Pattern(PatternKind kind, int32_t index, int32_t w, int32_t h) {
    YuvPicture p;
    p.Resize(w, h);
    RenderTestPattern(kind, index, w, h, p.y.data(), p.u.data(), p.v.data());
    return p;
}

std::vector<YuvPicture> PatternPictures(PatternKind kind, int32_t count, int32_t w, int32_t h) {
    std::vector<YuvPicture> v;
    for (int32_t i = 0; i < count; ++i) v.push_back(Pattern(kind, i, w, h));
    return v;
}

Encoded Encode(const Settings& settings, const std::vector<YuvPicture>& pictures) {
    Encoded out;
    Encoder enc;
    if (!enc.Open(settings, &out.error)) return out;
    Mpeg1encPacket packet;
    auto drain = [&] {
        while (enc.Receive(&packet)) {
            out.bytes.insert(out.bytes.end(), packet.data, packet.data + packet.size);
            packet.data = nullptr;
            out.packets.push_back(packet);
        }
    };
    for (size_t i = 0; i < pictures.size(); ++i) {
        const YuvPicture& p = pictures[i];
        const int32_t cw = (p.width + 1) / 2;
        Mpeg1encPicture pic{{p.y.data(), p.u.data(), p.v.data()}, {p.width, cw, cw}, static_cast<int64_t>(1000 + i)};
        if (!enc.Send(pic)) {
            out.error = enc.LastError();
            return out;
        }
        drain();
    }
    if (!enc.Flush()) {
        out.error = enc.LastError();
        return out;
    }
    drain();
    out.ok = enc.Finished();
    if (!out.ok) out.error = "no end of stream";
    return out;
}

[[maybe_unused]] Settings Make(std::initializer_list<std::pair<const char*, const char*>> keys) {
    Settings s;
    std::string error;
    for (const auto& [k, v] : keys) EXPECT_TRUE(s.Set(k, v, &error)) << error;
    return s;
}

double Psnr(const DecodedPicture& a, const YuvPicture& b) {
    double sse = 0;
    for (size_t i = 0; i < a.y.size(); ++i) {
        const double d = static_cast<double>(a.y[i]) - b.y[i];
        sse += d * d;
    }
    const double mse = sse / static_cast<double>(a.y.size());
    return mse > 0 ? 10.0 * std::log10(255.0 * 255.0 / mse) : 99.0;
}

// Both decoders take every picture, and each decoded picture is closest to
// the source picture of its display position.
void ExpectDecodesInOrder(const std::vector<uint8_t>& bytes, const std::vector<YuvPicture>& shown, int32_t w,
                          int32_t h, double minPsnr) {
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    testing::ScratchDir dir;
    ASSERT_TRUE(testing::WriteFile(dir / "s.m1v", bytes));
    for (int d = 0; d < 2; ++d) {
        const testing::DecodeResult r = d == 0 ? testing::DecodeWithFfmpeg(dir / "s.m1v", w, h)
                                               : testing::DecodeWithMpeg2dec(dir / "s.m1v", w, h);
        const char* name = d == 0 ? "ffmpeg" : "mpeg2dec";
        EXPECT_EQ(r.exitCode, 0) << name << ": " << r.errors;
        ASSERT_EQ(r.pictures.size(), shown.size()) << name;
        for (size_t i = 0; i < shown.size(); ++i) {
            const double own = Psnr(r.pictures[i], shown[i]);
            EXPECT_GT(own, minPsnr) << name << " picture " << i;
            if (i > 0 && std::memcmp(shown[i].y.data(), shown[i - 1].y.data(), shown[i].y.size()) != 0) {
                EXPECT_GT(own, Psnr(r.pictures[i], shown[i - 1])) << name << " picture " << i << " out of order";
            }
        }
    }
}

TEST(HostApi, DefaultIbbpStreamDecodesInDisplayOrder) {
    const Settings s;  // 352x288, 25 Hz, 1150 kbit/s, GOP 12, 2 B pictures
    const std::vector<YuvPicture> src = PatternPictures(PatternKind::kMovingObject, 40, 352, 288);
    const Encoded e = Encode(s, src);
    ASSERT_TRUE(e.ok) << e.error;
    ASSERT_EQ(e.packets.size(), src.size());
    // Sequence header first, end code last.
    ASSERT_GT(e.bytes.size(), 8u);
    EXPECT_EQ(e.bytes[3], 0xB3);
    EXPECT_EQ(e.bytes[e.bytes.size() - 1], 0xB7);
    std::string types;
    for (const Mpeg1encPacket& p : e.packets) types += p.type;
    EXPECT_EQ(types.substr(0, 13), "IPBBPBBPBBIBB");
    const m1v::StreamReport report = m1v::CheckStream(e.bytes.data(), e.bytes.size());
    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, true);
    EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    ExpectDecodesInOrder(e.bytes, src, 352, 288, 25.0);
}

}  // namespace
}  // namespace mpeg1enc
