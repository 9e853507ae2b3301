// A matrix of short streams over sizes (odd ones included), picture rates,
// coding modes, search levels, fixed quantisers and bit rates, GOP
// structures and repeated pictures, generated from a seed and coded through
// the public host API (mpeg1enc_open / send / receive).  Both decoders must
// take every stream picture for picture; every rate-controlled stream must
// obey its VBV; the decoders' I pictures must equal the encoder's
// reconstruction within the inverse-transform tolerance (1), and P and B
// pictures what the encoder coded (reconstruction, or for B pictures its
// prediction plus the dequantised residual) within a small drift bound,
// since rounding differences add up along a chain of P pictures and B
// pictures inherit those of their references.  No picture may fall far
// below the anchors around it in quality against its source.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mpeg1enc/host.h"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/host_stream.h"
#include "support/sanitizer.h"
#include "support/stream_judge.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

using testing::kSanitized;

constexpr int kCases = 240;
constexpr int kShards = 4;
constexpr int kThreadsPerShard = 3;

// A GOP structure as the host plans it: an I picture every `gop` pictures,
// `bframes` B pictures between anchors; closed GOPs end with an anchor,
// open ones code the B pictures before an I picture after it, predicted
// from both GOPs.
struct GopShape {
    int32_t gop, bframes;
    bool closed;
};

constexpr GopShape kGops[] = {
    {1, 0, false},   // intra only
    {4, 0, false},   // IPPP
    {12, 0, false},  // a chain of 11 P pictures
    {4, 2, false},   // IBBP
    {4, 2, true},    // IBBP closed
    {9, 2, false},   // IBBPBBPBB
    {9, 2, true},    // IBBPBBPBP: closed, the GOP ends with an anchor
    {6, 1, false},   // IBPBPB
    {6, 1, true},    // IBPBPP
    {5, 3, false},   // IBBBP
    {8, 3, true},    // IBBBPBBP: three B pictures, closed
    {3, 2, false},   // IBB: B pictures between two I pictures
    {12, 2, false},  // IBBPBBPBBPBB, the host's default: the last two B pictures open the next GOP
};

struct MatrixCase {
    int index = 0;
    int32_t width = 0, height = 0;
    const char* rate = "25";       // host "fps"
    const char* rateName = "25";
    const char* mode = "motion";   // host "mode": motion, zero-motion or still
    int32_t level = 5;             // -2..8, MPEG1ENC_SEARCH_AUTO (-1)
    int32_t bitRate = 0;           // 0: fixed quantiser; bits per picture for still pictures
    int32_t quantiser = 8;
    GopShape gop{1, 0, false};
    int32_t repeat = 0;            // copies of each picture sent after it
    int32_t frames = 0;            // distinct pictures
    int32_t threads = 1;
    bool sceneCut = false;
    const char* coding = "enhanced";  // host "coding": classic or enhanced
    bool rd = false;                  // host "rd": enhanced choices by rate and distortion
    PatternKind content = PatternKind::kDemo;

    bool Still() const { return std::string(mode) == "still"; }
    int32_t Sent() const { return frames * (1 + repeat); }

    std::string Name() const {
        std::ostringstream s;
        s << "#" << index << " " << width << "x" << height << " @" << rateName << " " << mode << " search "
          << (level == MPEG1ENC_SEARCH_AUTO ? std::string("auto") : std::to_string(level)) << " gop " << gop.gop
          << " b" << gop.bframes << (gop.closed ? " closed" : "") << " x" << frames;
        if (bitRate > 0) s << " " << bitRate << (Still() ? " bit/picture" : " bit/s");
        else s << " q" << quantiser;
        if (repeat) s << " repeat " << repeat;
        if (sceneCut) s << " scene_cut";
        if (threads != 1) s << " threads " << threads;
        s << " " << coding << (rd ? " rd" : "");
        s << " " << PatternKindName(content);
        return s.str();
    }
};

struct Rng {
    uint32_t s;
    uint32_t Next() { return s = s * 1664525u + 1013904223u; }
    int32_t Below(int32_t n) { return static_cast<int32_t>((Next() >> 8) % static_cast<uint32_t>(n)); }
};

