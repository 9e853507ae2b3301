#include "ps_muxer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mpeg1enc::mux {

namespace {

void PutTimestamp(uint8_t* p, int prefix, int64_t t) {
    const uint64_t v = static_cast<uint64_t>(t) & ((uint64_t{1} << 33) - 1);
    p[0] = static_cast<uint8_t>((prefix << 4) | ((v >> 29) & 0x0E) | 1);
    p[1] = static_cast<uint8_t>(v >> 22);
    p[2] = static_cast<uint8_t>(((v >> 14) & 0xFE) | 1);
    p[3] = static_cast<uint8_t>(v >> 7);
    p[4] = static_cast<uint8_t>(((v << 1) & 0xFE) | 1);
}

void Put22(uint8_t* p, int64_t v) {  // marker, 22 bits, marker
    p[0] = static_cast<uint8_t>(0x80 | ((v >> 15) & 0x7F));
    p[1] = static_cast<uint8_t>(v >> 7);
    p[2] = static_cast<uint8_t>(((v & 0x7F) << 1) | 1);
}

constexpr int64_t kVcdMuxRate = 3528;         // 1411200 bit/s in units of 50 bytes/s
constexpr std::size_t kPesMaxHeader = 6 + 2 + 10;  // start, length, STD buffer, PTS and DTS

}  // namespace

bool PsMuxer::Emit(const uint8_t* data, std::size_t size) {
    if (failed_) return false;
    if (!write_(data, size)) failed_ = true;
    return !failed_;
}

std::size_t PsMuxer::PackHeader(uint8_t* out, int64_t scr90) const {
    out[0] = 0, out[1] = 0, out[2] = 1, out[3] = 0xBA;
    PutTimestamp(out + 4, 2, scr90);
    Put22(out + 9, muxRate_);
    return 12;
}

std::size_t PsMuxer::SystemHeader(uint8_t* out) const {
    const bool locked = timing_.sequence().bitRate > 0 || vcd_;
    out[0] = 0, out[1] = 0, out[2] = 1, out[3] = 0xBB;
    out[4] = 0, out[5] = 9;  // header_length: 6 + one stream
    Put22(out + 6, muxRate_);                      // rate_bound
    out[9] = static_cast<uint8_t>(vcd_ ? 0x03 : 0x00);  // audio_bound 0, fixed_flag and CSPS_flag for a Video CD
    out[10] = static_cast<uint8_t>(0x80 | (locked ? 0x40 : 0) | 0x20 | 1);  // audio lock, video lock, marker, 1 video
    out[11] = 0xFF;
    out[12] = 0xE0;
    out[13] = static_cast<uint8_t>(0xE0 | 0x20 | ((stdBufferKiB_ >> 8) & 0x1F));  // scale 1: units of 1024 bytes
    out[14] = static_cast<uint8_t>(stdBufferKiB_);
    return 15;
}

std::size_t PsMuxer::PesHeader(uint8_t* out, std::size_t dataBytes, bool timed, const TimedPacket* t) const {
    out[0] = 0, out[1] = 0, out[2] = 1, out[3] = 0xE0;
    std::size_t n = 6;
    out[n++] = static_cast<uint8_t>(0x40 | 0x20 | ((stdBufferKiB_ >> 8) & 0x1F));
    out[n++] = static_cast<uint8_t>(stdBufferKiB_);
    if (timed && t->pts != t->dts) {
        PutTimestamp(out + n, 3, t->pts);
        PutTimestamp(out + n + 5, 1, t->dts);
        n += 10;
    } else if (timed) {
        PutTimestamp(out + n, 2, t->pts);
        n += 5;
    } else {
        out[n++] = 0x0F;
    }
    const std::size_t length = n - 6 + dataBytes;
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return n;
}

bool PsMuxer::WriteGeneral(const TimedPacket& t) {
    std::size_t done = 0;
    while (done < t.bytes.size()) {
        uint8_t head[12 + 15 + kPesMaxHeader];
        std::size_t n = 0;
        const std::size_t packDuration = kPackBytes * 90000 / static_cast<std::size_t>(muxRate_ * 50) + 1;
        // A pack enters at its data's arrival, a pack's time early.
        const int64_t scr = std::max<int64_t>(nextScr_, t.ArrivalOf(done) / 300 - static_cast<int64_t>(packDuration));
        n += PackHeader(head, scr);
        if (!headerWritten_) {
            n += SystemHeader(head + n);
            headerWritten_ = true;
        }
        const bool timed = done == 0;
        const std::size_t room = kPackBytes - n - (timed ? kPesMaxHeader : kPesMaxHeader - 9);
        const std::size_t take = std::min(room, t.bytes.size() - done);
        n += PesHeader(head + n, take, timed, &t);
        if (!Emit(head, n) || !Emit(t.bytes.data() + done, take)) return false;
        nextScr_ = scr + static_cast<int64_t>((n + take) * 90000 / static_cast<std::size_t>(muxRate_ * 50)) + 1;
        done += take;
    }
    return true;
}

