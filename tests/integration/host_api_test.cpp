// The host API end to end: streams made through mpeg1enc_open / send /
// receive are judged by ffmpeg and mpeg2dec (every picture decodes, in the
// order the host was given them), by the stream checker (syntax, VBV), and
// against the sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mpeg1enc/host.hpp"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/host_stream.h"
#include "support/scratch_dir.h"
#include "support/stream_judge.h"
#include "test_pattern.h"
#include "yuv_picture.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;

using Encoded = testing::HostStream;

// Takes every packet the encoder has ready.
void DrainInto(Encoder& enc, Encoded& out) {
    // Receive returning false ends the loop, whether nothing is ready yet or the stream is over.
    // Callers that must tell the two apart ask Finished() afterwards.
    Mpeg1encPacket packet;
    while (enc.Receive(&packet)) {
        out.bytes.insert(out.bytes.end(), packet.data, packet.data + packet.size);
        // The bytes were appended to out.bytes just above, so the stored packet keeps only its
        // figures (type, indices, pts, VBV values). Code that needs a packet's bytes must read
        // them from out.bytes, not from out.packets.
        packet.data = nullptr;
        out.packets.push_back(packet);
    }
}

// Flushes and takes the rest: ok when the stream ended.
void FlushInto(Encoder& enc, Encoded& out) {
    // A failed flush returns before out.ok is set and leaves the encoder's message in out.error,
    // so a caller that tests ok first can print the reason.
    if (!enc.Flush()) {
        out.error = enc.LastError();
        return;
    }
    // The last packets are taken before Finished() is asked, because the stream counts as finished
    // here only once nothing is left to receive.
    DrainInto(enc, out);
    out.ok = enc.Finished();
    if (!out.ok) out.error = "no end of stream";
}

// Resize comes first: RenderTestPattern writes through raw plane pointers, so the planes must
// already have their full size.
YuvPicture Pattern(PatternKind kind, int32_t index, int32_t w, int32_t h) {
    YuvPicture p;
    p.Resize(w, h);
    RenderTestPattern(kind, index, w, h, p.y.data(), p.u.data(), p.v.data());
    return p;
}

// Picture i of the result is pattern index i, so a position in the vector is also the display
// index the encoder should report when the whole vector is sent.
std::vector<YuvPicture> PatternPictures(PatternKind kind, int32_t count, int32_t w, int32_t h) {
    std::vector<YuvPicture> v;
    for (int32_t i = 0; i < count; ++i) v.push_back(Pattern(kind, i, w, h));
    return v;
}

// Sends the pictures with rows stride bytes apart (0: tightly packed).
Encoded Encode(const Settings& settings, const std::vector<YuvPicture>& pictures, int32_t extraStride = 0) {
    return testing::EncodeThroughHost(settings.raw(), pictures, extraStride);
}

// EXPECT rather than ASSERT, since a googletest ASSERT can't be used in a function that returns a
// value. A refused key therefore fails the test, but the remaining keys are still set. Keys are
// applied in list order; where a list has both a preset and a bitrate, the preset stands first.
Settings Make(std::initializer_list<std::pair<const char*, const char*>> keys) {
    Settings s;
    std::string error;
    for (const auto& [k, v] : keys) EXPECT_TRUE(s.Set(k, v, &error)) << error;
    return s;
}

// Both decoders take every picture; each equals what the encoder coded for
// its display position (B pictures included) and comes out above minPsnr
// against its source.
void ExpectDecodesInOrder(const Encoded& e, const std::vector<YuvPicture>& sent, int32_t w, int32_t h,
                          double minPsnr) {
    // A failed ASSERT leaves only this helper, not the test that called it, so the caller goes on
    // with its next statement.
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    const testing::Judgement j = testing::JudgeStream(e.bytes, w, h, testing::ExpectedFromHost(e, sent));
    for (const std::string& f : j.failures) ADD_FAILURE() << f;
    // The bound is strict and applies to each picture by itself, so one bad picture can't hide
    // behind a good average.
    for (std::size_t i = 0; i < j.quality.size(); ++i) EXPECT_GT(j.quality[i].psnr, minPsnr) << "picture " << i;
}

// Packets: coded indices in order, every display index once, the first with
// the sequence header, the last with the end code, and each vbv_delay the
// one in the stream.
void ExpectPacketsConsistent(const Encoded& e, const m1v::StreamReport& report) {
    // Run this only on streams whose packets are all pictures: every packet is matched with a
    // picture of the report, so an end code delivered as a packet of its own would find none left.
    ASSERT_FALSE(e.packets.empty());
    std::vector<int64_t> display;
    // Counts pictures in the stream, while i counts packets; they drift apart when a packet
    // carries skipped pictures. If packet 0 has a repeat_count of 29, picture goes from 0 to 30,
    // and packet 1 is compared with report.pictures[30].
    size_t picture = 0;
    for (size_t i = 0; i < e.packets.size(); ++i) {
        const Mpeg1encPacket& p = e.packets[i];
        EXPECT_EQ(p.coded_index, static_cast<int64_t>(i));
        display.push_back(p.display_index);
        // Fatal, because the next lines index the report with picture, and a repeat_count that is
        // too large would carry it past the end.
        ASSERT_LT(picture, report.pictures.size());
        EXPECT_EQ(p.type, report.pictures[picture].type) << "packet " << i;
        EXPECT_EQ(p.temporal_reference, report.pictures[picture].temporalReference) << "packet " << i;
        EXPECT_EQ(static_cast<uint32_t>(p.vbv_delay), report.pictures[picture].vbvDelay) << "packet " << i;
        EXPECT_GE(p.average_quantiser, 1.0f);
        // An upper bound only. Both terms are 0 for the first packet, so its dts may be at most 0;
        // later the bound grows with the packets and with the skipped pictures before them.
        EXPECT_LE(p.dts, p.coded_index + static_cast<int64_t>(picture));
        picture += 1 + static_cast<size_t>(p.repeat_count);
    }
    // Equality here catches pictures in the stream that no packet accounts for; the check inside
    // the loop catches only the opposite case.
    EXPECT_EQ(picture, report.pictures.size());
    // Packets come in coded order, where B pictures follow the anchor shown after them, so equal
    // indices need not be neighbours until sorted. Gaps are accepted: a picture with skipped
    // copies is followed by a jump in display index.
    std::sort(display.begin(), display.end());
    EXPECT_EQ(std::adjacent_find(display.begin(), display.end()), display.end()) << "a display index twice";
    // A start code is the bytes 00 00 01 and then one for its kind, so index 3 holds the kind of
    // the first code, and the last byte of the stream holds the kind of the final one.
    EXPECT_EQ(e.bytes[3], 0xB3);
    EXPECT_EQ(e.bytes[e.bytes.size() - 1], 0xB7);
    EXPECT_EQ(report.sequenceEnds, 1);
}