std::vector<MatrixCase> BuildMatrix() {
    struct Size {
        int32_t w, h;
    };
    static const Size kSizes[] = {{16, 16},   {33, 17},   {48, 32},   {64, 48},   {97, 65},   {128, 96},
                                  {161, 97},  {176, 144}, {194, 138}, {208, 120}, {240, 176}, {320, 240},
                                  {350, 200}, {352, 240}, {352, 288}, {17, 31},   {720, 480}, {720, 576},
                                  {703, 575}, {96, 352}};
    // Rates with a picture_rate code of their own.
    struct Rate {
        const char* key;
        const char* name;
        double value;
    };
    static const Rate kRates[] = {{"25", "25", 25.0},
                                  {"30000/1001", "29.97", 30000.0 / 1001},
                                  {"24000/1001", "23.976", 24000.0 / 1001},
                                  {"24", "24", 24.0},
                                  {"30", "30", 30.0}};
    static const int32_t kQuantisers[] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 31};
    static const double kBitsPerPixel[] = {0.15, 0.25, 0.4, 0.8, 1.5};
    std::vector<MatrixCase> cases;
    Rng rng{20240611u};
    for (int i = 0; i < kCases; ++i) {
        MatrixCase c;
        c.index = i;
        const Size size = kSizes[i % std::size(kSizes)];
        c.width = size.w;
        c.height = size.h;
        const Rate& rate = kRates[rng.Below(static_cast<int32_t>(std::size(kRates)))];
        c.rate = rate.key;
        c.rateName = rate.name;
        // Motion 12 in 20, zero motion 5, still pictures 3 (the old host's
        // still flag with motion coding has no host equivalent: still too).
        const int32_t m = rng.Below(20);
        c.mode = m < 12 ? "motion" : m < 17 ? "zero-motion" : "still";
        // -2 .. 8: no search, automatic (-1) and the presets 0 .. 8 (the
        // old host's 9, "beyond the presets", is the host's 8).
        c.level = rng.Below(11) - 2;
        c.gop = kGops[rng.Below(static_cast<int32_t>(std::size(kGops)))];
        // Repeats go with coded I and P pictures as before (still pictures
        // are coded alone); now and then with B pictures too, which the host
        // codes as P pictures ahead of the skipped ones.
        if (!c.Still() && rng.Below(c.gop.bframes == 0 ? 3 : 6) == 0) c.repeat = 1 + rng.Below(3);
        const int32_t mbs = (c.width + 15) / 16 * ((c.height + 15) / 16);
        const int32_t maxFrames = std::clamp(4000 / mbs, 3, 12);
        c.frames = 3 + rng.Below(maxFrames - 2);
        c.content = static_cast<PatternKind>(rng.Below(5));
        if (c.Still()) {
            // The bit rate is each still picture's budget.
            c.bitRate = std::max<int32_t>(20000, c.width * c.height * (1 + rng.Below(4)));
        } else if (rng.Below(2) == 0 || c.content == PatternKind::kNoise) {
            // Noise needs several bits per sample even at scale 31: no bit
            // rate of this matrix could carry it.
            c.quantiser = kQuantisers[rng.Below(static_cast<int32_t>(std::size(kQuantisers)))];
        } else {
            // Rates a picture of this content can meet at scale 31: zero-motion
            // pictures of moving content need about three times the bits, and
            // the smallest pictures no less than 6000 bits.  (Below that the
            // pictures outgrow their budget and the buffer runs dry: that is
            // starvation, not conformance.)
            double bpp = kBitsPerPixel[rng.Below(static_cast<int32_t>(std::size(kBitsPerPixel)))];
            if (std::string(c.mode) == "zero-motion") bpp *= 3;
            const double floor = 6000.0 * rate.value;
            c.bitRate = static_cast<int32_t>(std::clamp(bpp * c.width * c.height * rate.value, floor, 8000000.0));
        }
        // Mostly on the caller's thread, now and then with a coding thread
        // and search threads (the same stream, but another path to it).
        c.threads = rng.Below(4) == 0 ? 3 : 1;
        // Scene cuts would reshape the GOPs the table asks for: on in a few.
        c.sceneCut = rng.Below(6) == 0;
        // Both coding profiles: classic (the old host's) and enhanced (the
        // host's default).
        c.coding = rng.Below(2) == 0 ? "classic" : "enhanced";
        // A third of the enhanced cases choose by rate and distortion (from
        // the index, so the other draws stay as they were).
        c.rd = std::string(c.coding) == "enhanced" && (i / 3) % 3 == 0;
        if (kSanitized && i % 3 != 0) continue;  // a subset under the sanitizers, in every shard
        cases.push_back(c);
    }
    return cases;
}

