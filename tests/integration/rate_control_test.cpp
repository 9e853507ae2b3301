// Rate-controlled streams over 10 s of content through the public host API:
// the average bit rate lands within 3% of the target, the stream obeys the
// VBV model that its own vbv_delay and buffer size describe, and both
// decoders take every picture as the encoder meant it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "mpeg1enc/host.h"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/host_stream.h"
#include "support/stream_judge.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

struct RateCase {
    const char* name;
    int32_t width, height;
    const char* fps;  // host "fps"
    int32_t bitRate;
    int32_t repeat;   // copies of each picture sent after it
    const char* mode; // host "mode": motion or zero-motion
    PatternKind content;
    // Closed GOPs of gop pictures with bframes B pictures between anchors;
    // a GOP of one picture codes intra pictures only.
    int32_t gop = 1, bframes = 0;
    // How far the average may land from the target: a starved stream
    // spends what its buffer held at the start.
    double tolerance = 0.03;
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateControl : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControl, TenSecondsLandOnTheTargetWithinTheVbv) {
    const RateCase& c = GetParam();
    Mpeg1encSettings s;
    std::string error;
    ASSERT_TRUE(testing::MakeSettings({{"size", std::to_string(c.width) + "x" + std::to_string(c.height)},
                                       {"fps", c.fps},
                                       {"bitrate", std::to_string(c.bitRate)},
                                       {"gop", std::to_string(c.gop)},
                                       {"bframes", std::to_string(c.bframes)},
                                       {"closed_gop", "1"},
                                       {"scene_cut", "0"},  // the structure as planned
                                       {"detect_repeats", c.repeat > 0 ? "1" : "0"},
                                       {"mode", c.mode},
                                       {"search", "2"}},
                                      &s, &error))
        << error;
    const double pictureRate = static_cast<double>(s.rate_num) / s.rate_den;
    const int32_t periods = static_cast<int32_t>(std::lround(10.0 * pictureRate));
    const int32_t frames = periods / (1 + c.repeat);
    const std::vector<YuvPicture> shown = testing::PatternPictures(c.content, frames, c.width, c.height, 1 + c.repeat);
    const testing::HostStream hs = testing::EncodeThroughHost(s, shown);
    ASSERT_TRUE(hs.ok) << hs.error;
    const std::vector<uint8_t>& stream = hs.bytes;
    // Each copy is a skipped picture after the one it repeats.
    EXPECT_EQ(hs.coded.size(), static_cast<std::size_t>(frames));

    const m1v::StreamReport report = m1v::CheckStream(stream.data(), stream.size());
    std::printf("[ %s ] %s", c.name, m1v::FormatReport(report, false).c_str());
    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, false);
    ASSERT_TRUE(report.vbvModelled) << report.vbvNote;
    EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    ASSERT_EQ(static_cast<int32_t>(report.pictures.size()), frames * (1 + c.repeat));
    for (const Mpeg1encPacket& k : hs.packets) EXPECT_EQ(k.vbv_error, 0) << "packet " << k.coded_index;
    const double error_ = (report.averageBitRate - c.bitRate) / c.bitRate;
    std::printf("[ %s ] average %.0f bit/s, %+.2f%% off the target\n", c.name, report.averageBitRate, 100 * error_);
    EXPECT_LT(std::fabs(error_), c.tolerance);
    // Each vbv_delay matches the decoding time the buffer model implies (1 ms).
    EXPECT_LT(report.maxDelayDiscrepancy, 90.0) << "picture " << report.maxDelayDiscrepancyPicture;

    // And real decoders take every picture, each as the encoder coded it.
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    const std::vector<testing::ExpectedPicture> expected = testing::ExpectedFromHost(hs, shown);
    ASSERT_EQ(expected.size(), report.pictures.size());
    const testing::Judgement j = testing::JudgeStream(stream, c.width, c.height, expected);
    for (const std::string& f : j.failures) ADD_FAILURE() << f;
    std::printf("[ %s ] decoders vs intended: I max %d (%.2f%%), P max %d, B max %d; PSNR-Y I %.2f, P %.2f, B %.2f dB\n",
                c.name, j.i.maxAbs, j.i.Share(), j.p.maxAbs, j.b.maxAbs, j.PsnrOf('I'), j.PsnrOf('P'), j.PsnrOf('B'));
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RateControl,
    ::testing::Values(RateCase{"cif_1150k_demo", 352, 288, "25", 1150000, 0, "motion", PatternKind::kDemo},
                      RateCase{"cif_1150k_repeat1", 352, 288, "25", 1150000, 1, "motion", PatternKind::kMovingObject},
                      RateCase{"sif_1150k_2997_bars", 352, 240, "30000/1001", 1150000, 0, "motion",
                               PatternKind::kMovingBars},
                      RateCase{"cif_1500k_object_mode10", 352, 288, "25", 1500000, 0, "zero-motion",
                               PatternKind::kMovingObject},
                      RateCase{"d1_5m_demo", 720, 576, "25", 5000000, 0, "motion", PatternKind::kDemo},
                      RateCase{"d1_5m_gradient_repeat2", 720, 576, "25", 5000000, 2, "motion", PatternKind::kGradient},
                      RateCase{"cif_1150k_ibbp_demo", 352, 288, "25", 1150000, 0, "motion", PatternKind::kDemo, 12, 2},
                      RateCase{"cif_1150k_ipp_object_mode10", 352, 288, "25", 1150000, 0, "zero-motion",
                               PatternKind::kMovingObject, 15, 0},
                      RateCase{"d1_5m_ibbp_demo", 720, 576, "25", 5000000, 0, "motion", PatternKind::kDemo, 12, 2},
                      // Far too few bits for the content: pictures drop to
                      // their least, and still the buffer must not run dry.
                      RateCase{"cif_200k_ibbp_demo_starved", 352, 288, "25", 200000, 0, "motion", PatternKind::kDemo,
                               16, 2, 0.08},
                      RateCase{"d1_800k_ibbp_demo_starved", 720, 576, "25", 800000, 0, "motion", PatternKind::kDemo,
                               16, 2, 0.08}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

// The host follows the decoder buffer packet by packet and marks the first
// picture at which it fails, as the stream checker finds over the whole
// stream: streams of the classic decisions at starved rates underflow
// (those decisions are kept as they are), the enhanced ones do not.
TEST(HostVbvModel, MarksThePictureTheCheckerFaults) {
    struct Case {
        const char* name;
        const char* coding;
        int32_t bitRate;
        const char* vbvBytes;
        bool violates;
    };
    const Case cases[] = {
        {"classic at 200 kbit/s, 8 KiB", "classic", 200000, "8k", true},
        {"classic at 150 kbit/s, 12 KiB", "classic", 150000, "12k", true},
        {"enhanced at 200 kbit/s, 8 KiB", "enhanced", 200000, "8k", false},
    };
    const std::vector<YuvPicture> shown = testing::PatternPictures(PatternKind::kDemo, 60, 352, 288);
    for (const Case& c : cases) {
        Mpeg1encSettings s;
        std::string error;
        ASSERT_TRUE(testing::MakeSettings({{"bitrate", std::to_string(c.bitRate)},
                                           {"vbv", c.vbvBytes},
                                           {"coding", c.coding},
                                           {"gop", "16"},
                                           {"bframes", "2"},
                                           {"scene_cut", "0"}},
                                          &s, &error))
            << error;
        const testing::HostStream hs = testing::EncodeThroughHost(s, shown);
        ASSERT_TRUE(hs.ok) << c.name << ": " << hs.error;
        const m1v::StreamReport report = m1v::CheckStream(hs.bytes.data(), hs.bytes.size());
        ASSERT_TRUE(report.vbvModelled) << c.name;
        EXPECT_EQ(report.VbvViolated(), c.violates) << c.name << ": " << m1v::FormatReport(report, false);
        int64_t marked = -1;
        int32_t kind = 0;
        for (const Mpeg1encPacket& k : hs.packets)
            if (k.vbv_error != 0 && marked < 0) {
                marked = k.coded_index;
                kind = k.vbv_error;
            }
        if (!report.VbvViolated()) {
            EXPECT_EQ(marked, -1) << c.name;
            continue;
        }
        const m1v::VbvViolation& first = report.violations.front();
        EXPECT_EQ(marked, first.picture) << c.name;
        EXPECT_EQ(kind, first.fault == m1v::VbvFault::kUnderflow ? MPEG1ENC_VBV_UNDERFLOW : MPEG1ENC_VBV_OVERFLOW)
            << c.name;
    }
}

// Codes `shown` through the host with the tool's key/value settings and
// checks what every stream here must be: coded, modelled by the decoder
// buffer it describes, inside it, with every picture there.
void EncodeWithinTheVbv(std::initializer_list<std::pair<const char*, std::string>> keys,
                        const std::vector<YuvPicture>& shown, testing::HostStream* hs) {
    Mpeg1encSettings s;
    std::string error;
    ASSERT_TRUE(testing::MakeSettings(keys, &s, &error)) << error;
    *hs = testing::EncodeThroughHost(s, shown);
    ASSERT_TRUE(hs->ok) << hs->error;
    const m1v::StreamReport report = m1v::CheckStream(hs->bytes.data(), hs->bytes.size());
    ASSERT_TRUE(report.vbvModelled);
    EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    ASSERT_EQ(report.pictures.size(), shown.size());
}

// Far too few bits for the content (a fiftieth to a thirtieth of a bit a
// sample): a P or B picture that cannot pay even for its vectors skips its
// macroblocks, and every picture leaves the next I picture the DC
// coefficients its picture's block means call for, so the buffer holds.
// With vectors and an estimate of 48 bits an I macroblock, each of these
// streams ran dry at an I picture or before.
TEST(HostRate, FarTooFewBitsStillStayWithinTheBuffer) {
    for (const PatternKind kind : {PatternKind::kDemo, PatternKind::kMovingObject, PatternKind::kNoise}) {
        const std::vector<YuvPicture> shown = testing::PatternPictures(kind, 60, 352, 288);
        for (const int32_t rate : {64000, 100000}) {
            SCOPED_TRACE(std::string(PatternKindName(kind)) + " at " + std::to_string(rate));
            testing::HostStream hs;
            ASSERT_NO_FATAL_FAILURE(EncodeWithinTheVbv(
                {{"bitrate", std::to_string(rate)}, {"coding", "enhanced"}, {"gop", "16"}, {"bframes", "2"}}, shown,
                &hs));
            for (const Mpeg1encPacket& k : hs.packets) EXPECT_EQ(k.vbv_error, 0) << "packet " << k.coded_index;
            ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
            const testing::Judgement j = testing::JudgeStream(hs.bytes, 352, 288, testing::ExpectedFromHost(hs, shown));
            for (const std::string& f : j.failures) ADD_FAILURE() << f;
        }
    }
}

// A mosaic of 8x8 blocks of random levels in every plane (scene `seed`),
// one luminance block of which (`changed`, counted along the top row)
// takes a level of its own: what an I picture's DC coefficients cost most
// for, as a cellular automaton's cells do.
YuvPicture Mosaic(uint32_t seed, int32_t changed) {
    YuvPicture p;
    p.Resize(352, 288);
    auto level = [](uint32_t s, int32_t plane, int32_t bx, int32_t by) {
        uint32_t h = s * 2654435761u ^ (static_cast<uint32_t>(plane) * 40503u + static_cast<uint32_t>(bx) * 7919u +
                                        static_cast<uint32_t>(by) * 104729u);
        h ^= h >> 15;
        h *= 2246822519u;
        h ^= h >> 13;
        return static_cast<uint8_t>(64 + h % 96);
    };
    for (int32_t y = 0; y < 288; ++y)
        for (int32_t x = 0; x < 352; ++x) {
            const bool own = y < 8 && x / 8 == changed;
            p.y[static_cast<size_t>(y) * 352 + x] = level(own ? seed + 1000 + changed : seed, 0, x / 8, y / 8);
        }
    for (int32_t y = 0; y < 144; ++y)
        for (int32_t x = 0; x < 176; ++x) {
            p.u[static_cast<size_t>(y) * 176 + x] = level(seed, 1, x / 8, y / 8);
            p.v[static_cast<size_t>(y) * 176 + x] = level(seed, 2, x / 8, y / 8);
        }
    return p;
}

// The same where the structure brings I pictures sooner than a closed
// GOP's count says: an open GOP's first B pictures are coded after the
// next I picture, and a scene cut two pictures after an I picture starts
// a GOP of its own.  A cut the buffer cannot take yet waits, so an I
// picture's DC coefficients never come before the buffer holds them.
// (The cut ran the buffer dry at its I picture; the open GOPs did once
// their count left out the B pictures coded after the next I picture.)
TEST(HostRate, FarTooFewBitsStayWithinTheBufferAtCutsAndOpenGops) {
    std::vector<YuvPicture> changing, cuts;
    for (uint32_t i = 0; i < 40; ++i) {
        changing.push_back(Mosaic(i, -1));  // a new scene every picture
        cuts.push_back(Mosaic(i < 20 ? 1 : 2, static_cast<int32_t>(i)));  // a cut at picture 20
    }
    struct Case {
        const char* name;
        const std::vector<YuvPicture>* shown;
        int32_t rate;
        const char* closedGop;
        const char* vbv = "0";  // the derived size
    };
    for (const Case& c : {Case{"open GOPs", &changing, 150000, "0"}, Case{"open GOPs", &changing, 250000, "0"},
                          Case{"a cut", &cuts, 80000, "1", "6k"}}) {
        SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(c.rate));
        testing::HostStream hs;
        ASSERT_NO_FATAL_FAILURE(EncodeWithinTheVbv({{"bitrate", std::to_string(c.rate)},
                                                    {"coding", "enhanced"},
                                                    {"gop", "18"},
                                                    {"bframes", "2"},
                                                    {"closed_gop", c.closedGop},
                                                    {"scene_cut", "1"},
                                                    {"vbv", c.vbv}},
                                                   *c.shown, &hs));
        for (const Mpeg1encPacket& k : hs.packets) EXPECT_EQ(k.vbv_error, 0) << "packet " << k.coded_index;
        ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
        const testing::Judgement j = testing::JudgeStream(hs.bytes, 352, 288, testing::ExpectedFromHost(hs, *c.shown));
        for (const std::string& f : j.failures) ADD_FAILURE() << f;
    }
}