// One row of the table below. The unnamed namespace keeps this type apart from any other
// StreamCase in the same test program. The keys are set after the size, in the order written.
struct StreamCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> keys;
    int32_t width, height;
    PatternKind content;
    int32_t frames;
    int32_t extraStride;
    const char* codedTypes;  // prefix of the coded-order types, "" for any
    int32_t shownPerInput;   // decoded pictures per input picture (rate multiples)
    int32_t inputsPerShown;  // input pictures per decoded picture (decimation)
    double minPsnr;
};

// googletest finds this by argument lookup and prints the row's name instead of its raw bytes. It
// matters here because the table is instantiated without a name generator, so the tests themselves
// are only numbered.
void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class HostStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(HostStreams, DecodeInDisplayOrder) {
    const StreamCase& c = GetParam();
    Settings s;
    std::string error;
    ASSERT_TRUE(s.Set("size", std::to_string(c.width) + "x" + std::to_string(c.height), &error)) << error;
    for (const auto& [k, v] : c.keys) ASSERT_TRUE(s.Set(k, v, &error)) << error;
    const std::vector<YuvPicture> src = PatternPictures(c.content, c.frames, c.width, c.height);
    const Encoded e = Encode(s, src, c.extraStride);
    ASSERT_TRUE(e.ok) << e.error;
    // The types are joined in coded order, as the packets arrive. If there are fewer packets than
    // the prefix has letters, substr returns a shorter string and the comparison fails; an empty
    // prefix matches whatever was coded.
    std::string types;
    for (const Mpeg1encPacket& p : e.packets) types += p.type;
    EXPECT_EQ(types.substr(0, std::strlen(c.codedTypes)), c.codedTypes);
    // An unfinished group ends with an anchor: no B picture lacks its reference.
    const auto last = std::max_element(e.packets.begin(), e.packets.end(), [](const auto& a, const auto& b) {
        return a.display_index < b.display_index;
    });
    // The packet with the highest display index need not be the last one received. For a group
    // coded I P B B the display order is 0, 3, 1, 2: the last packet is a B picture, but the last
    // picture shown is the P at 3, and that is the one tested.
    EXPECT_NE(last->type, 'B');
    const m1v::StreamReport report = m1v::CheckStream(e.bytes.data(), e.bytes.size());
    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, true);
    EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    ExpectPacketsConsistent(e, report);
    ExpectDecodesInOrder(e, src, c.width, c.height, c.minPsnr);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostStreams,
    ::testing::Values(
        // The defaults: 18-picture GOPs with the enhanced coding.
        StreamCase{"default_ibbp", {}, 352, 288, PatternKind::kMovingObject, 40, 0, "IPBBPBBPBBPBBPBBIBB", 1, 1,
                   25.0},
        StreamCase{"classic_default_gop", {{"coding", "classic"}}, 352, 288, PatternKind::kMovingObject, 30, 0,
                   "IPBBPBBPBBIBB", 1, 1, 25.0},
        StreamCase{"closed_gop_flush_ending", {{"gop", "6"}, {"closed_gop", "1"}}, 176, 144,
                   PatternKind::kMovingObject, 20, 0, "IPBBPBIPBBPBIPBBPB", 1, 1, 25.0},
        StreamCase{"jsmpeg", {{"preset", "jsmpeg"}, {"bitrate", "500k"}}, 176, 144, PatternKind::kDemo, 25, 0,
                   "IPPPPPPPPPIP", 1, 1, 22.0},
        StreamCase{"odd_size_strides_fixed_q", {{"bitrate", "0"}, {"qscale", "3,4,5"}}, 33, 17,
                   PatternKind::kMovingObject, 14, 13, "IPBBPBB", 1, 1, 28.0},
        StreamCase{"odd_size_large", {{"bitrate", "0"}, {"qscale", "6"}, {"gop", "4"}}, 721, 43,
                   PatternKind::kDemo, 9, 3, "IPBBIPBBI", 1, 1, 25.0},
        StreamCase{"zero_motion", {{"mode", "zero-motion"}}, 352, 288, PatternKind::kGradient, 15, 0, "IPBB",
                   1, 1, 22.0},
        // Interpolated macroblocks at a fine quantiser, each type judged
        // against what the encoder coded.
        StreamCase{"zero_motion_closed_ibbp_fixed_q",
                   {{"mode", "zero-motion"}, {"bitrate", "0"}, {"qscale", "8"}, {"gop", "16"}, {"closed_gop", "1"}},
                   352, 288, PatternKind::kDemo, 34, 0, "IPBBPBB", 1, 1, 25.0},
        StreamCase{"zero_motion_object", {{"mode", "zero-motion"}, {"bitrate", "0"}, {"qscale", "4"}}, 176, 144,
                   PatternKind::kMovingObject, 20, 0, "IPBB", 1, 1, 25.0},
        // Choices by rate and distortion, fixed and controlled rate.
        StreamCase{"best_rd_ibbp", {{"preset", "best"}}, 352, 288, PatternKind::kMovingObject, 30, 0, "IPBB", 1, 1,
                   25.0},
        StreamCase{"best_rd_odd_fixed_q", {{"preset", "best"}, {"bitrate", "0"}, {"qscale", "5"}}, 97, 65,
                   PatternKind::kDemo, 14, 7, "IPBB", 1, 1, 25.0},
        StreamCase{"still", {{"mode", "still"}, {"bitrate", "400000"}}, 352, 288, PatternKind::kDemo, 4, 0,
                   "IIII", 1, 1, 25.0},
        StreamCase{"fps15_as_30_with_skipped", {{"fps", "15"}}, 352, 288, PatternKind::kMovingObject, 20, 0,
                   "IPPP", 2, 1, 25.0},
        StreamCase{"fps12_5_one_macroblock_row", {{"fps", "12.5"}, {"bitrate", "0"}}, 32, 16,
                   PatternKind::kMovingObject, 6, 0, "IPPP", 2, 1, 25.0},
        StreamCase{"fps50_decimated", {{"fps", "50"}, {"rate_policy", "decimate"}}, 352, 288,
                   PatternKind::kMovingObject, 30, 0, "IPBB", 1, 2, 25.0},
        StreamCase{"vcd_pal", {{"preset", "vcd-pal"}}, 352, 288, PatternKind::kMovingObject, 30, 0,
                   "IPBBPBBPBBPBBIBBPBB", 1, 1, 25.0},
        StreamCase{"search_auto", {{"search", "auto"}}, 176, 144, PatternKind::kMovingObject, 30, 0, "IPBB", 1,
                   1, 25.0}));

