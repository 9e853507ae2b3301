#include "ps_muxer.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace mpeg1enc::mux {

namespace {

void Put22(uint8_t* p, int64_t v) {  // marker, 22 bits, marker
    p[0] = static_cast<uint8_t>(0x80 | ((v >> 15) & 0x7F));
    p[1] = static_cast<uint8_t>(v >> 7);
    p[2] = static_cast<uint8_t>(((v & 0x7F) << 1) | 1);
}

void Padding(uint8_t* at, std::size_t bytes) {
    const std::size_t length = bytes - 6;
    at[0] = 0, at[1] = 0, at[2] = 1, at[3] = 0xBE;
    at[4] = static_cast<uint8_t>(length >> 8);
    at[5] = static_cast<uint8_t>(length);
    std::memset(at + 6, 0xFF, length);
}

constexpr int64_t kVcdMuxRate = 3528;  // 1411200 bit/s in units of 50 bytes/s
constexpr std::size_t kUnstamped = 9;  // start, length, STD buffer, 0x0F
std::size_t StampBytes(const TimedPacket& t) { return t.pts != t.dts ? 10 : 5; }

}  // namespace

bool PsMuxer::Emit(const uint8_t* data, std::size_t size) {
    if (failed_) return false;
    if (!write_(data, size)) failed_ = true;
    return !failed_;
}

std::size_t PsMuxer::PackHeader(uint8_t* out, int64_t scr90) const {
    out[0] = 0, out[1] = 0, out[2] = 1, out[3] = 0xBA;
    PutPesTimestamp(out + 4, 2, scr90);
    Put22(out + 9, muxRate_);
    return 12;
}

std::size_t PsMuxer::SystemHeader(uint8_t* out) const {
    const bool audio = audio_.stream() != nullptr;
    const bool locked = timing_.sequence().bitRate > 0 || vcd_;
    out[0] = 0, out[1] = 0, out[2] = 1, out[3] = 0xBB;
    out[4] = 0, out[5] = static_cast<uint8_t>(audio ? 12 : 9);  // 6 + 3 per stream
    Put22(out + 6, muxRate_);  // rate_bound
    // audio_bound, and fixed_flag and CSPS_flag for a Video CD.
    out[9] = static_cast<uint8_t>((audio ? 1 << 2 : 0) | (vcd_ ? 0x03 : 0x00));
    out[10] = static_cast<uint8_t>(0x80 | (locked ? 0x40 : 0) | 0x20 | 1);  // audio lock, video lock, marker, 1 video
    out[11] = 0xFF;
    std::size_t n = 12;
    for (const Queue* q : {&video_, &audioQueue_}) {
        if (q == &audioQueue_ && !audio) break;
        out[n] = q->id;
        out[n + 1] = static_cast<uint8_t>(0xC0 | (q->stdScale << 5) | ((q->stdSize >> 8) & 0x1F));
        out[n + 2] = static_cast<uint8_t>(q->stdSize);
        n += 3;
    }
    return n;
}

std::size_t PsMuxer::PesHeader(uint8_t* out, const Queue& q, std::size_t dataBytes, const TimedPacket* t) {
    out[0] = 0, out[1] = 0, out[2] = 1, out[3] = q.id;
    std::size_t n = 6;
    out[n++] = static_cast<uint8_t>(0x40 | (q.stdScale << 5) | ((q.stdSize >> 8) & 0x1F));
    out[n++] = static_cast<uint8_t>(q.stdSize);
    if (t && t->pts != t->dts) {
        PutPesTimestamp(out + n, 3, t->pts);
        PutPesTimestamp(out + n + 5, 1, t->dts);
        n += 10;
    } else if (t) {
        PutPesTimestamp(out + n, 2, t->pts);
        n += 5;
    } else {
        out[n++] = 0x0F;
    }
    const std::size_t length = n - 6 + dataBytes;
    out[4] = static_cast<uint8_t>(length >> 8);
    out[5] = static_cast<uint8_t>(length);
    return n;
}

bool PsMuxer::Start(const TimedPacket& first) {
    const SequenceInfo& s = timing_.sequence();
    muxRate_ = vcd_ ? kVcdMuxRate
                    : s.bitRate > 0 ? ((s.bitRate + (audio_.stream() ? audio_.stream()->bitRate : 0)) * 107 / 100 + 399) / 400
                                    : 50000;  // 20 Mbit/s when the video's rate is variable
    // The decoder buffer and a pack to spare; a Video CD's are fixed.
    video_.id = 0xE0;
    video_.stdScale = 1;
    video_.stdSize = static_cast<int32_t>((s.vbvBytes + 2 * (vcd_ ? kVcdSectorBytes : kPackBytes) + 1023) / 1024);
    if (vcd_) video_.stdSize = std::max(video_.stdSize, 46);
    audioQueue_.id = 0xC0;
    audioQueue_.stdScale = 0;
    audioQueue_.stdSize = 32;  // 4096 bytes
    if (vcd_) sector_ = std::max<int64_t>(0, first.arrival / 300 / kVcdSectorTicks - 2);
    started_ = true;
    return true;
}

