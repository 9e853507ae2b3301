// MPEG-1 system stream (ISO/IEC 11172-1) around the host's video packets:
// packs with their SCR and mux rate, a system header in the first pack,
// video packets with the STD buffer size and PTS/DTS of the pictures that
// start in them, an end code.
//
// The video's bytes enter the system target decoder when the video's own
// decoder buffer model (video_timing.h) says they arrive, so its buffer
// holds no more than the video's VBV plus one pack.  Two layouts:
//   - general: one pack of up to kPackBytes per video packet, the SCR
//     following the arrivals (a pack may wait for its data);
//   - Video CD: every pack one 2324-byte sector at 75 sectors/s (mux rate
//     1411200 bit/s), each a video packet or, when the video has nothing
//     due, a padding packet; the first sector holds the system header.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <deque>

#include "video_timing.h"

namespace mpeg1enc::mux {

constexpr std::size_t kPackBytes = 2048;
constexpr std::size_t kVcdSectorBytes = 2324;
constexpr int64_t kVcdSectorTicks = 1200;  // 90 kHz: 75 sectors a second

class PsMuxer {
public:
    PsMuxer(std::function<bool(const uint8_t*, std::size_t)> write, bool vcd)
        : write_(std::move(write)), vcd_(vcd) {}

    bool Add(VideoPacket packet, std::string* error);
    // After the last packet: what waits, then the end code.
    bool Finish(std::string* error);

private:
    bool WriteReady(std::string* error);
    bool WriteGeneral(const TimedPacket& t);
    bool WriteVcdSectors(bool flush);
    std::size_t PackHeader(uint8_t* out, int64_t scr90) const;
    std::size_t SystemHeader(uint8_t* out) const;
    std::size_t PesHeader(uint8_t* out, std::size_t dataBytes, bool first, const TimedPacket* times) const;
    bool Emit(const uint8_t* data, std::size_t size);

    std::function<bool(const uint8_t*, std::size_t)> write_;
    bool vcd_;
    VideoTiming timing_;
    bool failed_ = false;
    bool headerWritten_ = false;
    int64_t muxRate_ = 0;          // units of 50 bytes/s
    int32_t stdBufferKiB_ = 0;
    int64_t nextScr_ = -1;         // 90 kHz: when the next pack may start (general)
    // Video CD: pictures not yet all in sectors.
    std::deque<TimedPacket> pending_;
    std::size_t pendingOffset_ = 0;  // bytes of pending_.front() already sent
    int64_t sector_ = 0;
};

}  // namespace mpeg1enc::mux