TEST(HostApi, ConstrainedVcdStreamCarriesTheVcdHeader) {
    for (const char* preset : {"vcd-pal", "vcd-ntsc"}) {
        Settings s;
        // No size is set here, so the pictures are drawn to fit the preset: 352 wide, with 288
        // lines for PAL and 240 for NTSC.
        ASSERT_TRUE(s.ApplyPreset(preset));
        const bool pal = std::string(preset) == "vcd-pal";
        const int32_t h = pal ? 288 : 240;
        const Encoded e = Encode(s, PatternPictures(PatternKind::kMovingObject, 12, 352, h));
        ASSERT_TRUE(e.ok) << e.error;
        const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
        ASSERT_FALSE(r.sequences.empty());
        EXPECT_TRUE(r.sequences[0].constrained) << preset;
        EXPECT_EQ(r.sequences[0].vbvBufferSize, 20u);
        // The header gives the bit rate in units of 400 bit/s, so 1150000 becomes 2875. In the
        // line above, the buffer size is in units of 16384 bits, so 20 stands for 327680 bits.
        EXPECT_EQ(r.sequences[0].bitRate, 1150000u / 400);
        // Picture rate code 3 is 25 pictures/s and 4 is 29.97.
        EXPECT_EQ(r.sequences[0].pictureRateCode, pal ? 3 : 4);
        // A stream flagged as constrained may not use a motion vector range code above 4, so the
        // limit is checked on every picture and not just on the header flag.
        for (const m1v::Picture& p : r.pictures) EXPECT_LE(p.forwardFCode, 4);
    }
}

TEST(HostApi, VbvSizeAndSquarePixelsReachTheHeader) {
    struct Case {
        const char* key;
        const char* value;
        uint32_t vbvCode;
        int32_t aspectCode;
    };
    // Each row changes one key of otherwise default settings, so the other column shows that the
    // key leaves its neighbour alone. The buffer code counts units of 16384 bits: 50 is 819200
    // bits, which is 100 times 1024 bytes, so the k in "100k" is 1024 here, while in a bitrate it
    // is 1000.
    const Case cases[] = {{"bitrate", "1150k", 20, 8},  // the encoder's own choice for 352x288
                          {"vbv", "100k", 50, 8},
                          {"aspect", "square", 20, 1},
                          {"aspect", "16:9", 20, 3}};
    for (const Case& c : cases) {
        Settings s;
        ASSERT_TRUE(s.Set(c.key, c.value));
        const Encoded e = Encode(s, PatternPictures(PatternKind::kGradient, 3, 352, 288));
        ASSERT_TRUE(e.ok) << e.error;
        const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
        ASSERT_FALSE(r.sequences.empty());
        EXPECT_EQ(r.sequences[0].vbvBufferSize, c.vbvCode) << c.key << "=" << c.value;
        EXPECT_EQ(r.sequences[0].aspectCode, c.aspectCode) << c.key << "=" << c.value;
        // Changing the buffer size must also change what rate control works to, not only what the
        // header says, so the stream is run against the buffer it declares.
        EXPECT_FALSE(r.VbvViolated()) << c.key << "=" << c.value;
    }
}