bool PsMuxer::WriteVcdSectors(bool flush) {
    // Sectors go out while the video has something due by the next one;
    // flushing, until everything is out.
    auto padding = [](uint8_t* at, std::size_t bytes) {
        const std::size_t length = bytes - 6;
        at[0] = 0, at[1] = 0, at[2] = 1, at[3] = 0xBE;
        at[4] = static_cast<uint8_t>(length >> 8);
        at[5] = static_cast<uint8_t>(length);
        std::memset(at + 6, 0xFF, length);
    };
    while (!pending_.empty()) {
        const int64_t scr = sector_ * kVcdSectorTicks;
        uint8_t sector[kVcdSectorBytes];
        std::size_t n = PackHeader(sector, scr);
        const bool due = pending_.front().ArrivalOf(pendingOffset_) / 300 <= scr + kVcdSectorTicks;
        if (!headerWritten_ || !due) {
            // The system header's sector, or nothing due yet: padding.
            if (headerWritten_ && !flush) return true;  // more packets may come before it is due
            if (!headerWritten_) n += SystemHeader(sector + n);
            headerWritten_ = true;
            padding(sector + n, kVcdSectorBytes - n);
            if (!Emit(sector, kVcdSectorBytes)) return false;
            ++sector_;
            continue;
        }
        // What one video packet takes: its time stamps are those of the
        // first picture that starts in it.
        std::size_t room = kVcdSectorBytes - n - 9;  // start, length, STD buffer, no stamps
        std::size_t used = 0;
        const TimedPacket* stamp = nullptr;
        std::size_t offset = pendingOffset_;
        for (const TimedPacket& t : pending_) {
            if (offset == 0 && !stamp) {
                const std::size_t extra = t.pts != t.dts ? 9 : 4;
                if (used + extra >= room) break;
                room -= extra;
                stamp = &t;
            }
            const std::size_t take = std::min(room - used, t.bytes.size() - offset);
            used += take;
            offset += take;
            if (offset < t.bytes.size() || used == room) break;
            offset = 0;
        }
        if (used < room && !flush) return true;  // wait for the pictures that fill it
        n += PesHeader(sector + n, used, stamp != nullptr, stamp);
        std::size_t copied = 0;
        while (copied < used) {
            TimedPacket& t = pending_.front();
            const std::size_t take = std::min(used - copied, t.bytes.size() - pendingOffset_);
            std::memcpy(sector + n + copied, t.bytes.data() + pendingOffset_, take);
            copied += take;
            pendingOffset_ += take;
            if (pendingOffset_ == t.bytes.size()) {
                pending_.pop_front();
                pendingOffset_ = 0;
            }
        }
        n += used;
        // The stream's last sector: what the video leaves is padding, or the
        // video packet's stuffing where too little is left for a packet.
        if (n < kVcdSectorBytes) {
            if (kVcdSectorBytes - n >= 6) {
                padding(sector + n, kVcdSectorBytes - n);
            } else {
                const std::size_t stuff = kVcdSectorBytes - n;
                const std::size_t at = 12;  // the video packet, after the pack header
                std::memmove(sector + at + 6 + stuff, sector + at + 6, n - at - 6);
                std::memset(sector + at + 6, 0xFF, stuff);
                const std::size_t length = ((sector[at + 4] << 8) | sector[at + 5]) + stuff;
                sector[at + 4] = static_cast<uint8_t>(length >> 8);
                sector[at + 5] = static_cast<uint8_t>(length);
            }
        }
        if (!Emit(sector, kVcdSectorBytes)) return false;
        ++sector_;
    }
    return true;
}

bool PsMuxer::WriteReady(std::string* error) {
    TimedPacket t;
    while (timing_.Pop(&t)) {
        if (!headerWritten_ && muxRate_ == 0) {
            const SequenceInfo& s = timing_.sequence();
            muxRate_ = vcd_ ? kVcdMuxRate
                            : s.bitRate > 0 ? (s.bitRate * 107 / 100 + 399) / 400 : 50000;  // 20 Mbit/s when variable
            // The decoder buffer and a pack to spare.
            stdBufferKiB_ = static_cast<int32_t>((s.vbvBytes + 2 * (vcd_ ? kVcdSectorBytes : kPackBytes) + 1023) / 1024);
            if (vcd_) stdBufferKiB_ = std::max(stdBufferKiB_, 46);
            if (vcd_) sector_ = std::max<int64_t>(0, t.arrival / 300 / kVcdSectorTicks - 2);
        }
        if (vcd_) {
            pending_.push_back(std::move(t));
            if (!WriteVcdSectors(false)) {
                *error = "writing the system stream failed";
                return false;
            }
        } else if (!WriteGeneral(t)) {
            *error = "writing the system stream failed";
            return false;
        }
    }
    return true;
}

bool PsMuxer::Add(VideoPacket packet, std::string* error) {
    if (!timing_.Push(std::move(packet), error)) return false;
    return WriteReady(error);
}

bool PsMuxer::Finish(std::string* error) {
    timing_.Finish();
    if (!WriteReady(error)) return false;
    if (vcd_ && !WriteVcdSectors(true)) {
        *error = "writing the system stream failed";
        return false;
    }
    const uint8_t end[4] = {0, 0, 1, 0xB9};
    if (vcd_) {
        // The end code closes a sector of its own, after padding.
        uint8_t sector[kVcdSectorBytes];
        const std::size_t n = PackHeader(sector, sector_ * kVcdSectorTicks);
        const std::size_t length = kVcdSectorBytes - n - 6 - 4;
        sector[n] = 0, sector[n + 1] = 0, sector[n + 2] = 1, sector[n + 3] = 0xBE;
        sector[n + 4] = static_cast<uint8_t>(length >> 8);
        sector[n + 5] = static_cast<uint8_t>(length);
        std::memset(sector + n + 6, 0xFF, length);
        std::memcpy(sector + kVcdSectorBytes - 4, end, 4);
        if (!Emit(sector, kVcdSectorBytes)) {
            *error = "writing the system stream failed";
            return false;
        }
        return true;
    }
    if (!Emit(end, 4)) {
        *error = "writing the system stream failed";
        return false;
    }
    return true;
}

}  // namespace mpeg1enc::mux