bool CaseSettings(const MatrixCase& c, Mpeg1encSettings* s, std::string* error) {
    return testing::MakeSettings({{"size", std::to_string(c.width) + "x" + std::to_string(c.height)},
                                  {"fps", c.rate},
                                  {"mode", c.mode},
                                  {"search", c.level == MPEG1ENC_SEARCH_AUTO ? "auto" : std::to_string(c.level)},
                                  {"bitrate", std::to_string(c.bitRate)},
                                  {"qscale", std::to_string(c.quantiser)},
                                  {"gop", std::to_string(c.gop.gop)},
                                  {"bframes", std::to_string(c.gop.bframes)},
                                  {"closed_gop", c.gop.closed ? "1" : "0"},
                                  {"detect_repeats", c.repeat > 0 ? "1" : "0"},
                                  {"scene_cut", c.sceneCut ? "1" : "0"},
                                  {"threads", std::to_string(c.threads)},
                                  {"coding", c.coding},
                                  {"rd", c.rd ? "1" : "0"}},
                                 s, error);
}

struct CaseResult {
    std::vector<std::string> failures;
    std::size_t bytes = 0;
    std::string coded;  // coded-order types, lower case for pictures followed by skipped ones
    testing::PictureDifference i, p, b;  // both decoders against the intended pictures
    int maxBBetween = 0;                 // largest difference of the decoders' B pictures
    bool vbvModelled = false;
};

double MeanSquare(const testing::PictureDifference& d) {
    return d.total ? d.sse / static_cast<double>(d.total) : 0.0;
}

CaseResult RunCase(const MatrixCase& c) {
    CaseResult r;
    auto fail = [&](const std::string& what) { r.failures.push_back(what); };

    Mpeg1encSettings s;
    std::string error;
    if (!CaseSettings(c, &s, &error)) {
        fail("settings refused: " + error);
        return r;
    }
    const std::vector<YuvPicture> shown =
        testing::PatternPictures(c.content, c.frames, c.width, c.height, 1 + c.repeat);
    const testing::HostStream hs = testing::EncodeThroughHost(s, shown);
    if (!hs.ok) {
        fail("encoding failed: " + hs.error);
        return r;
    }
    r.bytes = hs.bytes.size();
    for (const testing::CodedPictureRecord& rec : hs.coded)
        r.coded += rec.repeat > 0 ? static_cast<char>(rec.type - 'A' + 'a') : rec.type;
    // The host may drop none of the pictures sent.
    const std::size_t expected = static_cast<std::size_t>(c.Sent());
    const std::vector<testing::ExpectedPicture> want = testing::ExpectedFromHost(hs, shown);
    if (want.size() != expected)
        fail("the host shows " + std::to_string(want.size()) + " pictures of " + std::to_string(expected) + " sent");

    const m1v::StreamReport report = m1v::CheckStream(hs.bytes.data(), hs.bytes.size());
    if (report.Malformed()) fail("malformed stream:\n" + m1v::FormatReport(report, false));
    if (report.pictures.size() != expected)
        fail("stream holds " + std::to_string(report.pictures.size()) + " pictures, expected " + std::to_string(expected));
    if (c.bitRate > 0 && !c.Still()) {
        r.vbvModelled = report.vbvModelled;
        if (!report.vbvModelled) fail("VBV not modelled: " + report.vbvNote);
        if (report.VbvViolated()) fail("VBV violated:\n" + m1v::FormatReport(report, true));
    }

    // Both decoders take every picture sent; I, P and B pictures equal what
    // the encoder coded; none falls far below the anchors around it (B
    // pictures: the anchors they are predicted from; P pictures: the P
    // pictures around them).
    const testing::Judgement j = testing::JudgeStream(hs.bytes, c.width, c.height, want);
    for (const std::string& f : j.failures) fail(f);
    r.i = j.i;
    r.p = j.p;
    r.b = j.b;
    r.maxBBetween = j.bBetweenDecoders;
    if (!c.Still() && j.i.total == 0 && j.failures.empty()) fail("no I picture compared");
    if (c.Still() && (j.i.total || j.p.total || j.b.total)) fail("still pictures compared with a reconstruction");
    // Both decoders follow the same rules for B pictures; their references
    // differ only by their own drift.
    if (r.maxBBetween > 8) fail("B pictures differ between the decoders by " + std::to_string(r.maxBBetween));
    return r;
}

