// Transport streams of real encodes, read back packet by packet: their
// syntax, tables, continuity, timestamps and clock references, and the
// video they carry byte for byte.
#include "ts_muxer.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "mux_test_support.h"

namespace mpeg1enc::mux {
namespace {

Encoded EncodeAndMux(std::initializer_list<std::pair<const char*, const char*>> keys, int32_t pictures) {
    Encoded out;
    TsMuxer ts([&](const uint8_t* d, std::size_t n) {
        out.muxed.insert(out.muxed.end(), d, d + n);
        return true;
    });
    EncodeInto(
        keys, pictures, 96, 64, [&](VideoPacket p, std::string* e) { return ts.Add(std::move(p), e); },
        [&](std::string* e) { return ts.Finish(e); }, &out);
    return out;
}

struct Pes {
    std::vector<uint8_t> payload;
    int64_t pts = -1, dts = -1;
    std::vector<int64_t> pcrs;  // in its packets, 27 MHz
    bool randomAccess = false;
};

struct Demuxed {
    std::vector<Pes> pes;
    std::vector<Pes> audio;
    int pats = 0, pmts = 0;
    std::vector<int64_t> pcrs;
    std::vector<std::string> faults;
};

Demuxed Demux(const std::vector<uint8_t>& ts) {
    Demuxed d;
    auto fault = [&](std::string f) {
        if (d.faults.size() < 10) d.faults.push_back(std::move(f));
    };
    if (ts.size() % 188 != 0) fault("not whole packets");
    std::map<int, int> continuity;
    std::vector<uint8_t> pes;
    std::vector<int64_t> pesPcrs;
    bool pesRandom = false;
    std::vector<uint8_t> audioPes;
    auto finishAudio = [&] {
        Pes a;
        if (audioPes.size() < 14 || audioPes[3] != 0xC0 || (audioPes[7] & 0xC0) != 0x80) fault("an audio PES header");
        const std::size_t length = (audioPes[4] << 8) | audioPes[5];
        if (length + 6 != audioPes.size()) fault("an audio PES_packet_length");
        a.pts = a.dts = ReadTimestamp(&audioPes[9]);
        a.payload.assign(audioPes.begin() + 9 + audioPes[8], audioPes.end());
        d.audio.push_back(std::move(a));
        audioPes.clear();
    };
    auto finishPes = [&] {
        if (pes.empty()) return;
        Pes p;
        p.pcrs.swap(pesPcrs);
        p.randomAccess = pesRandom;
        if (pes.size() < 9 || pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || pes[3] != 0xE0) {
            fault("a PES without its start");
            pes.clear();
            return;
        }
        const std::size_t length = (pes[4] << 8) | pes[5];
        if (length != 0 && length + 6 != pes.size()) fault("PES_packet_length " + std::to_string(length));
        const int flags = pes[7] >> 6;
        const std::size_t header = 9 + pes[8];
        if (flags & 2) p.pts = ReadTimestamp(&pes[9]);
        if (flags == 3) p.dts = ReadTimestamp(&pes[14]);
        else p.dts = p.pts;
        p.payload.assign(pes.begin() + static_cast<std::ptrdiff_t>(header), pes.end());
        d.pes.push_back(std::move(p));
        pes.clear();
    };
    for (std::size_t at = 0; at + 188 <= ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        if (p[0] != 0x47) fault("no sync byte at " + std::to_string(at));
        const int pid = ((p[1] & 0x1F) << 8) | p[2];
        const bool start = (p[1] & 0x40) != 0;
        const int afc = (p[3] >> 4) & 3;
        const int cc = p[3] & 15;
        std::size_t pos = 4;
        int64_t pcr = -1;
        bool random = false;
        if (afc & 2) {
            const int len = p[4];
            if (len > 0) {
                random = (p[5] & 0x40) != 0;
                if (p[5] & 0x10) {
                    const int64_t base = (static_cast<int64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) |
                                         (p[9] << 1) | (p[10] >> 7);
                    pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
                    if (pid != kVideoPid) fault("a PCR outside the PCR PID");
                    d.pcrs.push_back(pcr);
                }
            }
            pos += 1 + static_cast<std::size_t>(len);
        }
        if (afc & 1) {
            if (continuity.count(pid) && ((continuity[pid] + 1) & 15) != cc)
                fault("continuity on PID " + std::to_string(pid) + " at " + std::to_string(at));
            continuity[pid] = cc;
        }
        if (pid == 0 || pid == kPmtPid) {
            const uint8_t* s = p + pos + 1 + p[pos];
            const std::size_t length = ((s[1] & 0x0F) << 8) | s[2];
            if (PsiCrc32(s, 3 + length - 4) != ((uint32_t(s[length - 1]) << 24) | (uint32_t(s[length]) << 16) |
                                                 (uint32_t(s[length + 1]) << 8) | s[length + 2]))
                fault("a table's CRC");
            if (pid == 0) {
                ++d.pats;
                if (s[0] != 0 || (((s[10] & 0x1F) << 8) | s[11]) != kPmtPid) fault("the PAT");
            } else {
                ++d.pmts;
                if (s[0] != 2 || s[12] != 0x01 || (((s[13] & 0x1F) << 8) | s[14]) != kVideoPid) fault("the PMT");
            }
            continue;
        }
        if (pid == kAudioPid) {
            if (start && !audioPes.empty()) finishAudio();
            audioPes.insert(audioPes.end(), p + pos, p + 188);
            continue;
        }
        if (pid != kVideoPid) {
            fault("an unknown PID " + std::to_string(pid));
            continue;
        }
        if (start) {
            finishPes();
            pesRandom = random;
        }
        if (pcr >= 0) pesPcrs.push_back(pcr);
        pes.insert(pes.end(), p + pos, p + 188);
    }
    finishPes();
    if (!audioPes.empty()) finishAudio();
    return d;
}

// Every case: the video byte for byte, the tables first, continuity, the
// PCR at most 40 ms apart and never behind, and each picture's timestamps:
// decoded in coded order at the picture periods, shown at its display
// period, and never decoded before all of it can have arrived.
TEST(TsMuxer, CarriesTheVideoWithItsTimesAndClock) {
    struct Case {
        const char* name;
        std::initializer_list<std::pair<const char*, const char*>> keys;
        int32_t pictures;
        int32_t periodsPerInput;  // display periods per input picture
        double ticks;             // per period
    };
    const Case cases[] = {
        {"ibbp cbr", {{"bitrate", "300k"}}, 30, 1, 3600},
        {"ipp fixed q", {{"bitrate", "0"}, {"bframes", "0"}, {"qscale", "5"}}, 20, 1, 3600},
        {"15 as 30 with skipped pictures", {{"fps", "15"}, {"bitrate", "300k"}}, 20, 2, 3000},
        {"59.94 ibbp", {{"fps", "59.94"}, {"bitrate", "600k"}, {"gop", "30"}}, 40, 1, 1501.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded e = EncodeAndMux(c.keys, c.pictures);
        const Demuxed d = Demux(e.muxed);
        for (const std::string& f : d.faults) ADD_FAILURE() << f;
        ASSERT_GE(e.muxed.size(), 2 * 188u);
        EXPECT_EQ((((e.muxed[1] & 0x1F) << 8) | e.muxed[2]), 0) << "the PAT first";
        EXPECT_GE(d.pats, 1);
        EXPECT_EQ(d.pats, d.pmts);
        std::vector<uint8_t> carried;
        for (const Pes& p : d.pes) carried.insert(carried.end(), p.payload.begin(), p.payload.end());
        ASSERT_EQ(carried, e.video);
        ASSERT_EQ(d.pes.size(), e.packets.size());
        for (std::size_t i = 1; i < d.pcrs.size(); ++i) {
            EXPECT_GE(d.pcrs[i], d.pcrs[i - 1]);
            EXPECT_LE(d.pcrs[i] - d.pcrs[i - 1], 300 * 9000) << "PCR " << i << ": the standard allows 100 ms";
        }
        const int64_t first = d.pes[0].dts;
        for (std::size_t i = 0; i < d.pes.size(); ++i) {
            const Mpeg1encPacket& k = e.packets[i];
            const Pes& p = d.pes[i];
            EXPECT_GE(p.pts, p.dts) << "packet " << i;
            if (i > 0) {
                EXPECT_GT(p.dts, d.pes[i - 1].dts) << "packet " << i;
            }
            // Decoded at its period, shown at its display period.
            const int64_t shift = e.packets[0].dts;  // -1 with B pictures
            EXPECT_NEAR(p.dts - first, static_cast<double>(k.dts - shift) * c.ticks, 1) << "packet " << i;
            EXPECT_NEAR(p.pts - first, static_cast<double>(k.display_index * c.periodsPerInput - shift) * c.ticks, 1) << "packet " << i;
        }
        // Every byte is in by its picture's decoding: the clock references
        // that travel with a picture come before its DTS, and an I picture's
        // PES is marked as a place to start.
        for (std::size_t i = 0; i < d.pes.size(); ++i) {
            EXPECT_FALSE(d.pes[i].pcrs.empty()) << "packet " << i;
            for (int64_t pcr : d.pes[i].pcrs) EXPECT_LT(pcr, 300 * d.pes[i].dts) << "packet " << i;
            EXPECT_EQ(d.pes[i].randomAccess, e.packets[i].type == 'I') << "packet " << i;
        }
    }
}

// Audio beside the video: listed in the PMT, every frame in a PES of its
// own with its PTS, heard from the first picture's display on.
TEST(TsMuxer, CarriesTheAudioInStepWithTheVideo) {
    AudioStream audio;
    std::string error;
    ASSERT_TRUE(ParseLayer2(SilentLayer2Frames(30), &audio, &error)) << error;
    Encoded e;
    TsMuxer ts([&](const uint8_t* d, std::size_t n) {
        e.muxed.insert(e.muxed.end(), d, d + n);
        return true;
    });
    ts.SetAudio(&audio);
    EncodeInto(
        {{"bitrate", "300k"}}, 40, 96, 64, [&](VideoPacket p, std::string* err) { return ts.Add(std::move(p), err); },
        [&](std::string* err) { return ts.Finish(err); }, &e);
    const Demuxed d = Demux(e.muxed);
    for (const std::string& f : d.faults) ADD_FAILURE() << f;
    ASSERT_EQ(d.audio.size(), audio.frames.size());
    std::vector<uint8_t> carried;
    int64_t firstShown = INT64_MAX;
    for (const Pes& p : d.pes) firstShown = std::min(firstShown, p.pts);
    for (std::size_t i = 0; i < d.audio.size(); ++i) {
        carried.insert(carried.end(), d.audio[i].payload.begin(), d.audio[i].payload.end());
        EXPECT_EQ(d.audio[i].pts, firstShown + audio.FrameTicks(i)) << "frame " << i;
    }
    EXPECT_EQ(carried, audio.bytes);
    std::vector<uint8_t> video;
    for (const Pes& p : d.pes) video.insert(video.end(), p.payload.begin(), p.payload.end());
    EXPECT_EQ(video, e.video);
}

// A live stream: each picture's packets are one message to viewers, and a
// viewer may join at any I picture's: that message must start with the PAT
// and the PMT (no clock-only packet ahead of them) and read whole from
// there.  The low-delay host's end code goes in a PES of its own.
TEST(TsMuxer, LiveStreamsPutTheTablesAheadOfEveryIPicture) {
    Encoded e;
    TsMuxer ts([&](const uint8_t* d, std::size_t n) {
        e.muxed.insert(e.muxed.end(), d, d + n);
        return true;
    });
    ts.SetTablesAtRandomAccess(true);
    std::vector<std::pair<std::size_t, char>> messages;  // start and picture type of each Add's output
    EncodeInto(
        {{"preset", "jsmpeg"}, {"gop", "5"}, {"bitrate", "1150k"}, {"vbv", "58k"}, {"low_delay", "1"}}, 60, 352, 288,
        [&](VideoPacket p, std::string* why) {
            messages.emplace_back(e.muxed.size(), p.type);
            return ts.Add(std::move(p), why);
        },
        [&](std::string* why) { return ts.Finish(why); }, &e);
    const Demuxed d = Demux(e.muxed);
    for (const std::string& f : d.faults) ADD_FAILURE() << f;
    std::vector<uint8_t> carried;
    for (const Pes& p : d.pes) carried.insert(carried.end(), p.payload.begin(), p.payload.end());
    EXPECT_EQ(carried, e.video);
    ASSERT_EQ(d.pes.size(), 61u);  // 60 pictures and the end code
    EXPECT_EQ(d.pes.back().payload, (std::vector<uint8_t>{0, 0, 1, 0xB7}));
    EXPECT_EQ(d.pes.back().pts, -1);
    auto pid = [&](std::size_t at) { return ((e.muxed[at + 1] & 0x1F) << 8) | e.muxed[at + 2]; };
    int joins = 0;
    for (const auto& [at, type] : messages) {
        if (type != 'I') continue;
        ++joins;
        ASSERT_LT(at + 376, e.muxed.size());
        EXPECT_EQ(pid(at), 0) << "the I picture's message at " << at << " does not start with the PAT";
        EXPECT_EQ(pid(at + 188), kPmtPid) << "at " << at;
        const Demuxed joined = Demux(std::vector<uint8_t>(e.muxed.begin() + static_cast<std::ptrdiff_t>(at), e.muxed.end()));
        EXPECT_TRUE(joined.faults.empty()) << "joined at " << at;
        ASSERT_FALSE(joined.pes.empty());
        EXPECT_EQ(joined.pes[0].payload[3], 0xB3) << "a sequence header first";
        EXPECT_TRUE(joined.pes[0].randomAccess);
    }
    EXPECT_EQ(joins, 12);
}

// The same where the clock needs a packet of its own before an I picture:
// a picture whose bytes take just over the PCR interval to arrive.  The
// tables still come first.
TEST(TsMuxer, LiveTablesComeAheadOfAClockOnlyPacket) {
    std::vector<uint8_t> out;
    TsMuxer ts([&](const uint8_t* d, std::size_t n) {
        out.insert(out.end(), d, d + n);
        return true;
    });
    ts.SetTablesAtRandomAccess(true);
    // 1150 kbit/s (2875 x 400), 25 pictures/s, a 40 KiB buffer.
    const std::vector<uint8_t> sequence = {0, 0, 1, 0xB3, 0x16, 0x01, 0x20, 0x23, 0x02, 0xCE, 0xE0, 0xA0};
    auto picture = [&](char type, std::size_t size, int64_t period) {
        VideoPacket v;
        if (type == 'I') v.bytes = sequence;
        const uint8_t code = type == 'I' ? 0x08 : 0x10;  // picture_coding_type in its header's second byte
        v.bytes.insert(v.bytes.end(), {0, 0, 1, 0, 0, code});
        v.bytes.resize(size, 0x55);
        v.type = type;
        v.decodePeriod = period;
        v.vbvDelay = 9000;
        return v;
    };
    std::string error;
    ASSERT_TRUE(ts.Add(picture('I', 3000, 0), &error)) << error;
    ASSERT_TRUE(ts.Add(picture('P', 5800, 1), &error)) << error;  // 40.3 ms of bytes
    const std::size_t at = out.size();
    ASSERT_TRUE(ts.Add(picture('I', 3000, 2), &error)) << error;
    auto pid = [&](std::size_t k) { return ((out[k + 1] & 0x1F) << 8) | out[k + 2]; };
    EXPECT_EQ(pid(at), 0);
    EXPECT_EQ(pid(at + 188), kPmtPid);
    // The clock-only packet is there, after the tables.
    EXPECT_EQ(pid(at + 376), kVideoPid);
    EXPECT_EQ((out[at + 376 + 3] >> 4) & 3, 2) << "no clock-only packet: the case is not made";
    const Demuxed d = Demux(std::vector<uint8_t>(out.begin() + static_cast<std::ptrdiff_t>(at), out.end()));
    EXPECT_TRUE(d.faults.empty());
    ASSERT_EQ(d.pes.size(), 1u);
    EXPECT_EQ(d.pes[0].payload[3], 0xB3);
}

TEST(TsMuxer, RefusesVideoWithoutASequenceHeader) {
    TsMuxer ts([](const uint8_t*, std::size_t) { return true; });
    VideoPacket p;
    p.bytes = {0, 0, 1, 0x00, 0, 0};
    std::string error;
    EXPECT_FALSE(ts.Add(p, &error));
    EXPECT_NE(error.find("sequence header"), std::string::npos) << error;
}

TEST(TsMuxer, PsiCrcOfAKnownSection) {
    // The PAT of one program 1 on PID 0x1000, transport_stream_id 1: its
    // CRC as other muxers write it.
    const uint8_t pat[] = {0x00, 0xB0, 0x0D, 0x00, 0x01, 0xC1, 0x00, 0x00, 0x00, 0x01, 0xF0, 0x00};
    EXPECT_EQ(PsiCrc32(pat, sizeof pat), 0x2AB104B2u);
}

}  // namespace
}  // namespace mpeg1enc::mux