// 50, 59.94 and 60 pictures/s are signalled as they are (never
// constrained), and decimation still halves them for players that stop at
// 30: both decoders read the rate, mpeg2dec the GOP time codes, and every
// picture decodes in display order.
TEST(HostApi, RatesAbove30AreSignalledAsTheyAreOrDecimated) {
    ASSERT_TRUE(testing::HaveProgram("ffprobe") && testing::HaveProgram("mpeg2dec"));
    struct Case {
        const char* fps;
        const char* policy;
        uint32_t rateCode;
        const char* ffmpegRate;   // ffprobe's r_frame_rate
        const char* mpeg2decFps;  // mpeg2dec -v
        const char* gop;          // a second's pictures at the coded rate
        int32_t pictures;         // input pictures
        const char* timeCodes;    // the GOP headers' h:m:s:pictures, as mpeg2dec prints them
    };
    // The time codes follow from the GOP length. At 50/s, 60 pictures in GOPs of 25 have headers
    // at 0, 25 and 50, and picture 50 is exactly one second in, hence 0:0:1:0. The decimated row
    // codes 35 of its 70 pictures, so GOPs of 15 start at 0, 15 and 30, and 30 is one second at
    // 30/s. At 59.94 the code counts 60 pictures to the second.
    const Case cases[] = {
        {"50", "exact", 6, "50/1", "fps 50 ", "25", 60, " 0: 0: 0: 0| 0: 0: 0:25| 0: 0: 1: 0|"},
        {"59.94", "exact", 7, "60000/1001", "fps 59.94 ", "30", 70, " 0: 0: 0: 0| 0: 0: 0:30| 0: 0: 1: 0|"},
        {"60", "exact", 8, "60/1", "fps 60 ", "30", 70, " 0: 0: 0: 0| 0: 0: 0:30| 0: 0: 1: 0|"},
        {"60", "decimate", 5, "30/1", "fps 30 ", "15", 70, " 0: 0: 0: 0| 0: 0: 0:15| 0: 0: 1: 0|"},
    };
    testing::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fps) + " " + c.policy);
        const Settings s = Make({{"size", "176x144"}, {"fps", c.fps}, {"rate_policy", c.policy}, {"gop", c.gop},
                                 {"closed_gop", "1"}, {"bitrate", "600k"}});
        const std::vector<YuvPicture> src = PatternPictures(PatternKind::kMovingObject, c.pictures, 176, 144);
        const Encoded e = Encode(s, src);
        ASSERT_TRUE(e.ok) << e.error;
        const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
        EXPECT_FALSE(r.Malformed() || r.VbvViolated()) << m1v::FormatReport(r, true);
        ASSERT_FALSE(r.sequences.empty());
        EXPECT_EQ(r.sequences[0].pictureRateCode, c.rateCode);
        EXPECT_FALSE(r.sequences[0].constrained);

        const std::string path = dir.path() + "/rate.m1v";
        ASSERT_TRUE(testing::WriteFile(path, e.bytes));
        // With -count_frames ffprobe decodes the whole stream, so nb_read_frames is the number of
        // pictures that really came out and not a figure taken from a header.
        const std::string probe = testing::CommandOutput(
            "ffprobe -v error -count_frames -show_entries stream=r_frame_rate,nb_read_frames -of "
            "default=noprint_wrappers=1 '" + path + "'");
        // Decimation keeps one picture in two, so 70 sent become 35 shown; under the exact policy
        // all of them are shown.
        const int32_t shown = std::string(c.policy) == "decimate" ? c.pictures / 2 : c.pictures;
        EXPECT_NE(probe.find(std::string("r_frame_rate=") + c.ffmpegRate), std::string::npos) << probe;
        EXPECT_NE(probe.find("nb_read_frames=" + std::to_string(shown)), std::string::npos) << probe;

        const std::string verbose = testing::CommandOutput("mpeg2dec -v -o null '" + path + "'");
        EXPECT_NE(verbose.find(c.mpeg2decFps), std::string::npos) << verbose;
        std::string codes;
        // Collects the time code from every line that mentions a GOP. The first colon after the
        // word follows the hours, which take two columns, so the cut starts two characters before
        // it and runs to the line's end, giving for example " 0: 0: 0:25". Since the pieces are
        // joined and compared as a whole, a missing or extra GOP header fails as well.
        for (std::size_t at = verbose.find("GOP"); at != std::string::npos; at = verbose.find("GOP", at + 1)) {
            const std::size_t colon = verbose.find(':', at), end = verbose.find('\n', at);
            codes += verbose.substr(colon - 2, end - colon + 2) + "|";
        }
        EXPECT_EQ(codes, c.timeCodes);

        ExpectDecodesInOrder(e, src, 176, 144, 25.0);
    }
}