class ConformanceMatrix : public ::testing::TestWithParam<int> {};

TEST_P(ConformanceMatrix, DecodersTakeEveryStreamAndMatchTheReconstruction) {
    ASSERT_TRUE(testing::HaveProgram("ffmpeg")) << "ffmpeg is needed (scripts/install-deps.sh --with-decoders)";
    ASSERT_TRUE(testing::HaveProgram("mpeg2dec")) << "mpeg2dec is needed (scripts/install-deps.sh --with-decoders)";
    std::vector<MatrixCase> cases;
    for (const MatrixCase& c : BuildMatrix())
        if (c.index % kShards == GetParam()) cases.push_back(c);

    std::vector<CaseResult> results(cases.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreadsPerShard; ++t)
        workers.emplace_back([&] {
            for (std::size_t i = next++; i < cases.size(); i = next++) results[i] = RunCase(cases[i]);
        });
    for (std::thread& w : workers) w.join();

    const bool verbose = std::getenv("MPEG1ENC_TEST_VERBOSE") != nullptr;
    int maxI = 0, maxP = 0, maxB = 0, maxBBetween = 0, vbvChecked = 0, withB = 0;
    double worstMseP = 0, worstMseB = 0;
    std::string worstP, worstB;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CaseResult& r = results[i];
        for (const std::string& f : r.failures) ADD_FAILURE() << cases[i].Name() << ": " << f;
        maxI = std::max(maxI, r.i.maxAbs);
        maxBBetween = std::max(maxBBetween, r.maxBBetween);
        if (r.p.maxAbs > maxP) {
            maxP = r.p.maxAbs;
            worstP = cases[i].Name();
        }
        if (r.b.maxAbs > maxB) {
            maxB = r.b.maxAbs;
            worstB = cases[i].Name();
        }
        worstMseP = std::max(worstMseP, MeanSquare(r.p));
        worstMseB = std::max(worstMseB, MeanSquare(r.b));
        vbvChecked += r.vbvModelled;
        withB += r.b.total > 0;
        if (verbose)
            std::printf("  %s: %s, %zu bytes; I max %d (%.2f%%), P max %d (%.2f%%, ms %.3f), B max %d (%.2f%%, ms "
                        "%.3f), B between decoders %d%s\n",
                        cases[i].Name().c_str(), r.coded.c_str(), r.bytes, r.i.maxAbs, r.i.Share(), r.p.maxAbs,
                        r.p.Share(), MeanSquare(r.p), r.b.maxAbs, r.b.Share(), MeanSquare(r.b), r.maxBBetween,
                        r.vbvModelled ? ", VBV clean" : "");
    }
    std::printf("[ shard %d ] %zu streams (%d rate-controlled, VBV clean; %d with B pictures); largest difference "
                "from what the encoder coded: I %d, P %d (%s), P mean square %.3f, B %d (%s), B mean square %.3f; "
                "B pictures between decoders %d\n",
                GetParam(), cases.size(), vbvChecked, withB, maxI, maxP, worstP.c_str(), worstMseP, maxB,
                worstB.c_str(), worstMseB, maxBBetween);
}

INSTANTIATE_TEST_SUITE_P(Shards, ConformanceMatrix, ::testing::Range(0, kShards));

// Full-sample vectors (search levels -2, 0 and 1) in B pictures with
// macroblocks that repeat the previous vectors: ffmpeg once showed these
// pictures far from libmpeg2 (by up to 180), because it repeats skipped
// macroblocks' vectors in half samples.
TEST(ConformanceMatrixCases, FullSampleBPicturesDecodeAlikeInBothDecoders) {
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    for (const int32_t level : {-2, 0, 1}) {
        MatrixCase c;
        c.width = 161;
        c.height = 97;
        c.level = level;
        c.quantiser = 31;
        c.gop = {6, 1, false};  // IBPBPB
        c.frames = 8;
        c.content = PatternKind::kMovingBars;
        const CaseResult r = RunCase(c);
        for (const std::string& f : r.failures) ADD_FAILURE() << c.Name() << ": " << f;
        EXPECT_GT(r.b.total, 0) << c.Name() << ": no B picture compared (" << r.coded << ")";
        EXPECT_LE(r.maxBBetween, 2) << c.Name();
    }
}

}  // namespace
}  // namespace mpeg1enc