// A constant-rate stream whose pictures take fewer bits than the rate
// gives them (a still scene, a stream too short to settle) is brought to
// its rate over its length by zero stuffing ahead of the end code, within
// what the last picture's decoder buffer allows; live streams (whose end
// code travels alone) are left as they are, which shows the shortfall.
// The classic coding's bytes are pinned by the tool's stream hashes.
TEST(HostRate, ShortStreamsOfTheEnhancedCodingEndAtTheirRate) {
    constexpr int32_t kRate = 1500000, kPictures = 41;
    const double target = static_cast<double>(kRate) * kPictures / 25.0;
    const std::vector<YuvPicture> shown = testing::PatternPictures(PatternKind::kGradient, kPictures, 352, 288);
    for (const bool live : {false, true}) {
        SCOPED_TRACE(live ? "live" : "file");
        testing::HostStream hs;
        ASSERT_NO_FATAL_FAILURE(EncodeWithinTheVbv({{"bitrate", std::to_string(kRate)},
                                                    {"coding", "enhanced"},
                                                    {"low_delay", live ? "1" : "0"},
                                                    {"gop", "16"},
                                                    {"bframes", live ? "0" : "2"}},
                                                   shown, &hs));
        for (const Mpeg1encPacket& k : hs.packets) EXPECT_EQ(k.vbv_error, 0) << "packet " << k.coded_index;
        const double bits = 8.0 * static_cast<double>(hs.bytes.size());
        if (live) {
            EXPECT_LT(bits, 0.99 * target) << "the pattern should leave bits over";
        } else {
            EXPECT_LE(bits, target);
            EXPECT_GT(bits, target - 16);
            ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
            const testing::Judgement j =
                testing::JudgeStream(hs.bytes, 352, 288, testing::ExpectedFromHost(hs, shown));
            for (const std::string& f : j.failures) ADD_FAILURE() << f;
        }
    }
}

