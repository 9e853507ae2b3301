// Codes the moving pattern at 96x64 through the host API and hands every
// packet to `mux` as the tool does.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mpeg1enc/host.hpp"
#include "test_pattern.h"
#include "video_timing.h"

namespace mpeg1enc::mux {

struct Encoded {
    std::vector<uint8_t> video;            // the elementary stream
    std::vector<Mpeg1encPacket> packets;   // data pointers cleared
    std::vector<uint8_t> muxed;
};

// add: the muxer's Add; finish: its Finish; both write into *muxed.
inline void EncodeInto(std::initializer_list<std::pair<const char*, const char*>> keys, int32_t pictures,
                       int32_t width, int32_t height,
                       const std::function<bool(VideoPacket, std::string*)>& add,
                       const std::function<bool(std::string*)>& finish, Encoded* out) {
    Settings s;
    std::string error;
    EXPECT_TRUE(s.Set("size", std::to_string(width) + "x" + std::to_string(height), &error)) << error;
    for (const auto& [k, v] : keys) EXPECT_TRUE(s.Set(k, v, &error)) << error;
    Encoder enc;
    EXPECT_TRUE(enc.Open(s, &error)) << error;
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::vector<uint8_t> y(static_cast<std::size_t>(width) * height), u(static_cast<std::size_t>(cw) * ch),
        v(static_cast<std::size_t>(cw) * ch);
    auto drain = [&] {
        Mpeg1encPacket p;
        while (enc.Receive(&p)) {
            out->video.insert(out->video.end(), p.data, p.data + p.size);
            VideoPacket vp;
            vp.bytes.assign(p.data, p.data + p.size);
            vp.type = p.type;
            vp.decodePeriod = p.dts;
            vp.repeatCount = p.repeat_count;
            vp.vbvDelay = p.vbv_delay;
            std::string e;
            EXPECT_TRUE(add(std::move(vp), &e)) << e;
            p.data = nullptr;
            out->packets.push_back(p);
        }
    };
    for (int32_t i = 0; i < pictures; ++i) {
        RenderTestPattern(PatternKind::kMovingObject, i, width, height, y.data(), u.data(), v.data());
        Mpeg1encPicture pic{{y.data(), u.data(), v.data()}, {width, cw, cw}, i};
        EXPECT_TRUE(enc.Send(pic));
        drain();
    }
    EXPECT_TRUE(enc.Flush());
    drain();
    EXPECT_TRUE(finish(&error)) << error;
}

// Layer II frames with empty bodies: 44.1 kHz, 224 kbit/s (bit rate index
// 11), stereo, the padding bit on every other frame.
inline std::vector<uint8_t> SilentLayer2Frames(int count, int kbpsIndex = 11, bool mpeg1 = true) {
    std::vector<uint8_t> s;
    for (int i = 0; i < count; ++i) {
        const bool pad = i % 2 == 1;
        const int size = 144 * 224000 / 44100 + (pad ? 1 : 0);
        std::vector<uint8_t> f(static_cast<std::size_t>(size), 0);
        f[0] = 0xFF;
        f[1] = mpeg1 ? 0xFD : 0xF5;
        f[2] = static_cast<uint8_t>((kbpsIndex << 4) | (pad ? 2 : 0));
        f[3] = 0x04;
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

inline int64_t ReadTimestamp(const uint8_t* p) {
    return (static_cast<int64_t>(p[0] & 0x0E) << 29) | (static_cast<int64_t>(p[1]) << 22) |
           (static_cast<int64_t>(p[2] & 0xFE) << 14) | (static_cast<int64_t>(p[3]) << 7) | (p[4] >> 1);
}

}  // namespace mpeg1enc::mux
