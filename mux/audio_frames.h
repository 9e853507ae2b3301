// An MPEG-1 Layer II audio elementary stream (.mp2), read whole and cut
// into its frames for the container writers: no audio is coded here, the
// frame headers give the timing.  Every frame holds 1152 samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "video_timing.h"

namespace mpeg1enc::mux {

struct AudioFrame {
    std::size_t offset = 0, size = 0;
};

struct AudioStream {
    std::vector<uint8_t> bytes;
    std::vector<AudioFrame> frames;
    int32_t sampleRate = 0;   // 32000, 44100 or 48000
    int32_t bitRate = 0;      // bits per second
    int32_t channels = 0;     // 1 or 2
    // 90 kHz ticks from the first frame's start to frame i's (exact, floored).
    int64_t FrameTicks(std::size_t i) const {
        return static_cast<int64_t>(i) * 1152 * 90000 / sampleRate;
    }
};

// Cuts `bytes` into Layer II frames.  False, with a message, for anything
// that is not an MPEG-1 Layer II stream of one sample rate and bit rate
// (free format included), that ends inside a frame (truncated), or that
// has no whole frame; ID3 tags in front (v2) and at the end (v1) are left
// out.
bool ParseLayer2(std::vector<uint8_t> bytes, AudioStream* out, std::string* error);

// The audio's frames in the order they go out, timed against the video:
// the first frame is heard as the first picture is shown (kStartTicks),
// and each frame enters the decoder kLeadFrames frames before it is heard.
class AudioSchedule {
public:
    static constexpr int64_t kLeadFrames = 1;

    explicit AudioSchedule(const AudioStream* stream) : stream_(stream) {}
    bool Active() const { return stream_ && next_ < stream_->frames.size(); }
    const AudioStream* stream() const { return stream_; }
    int64_t NextPts() const { return kStartTicks + stream_->FrameTicks(next_); }
    int64_t NextArrival() const {  // 27 MHz
        return 300 * (NextPts() - kLeadFrames * 1152 * 90000 / stream_->sampleRate);
    }
    // The next frame enters by `arrival` (27 MHz) and is heard before `endPts`.
    bool DueBy(int64_t arrival, int64_t endPts) const {
        return Active() && NextArrival() <= arrival && NextPts() < endPts;
    }
    TimedPacket Take() {
        TimedPacket t;
        const AudioFrame& f = stream_->frames[next_];
        t.bytes.assign(stream_->bytes.begin() + static_cast<std::ptrdiff_t>(f.offset),
                       stream_->bytes.begin() + static_cast<std::ptrdiff_t>(f.offset + f.size));
        t.pts = t.dts = NextPts();
        t.arrival = NextArrival();
        ++next_;
        return t;
    }

private:
    const AudioStream* stream_;
    std::size_t next_ = 0;
};

}  // namespace mpeg1enc::mux
