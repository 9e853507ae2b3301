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

#include "audio_frames.h"
#include "video_timing.h"

namespace mpeg1enc::mux {

constexpr std::size_t kPackBytes = 2048;
constexpr std::size_t kVcdSectorBytes = 2324;
constexpr int64_t kVcdSectorTicks = 1200;  // 90 kHz: 75 sectors a second

class PsMuxer {
public:
    PsMuxer(std::function<bool(const uint8_t*, std::size_t)> write, bool vcd)
        : write_(std::move(write)), vcd_(vcd) {}

    // An MPEG-1 Layer II stream to carry beside the video (before the first
    // packet; it must outlive the muxer): its frames go out as they fall
    // due, up to the end of the video.
    void SetAudio(const AudioStream* audio) { audio_ = AudioSchedule(audio); }

    bool Add(VideoPacket packet, std::string* error);
    // After the last packet: what waits, then the end code.
    bool Finish(std::string* error);

private:
    // Units of one stream waiting to go into packets.
    struct Queue {
        uint8_t id = 0xE0;            // stream_id
        int32_t stdScale = 1;         // STD buffer size unit: 1024 bytes (1) or 128 (0)
        int32_t stdSize = 0;          // in those units
        std::deque<TimedPacket> units;
        std::size_t offset = 0;       // bytes of units.front() already sent
    };

    bool Start(const TimedPacket& first);
    bool WriteReady(std::string* error);
    bool WriteGeneral(Queue& q);
    bool WriteVcdSectors(bool flush);
    void QueueAudio(int64_t arrival, int64_t endPts);
    std::size_t PackHeader(uint8_t* out, int64_t scr90) const;
    std::size_t SystemHeader(uint8_t* out) const;
    // A packet header for `dataBytes` of q's data, stamped with t's times
    // when t is not null.
    static std::size_t PesHeader(uint8_t* out, const Queue& q, std::size_t dataBytes, const TimedPacket* t);
    bool Emit(const uint8_t* data, std::size_t size);

    std::function<bool(const uint8_t*, std::size_t)> write_;
    bool vcd_;
    VideoTiming timing_;
    AudioSchedule audio_{nullptr};
    bool failed_ = false;
    bool started_ = false;
    bool headerWritten_ = false;
    int64_t muxRate_ = 0;          // units of 50 bytes/s
    int64_t nextScr_ = -1;         // 90 kHz: when the next pack may start (general)
    int64_t videoEnd_ = 0;         // 90 kHz: the last picture's display ends
    Queue video_, audioQueue_;
    int64_t sector_ = 0;           // Video CD
};

}  // namespace mpeg1enc::mux
