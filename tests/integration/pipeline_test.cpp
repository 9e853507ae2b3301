// The host's threads: whatever the thread count, and however the caller
// takes the packets, a context gives the same bytes and the same packet
// fields as on one thread; closing mid-stream stops the threads cleanly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mpeg1enc/host.hpp"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

// Encodes rendered pictures through the host's Encoder and compares the collected output of
// different runs. Sequence and its variants build the Picture vectors, which own their planes;
// View lends those planes to the encoder, and Encode opens, sends, receives and flushes, returning
// an Encoded. The identity tests take a one-thread run as the reference and hold it against runs
// with other thread counts. The last two tests drive an Encoder by hand, since Encode neither
// stops halfway nor sends a bad picture.
struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
};

// Planes are packed without padding. Chroma dimensions round up, so a 5x3 picture would get 15
// luma bytes and 3 * 2 = 6 bytes for each chroma plane.
Picture Render(PatternKind kind, int32_t index, int32_t w, int32_t h) {
    Picture p;
    p.width = w;
    p.height = h;
    const size_t c = static_cast<size_t>((w + 1) / 2) * ((h + 1) / 2);
    p.y.resize(static_cast<size_t>(w) * h);
    p.u.resize(c);
    p.v.resize(c);
    RenderTestPattern(kind, index, w, h, p.y.data(), p.u.data(), p.v.data());
    return p;
}

// The result only points into p, so p must outlive every use of it; never pass a temporary whose
// view is kept. The strides equal the plane widths because Render leaves no padding.
Mpeg1encPicture View(const Picture& p, int64_t pts) {
    const ptrdiff_t cw = (p.width + 1) / 2;
    return Mpeg1encPicture{{p.y.data(), p.u.data(), p.v.data()}, {p.width, cw, cw}, pts};
}

// The packet fields that must not depend on the threads.
struct PacketFields {
    // Encode fills this struct by position, so a field added or moved here must be added or moved
    // in its push_back too. The defaulted comparison is exact, also for the float and the double:
    // no tolerance hides a small difference between runs.
    char type;
    int32_t temporalReference, repeatCount, vbvDelay;
    int64_t displayIndex, codedIndex, pts, dts;
    float averageQuantiser;
    double vbvFullness;
    size_t size;
    bool operator==(const PacketFields&) const = default;
};

// ok is set only at the very end of Encode, so after a failure it stays false while bytes and
// packets may hold the part received so far.
struct Encoded {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> bytes;
    std::vector<PacketFields> packets;
};

// kAtTheEnd takes nothing before the flush, so the encoder must hold the output of the whole
// sequence.
enum class Drain { kAfterEachPicture, kAtTheEnd };

// Takes the settings by value, so one base can serve several thread counts without being changed.
Settings WithThreads(Settings s, int32_t threads) {
    s.raw().threads = threads;
    return s;
}

// Reports failure through the result and uses no test assertions, which lets it run on a thread
// other than the test's own.
Encoded Encode(const Settings& settings, const std::vector<Picture>& pictures, Drain drain = Drain::kAfterEachPicture) {
    Encoded out;
    Encoder enc;
    if (!enc.Open(settings, &out.error)) return out;
    Mpeg1encPacket packet;
    // Receives until no packet is offered. The bytes are copied out at once because the same
    // packet variable is filled again by the next Receive.
    auto take = [&] {
        while (enc.Receive(&packet)) {
            out.bytes.insert(out.bytes.end(), packet.data, packet.data + packet.size);
            out.packets.push_back({packet.type, packet.temporal_reference, packet.repeat_count, packet.vbv_delay,
                                   packet.display_index, packet.coded_index, packet.pts, packet.dts,
                                   packet.average_quantiser, packet.vbv_fullness, packet.size});
        }
    };
    for (size_t i = 0; i < pictures.size(); ++i) {
        // Timestamps 0, 7, 14 and so on differ from the picture index, so a mix-up of pts and
        // displayIndex can show in the packets.
        if (!enc.Send(View(pictures[i], static_cast<int64_t>(7 * i)))) {
            out.error = enc.LastError();
            return out;
        }
        if (drain == Drain::kAfterEachPicture) take();
    }
    if (!enc.Flush()) {
        out.error = enc.LastError();
        return out;
    }
    // The flush can release further packets, and with kAtTheEnd this call takes all of them.
    // Finished is asked only after this.
    take();
    out.ok = enc.Finished();
    return out;
}

