// Presentation and decoding times of the host's video packets, for the
// container writers.
//
// Packets arrive in coded order with their decoding period (the host's
// dts: picture periods at the coded rate).  A B picture is shown as it is
// decoded; an anchor (I or P picture) when the next anchor is decoded, so an
// anchor and the B pictures after it wait until the next anchor (or the end)
// says when the anchor is shown.  Times are in 90 kHz ticks, decoding of the
// first picture at kStartTicks.
//
// Each packet's bytes also get an arrival time (27 MHz) for the clock
// references: under constant bit rate the stream's bytes arrive at its bit
// rate, placed so that each picture is decoded its vbv_delay after its
// first byte arrived (the decoder buffer the stream describes); a stream
// without a bit rate arrives kVariableLeadTicks before each picture's
// decoding.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace mpeg1enc::mux {

constexpr int64_t kStartTicks = 90000;        // 1 s: room for the clock reference before it
constexpr int64_t kVariableLeadTicks = 18000; // 0.2 s

// What the sequence header at the front of the first packet says.
struct SequenceInfo {
    int32_t rateNum = 25, rateDen = 1;  // picture rate
    int64_t bitRate = 0;                // bits per second; 0: variable
    int32_t vbvBytes = 0;               // decoder buffer
};
// False when the bytes do not start with a sequence header of a known rate.
bool ParseSequenceHeader(const uint8_t* data, std::size_t size, SequenceInfo* info, std::string* error);

// A 33-bit 90 kHz time stamp as packet headers carry it: a 4-bit prefix
// ('0010' PTS alone, '0011' PTS then '0001' DTS, '0010' also an MPEG-1
// SCR) and marker bits, 5 bytes.
void PutPesTimestamp(uint8_t* p, int prefix, int64_t ticks);

struct VideoPacket {
    std::vector<uint8_t> bytes;
    char type = 'I';
    int64_t decodePeriod = 0;  // the host packet's dts
    int32_t repeatCount = 0;   // skipped pictures that follow in the same bytes
    int32_t vbvDelay = 0xFFFF; // 90 kHz; 0xFFFF: none
};

struct TimedPacket {
    std::vector<uint8_t> bytes;
    int64_t pts = 0, dts = 0;  // 90 kHz
    int64_t arrival = 0;       // 27 MHz: when the first byte is in the decoder's buffer at the latest
    int64_t bitRate = 0;       // the stream's; 0: variable, all bytes at `arrival`

    // 27 MHz arrival of the byte `offset` bytes into the packet.
    int64_t ArrivalOf(std::size_t offset) const {
        return bitRate > 0 ? arrival + static_cast<int64_t>(offset) * 8 * 27000000 / bitRate : arrival;
    }
};

class VideoTiming {
public:
    // False (with a message) for a first packet without a sequence header.
    bool Push(VideoPacket packet, std::string* error);
    // No more packets: what waits becomes ready.
    void Finish();
    bool Pop(TimedPacket* out);

    const SequenceInfo& sequence() const { return info_; }
    bool started() const { return started_; }
    // 90 kHz ticks of `periods` picture periods.
    int64_t Ticks(int64_t periods) const;

private:
    void Release(int64_t nextAnchorPeriod);
    TimedPacket Timed(VideoPacket& p, int64_t ptsPeriod);

    SequenceInfo info_;
    bool started_ = false;
    bool hasB_ = false;            // the host's dts counts one period less
    int64_t arrivalBase_ = 0;      // 27 MHz time of the stream's first byte (constant rate)
    int64_t bytesSoFar_ = 0;
    int64_t lastArrival_ = 0;
    int64_t nextDecodePeriod_ = 0; // after the newest packet and its skipped pictures
    std::deque<VideoPacket> waiting_;  // an anchor and the B pictures after it
    std::deque<TimedPacket> ready_;
};

}  // namespace mpeg1enc::mux