// Live callers take each picture's packet right after sending it, with or
// without threads; the stream is the one the default delivery gives, its
// end code in a packet of its own.
TEST(HostApi, LowDelayHandsOverEachPacketAsItsPictureIsSent) {
    const std::vector<YuvPicture> src = PatternPictures(PatternKind::kDemo, 24, 176, 144);
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("threads ") + threads);
        // The jsmpeg preset codes no B pictures, and the test depends on that: a B picture can't
        // be coded until a later anchor has arrived, so its packet could not be taken right after
        // its send.
        const Settings normal = Make({{"size", "176x144"}, {"preset", "jsmpeg"}, {"bitrate", "300k"},
                                      {"threads", threads}});
        // live differs from normal in low_delay alone, so a difference between the two byte
        // streams could come only from the way the packets are delivered.
        Settings live = normal;
        std::string error;
        ASSERT_TRUE(live.Set("low_delay", "1", &error)) << error;
        const Encoded reference = Encode(normal, src);
        ASSERT_TRUE(reference.ok) << reference.error;

        Encoder enc;
        ASSERT_TRUE(enc.Open(live, &error)) << error;
        std::vector<uint8_t> bytes;
        Mpeg1encPacket packet;
        for (std::size_t i = 0; i < src.size(); ++i) {
            const YuvPicture& p = src[i];
            const Mpeg1encPicture pic{{p.y.data(), p.u.data(), p.v.data()}, {176, 88, 88}, static_cast<int64_t>(i)};
            ASSERT_TRUE(enc.Send(pic)) << enc.LastError();
            ASSERT_TRUE(enc.Receive(&packet)) << "picture " << i << " not handed over at once";
            EXPECT_EQ(packet.display_index, static_cast<int64_t>(i));
            EXPECT_NE(packet.type, 'E');
            // The bytes are copied before the next Receive, which is given the same packet struct
            // to fill.
            bytes.insert(bytes.end(), packet.data, packet.data + packet.size);
            EXPECT_FALSE(enc.Receive(&packet)) << "a packet ahead of its picture";
        }
        ASSERT_TRUE(enc.Flush()) << enc.LastError();
        ASSERT_TRUE(enc.Receive(&packet));
        EXPECT_EQ(packet.type, 'E');
        EXPECT_EQ(packet.display_index, -1);
        // The end packet carries on the coded numbering: the 24 pictures are 0 to 23, so it gets
        // 24. It has no place in display order, hence the -1 above.
        EXPECT_EQ(packet.coded_index, static_cast<int64_t>(src.size()));
        // An end code is a bare start code, three prefix bytes and the code itself, with nothing
        // after it.
        ASSERT_EQ(packet.size, 4u);
        bytes.insert(bytes.end(), packet.data, packet.data + packet.size);
        EXPECT_FALSE(enc.Receive(&packet));
        EXPECT_TRUE(enc.Finished());
        EXPECT_EQ(bytes, reference.bytes);
    }
}

TEST(HostApi, TwoEncodersOnTwoThreadsGiveTheBytesTheyGiveAlone) {
    const Settings a = Make({{"size", "176x144"}, {"bitrate", "400k"}});
    const Settings b = Make({{"size", "176x144"}, {"preset", "jsmpeg"}, {"bitrate", "300k"}});
    const std::vector<YuvPicture> pa = PatternPictures(PatternKind::kMovingObject, 30, 176, 144);
    const std::vector<YuvPicture> pb = PatternPictures(PatternKind::kDemo, 30, 176, 144);
    // The reference streams are made one after the other before any thread starts, so nothing can
    // disturb them.
    const Encoded aloneA = Encode(a, pa), aloneB = Encode(b, pb);
    ASSERT_TRUE(aloneA.ok && aloneB.ok);
    Encoded threadA, threadB;
    // Each thread writes its own result and only reads the shared settings and pictures. The
    // results are read after both joins, so no lock is needed.
    std::thread ta([&] { threadA = Encode(a, pa); });
    std::thread tb([&] { threadB = Encode(b, pb); });
    ta.join();
    tb.join();
    EXPECT_EQ(threadA.bytes, aloneA.bytes);
    EXPECT_EQ(threadB.bytes, aloneB.bytes);
    // Guards the two comparisons above: if both encoders gave the same bytes, state mixed up
    // between them could go unnoticed.
    EXPECT_NE(aloneA.bytes, aloneB.bytes);
}

TEST(HostApi, TenSecondsOfCbrLandWithinTwoPercentInsideTheVbv) {
    const Settings s;  // CIF, 1150 kbit/s, IBBP GOP 12
    const Encoded e = Encode(s, PatternPictures(PatternKind::kDemo, 250, 352, 288));
    ASSERT_TRUE(e.ok) << e.error;
    const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
    // Must come before the violation check: a report that could not model the buffer has no
    // violation to show, and the next line would then pass without meaning anything.
    ASSERT_TRUE(r.vbvModelled) << r.vbvNote;
    EXPECT_FALSE(r.VbvViolated()) << m1v::FormatReport(r, true);
    EXPECT_EQ(r.pictures.size(), 250u);
    // The error as a fraction of the target. Two percent of 1150000 is 23000, so an average
    // between 1127000 and 1173000 bit/s passes.
    const double off = (r.averageBitRate - 1150000.0) / 1150000.0;
    std::printf("average %.0f bit/s (%+.2f%%)\n", r.averageBitRate, 100 * off);
    EXPECT_LT(std::fabs(off), 0.02);
    // vbv_fullness is a fraction of the buffer, so 0 is empty and 1 is full. This checks the
    // encoder's own account, while the report above models the buffer from the stream.
    for (const Mpeg1encPacket& p : e.packets) {
        EXPECT_GE(p.vbv_fullness, 0.0);
        EXPECT_LE(p.vbv_fullness, 1.0);
    }
}

// GOPs of 10 and 24 s, longer than a pattern holds (enhanced coding): a GOP
// header only where one is due, the rate within half a percent over 24 s,
// the VBV kept, and every picture decoded by both decoders.
TEST(HostApi, LongGopsKeepTheRateAndTheVbv) {
    const int32_t count = 600;
    const std::vector<YuvPicture> src = PatternPictures(PatternKind::kDemo, count, 176, 144);
    for (const char* gop : {"250", "600"}) {
        SCOPED_TRACE(std::string("gop ") + gop);
        const Settings s = Make({{"size", "176x144"}, {"bitrate", "300k"}, {"gop", gop}});
        const Encoded e = Encode(s, src);
        ASSERT_TRUE(e.ok) << e.error;
        std::string intra;
        for (const Mpeg1encPacket& p : e.packets)
            if (p.type == 'I') intra += std::to_string(p.display_index) + " ";
        EXPECT_EQ(intra, std::string(gop) == "250" ? "0 250 500 " : "0 ");
        const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
        EXPECT_FALSE(r.Malformed()) << m1v::FormatReport(r, true);
        ASSERT_TRUE(r.vbvModelled) << r.vbvNote;
        EXPECT_FALSE(r.VbvViolated()) << m1v::FormatReport(r, true);
        // Half a percent of 300000 is 1500, so the average must lie between 298500 and 301500
        // bit/s.
        const double off = (r.averageBitRate - 300000.0) / 300000.0;
        std::printf("gop %s: average %.0f bit/s (%+.2f%%)\n", gop, r.averageBitRate, 100 * off);
        EXPECT_LT(std::fabs(off), 0.005);
        ExpectDecodesInOrder(e, src, 176, 144, 25.0);
    }
}