Settings Make(std::initializer_list<std::pair<const char*, const char*>> keys) {
    Settings s;
    std::string error;
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns Settings. A rejected key fails the test, but the settings are still
    // returned.
    for (const auto& [k, v] : keys) EXPECT_TRUE(s.Set(k, v, &error)) << error;
    return s;
}

std::vector<Picture> Sequence(PatternKind kind, int32_t count, int32_t w, int32_t h) {
    std::vector<Picture> v;
    for (int32_t i = 0; i < count; ++i) v.push_back(Render(kind, i, w, h));
    return v;
}

// Pictures shown 1, 2 or 3 times, with a cut to new content halfway.
std::vector<Picture> RepeatsAndACut(int32_t w, int32_t h) {
    // Index i is pushed i % 3 + 1 times: 1, 2, 3, 1, 2, 3, 1 for the first content, which makes 13
    // pictures, then 2, 3, 1, 2, 3, 1, 2 for the second, which makes 14.
    std::vector<Picture> v;
    for (int32_t i = 0; i < 14; ++i)
        for (int32_t k = 0; k <= i % 3; ++k)
            v.push_back(Render(i < 7 ? PatternKind::kMovingObject : PatternKind::kMovingBars, i, w, h));
    return v;
}

std::vector<Picture> SceneCuts(int32_t w, int32_t h) {
    std::vector<Picture> v = Sequence(PatternKind::kGradient, 7, w, h);
    for (int32_t i = 0; i < 7; ++i) v.push_back(Render(PatternKind::kMovingBars, i, w, h));
    for (int32_t i = 0; i < 4; ++i) v.push_back(Render(PatternKind::kNoise, i, w, h));  // cut after cut
    return v;
}

struct IdentityCase {
    // Becomes part of the test's name, so it must be unique among the cases and use only letters,
    // digits and underscores.
    const char* name;
    std::vector<std::pair<const char*, const char*>> keys;
    std::vector<Picture> pictures;
    int32_t intra = -1;     // I pictures the stream must have (-1: any)
    bool skipped = false;   // the stream must have skipped pictures
};

// GoogleTest finds this by overload when it prints a parameter; otherwise it would dump the raw
// bytes of the struct.
void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.name; }

