// MPEG-1 system streams of real encodes, read back pack by pack: syntax,
// the system header, the clock, the timestamps, and the video they carry
// byte for byte; Video CD streams in whole sectors at 75 a second.
#include "ps_muxer.h"

#include <gtest/gtest.h>

#include <vector>

#include "mux_test_support.h"

namespace mpeg1enc::mux {
namespace {

struct VideoPes {
    std::size_t start = 0;  // offset of its data in the elementary stream
    int64_t pts = -1, dts = -1;
    int64_t scr = 0;        // of its pack
};

struct AudioPacket {
    std::size_t start = 0, end = 0;  // in the audio carried
    int64_t pts = -1;
    int64_t scr = 0;
};

struct Parsed {
    std::vector<uint8_t> audio;
    std::vector<AudioPacket> audioPackets;
    int systemHeaderStreams = 0;
    std::vector<uint8_t> video;
    std::vector<VideoPes> pes;
    std::vector<int64_t> scrs;
    std::vector<std::size_t> packSizes;
    int64_t muxRate = 0;
    int systemHeaders = 0;
    int32_t stdBound = 0;
    bool ended = false;
    std::vector<std::string> faults;
};

int64_t Read22(const uint8_t* p) { return ((p[0] & 0x7F) << 15) | (p[1] << 7) | (p[2] >> 1); }

Parsed Parse(const std::vector<uint8_t>& s) {
    Parsed r;
    auto fault = [&](const std::string& f) {
        if (r.faults.size() < 10) r.faults.push_back(f);
    };
    std::size_t at = 0, packStart = 0;
    int64_t scr = 0;
    while (at + 4 <= s.size()) {
        if (s[at] != 0 || s[at + 1] != 0 || s[at + 2] != 1) {
            fault("no start code at " + std::to_string(at));
            break;
        }
        const uint8_t id = s[at + 3];
        if (id == 0xB9) {
            r.ended = true;
            at += 4;
            if (at != s.size()) fault("bytes after the end code");
            break;
        }
        if (id == 0xBA) {
            if (!r.scrs.empty()) r.packSizes.push_back(at - packStart);
            packStart = at;
            if ((s[at + 4] & 0xF1) != 0x21) fault("a pack header's marker bits");
            scr = ReadTimestamp(&s[at + 4]);
            r.scrs.push_back(scr);
            const int64_t rate = Read22(&s[at + 9]);
            if (r.muxRate && rate != r.muxRate) fault("the mux rate changes");
            r.muxRate = rate;
            at += 12;
            continue;
        }
        const std::size_t length = (s[at + 4] << 8) | s[at + 5];
        if (id == 0xBB) {
            ++r.systemHeaders;
            if (s[at + 12] != 0xE0) fault("the system header's stream");
            r.stdBound = ((s[at + 13] & 0x1F) << 8) | s[at + 14];
            r.systemHeaderStreams = static_cast<int>((length - 6) / 3);
            if (r.systemHeaderStreams == 2 && (s[at + 15] != 0xC0 || s[at + 16] != 0xC0 || s[at + 17] != 32))
                fault("the system header's audio: 4096 bytes in units of 128");
        } else if (id == 0xC0) {
            std::size_t p = at + 6;
            if ((s[p] & 0xC0) == 0x40) p += 2;  // STD buffer
            AudioPacket a;
            a.scr = scr;
            if ((s[p] & 0xF0) == 0x20) {
                a.pts = ReadTimestamp(&s[p]);
                p += 5;
            } else if (s[p] == 0x0F) {
                p += 1;
            } else {
                fault("an audio packet header");
            }
            a.start = r.audio.size();
            r.audio.insert(r.audio.end(), s.begin() + static_cast<std::ptrdiff_t>(p),
                           s.begin() + static_cast<std::ptrdiff_t>(at + 6 + length));
            a.end = r.audio.size();
            r.audioPackets.push_back(a);
        } else if (id == 0xE0) {
            std::size_t p = at + 6;
            while (s[p] == 0xFF) ++p;
            if ((s[p] & 0xC0) == 0x40) p += 2;  // STD buffer
            VideoPes v;
            v.scr = scr;
            if ((s[p] & 0xF0) == 0x30) {
                v.pts = ReadTimestamp(&s[p]);
                v.dts = ReadTimestamp(&s[p + 5]);
                p += 10;
            } else if ((s[p] & 0xF0) == 0x20) {
                v.pts = v.dts = ReadTimestamp(&s[p]);
                p += 5;
            } else if (s[p] == 0x0F) {
                p += 1;
            } else {
                fault("a packet header");
            }
            v.start = r.video.size();
            r.video.insert(r.video.end(), s.begin() + static_cast<std::ptrdiff_t>(p),
                           s.begin() + static_cast<std::ptrdiff_t>(at + 6 + length));
            r.pes.push_back(v);
        } else if (id != 0xBE) {
            fault("an unknown stream " + std::to_string(id));
        }
        at += 6 + length;
    }
    r.packSizes.push_back(at - packStart - (r.ended && packStart + 4 <= at ? 0 : 0));
    if (!r.ended) fault("no end code");
    return r;
}

Encoded EncodeAndMux(std::initializer_list<std::pair<const char*, const char*>> keys, int32_t pictures, int32_t w,
                     int32_t h, bool vcd, const AudioStream* audio = nullptr) {
    Encoded out;
    PsMuxer ps(
        [&](const uint8_t* d, std::size_t n) {
            out.muxed.insert(out.muxed.end(), d, d + n);
            return true;
        },
        vcd);
    if (audio) ps.SetAudio(audio);
    EncodeInto(
        keys, pictures, w, h, [&](VideoPacket p, std::string* e) { return ps.Add(std::move(p), e); },
        [&](std::string* e) { return ps.Finish(e); }, &out);
    return out;
}

// The video byte for byte, a system header first, the SCR never backwards,
// every picture's PTS and DTS on the packet where it starts, and every
// picture's first byte in before its decoding.
TEST(PsMuxer, CarriesTheVideoWithItsTimesAndClock) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, const char*>> keys;
        int32_t w, h, pictures;
        bool vcd;
    };
    const Case cases[] = {
        {"ibbp cbr", {{"bitrate", "300k"}}, 96, 64, 30, false},
        {"ipp fixed q", {{"bitrate", "0"}, {"bframes", "0"}, {"qscale", "5"}}, 96, 64, 20, false},
        {"video cd", {{"preset", "vcd-pal"}}, 352, 288, 30, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = EncodeAndMux(c.keys, c.pictures, c.w, c.h, c.vcd);
        const Parsed p = Parse(e.muxed);
        for (const std::string& f : p.faults) ADD_FAILURE() << f;
        ASSERT_EQ(p.video, e.video);
        EXPECT_EQ(p.systemHeaders, 1);
        ASSERT_GE(e.muxed.size(), 16u);
        EXPECT_EQ(e.muxed[3], 0xBA);
        EXPECT_EQ(e.muxed[15], 0xBB) << "the system header in the first pack";
        for (std::size_t i = 1; i < p.scrs.size(); ++i) EXPECT_GE(p.scrs[i], p.scrs[i - 1]) << "pack " << i;
        // Each host packet starts a picture: the packet holding its first
        // byte carries its stamps, unless an earlier picture starts there
        // too (Video CD sectors), and no picture is decoded before its
        // first byte is in.
        std::size_t offset = 0, k = 0;
        int64_t lastDts = -1;
        std::size_t lastStamped = SIZE_MAX;
        for (const Mpeg1encPacket& pk : e.packets) {
            while (k + 1 < p.pes.size() && p.pes[k + 1].start <= offset) ++k;
            const VideoPes& v = p.pes[k];
            if (k != lastStamped) {
                ASSERT_GE(v.dts, 0) << "picture " << pk.coded_index << " starts in a packet without stamps";
                EXPECT_GE(v.pts, v.dts);
                EXPECT_GT(v.dts, lastDts) << "picture " << pk.coded_index;
                EXPECT_LT(v.scr, v.dts) << "picture " << pk.coded_index << " decoded before it is in";
                lastDts = v.dts;
                lastStamped = k;
            }
            offset += pk.size;
        }
        // The system target decoder's buffer: video bytes come in with
        // their packs, a picture leaves at its DTS (from the same timing the
        // muxer uses); it never holds more than the system header's bound.
        {
            VideoTiming timing;
            std::size_t at = 0;
            std::string error;
            for (const Mpeg1encPacket& pk : e.packets) {
                VideoPacket vp;
                vp.bytes.assign(e.video.begin() + static_cast<std::ptrdiff_t>(at),
                                e.video.begin() + static_cast<std::ptrdiff_t>(at + pk.size));
                vp.type = pk.type;
                vp.decodePeriod = pk.dts;
                vp.repeatCount = pk.repeat_count;
                vp.vbvDelay = pk.vbv_delay;
                ASSERT_TRUE(timing.Push(std::move(vp), &error)) << error;
                at += pk.size;
            }
            timing.Finish();
            std::vector<std::pair<int64_t, std::size_t>> removals;  // DTS, end offset in the video
            std::size_t end = 0;
            TimedPacket t;
            while (timing.Pop(&t)) removals.push_back({t.dts, end += t.bytes.size()});
            std::size_t removed = 0, r = 0;
            for (std::size_t i = 0; i < p.pes.size(); ++i) {
                while (r < removals.size() && removals[r].first <= p.pes[i].scr) removed = removals[r++].second;
                const std::size_t in = i + 1 < p.pes.size() ? p.pes[i + 1].start : p.video.size();
                EXPECT_LE(in - removed, static_cast<std::size_t>(p.stdBound) * 1024) << "packet " << i;
            }
        }
        if (c.vcd) {
            EXPECT_EQ(e.muxed.size() % kVcdSectorBytes, 0u);
            EXPECT_EQ(p.muxRate, 3528);
            EXPECT_GE(p.stdBound, 46);
            for (std::size_t i = 1; i < p.scrs.size(); ++i)
                EXPECT_EQ(p.scrs[i] - p.scrs[i - 1], kVcdSectorTicks) << "sector " << i;
            for (std::size_t i = 0; i + 1 < p.packSizes.size(); ++i) EXPECT_EQ(p.packSizes[i], kVcdSectorBytes);
        } else {
            EXPECT_EQ(p.muxRate, c.keys.size() == 1 ? (300000 * 107 / 100 + 399) / 400 : 50000);
        }
    }
}

// Audio beside the video, in both layouts: listed in the system header,
// every byte carried, each packet stamped with the first frame that starts
// in it (heard from the first picture's display on), and the audio's 4096
// bytes of decoder buffer never overrun.
TEST(PsMuxer, CarriesTheAudioInStepWithTheVideo) {
    AudioStream audio;
    std::string error;
    ASSERT_TRUE(ParseLayer2(SilentLayer2Frames(40), &audio, &error)) << error;
    for (const bool vcd : {false, true}) {
        SCOPED_TRACE(vcd ? "video cd" : "general");
        const Encoded e = vcd ? EncodeAndMux({{"preset", "vcd-pal"}}, 40, 352, 288, true, &audio)
                              : EncodeAndMux({{"bitrate", "300k"}}, 40, 96, 64, false, &audio);
        const Parsed p = Parse(e.muxed);
        for (const std::string& f : p.faults) ADD_FAILURE() << f;
        EXPECT_EQ(p.systemHeaderStreams, 2);
        EXPECT_EQ(p.video, e.video);
        ASSERT_EQ(p.audio, audio.bytes);
        int64_t firstShown = INT64_MAX;
        for (const VideoPes& v : p.pes)
            if (v.pts >= 0) firstShown = std::min(firstShown, v.pts);
        std::size_t frame = 0;
        for (const AudioPacket& a : p.audioPackets) {
            while (frame < audio.frames.size() && audio.frames[frame].offset < a.start) ++frame;
            if (frame < audio.frames.size() && audio.frames[frame].offset < a.end) {
                EXPECT_EQ(a.pts, firstShown + audio.FrameTicks(frame)) << "frame " << frame;
            } else {
                EXPECT_EQ(a.pts, -1) << "a packet where no frame starts";
            }
        }
        // In the buffer: what its packets brought by each SCR, less the
        // frames heard by then.
        for (const AudioPacket& a : p.audioPackets) {
            std::size_t heard = 0;
            for (std::size_t i = 0; i < audio.frames.size(); ++i)
                if (firstShown + audio.FrameTicks(i) <= a.scr) heard = audio.frames[i].offset + audio.frames[i].size;
            EXPECT_LE(a.end - std::min(heard, a.end), 4096u) << "packet at " << a.start;
        }
        if (vcd) {
            EXPECT_EQ(e.muxed.size() % kVcdSectorBytes, 0u);
        }
    }
}

}  // namespace
}  // namespace mpeg1enc::mux