TEST(HostApi, SceneCutStartsAGopWithAnIPicture) {
    std::vector<YuvPicture> src = PatternPictures(PatternKind::kGradient, 8, 352, 288);
    // The pattern index starts again at 0, but these pictures are sent ninth to sixteenth, so the
    // first one after the cut has display index 8.
    for (int32_t i = 0; i < 8; ++i) src.push_back(Pattern(PatternKind::kMovingBars, i, 352, 288));
    for (const char* cut : {"1", "0"}) {
        const Settings s = Make({{"scene_cut", cut}});
        const Encoded e = Encode(s, src);
        ASSERT_TRUE(e.ok) << e.error;
        char typeAt8 = '?';
        int intra = 0;
        for (const Mpeg1encPacket& p : e.packets) {
            if (p.display_index == 8) typeAt8 = p.type;
            intra += p.type == 'I';
        }
        if (std::string(cut) == "1") {
            EXPECT_EQ(typeAt8, 'I');
            EXPECT_EQ(intra, 2);  // the start and the cut, no other
        } else {
            EXPECT_NE(typeAt8, 'I');
        }
    }
}

TEST(HostApi, RepeatedPicturesBecomeSkippedPictures) {
    // Each picture shown twice or three times, as from a capture card.
    std::vector<YuvPicture> src;
    // Even pictures are sent twice and odd ones three times, so 12 different pictures make 6 * 2 +
    // 6 * 3 = 30 sent. The copies are rendered anew, so detection relies on the same index giving
    // identical samples.
    for (int32_t i = 0; i < 12; ++i)
        for (int32_t k = 0; k < 2 + i % 2; ++k) src.push_back(Pattern(PatternKind::kMovingObject, i, 176, 144));
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys;
        bool detected;
    };
    const Case cases[] = {
        {"asked for, IP", {{"detect_repeats", "1"}, {"bframes", "0"}}, true},
        {"asked for, IBBP", {{"detect_repeats", "1"}, {"bframes", "2"}}, true},
        {"asked for, classic", {{"detect_repeats", "1"}, {"coding", "classic"}}, true},
        // The default: stored streams of the enhanced coding only.
        {"default", {}, true},
        {"auto, enhanced", {{"detect_repeats", "auto"}, {"coding", "enhanced"}}, true},
        {"auto, classic", {{"coding", "classic"}}, false},
        {"auto, live", {{"low_delay", "1"}, {"bframes", "0"}}, false},
        {"auto, constrained", {{"constrained", "1"}, {"search", "0"}}, false},
        {"auto, web player", {{"web_player_safe", "1"}}, false},
        {"refused", {{"detect_repeats", "0"}}, false},
    };
    for (const Case& c : cases) {
        // The case's own keys are set after these, so a case could override the size, bitrate or
        // GOP of 6 set here.
        Settings s = Make({{"size", "176x144"}, {"bitrate", "500k"}, {"gop", "6"}});
        std::string error;
        for (const auto& [k, v] : c.keys) ASSERT_TRUE(s.Set(k, v, &error)) << c.name << ": " << error;
        const Encoded e = Encode(s, src);
        ASSERT_TRUE(e.ok) << c.name << ": " << e.error;
        size_t pictures = 0;
        int32_t skipped = 0;
        for (const Mpeg1encPacket& p : e.packets) {
            pictures += p.type != 'E';  // a live stream's end code comes alone
            skipped += p.repeat_count;
        }
        EXPECT_EQ(pictures, c.detected ? 12u : src.size()) << c.name;
        // When repeats are detected, the 30 pictures sent less the 12 coded leave 18 to be carried
        // as repeat counts.
        EXPECT_EQ(skipped, c.detected ? static_cast<int32_t>(src.size()) - 12 : 0) << c.name;
        // The GOP: with the enhanced coding the skipped pictures count as the
        // pictures they stand for, so an I picture starts every 6 shown
        // pictures (or the first one after, when a repeat falls there); the
        // classic coding counts 6 coded pictures, as it always did.
        const bool classic = std::string(c.name).find("classic") != std::string::npos;
        int64_t lastIntra = -1;
        for (const Mpeg1encPacket& p : e.packets) {
            if (p.type != 'I') continue;
            if (lastIntra >= 0) {
                const int64_t span = p.display_index - lastIntra;
                if (classic && c.detected) EXPECT_GE(span, 12) << c.name;
                else EXPECT_TRUE(span >= 6 && span <= 8) << c.name << ": GOP of " << span;
            }
            lastIntra = p.display_index;
        }
        const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
        EXPECT_FALSE(r.Malformed()) << c.name << ": " << m1v::FormatReport(r, true);
        EXPECT_FALSE(r.VbvViolated()) << c.name << ": " << m1v::FormatReport(r, true);
        if (std::string(c.name).find("live") == std::string::npos) ExpectPacketsConsistent(e, r);  // no end packet
        ExpectDecodesInOrder(e, src, 176, 144, 25.0);
    }
}