// Evaluated when the tests are registered, so the pictures of all cases are rendered even if a
// filter selects a single test.
std::vector<IdentityCase> IdentityCases() {
    using P = PatternKind;
    // The size key must agree with the pictures beside it, since View passes pointers and strides
    // but no dimensions. The cases without a size key rely on the default being 352x288.
    return {
        {"cif_ibbp_cbr", {}, Sequence(P::kDemo, 27, 352, 288)},
        // Rate-distortion decisions: B pictures walk their vectors too.
        {"cif_best", {{"preset", "best"}}, Sequence(P::kMovingObject, 14, 352, 288)},
        {"d1_5m", {{"size", "720x576"}, {"bitrate", "5M"}}, Sequence(P::kMovingObject, 8, 720, 576)},
        {"qcif_jsmpeg", {{"size", "176x144"}, {"preset", "jsmpeg"}, {"bitrate", "300k"}},
         Sequence(P::kMovingObject, 23, 176, 144)},
        {"odd_size_closed_gop", {{"size", "200x120"}, {"closed_gop", "1"}, {"gop", "9"}, {"bitrate", "400k"}},
         Sequence(P::kMovingObject, 20, 200, 120)},
        // 4 macroblocks: the statistics live beside the buffers, not in them.
        {"side_arrays_32x32", {{"size", "32x32"}, {"bitrate", "0"}}, Sequence(P::kNoise, 17, 32, 32)},
        // 1 macroblock at 12.5 pictures/s: no skipped pictures, every picture coded twice.
        {"one_macroblock_rate_multiple", {{"size", "16x16"}, {"fps", "12.5"}, {"bitrate", "0"}},
         Sequence(P::kMovingObject, 9, 16, 16)},
        {"rate_multiple_skips", {{"size", "176x144"}, {"fps", "12.5"}, {"bitrate", "300k"}},
         Sequence(P::kDemo, 12, 176, 144)},
        {"decimate_50", {{"size", "176x144"}, {"fps", "50"}, {"rate_policy", "decimate"}, {"bitrate", "400k"}},
         Sequence(P::kMovingObject, 21, 176, 144)},
        {"zero_motion", {{"size", "176x144"}, {"mode", "zero-motion"}, {"bitrate", "400k"}},
         Sequence(P::kMovingObject, 14, 176, 144)},
        {"search_8", {{"size", "176x144"}, {"search", "8"}, {"bitrate", "400k"}}, Sequence(P::kMovingObject, 14, 176, 144)},
        {"search_none", {{"size", "176x144"}, {"search", "-2"}, {"bitrate", "400k"}}, Sequence(P::kDemo, 11, 176, 144)},
        {"fixed_quantisers", {{"size", "176x144"}, {"bitrate", "0"}, {"qscale", "4,6,8"}}, Sequence(P::kDemo, 15, 176, 144)},
        {"still", {{"size", "176x144"}, {"mode", "still"}, {"bitrate", "300k"}}, Sequence(P::kDemo, 4, 176, 144)},
        {"scene_cuts", {{"size", "176x144"}, {"bitrate", "400k"}}, SceneCuts(176, 144), 3},
        // A GOP longer than the 28 pictures: I pictures at the start and the cut only.
        {"repeats_ip",
         {{"size", "176x144"}, {"detect_repeats", "1"}, {"bframes", "0"}, {"gop", "30"}, {"bitrate", "400k"}},
         RepeatsAndACut(176, 144), 2, true},
        {"repeats_ibbp", {{"size", "176x144"}, {"detect_repeats", "1"}, {"gop", "30"}, {"bitrate", "400k"}},
         RepeatsAndACut(176, 144), 2, true},
        {"repeats_ibbp_closed", {{"size", "176x144"}, {"detect_repeats", "1"}, {"closed_gop", "1"}, {"gop", "6"}},
         RepeatsAndACut(176, 144), -1, true},
        // Flushes: nothing, one picture, two, a group cut short, a repeat last.
        {"flush_empty", {{"size", "176x144"}}, {}},
        {"flush_one", {{"size", "176x144"}}, Sequence(P::kDemo, 1, 176, 144)},
        {"flush_two", {{"size", "176x144"}}, Sequence(P::kDemo, 2, 176, 144)},
        {"flush_mid_group", {{"size", "176x144"}, {"bframes", "3"}}, Sequence(P::kDemo, 7, 176, 144)},
        {"flush_after_repeat",
         {{"size", "176x144"}, {"detect_repeats", "1"}},
         [] {
             // Seven pictures, the last three identical, so the flush comes right after two
             // repeats.
             std::vector<Picture> v = Sequence(P::kDemo, 5, 176, 144);
             const Picture last = v.back();
             v.push_back(last);
             v.push_back(last);
             return v;
         }(),
         -1, true},
    };
}

