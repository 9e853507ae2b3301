// MPEG transport stream (ISO/IEC 13818-1) around the host's video packets:
// 188-byte packets, a PAT and a PMT (one program, MPEG-1 video on
// kVideoPid, which carries the PCR), one PES packet per host packet with
// its PTS and DTS, continuity counters per PID.
//
// Clock references follow the video's own decoder buffer model
// (video_timing.h): a PCR at the first TS packet of every picture and
// wherever kPcrIntervalTicks have passed since the last one; PCR-only
// packets fill longer gaps between pictures (very low picture rates).  The
// PAT and PMT come first and again every kTableIntervalTicks.  Written as
// it goes, so the output may be a pipe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "audio_frames.h"
#include "video_timing.h"

namespace mpeg1enc::mux {

constexpr uint16_t kPmtPid = 0x1000;
constexpr uint16_t kVideoPid = 0x100;
constexpr uint16_t kAudioPid = 0x101;
constexpr int64_t kPcrIntervalTicks = 3600;    // 40 ms (the standard allows 100)
constexpr int64_t kTableIntervalTicks = 9000;  // 100 ms

// CRC-32 of PSI sections (polynomial 0x04C11DB7, no reflection, initial
// value all ones).
uint32_t PsiCrc32(const uint8_t* data, std::size_t size);

class TsMuxer {
public:
    // write: takes whole TS packets; false stops the muxer.
    explicit TsMuxer(std::function<bool(const uint8_t*, std::size_t)> write) : write_(std::move(write)) {}

    // An MPEG-1 Layer II stream to carry beside the video (before the first
    // packet; it must outlive the muxer): its frames go out as they fall
    // due, each in a PES of its own, up to the end of the video.
    void SetAudio(const AudioStream* audio) { audio_ = AudioSchedule(audio); }

    // Live streams: the PAT and PMT also go right ahead of every I
    // picture's PES, so that a viewer who joins there has them first.
    void SetTablesAtRandomAccess(bool on) { tablesAtRandomAccess_ = on; }

    // Packets in coded order, as the host gives them.  A packet of type 'E'
    // (the end code alone, from a low-delay host) goes out at once, in a
    // PES without time stamps.
    bool Add(VideoPacket packet, std::string* error);
    // After the last packet.
    bool Finish(std::string* error);

private:
    bool WriteReady(std::string* error);
    bool WritePes(const TimedPacket& p);
    // The audio frames that enter before `arrival` (27 MHz), or all before
    // the video ends.
    bool WriteAudioUntil(int64_t arrival, int64_t endPts);
    bool WritePayload(uint16_t pid, uint8_t& continuity, const uint8_t* header, std::size_t headerSize,
                      const TimedPacket& t, bool clock);
    bool WriteTables(int64_t pcr);
    bool WritePcrOnly(int64_t pcr);
    bool Emit(const uint8_t* packet);

    std::function<bool(const uint8_t*, std::size_t)> write_;
    VideoTiming timing_;
    uint8_t continuity_[4] = {};  // PAT, PMT, video, audio
    AudioSchedule audio_{nullptr};
    int64_t videoEnd_ = 0;        // 90 kHz: the last picture's display ends
    int64_t lastPcr_ = -1;        // 27 MHz
    int64_t lastTables_ = -1;     // 27 MHz
    bool failed_ = false;
    bool randomAccess_ = false;   // the packet being written holds an I picture
    bool tablesAtRandomAccess_ = false;
};

}  // namespace mpeg1enc::mux
