#include "vbv_model.h"

#include <algorithm>

namespace mpeg1enc {

namespace {

constexpr int64_t kClock = 27000000;

// The start code at or after `from`: its offset and code, or size when none.
std::size_t NextStartCode(const uint8_t* d, std::size_t size, std::size_t from, uint8_t* code) {
    for (std::size_t i = from; i + 3 < size; ++i) {
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            *code = d[i + 3];
            return i;
        }
    }
    return size;
}

bool IsSlice(uint8_t code) { return code >= 0x01 && code <= 0xAF; }

// Picture periods in 27 MHz ticks by picture_rate code.
constexpr int64_t kPeriod27MHz[9] = {0, 1126125, 1125000, 1080000, 900900, 900000, 540000, 450450, 450000};

uint32_t Read32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

VbvFault VbvModel::Add(const uint8_t* data, std::size_t size, int64_t* bits) {
    VbvFault fault = VbvFault::kNone;
    int64_t by = 0;
    if (bits) *bits = 0;
    const int64_t packetEnd = written_ + 8 * static_cast<int64_t>(size);
    uint8_t code = 0;
    std::size_t at = NextStartCode(data, size, 0, &code);
    if (!configured_) {
        configured_ = true;
        // sequence_header: size (24 bits), aspect and rate codes (4 + 4),
        // bit_rate (18), marker, vbv_buffer_size (10).
        if (at + 12 <= size && code == 0xB3) {
            const int32_t rateCode = data[at + 7] & 15;
            const int64_t bitRate = (Read32(data + at + 8) >> 14) & 0x3FFFF;
            const int64_t vbvCode = (Read32(data + at + 10) >> 19) & 0x3FF;
            modelled_ = bitRate != 0x3FFFF && bitRate > 0 && rateCode >= 1 && rateCode <= 8;
            rate_ = 400 * bitRate;
            capacity_ = 16384 * vbvCode;
            period27_ = modelled_ ? kPeriod27MHz[rateCode] : 0;
        }
    }
    if (!modelled_) {
        written_ = packetEnd;
        return VbvFault::kNone;
    }
    while (at < size) {
        if (code != 0x00) {  // not a picture
            at = NextStartCode(data, size, at + 4, &code);
            continue;
        }
        const std::size_t picture = at;
        // The picture runs to the next start code that is not a slice's.
        do {
            at = NextStartCode(data, size, at + 4, &code);
        } while (at < size && IsSlice(code));
        const int64_t startCodeEnd = written_ + 8 * static_cast<int64_t>(picture + 4);
        const int64_t end = written_ + 8 * static_cast<int64_t>(at);
        if (!started_) {
            // vbv_delay: the 16 bits after temporal_reference (10) and type (3).
            const uint32_t header = picture + 8 <= size ? Read32(data + picture + 4) : 0;
            const int64_t vbvDelay = (header >> 3) & 0xFFFF;
            if (vbvDelay == 0xFFFF) {
                modelled_ = false;
                written_ = packetEnd;
                return VbvFault::kNone;
            }
            start_ = static_cast<Wide>(startCodeEnd) * kClock + static_cast<Wide>(vbvDelay) * 300 * rate_;
            started_ = true;
        }
        const Wide decode = start_ + static_cast<Wide>(pictures_) * period27_ * rate_;
        const int64_t due = static_cast<int64_t>(decode / kClock);
        // Bits after this packet may not exist yet: the overflow test counts
        // only what has been written, so it never blames a picture wrongly.
        const int64_t arrived = std::min(due, packetEnd);
        if (fault == VbvFault::kNone) {
            if (due < end) {
                fault = VbvFault::kUnderflow;
                by = end - due;
            } else if (arrived - removed_ > capacity_) {
                fault = VbvFault::kOverflow;
                by = arrived - removed_ - capacity_;
            }
        }
        removed_ = end;
        lastDue_ = due;
        ++pictures_;
    }
    written_ = packetEnd;
    if (bits) *bits = by;
    return fault;
}

}  // namespace mpeg1enc