class ThreadIdentity : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(ThreadIdentity, SameBytesAndPacketsForEveryThreadCount) {
    const IdentityCase& c = GetParam();
    Settings base;
    std::string error;
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(base.Set(k, v, &error)) << error;
    const Encoded one = Encode(WithThreads(base, 1), c.pictures);
    ASSERT_TRUE(one.ok) << one.error;
    // Output must be empty exactly when there is no input. Without this, two empty streams would
    // compare equal and the case would prove nothing.
    ASSERT_EQ(one.bytes.empty(), c.pictures.empty());
    int32_t intra = 0, skipped = 0;
    for (const PacketFields& p : one.packets) {
        intra += p.type == 'I';
        skipped += p.repeatCount;
    }
    // These two checks guard the input, not the threads: a case whose pictures no longer trigger
    // cuts or repeats would still pass the comparisons below.
    if (c.intra >= 0) {
        EXPECT_EQ(intra, c.intra) << "the case lost its scene cuts";
    }
    if (c.skipped) {
        EXPECT_GT(skipped, 0) << "the case lost its repeats";
    }
    // The reference was drained after each picture, so the kAtTheEnd runs vary the way of taking
    // packets along with the thread count.
    const std::pair<int32_t, Drain> runs[] = {
        {2, Drain::kAfterEachPicture}, {3, Drain::kAtTheEnd}, {8, Drain::kAfterEachPicture}, {0, Drain::kAtTheEnd}};
    for (const auto& [threads, drain] : runs) {
        const Encoded many = Encode(WithThreads(base, threads), c.pictures, drain);
        ASSERT_TRUE(many.ok) << "threads " << threads << ": " << many.error;
        // Comparing inside EXPECT_TRUE keeps a failure from printing whole streams, as EXPECT_EQ
        // would.
        EXPECT_TRUE(many.bytes == one.bytes) << "threads " << threads;
        EXPECT_TRUE(many.packets == one.packets) << "threads " << threads;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadIdentity, ::testing::ValuesIn(IdentityCases()),
                         [](const ::testing::TestParamInfo<IdentityCase>& i) { return std::string(i.param.name); });

TEST(HostThreads, TwoThreadedContextsOnTwoThreadsGiveTheirBytesAlone) {
    const Settings a = Make({{"size", "176x144"}, {"bitrate", "400k"}});
    const Settings b = Make({{"size", "200x120"}, {"preset", "jsmpeg"}, {"bitrate", "300k"}, {"detect_repeats", "1"}});
    const std::vector<Picture> pa = Sequence(PatternKind::kMovingObject, 30, 176, 144);
    const std::vector<Picture> pb = RepeatsAndACut(200, 120);
    // The references are made one after the other, before any second context is running.
    const Encoded aloneA = Encode(WithThreads(a, 1), pa), aloneB = Encode(WithThreads(b, 1), pb);
    ASSERT_TRUE(aloneA.ok && aloneB.ok);
    // Each result is written by one thread only and read after both joins, so no lock is needed.
    // The settings and pictures are shared but only read.
    Encoded threadA, threadB;
    std::thread ta([&] { threadA = Encode(WithThreads(a, 4), pa); });
    std::thread tb([&] { threadB = Encode(WithThreads(b, 4), pb, Drain::kAtTheEnd); });
    ta.join();
    tb.join();
    EXPECT_TRUE(threadA.bytes == aloneA.bytes);
    EXPECT_TRUE(threadB.bytes == aloneB.bytes);
    EXPECT_TRUE(threadA.packets == aloneA.packets);
    EXPECT_TRUE(threadB.packets == aloneB.packets);
}

// Closing without a flush, at any point and with work in every stage,
// returns at once and leaks nothing (the sanitizer build checks that).
TEST(HostThreads, CloseMidStreamStopsCleanly) {
    const std::vector<Picture> pictures = Sequence(PatternKind::kDemo, 40, 352, 288);
    for (int32_t threads : {2, 4, 8}) {
        for (size_t sent : {size_t{0}, size_t{1}, size_t{3}, size_t{13}, size_t{40}}) {
            // Declared inside the loop so that its destructor closes the context on each pass,
            // with whatever work is still pending.
            Encoder enc;
            ASSERT_TRUE(enc.Open(WithThreads(Settings(), threads)));
            for (size_t i = 0; i < sent; ++i) ASSERT_TRUE(enc.Send(View(pictures[i], 0)));
            Mpeg1encPacket packet;
            // The result is ignored on purpose: whether a packet is ready yet does not matter
            // here.
            if (sent % 2) enc.Receive(&packet);  // sometimes a packet taken, sometimes none
        }
    }
    // Closing a context whose packets were never taken after the flush.
    Encoder enc;
    ASSERT_TRUE(enc.Open(WithThreads(Settings(), 4)));
    for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(enc.Send(View(pictures[i], 0)));
    ASSERT_TRUE(enc.Flush());
}

// Errors the caller makes are reported by the send that makes them, do not
// disturb the pictures in flight, and leave the stream as if the call had
// never been made; a send after the flush is refused.
TEST(HostThreads, CallerErrorsMidStreamLeaveTheStreamIntact) {
    const Settings s = WithThreads(Make({{"size", "176x144"}, {"bitrate", "400k"}}), 4);
    const std::vector<Picture> pictures = Sequence(PatternKind::kMovingObject, 15, 176, 144);
    // Overrides the 4 threads in s, so the reference comes from one thread and sees no bad calls.
    const Encoded clean = Encode(WithThreads(s, 1), pictures);
    ASSERT_TRUE(clean.ok) << clean.error;

    Encoder enc;
    ASSERT_TRUE(enc.Open(s));
    std::vector<uint8_t> bytes;
    Mpeg1encPacket packet;
    for (size_t i = 0; i < pictures.size(); ++i) {
        if (i == 5 || i == 9) {
            Mpeg1encPicture bad = View(pictures[i], 0);
            // Picture 5 loses its first chroma plane and picture 9 its luma plane, so both kinds
            // of missing plane are tried.
            bad.data[i == 5 ? 1 : 0] = nullptr;
            // Calls the C function directly because Send gives only success or failure, and the
            // exact error code matters here.
            EXPECT_EQ(mpeg1enc_send_picture(enc.context(), &bad), MPEG1ENC_ERROR_INVALID);
            bad = View(pictures[i], 0);
            // Far below the chroma width of 88 that a 176-wide picture needs.
            bad.stride[2] = 3;
            EXPECT_EQ(mpeg1enc_send_picture(enc.context(), &bad), MPEG1ENC_ERROR_INVALID);
            EXPECT_NE(enc.LastError().find("picture: "), std::string::npos) << enc.LastError();
        }
        // The same picture now goes in unharmed, with the timestamp Encode would give it, so the
        // stream can be compared with the reference.
        ASSERT_TRUE(enc.Send(View(pictures[i], static_cast<int64_t>(7 * i)))) << enc.LastError();
        while (enc.Receive(&packet)) bytes.insert(bytes.end(), packet.data, packet.data + packet.size);
    }
    ASSERT_TRUE(enc.Flush()) << enc.LastError();
    while (enc.Receive(&packet)) bytes.insert(bytes.end(), packet.data, packet.data + packet.size);
    EXPECT_TRUE(enc.Finished());
    EXPECT_TRUE(bytes == clean.bytes);

    // After a flush the state error takes precedence: even a null picture must give STATE, not
    // INVALID.
    EXPECT_EQ(mpeg1enc_send_picture(enc.context(), nullptr), MPEG1ENC_ERROR_STATE);
    const Mpeg1encPicture late = View(pictures[0], 0);
    EXPECT_EQ(mpeg1enc_send_picture(enc.context(), &late), MPEG1ENC_ERROR_STATE);
    EXPECT_NE(enc.LastError().find("flush"), std::string::npos) << enc.LastError();
}

}  // namespace
}  // namespace mpeg1enc