// A still input (every picture repeats the first) keeps an I picture every
// two GOPs with the enhanced coding, so that a player can seek into it.
TEST(HostApi, AStillInputKeepsItsIPictures) {
    const std::vector<YuvPicture> src(60, Pattern(PatternKind::kMovingObject, 0, 176, 144));
    const Encoded e = Encode(Make({{"size", "176x144"}, {"bitrate", "500k"}, {"gop", "15"}}), src);
    ASSERT_TRUE(e.ok) << e.error;
    ASSERT_EQ(e.packets.size(), 2u);
    for (const Mpeg1encPacket& p : e.packets) EXPECT_EQ(p.type, 'I');
    EXPECT_EQ(e.packets[0].repeat_count, 29);
    EXPECT_EQ(e.packets[1].display_index, 30);
    const m1v::StreamReport r = m1v::CheckStream(e.bytes.data(), e.bytes.size());
    EXPECT_FALSE(r.Malformed()) << m1v::FormatReport(r, true);
    EXPECT_FALSE(r.VbvViolated()) << m1v::FormatReport(r, true);
    ExpectPacketsConsistent(e, r);
    ExpectDecodesInOrder(e, src, 176, 144, 25.0);
}

TEST(HostApi, StateErrorsAndEmptyStream) {
    Encoder enc;
    ASSERT_TRUE(enc.Open(Settings()));
    Mpeg1encPacket packet;
    // Receive fails both here and after the flush; only Finished tells "nothing yet" from "the
    // end". A flush with no pictures sent succeeds and yields no packet at all, not even one with
    // an end code.
    EXPECT_FALSE(enc.Receive(&packet));
    EXPECT_FALSE(enc.Finished());
    ASSERT_TRUE(enc.Flush());
    EXPECT_FALSE(enc.Receive(&packet));
    EXPECT_TRUE(enc.Finished());
    std::vector<uint8_t> y(352 * 288), c(176 * 144);
    // A picture that fits the default 352x288 settings, with one buffer serving both chroma
    // planes. It has to be valid so that the refusal below can come only from the flush.
    Mpeg1encPicture pic{{y.data(), c.data(), c.data()}, {352, 176, 176}, 0};
    // The C function is called directly because the wrapper's Send is used only as success or
    // failure, and the exact error code matters here.
    EXPECT_EQ(mpeg1enc_send_picture(enc.context(), &pic), MPEG1ENC_ERROR_STATE);
    EXPECT_NE(enc.LastError().find("flush"), std::string::npos);

    // A fresh encoder is needed: the first one has been flushed and would answer with the state
    // error before showing how it treats a bad picture.
    Encoder other;
    ASSERT_TRUE(other.Open(Settings()));
    Mpeg1encPicture bad = pic;
    // 100 is less than the 176 samples of a chroma row, so rows this close would overlap.
    bad.stride[1] = 100;
    EXPECT_EQ(mpeg1enc_send_picture(other.context(), &bad), MPEG1ENC_ERROR_INVALID);
    // Starting again from the good picture leaves the null plane as the only thing wrong.
    bad = pic;
    bad.data[2] = nullptr;
    EXPECT_EQ(mpeg1enc_send_picture(other.context(), &bad), MPEG1ENC_ERROR_INVALID);
}

// The pictures written straight into the host's buffers (every third one
// sent the copying way, to mix the two), the padding filled with garbage
// first, which the host must overwrite.
Encoded EncodeThroughBuffers(const Settings& settings, const std::vector<YuvPicture>& pictures) {
    Encoded out;
    Encoder enc;
    if (!enc.Open(settings, &out.error)) return out;
    auto drain = [&] { DrainInto(enc, out); };
    for (size_t i = 0; i < pictures.size(); ++i) {
        const YuvPicture& p = pictures[i];
        // The caller compares pts packet by packet with the copying route, so these values must be
        // the ones that testing::EncodeThroughHost gives its pictures.
        const int64_t pts = static_cast<int64_t>(1000 + i);
        if (i % 3 == 2) {
            // Chroma width rounds up, so an odd luma width of 201 has chroma rows of 101 samples.
            const int32_t cw = (p.width + 1) / 2;
            const Mpeg1encPicture pic{{p.y.data(), p.u.data(), p.v.data()}, {p.width, cw, cw}, pts};
            if (!enc.Send(pic)) {
                out.error = enc.LastError();
                return out;
            }
            drain();
            continue;
        }
        Mpeg1encPictureBuffer b, again;
        // Two gets without a send between them must lend the same memory, so asking again neither
        // uses up a second buffer nor loses the first.
        if (!enc.GetBuffer(&b) || !enc.GetBuffer(&again)) {
            out.error = enc.LastError();
            return out;
        }
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(b.data[k], again.data[k]) << "a second get lends the same buffer";
            EXPECT_EQ(b.stride[k], again.stride[k]);
        }
        // The lent planes reach down to whole macroblocks: a height of 121 gives 128 luma rows and
        // 64 chroma rows, of which the picture fills 121 and 61.
        const int32_t ph = (p.height + 15) / 16 * 16;
        for (int k = 0; k < 3; ++k) {
            const int32_t w = k == 0 ? p.width : (p.width + 1) / 2, h = k == 0 ? p.height : (p.height + 1) / 2;
            const int32_t rows = k == 0 ? ph : ph / 2;
            EXPECT_GE(b.stride[k], w);
            const std::vector<uint8_t>& plane = k == 0 ? p.y : k == 1 ? p.u : p.v;
            // Fills the full stride and all padded rows, not just the picture area. The value
            // changes with the picture index, so padding the host failed to overwrite would differ
            // from the copying route's and could change the coded bytes.
            std::memset(b.data[k], 0xA5 + 7 * static_cast<int>(i), static_cast<size_t>(b.stride[k]) * rows);
            // Row by row, because the source plane is packed w bytes apart while the lent one may
            // have a wider stride.
            for (int32_t r = 0; r < h; ++r)
                std::memcpy(b.data[k] + r * b.stride[k], &plane[static_cast<size_t>(r) * w], static_cast<size_t>(w));
        }
        // Sending gives the buffer back to the host, so b must not be written afterwards; the next
        // picture starts with a new GetBuffer.
        if (!enc.SendBuffer(pts)) {
            out.error = enc.LastError();
            return out;
        }
        drain();
    }
    FlushInto(enc, out);
    return out;
}

