/*
 * Turns coded-order video packets into packets stamped with presentation, decoding and arrival
 * times. The first Push reads the picture rate and bit rate from the sequence header, and the
 * later time arithmetic rests on them. With B pictures, an anchor waits in waiting_ until the next
 * anchor's decode period gives its presentation time; Release then moves it and its B pictures to
 * ready_, where Pop takes them in coded order. Finish must follow the last Push to free what still
 * waits.
 */
#include "video_timing.h"

#include <algorithm>
#include <utility>

namespace mpeg1enc::mux {

namespace {
struct Rate {
    int32_t num, den;
};
// picture_rate codes 1..8.
constexpr Rate kRates[9] = {{0, 0},  {24000, 1001}, {24, 1}, {25, 1},  {30000, 1001},
                            {30, 1}, {50, 1},       {60000, 1001}, {60, 1}};
}  // namespace

// The mask wraps times modulo 2^33. The bits go out in groups of 3, 15 and 15, each closed by a
// marker bit: prefix 2 with 90000 ticks gives the hex bytes 21 00 05 BF 21.
void PutPesTimestamp(uint8_t* p, int prefix, int64_t ticks) {
    const uint64_t v = static_cast<uint64_t>(ticks) & ((uint64_t{1} << 33) - 1);
    p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

bool ParseSequenceHeader(const uint8_t* d, std::size_t size, SequenceInfo* info, std::string* error) {
    if (size < 12 || d[0] != 0 || d[1] != 0 || d[2] != 1 || d[3] != 0xB3) {
        *error = "the video does not start with a sequence header";
        return false;
    }
    const int32_t code = d[7] & 15;
    if (code < 1 || code > 8) {
        *error = "the sequence header's picture_rate " + std::to_string(code) + " is not a rate";
        return false;
    }
    info->rateNum = kRates[code].num;
    info->rateDen = kRates[code].den;
    // 18 bits in units of 400 bit/s, all ones meaning variable: a field of 2875 gives 1150000.
    const uint32_t bitRateField = (static_cast<uint32_t>(d[8]) << 10) | (static_cast<uint32_t>(d[9]) << 2) | (d[10] >> 6);
    info->bitRate = bitRateField == 0x3FFFF ? 0 : static_cast<int64_t>(bitRateField) * 400;
    const uint32_t vbvCode = ((static_cast<uint32_t>(d[10]) & 0x1F) << 5) | (d[11] >> 3);
    info->vbvBytes = static_cast<int32_t>(vbvCode * 2048);
    return true;
}

int64_t VideoTiming::Ticks(int64_t periods) const {
    // Exact: 29.97 pictures/s is 3003 ticks a period, 23.976 is 3753.75.
    const int64_t t = periods * 90000 * info_.rateDen;
    // Rounds down for negative periods too: -1 period at 24000/1001 is -3753.75 ticks and gives
    // -3754.
    return t >= 0 ? t / info_.rateNum : -((-t + info_.rateNum - 1) / info_.rateNum);
}

TimedPacket VideoTiming::Timed(VideoPacket& p, int64_t ptsPeriod) {
    TimedPacket t;
    t.dts = kStartTicks + Ticks(p.decodePeriod);
    t.pts = kStartTicks + Ticks(ptsPeriod);
    t.bitRate = info_.bitRate;
    if (info_.bitRate > 0) {
        t.arrival = arrivalBase_ + bytesSoFar_ * 8 * 27000000 / info_.bitRate;
    } else {
        t.arrival = std::max(lastArrival_, 300 * (t.dts - kVariableLeadTicks));
    }
    lastArrival_ = t.arrival;
    // Added after the arrival is computed, since that is the time of this packet's first byte, and
    // before the move empties the vector.
    bytesSoFar_ += static_cast<int64_t>(p.bytes.size());
    t.bytes = std::move(p.bytes);
    return t;
}

void VideoTiming::Release(int64_t nextAnchorPeriod) {
    while (!waiting_.empty()) {
        VideoPacket& p = waiting_.front();
        const bool anchor = p.type != 'B';
        ready_.push_back(Timed(p, anchor ? nextAnchorPeriod : p.decodePeriod));
        waiting_.pop_front();
    }
}

bool VideoTiming::Push(VideoPacket packet, std::string* error) {
    if (!started_) {
        if (!ParseSequenceHeader(packet.bytes.data(), packet.bytes.size(), &info_, error)) return false;
        started_ = true;
        hasB_ = packet.decodePeriod < 0;
        // Under constant bit rate the first picture is decoded its vbv_delay
        // after its first byte arrived.
        const int32_t delay = packet.vbvDelay != 0xFFFF ? packet.vbvDelay : static_cast<int32_t>(kVariableLeadTicks);
        arrivalBase_ = 300 * (kStartTicks + Ticks(packet.decodePeriod) - delay);
    }
    nextDecodePeriod_ = packet.decodePeriod + 1 + packet.repeatCount;
    if (!hasB_) {  // every picture shown as it is decoded
        ready_.push_back(Timed(packet, packet.decodePeriod));
        return true;
    }
    // Only an anchor's B pictures follow it in coded order.
    if (packet.type == 'B') {
        if (waiting_.empty()) ready_.push_back(Timed(packet, packet.decodePeriod));
        else waiting_.push_back(std::move(packet));
        return true;
    }
    Release(packet.decodePeriod);
    // Both values are read before the packet is moved away. An anchor decoded at 4 with two
    // skipped pictures is shown at 5, and the next picture decodes at 7.
    const bool repeated = packet.repeatCount > 0;
    const int64_t shown = packet.decodePeriod + 1;
    waiting_.push_back(std::move(packet));
    // Its skipped pictures are the anchors that follow it.
    if (repeated) Release(shown);
    return true;
}

void VideoTiming::Finish() { Release(nextDecodePeriod_); }

bool VideoTiming::Pop(TimedPacket* out) {
    if (ready_.empty()) return false;
    *out = std::move(ready_.front());
    ready_.pop_front();
    return true;
}

}  // namespace mpeg1enc::mux