// Told how many pictures are coming, the enhanced coding plans the last
// ones to bring the decoder buffer back to where the first picture found
// it: a stream whose first I picture drew the buffer down (the plan holds
// it where the steady pictures start) would otherwise end over its rate by
// that much, several percent over a few seconds.  More pictures than
// expected, or fewer, still make a valid stream.
TEST(HostRate, AKnownLengthEndsTheStreamAtItsRate) {
    constexpr int32_t kRate = 1150000;
    struct Case {
        const char* name;
        int32_t sent, expected;
        double lo, hi;  // the rate error allowed, percent
    };
    const Case cases[] = {
        {"length unknown", 64, 0, 1.0, 10.0},
        {"length known", 64, 64, -0.5, 0.5},
        {"fewer than expected", 48, 64, -10.0, 10.0},
        {"more than expected", 64, 48, -10.0, 10.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<YuvPicture> shown = testing::PatternPictures(PatternKind::kDemo, c.sent, 352, 288);
        testing::HostStream hs;
        ASSERT_NO_FATAL_FAILURE(EncodeWithinTheVbv({{"bitrate", std::to_string(kRate)},
                                                    {"coding", "enhanced"},
                                                    {"expected_pictures", std::to_string(c.expected)},
                                                    {"gop", "16"},
                                                    {"bframes", "2"},
                                                    {"scene_cut", "0"}},
                                                   shown, &hs));
        const double percent = 100.0 * (8.0 * static_cast<double>(hs.bytes.size()) / (c.sent / 25.0) / kRate - 1.0);
        std::printf("[ %s ] %+.2f%% off the rate\n", c.name, percent);
        EXPECT_GE(percent, c.lo) << c.name;
        EXPECT_LE(percent, c.hi) << c.name;
    }
}

// Repeated input (a lower rate converted up) is coded as skipped pictures,
// which spend none of their periods' bits.  The plan counts the periods by
// what recent ones held, so the coded pictures spend those bits; counted by
// the pattern, a fifth (no B pictures) to two fifths (IBBP, whose waiting B
// pictures become P pictures) of this stream was zero stuffing.
TEST(HostRate, RepeatedPicturesLeaveTheirBitsToTheCodedOnes) {
    constexpr int32_t kRate = 600000, kPictures = 80;
    std::vector<YuvPicture> shown;
    for (const YuvPicture& p : testing::PatternPictures(PatternKind::kDemo, kPictures / 2, 352, 288)) {
        shown.push_back(p);
        shown.push_back(p);
    }
    for (const char* bframes : {"0", "2"}) {
        SCOPED_TRACE(std::string("bframes ") + bframes);
        testing::HostStream hs;
        ASSERT_NO_FATAL_FAILURE(EncodeWithinTheVbv({{"bitrate", std::to_string(kRate)},
                                                    {"coding", "enhanced"},
                                                    {"expected_pictures", std::to_string(kPictures)},
                                                    {"gop", "16"},
                                                    {"bframes", bframes}},
                                                   shown, &hs));
        int32_t skipped = 0;
        for (const Mpeg1encPacket& k : hs.packets) skipped += k.repeat_count;
        EXPECT_EQ(skipped, kPictures / 2);
        // Runs of 8 zero bytes or more: stuffing (coded data has none).
        size_t stuffed = 0, run = 0;
        for (const uint8_t b : hs.bytes) {
            if (b == 0) {
                ++run;
                continue;
            }
            if (run >= 8) stuffed += run;
            run = 0;
        }
        if (run >= 8) stuffed += run;
        EXPECT_LT(stuffed, hs.bytes.size() / 12) << stuffed << " of " << hs.bytes.size() << " bytes stuffed";
        const double percent =
            100.0 * (8.0 * static_cast<double>(hs.bytes.size()) / (kPictures / 25.0) / kRate - 1.0);
        std::printf("[ bframes %s ] %zu of %zu bytes stuffed, %+.2f%% off the rate\n", bframes, stuffed,
                    hs.bytes.size(), percent);
        EXPECT_LE(std::abs(percent), 1.0);
        // Every picture, skipped ones included, as the encoder meant it.
        ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
        const testing::Judgement j = testing::JudgeStream(hs.bytes, 352, 288, testing::ExpectedFromHost(hs, shown));
        for (const std::string& f : j.failures) ADD_FAILURE() << f;
    }
}

// The first P and B pictures have no complexity of their own to plan by:
// the enhanced coding starts them from the I picture's, scaled by what the
// host's analysis predicts they keep.  From the classic rule's start a slow
// scene's first P picture came out a scale coarser than its I picture
// (3.3 against 2.4), and a busy one's first B picture twice as coarse as
// its P picture (25 against 14); the stream paid for both later.
TEST(HostRate, TheFirstPredictedPicturesStartFromTheIntraPicture) {
    for (const PatternKind kind : {PatternKind::kGradient, PatternKind::kDemo}) {
        const std::vector<YuvPicture> shown = testing::PatternPictures(kind, 16, 352, 288);
        Mpeg1encSettings s;
        std::string error;
        ASSERT_TRUE(testing::MakeSettings({{"bitrate", "1150000"},
                                           {"coding", "enhanced"},
                                           {"gop", "16"},
                                           {"bframes", "2"},
                                           {"scene_cut", "0"}},
                                          &s, &error))
            << error;
        const testing::HostStream hs = testing::EncodeThroughHost(s, shown);
        ASSERT_TRUE(hs.ok) << hs.error;
        ASSERT_GE(hs.packets.size(), 4u);
        // Coded order I P B B.
        const float qI = hs.packets[0].average_quantiser, qP = hs.packets[1].average_quantiser;
        const float qB = std::max(hs.packets[2].average_quantiser, hs.packets[3].average_quantiser);
        std::printf("[ %s ] first I %.2f, P %.2f, B %.2f\n", PatternKindName(kind), qI, qP, qB);
        if (kind == PatternKind::kGradient) {
            EXPECT_LE(qP, qI);
        }
        EXPECT_LE(qB, 1.5f * std::max(qI, qP)) << PatternKindName(kind);
    }
}

}  // namespace
}  // namespace mpeg1enc