TEST(HostApi, PicturesWrittenIntoTheHostsBuffersGiveTheBytesOfCopiedOnesOnOneThreadOrMore) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> keys;
        int32_t width, height, frames;
    };
    const Case cases[] = {
        {"cif_ibbp", {{"bframes", "2"}}, 352, 288, 14},
        {"odd_size", {{"bitrate", "0"}, {"qscale", "5"}}, 201, 121, 9},
        {"odd_size_threads", {{"threads", "3"}}, 201, 121, 12},
        {"repeats_detected", {{"detect_repeats", "1"}, {"bitrate", "500k"}}, 176, 144, 10},
        {"fps12_5_copied_pictures", {{"fps", "12.5"}, {"bitrate", "0"}}, 16, 16, 6},
        {"fps50_decimated", {{"fps", "50"}, {"rate_policy", "decimate"}, {"threads", "2"}}, 176, 144, 11},
        {"still", {{"mode", "still"}, {"bitrate", "300000"}}, 64, 48, 3},
    };
    for (const Case& c : cases) {
        Settings s;
        std::string error;
        ASSERT_TRUE(s.Set("size", std::to_string(c.width) + "x" + std::to_string(c.height), &error)) << error;
        for (const auto& [k, v] : c.keys) ASSERT_TRUE(s.Set(k, v, &error)) << c.name << ": " << error;
        std::vector<YuvPicture> src = PatternPictures(PatternKind::kMovingObject, c.frames, c.width, c.height);
        // Pictures 1, 4 and 7 become copies of 0, 3 and 6. Both pictures of such a pair have i % 3
        // equal to 0 or 1, so in EncodeThroughBuffers they go through lent buffers, and repeats
        // must be found there too.
        if (std::string(c.name) == "repeats_detected")
            for (size_t i = 1; i < src.size(); i += 3) src[i] = src[i - 1];
        const Encoded copied = Encode(s, src);
        const Encoded direct = EncodeThroughBuffers(s, src);
        ASSERT_TRUE(copied.ok) << c.name << ": " << copied.error;
        ASSERT_TRUE(direct.ok) << c.name << ": " << direct.error;
        EXPECT_TRUE(copied.bytes == direct.bytes) << c.name;
        // Fatal, since the loop below indexes both packet lists with one counter.
        ASSERT_EQ(copied.packets.size(), direct.packets.size()) << c.name;
        for (size_t i = 0; i < copied.packets.size(); ++i) EXPECT_EQ(copied.packets[i].pts, direct.packets[i].pts);
    }
}

TEST(HostApi, PictureBufferStateErrors) {
    Encoder enc;
    ASSERT_TRUE(enc.Open(Settings()));
    // Sending before any buffer was taken is a state error, while the null arguments further down
    // are reported as invalid.
    EXPECT_EQ(mpeg1enc_send_picture_buffer(enc.context(), 0), MPEG1ENC_ERROR_STATE);
    EXPECT_NE(enc.LastError().find("without being taken"), std::string::npos);
    EXPECT_EQ(mpeg1enc_get_picture_buffer(enc.context(), nullptr), MPEG1ENC_ERROR_INVALID);
    EXPECT_EQ(mpeg1enc_get_picture_buffer(nullptr, nullptr), MPEG1ENC_ERROR_INVALID);
    EXPECT_EQ(mpeg1enc_send_picture_buffer(nullptr, 0), MPEG1ENC_ERROR_INVALID);
    Mpeg1encPictureBuffer b;
    ASSERT_TRUE(enc.GetBuffer(&b));
    // The default 352x288 is already whole macroblocks, so the strides equal the plane widths and
    // the planes follow each other directly: 101376 luma bytes, then 25344 for each chroma plane.
    EXPECT_EQ(b.stride[0], 352);
    EXPECT_EQ(b.stride[1], 176);
    EXPECT_EQ(b.data[1], b.data[0] + 352 * 288);
    EXPECT_EQ(b.data[2], b.data[1] + 176 * 144);
    ASSERT_TRUE(enc.SendBuffer(0));
    EXPECT_EQ(mpeg1enc_send_picture_buffer(enc.context(), 1), MPEG1ENC_ERROR_STATE) << "the buffer went with the send";
    ASSERT_TRUE(enc.GetBuffer(&b));  // lent, never sent: closing frees it
    ASSERT_TRUE(enc.Flush());
    EXPECT_EQ(mpeg1enc_get_picture_buffer(enc.context(), &b), MPEG1ENC_ERROR_STATE);
    EXPECT_EQ(mpeg1enc_send_picture_buffer(enc.context(), 2), MPEG1ENC_ERROR_STATE);
    Mpeg1encPacket packet;
    int packets = 0;
    while (enc.Receive(&packet)) ++packets;
    // One buffer was sent and one only lent. The flush must code the first and leave the second
    // out, so exactly one packet comes, with the end code inside it.
    EXPECT_EQ(packets, 1);
    EXPECT_TRUE(enc.Finished());
}

}  // namespace
}  // namespace mpeg1enc
