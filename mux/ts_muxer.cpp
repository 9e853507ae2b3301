/*
 * Cuts timed pictures and audio frames into 188-byte packets. Add hands each picture to timing_,
 * WriteReady pops those whose times are settled, and WritePes writes what has to precede a picture
 * (tables, clock-only packets, due audio) before WritePayload splits its PES. Packets leave
 * through Emit, which stays shut after one failed write. Arrivals, lastPcr_ and lastTables_ count
 * 27 MHz ticks, while PTS, DTS and videoEnd_ count 90 kHz, hence the factors of 300. Finish comes
 * last, since audio can outlast the final picture's arrival.
 */
#include "ts_muxer.h"

#include <algorithm>
#include <cstring>

namespace mpeg1enc::mux {

namespace {

constexpr std::size_t kPacket = 188;

// Splits the clock into a 33-bit 90 kHz base, which wraps, and a 9-bit remainder of 0 to 299, with
// six reserved one bits between them. For 1080000 (40 ms) the base is 3600 and the remainder 0,
// giving 00 00 07 08 7E 00.
void PutPcr(uint8_t* p, int64_t pcr27) {
    const uint64_t base = static_cast<uint64_t>(pcr27 / 300) & ((uint64_t{1} << 33) - 1);
    const uint32_t ext = static_cast<uint32_t>(pcr27 % 300);
    p[0] = static_cast<uint8_t>(base >> 25);
    p[1] = static_cast<uint8_t>(base >> 17);
    p[2] = static_cast<uint8_t>(base >> 9);
    p[3] = static_cast<uint8_t>(base >> 1);
    p[4] = static_cast<uint8_t>(((base & 1) << 7) | 0x7E | (ext >> 8));
    p[5] = static_cast<uint8_t>(ext);
}

// adaptation is 1 for payload only, 2 for an adaptation field only, 3 for both. Callers let
// continuity run through all 8 bits; since 256 is a multiple of 16, its low four bits still step
// evenly when it wraps.
void Header(uint8_t* p, uint16_t pid, bool unitStart, int adaptation, uint8_t continuity) {
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((unitStart ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = static_cast<uint8_t>((adaptation << 4) | (continuity & 15));
}

}  // namespace

// Bytes enter at the top of the register, most significant bit first, and the result is not
// inverted, so it is stored high byte first.
uint32_t PsiCrc32(const uint8_t* data, std::size_t size) {
    uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

bool TsMuxer::Emit(const uint8_t* packet) {
    if (failed_) return false;
    if (!write_(packet, kPacket)) failed_ = true;
    return !failed_;
}

bool TsMuxer::WriteTables(int64_t pcr) {
    // One section per packet: a pointer field, the section, its CRC, then 0xFF.
    auto table = [&](uint16_t pid, uint8_t& continuity, const uint8_t* section, std::size_t size) {
        uint8_t p[kPacket];
        std::memset(p, 0xFF, sizeof p);
        Header(p, pid, true, 1, continuity++);
        p[4] = 0;  // pointer_field
        std::memcpy(p + 5, section, size);
        const uint32_t crc = PsiCrc32(section, size);
        for (int i = 0; i < 4; ++i) p[5 + size + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        return Emit(p);
    };
    // The length byte counts what follows it, CRC included: 12 - 3 + 4 = 13 here, and 18 or 23 for
    // the PMT's 17 or 22 bytes.
    const uint8_t pat[] = {0x00, 0xB0, 13, 0x00, 0x01, 0xC1, 0x00, 0x00,
                           0x00, 0x01, static_cast<uint8_t>(0xE0 | (kPmtPid >> 8)), static_cast<uint8_t>(kPmtPid)};
    const bool audio = audio_.stream() != nullptr;
    // The audio entry is the last five bytes, so without audio the table is simply cut at 17 and
    // the CRC follows there.
    uint8_t pmt[22] = {0x02, 0xB0, static_cast<uint8_t>(audio ? 23 : 18), 0x00, 0x01, 0xC1, 0x00, 0x00,
                       static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<uint8_t>(kVideoPid), 0xF0, 0x00,
                       0x01,  // stream_type: MPEG-1 video
                       static_cast<uint8_t>(0xE0 | (kVideoPid >> 8)), static_cast<uint8_t>(kVideoPid), 0xF0, 0x00,
                       0x03,  // stream_type: MPEG-1 audio
                       static_cast<uint8_t>(0xE0 | (kAudioPid >> 8)), static_cast<uint8_t>(kAudioPid), 0xF0, 0x00};
    lastTables_ = pcr;
    return table(0, continuity_[0], pat, sizeof pat) && table(kPmtPid, continuity_[1], pmt, audio ? 22 : 17);
}

bool TsMuxer::WritePcrOnly(int64_t pcr) {
    uint8_t p[kPacket];
    std::memset(p, 0xFF, sizeof p);
    Header(p, kVideoPid, false, 2, continuity_[2]);  // no payload: the counter stays
    // 183 bytes after this length byte fill the packet: 4 + 1 + 183 = 188.
    p[4] = 183;
    p[5] = 0x10;
    PutPcr(p + 6, pcr);
    lastPcr_ = pcr;
    return Emit(p);
}

// Sends header and t.bytes as one run of bytes. With clock set, the first packet carries a PCR,
// and so does any later one whose data arrives a full interval after the last PCR.
bool TsMuxer::WritePayload(uint16_t pid, uint8_t& continuity, const uint8_t* header, std::size_t headerSize,
                           const TimedPacket& t, bool clock) {
    const std::size_t total = headerSize + t.bytes.size();
    std::size_t done = 0;  // of header + bytes
    bool first = true;
    while (done < total) {
        uint8_t p[kPacket];
        // PES header bytes count as arriving with the first byte of the picture or frame.
        const std::size_t esOffset = done > headerSize ? done - headerSize : 0;
        const int64_t arrival = t.ArrivalOf(esOffset);
        const bool pcr = clock && (first || arrival - lastPcr_ >= 300 * kPcrIntervalTicks);
        std::size_t adaptation = pcr ? 8 : 0;  // length byte, flags, PCR
        std::size_t room = kPacket - 4 - adaptation;
        const std::size_t left = total - done;
        // With 100 bytes left and no PCR, the field grows to 84 bytes: a length byte of 83, a
        // flags byte and 82 of stuffing. With 183 left it is the length byte alone, 0, and has no
        // flags.
        if (left < room) {
            // The last packet: the adaptation field stuffs what the payload leaves.
            adaptation += room - left;
            room = left;
        }
        Header(p, pid, first, adaptation ? 3 : 1, continuity++);
        if (adaptation) {
            p[4] = static_cast<uint8_t>(adaptation - 1);
            if (adaptation > 1) {
                p[5] = static_cast<uint8_t>((pcr ? 0x10 : 0) | (first && clock && randomAccess_ ? 0x40 : 0));
                std::size_t at = 6;
                if (pcr) {
                    PutPcr(p + 6, arrival);
                    lastPcr_ = arrival;
                    at += 6;
                }
                std::memset(p + at, 0xFF, 4 + adaptation - at);
            }
        }
        uint8_t* out = p + 4 + adaptation;
        for (std::size_t n = 0; n < room; ++n, ++done)
            out[n] = done < headerSize ? header[done] : t.bytes[done - headerSize];
        if (!Emit(p)) return false;
        first = false;
    }
    return true;
}

bool TsMuxer::WriteAudioUntil(int64_t arrival, int64_t endPts) {
    while (audio_.DueBy(arrival, endPts)) {
        const TimedPacket a = audio_.Take();
        uint8_t header[14] = {0, 0, 1, 0xC0};
        // Counts what follows the length field: two flag bytes, the header length and five bytes
        // of PTS, then the frame.
        const std::size_t length = 8 + a.bytes.size();
        header[4] = static_cast<uint8_t>(length >> 8);
        header[5] = static_cast<uint8_t>(length);
        header[6] = 0x84;
        header[7] = 0x80;  // PTS
        header[8] = 5;
        PutPesTimestamp(header + 9, 2, a.pts);
        if (!WritePayload(kAudioPid, continuity_[3], header, sizeof header, a, false)) return false;
    }
    return true;
}

bool TsMuxer::WritePes(const TimedPacket& t) {
    const bool tablesDue = lastTables_ < 0 || t.arrival - lastTables_ >= 300 * kTableIntervalTicks ||
                           (tablesAtRandomAccess_ && randomAccess_);
    // A live picture's message starts with its tables (a viewer who joins
    // at an I picture reads them first), ahead of any clock-only packet.
    const bool tablesFirst = tablesAtRandomAccess_;
    if (tablesDue && tablesFirst && !WriteTables(t.arrival)) return false;
    // Long gaps between pictures still get a clock reference every interval.
    while (lastPcr_ >= 0 && t.arrival - lastPcr_ > 300 * kPcrIntervalTicks)
        if (!WritePcrOnly(lastPcr_ + 300 * kPcrIntervalTicks)) return false;
    if (tablesDue && !tablesFirst && !WriteTables(t.arrival)) return false;
    // Audio waits until a first PCR has gone out. The video's end is still unknown, so no end time
    // limits it.
    if (lastPcr_ >= 0 && !WriteAudioUntil(t.arrival, INT64_MAX)) return false;

    uint8_t header[19] = {0, 0, 1, 0xE0};
    const bool both = t.pts != t.dts;
    const std::size_t headerSize = both ? 19 : 14;
    const std::size_t length = headerSize - 6 + t.bytes.size();
    // A length over 16 bits is sent as 0, meaning unspecified, which transport streams allow for
    // video only.
    header[4] = length <= 0xFFFF ? static_cast<uint8_t>(length >> 8) : 0;
    header[5] = length <= 0xFFFF ? static_cast<uint8_t>(length) : 0;
    header[6] = 0x84;  // data_alignment_indicator: a picture starts here
    header[7] = both ? 0xC0 : 0x80;
    header[8] = static_cast<uint8_t>(headerSize - 9);
    PutPesTimestamp(header + 9, both ? 3 : 2, t.pts);
    if (both) PutPesTimestamp(header + 14, 1, t.dts);
    // Pictures come in coded order, so a B picture may be shown before one already sent; the
    // maximum keeps the latest end.
    videoEnd_ = std::max(videoEnd_, t.pts + timing_.Ticks(1));
    return WritePayload(kVideoPid, continuity_[2], header, headerSize, t, true);
}

bool TsMuxer::WriteReady(std::string* error) {
    TimedPacket t;
    while (timing_.Pop(&t)) {
        randomAccess_ = false;
        // An I picture's packet: the picture start code's type is in its bytes.
        for (std::size_t i = 0; i + 5 < t.bytes.size(); ++i) {
            if (t.bytes[i] == 0 && t.bytes[i + 1] == 0 && t.bytes[i + 2] == 1 && t.bytes[i + 3] == 0x00) {
                randomAccess_ = ((t.bytes[i + 5] >> 3) & 7) == 1;
                break;
            }
        }
        if (!WritePes(t)) {
            *error = "writing the transport stream failed";
            return false;
        }
    }
    return true;
}

bool TsMuxer::Add(VideoPacket packet, std::string* error) {
    if (packet.type != 'E') {
        if (!timing_.Push(std::move(packet), error)) return false;
        return WriteReady(error);
    }
    // Pictures still held in timing_ have to go out ahead of the end code.
    timing_.Finish();
    if (!WriteReady(error)) return false;
    TimedPacket t;
    t.bytes = std::move(packet.bytes);
    t.arrival = std::max<int64_t>(lastPcr_, 0);
    // The length has one byte here, enough because at most 64 bytes are accepted: a 4-byte end
    // code gives 7.
    const uint8_t header[9] = {0, 0, 1, 0xE0, 0, static_cast<uint8_t>(3 + t.bytes.size()), 0x80, 0, 0};
    if (t.bytes.size() > 64 || !WritePayload(kVideoPid, continuity_[2], header, sizeof header, t, false)) {
        *error = "writing the transport stream failed";
        return false;
    }
    return true;
}

bool TsMuxer::Finish(std::string* error) {
    timing_.Finish();
    if (!WriteReady(error)) return false;
    // The audio heard while the last pictures are shown.
    while (audio_.Active() && audio_.NextPts() < videoEnd_) {
        // No picture is left to carry the clock, so clock-only packets lead up to each remaining
        // frame's arrival.
        const int64_t next = audio_.NextArrival();
        while (!failed_ && next - lastPcr_ > 300 * kPcrIntervalTicks) WritePcrOnly(lastPcr_ + 300 * kPcrIntervalTicks);
        if (failed_ || !WriteAudioUntil(next, videoEnd_)) break;
    }
    if (failed_) {
        *error = "writing the transport stream failed";
        return false;
    }
    return true;
}

}  // namespace mpeg1enc::mux