bool PsMuxer::WriteGeneral(Queue& q) {
    const TimedPacket& t = q.units.front();
    std::size_t done = 0;
    while (done < t.bytes.size()) {
        uint8_t head[12 + 18 + 8 + 10];
        std::size_t n = 0;
        const int64_t packDuration = static_cast<int64_t>(kPackBytes) * 90000 / (muxRate_ * 50) + 1;
        // A pack enters at its data's arrival, a pack's time early.
        const int64_t scr = std::max<int64_t>(nextScr_, t.ArrivalOf(done) / 300 - packDuration);
        n += PackHeader(head, scr);
        if (!headerWritten_) {
            n += SystemHeader(head + n);
            headerWritten_ = true;
        }
        const bool stamped = done == 0;
        const std::size_t room = kPackBytes - n - kUnstamped - (stamped ? StampBytes(t) - 1 : 0);
        const std::size_t take = std::min(room, t.bytes.size() - done);
        n += PesHeader(head + n, q, take, stamped ? &t : nullptr);
        if (!Emit(head, n) || !Emit(t.bytes.data() + done, take)) return false;
        nextScr_ = scr + static_cast<int64_t>(n + take) * 90000 / (muxRate_ * 50) + 1;
        done += take;
    }
    q.units.pop_front();
    return true;
}

void PsMuxer::QueueAudio(int64_t arrival, int64_t endPts) {
    while (audio_.DueBy(arrival, endPts))
        audioQueue_.units.push_back(audio_.Take());
}

bool PsMuxer::WriteVcdSectors(bool flush) {
    // A sector goes to the stream whose next byte is due first, when one
    // is due by the next sector; otherwise it is padding.  Video waits for
    // the pictures that fill its packet (unless flushing).
    while (!video_.units.empty() || (flush && !audioQueue_.units.empty())) {
        const int64_t scr = sector_ * kVcdSectorTicks;
        uint8_t sector[kVcdSectorBytes];
        std::size_t n = PackHeader(sector, scr);
        Queue* q = nullptr;
        int64_t earliest = INT64_MAX;
        for (Queue* c : {&video_, &audioQueue_}) {
            if (c->units.empty()) continue;
            const int64_t due = c->units.front().ArrivalOf(c->offset) / 300;
            if (due <= scr + kVcdSectorTicks && due < earliest) {
                earliest = due;
                q = c;
            }
        }
        if (!headerWritten_ || !q) {
            // The system header's sector, or nothing due yet: padding.
            if (headerWritten_ && !flush) return true;  // more packets may come before it is due
            if (!headerWritten_) n += SystemHeader(sector + n);
            headerWritten_ = true;
            Padding(sector + n, kVcdSectorBytes - n);
            if (!Emit(sector, kVcdSectorBytes)) return false;
            ++sector_;
            continue;
        }
        // What one packet takes: its time stamps are those of the first
        // unit that starts in it.
        std::size_t room = kVcdSectorBytes - n - kUnstamped;
        std::size_t used = 0;
        const TimedPacket* stamp = nullptr;
        std::size_t offset = q->offset;
        for (const TimedPacket& t : q->units) {
            if (offset == 0 && !stamp) {
                const std::size_t extra = StampBytes(t) - 1;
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
        if (used < room && !flush && q == &video_) return true;  // wait for the pictures that fill it
        const std::size_t at = n;  // the packet
        n += PesHeader(sector + n, *q, used, stamp);
        std::size_t copied = 0;
        while (copied < used) {
            TimedPacket& t = q->units.front();
            const std::size_t take = std::min(used - copied, t.bytes.size() - q->offset);
            std::memcpy(sector + n + copied, t.bytes.data() + q->offset, take);
            copied += take;
            q->offset += take;
            if (q->offset == t.bytes.size()) {
                q->units.pop_front();
                q->offset = 0;
            }
        }
        n += used;
        // What the packet leaves of the sector: padding, or the packet's
        // stuffing where too little is left for a padding packet.
        if (n < kVcdSectorBytes) {
            if (kVcdSectorBytes - n >= 6) {
                Padding(sector + n, kVcdSectorBytes - n);
            } else {
                const std::size_t stuff = kVcdSectorBytes - n;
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
        if (!started_) Start(t);
        videoEnd_ = std::max(videoEnd_, t.pts + timing_.Ticks(1));
        const int64_t arrival = t.arrival;
        video_.units.push_back(std::move(t));
        bool ok;
        if (vcd_) {
            // The audio a second ahead of the video, ready for its sectors.
            QueueAudio(arrival + 27000000, INT64_MAX);
            ok = WriteVcdSectors(false);
        } else {
            QueueAudio(arrival, INT64_MAX);
            ok = true;
            while (ok && !audioQueue_.units.empty()) ok = WriteGeneral(audioQueue_);
            ok = ok && WriteGeneral(video_);
        }
        if (!ok) {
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
    // The audio heard while the last pictures are shown.
    QueueAudio(INT64_MAX, videoEnd_);
    bool ok = true;
    if (vcd_) ok = WriteVcdSectors(true);
    while (ok && !vcd_ && !audioQueue_.units.empty()) ok = WriteGeneral(audioQueue_);
    const uint8_t end[4] = {0, 0, 1, 0xB9};
    if (ok && vcd_) {
        // The end code closes a sector of its own, after padding.
        uint8_t sector[kVcdSectorBytes];
        const std::size_t n = PackHeader(sector, sector_ * kVcdSectorTicks);
        Padding(sector + n, kVcdSectorBytes - n - 4);
        std::memcpy(sector + kVcdSectorBytes - 4, end, 4);
        ok = Emit(sector, kVcdSectorBytes);
    } else if (ok) {
        ok = Emit(end, 4);
    }
    if (!ok) *error = "writing the system stream failed";
    return ok;
}

}  // namespace mpeg1enc::mux
