// A matrix of short streams over sizes (odd ones included), coding modes,
// search levels, fixed quantisers and bit rates, GOP structures and repeated
// pictures, generated from a seed.  Both decoders must take every stream
// picture for picture; every rate-controlled stream must obey its VBV; the
// decoders' I pictures must equal the encoder's reconstruction within the
// inverse-transform tolerance (1) and P pictures within a small drift
// bound, since rounding differences add up along a chain of P pictures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "interface/encoder.h"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/pattern_stream.h"
#include "support/sanitizer.h"
#include "support/scratch_dir.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;

using testing::kSanitized;

constexpr int kCases = 240;
constexpr int kShards = 4;
constexpr int kThreadsPerShard = 3;
// Largest decoder-vs-reconstruction difference allowed in a P picture: the
// decoders' inverse transforms may round a sample differently by 1 and a
// chain of up to 11 P pictures carries such differences along (the matrix
// measures at most 3, and a mean square of at most 0.06).
constexpr int kPDriftBound = 8;
constexpr double kPDriftMeanSquare = 1.0;

struct MatrixCase {
    int index = 0;
    int32_t width = 0, height = 0;
    float pictureRate = 25.0f;
    int32_t mode = 0;
    bool still = false;
    int32_t level = 5;
    int32_t bitRate = 0;  // 0: fixed quantiser
    int32_t quantiser = 8;
    std::string pattern;
    int32_t repeat = 0;
    int32_t frames = 0;
    PatternKind content = PatternKind::kDemo;

    std::string Name() const {
        std::ostringstream s;
        s << "#" << index << " " << width << "x" << height << " @" << pictureRate << " mode " << mode
          << (still ? " still" : "") << " level " << level << " " << pattern << " x" << frames;
        if (bitRate > 0) s << " " << bitRate << " bit/s";
        else s << " q" << quantiser;
        if (repeat) s << " repeat " << repeat;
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
    static const char* const kPatterns[] = {"I",    "IIII",      "IPPP",   "IPPPPPPPPPPP", "IBBP",
                                            "IBBPBBPBB", "IBPBPB", "IPBB",  "IBBBP",        "IPPPPPB"};
    // Rates with a picture_rate code of their own (the header writes 29.97
    // for any other rate, which would make the VBV model's period wrong).
    static const float kRates[] = {25.0f, 29.97f, 23.976f, 24.0f, 30.0f};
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
        c.pictureRate = kRates[rng.Below(static_cast<int32_t>(std::size(kRates)))];
        const int32_t m = rng.Below(20);
        c.mode = m < 12 ? 0 : m < 17 ? 10 : m < 19 ? 2 : 0;
        c.still = c.mode == 2 || m == 19;
        c.level = rng.Below(12) - 2;  // -2 .. 9: presets, automatic and beyond
        c.pattern = kPatterns[rng.Below(static_cast<int32_t>(std::size(kPatterns)))];
        // Still pictures are coded alone: repeats go with coded I and P pictures.
        if (!c.still && c.pattern.find('B') == std::string::npos && rng.Below(3) == 0) c.repeat = 1 + rng.Below(3);
        const int32_t mbs = (c.width + 15) / 16 * ((c.height + 15) / 16);
        const int32_t maxFrames = std::clamp(4000 / mbs, 3, 12);
        c.frames = 3 + rng.Below(maxFrames - 2);
        c.content = static_cast<PatternKind>(rng.Below(5));
        if (c.still) {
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
            if (c.mode == 10) bpp *= 3;
            const double floor = 6000.0 * c.pictureRate;
            c.bitRate = static_cast<int32_t>(std::clamp(bpp * c.width * c.height * c.pictureRate, floor, 8000000.0));
        }
        if (kSanitized && i % 3 != 0) continue;  // a subset under the sanitizers, in every shard
        cases.push_back(c);
    }
    return cases;
}

// What ffmpeg reports, less its raw-video muxer's note about the decode
// timestamps it guesses for an elementary stream without a container (an
// anchor coded ahead of a B picture at the end of a stream draws it); that
// is no decoding error.
std::string DecoderErrors(const std::string& errors) {
    std::istringstream in(errors);
    std::string line, kept;
    while (std::getline(in, line))
        if (line.find("non monotonically increasing dts to muxer") == std::string::npos) kept += line + "\n";
    return kept;
}

struct CaseResult {
    std::vector<std::string> failures;
    std::size_t bytes = 0;
    int maxI = 0, maxP = 0, maxBBetween = 0;  // largest differences (both decoders)
    double shareI = 0, shareP = 0;            // % of samples that differ
    double mseP = 0;                          // mean squared difference in P pictures
    bool vbvModelled = false;
};

CaseResult RunCase(const MatrixCase& c) {
    CaseResult r;
    auto fail = [&](const std::string& what) { r.failures.push_back(what); };

    EncodeSettings s;
    s.width = c.width;
    s.height = c.height;
    s.pictureRate = c.pictureRate;
    s.bitRate = c.bitRate;
    s.quantiser = c.quantiser;
    s.gopPattern = c.pattern;
    s.repeatCount = c.repeat;
    s.codingMode = c.mode;
    s.searchLevel = c.level;
    s.still = c.still;

    const bool reconstructs = !c.still;
    std::map<int32_t, std::pair<char, DecodedPicture>> anchors;  // display index -> type, reconstruction
    std::vector<char> types(static_cast<std::size_t>(c.frames), '?');
    const testing::PatternStream ps =
        testing::EncodePattern(s, c.content, c.frames, [&](StreamEncoder& enc, const PlannedPicture& pic) {
            types[static_cast<std::size_t>(pic.displayIndex)] = pic.type;
            if (!reconstructs || pic.type == 'B') return;
            auto* e = static_cast<Mpeg1Encoder*>(enc.encoder());
            anchors[pic.displayIndex] = {pic.type, testing::CropFrameBuffer(e->currentSlot.buffer, c.width, c.height)};
        });
    if (!ps.ok) {
        fail("encoding failed: " + ps.error);
        return r;
    }
    r.bytes = ps.bytes.size();
    const std::size_t expected = static_cast<std::size_t>(c.frames) * static_cast<std::size_t>(1 + c.repeat);

    const m1v::StreamReport report = m1v::CheckStream(ps.bytes.data(), ps.bytes.size());
    if (report.Malformed()) fail("malformed stream:\n" + m1v::FormatReport(report, false));
    if (report.pictures.size() != expected)
        fail("stream holds " + std::to_string(report.pictures.size()) + " pictures, expected " + std::to_string(expected));
    if (c.bitRate > 0 && !c.still) {
        r.vbvModelled = report.vbvModelled;
        if (!report.vbvModelled) fail("VBV not modelled: " + report.vbvNote);
        if (report.VbvViolated()) fail("VBV violated:\n" + m1v::FormatReport(report, true));
    }

    testing::ScratchDir dir;
    const std::string path = dir / "s.m1v";
    if (!testing::WriteFile(path, ps.bytes)) {
        fail("cannot write " + path);
        return r;
    }
    const testing::DecodeResult ff = testing::DecodeWithFfmpeg(path, c.width, c.height);
    const testing::DecodeResult lm = testing::DecodeWithMpeg2dec(path, c.width, c.height);
    if (!ff.ran || ff.exitCode != 0 || !DecoderErrors(ff.errors).empty())
        fail("ffmpeg: exit " + std::to_string(ff.exitCode) + ": " + ff.errors);
    if (!lm.ran || lm.exitCode != 0) fail("mpeg2dec: exit " + std::to_string(lm.exitCode) + ": " + lm.errors);
    if (ff.pictures.size() != expected)
        fail("ffmpeg decoded " + std::to_string(ff.pictures.size()) + " pictures of " + std::to_string(expected));
    if (lm.pictures.size() != expected)
        fail("mpeg2dec decoded " + std::to_string(lm.pictures.size()) + " pictures of " + std::to_string(expected));
    if (ff.pictures.size() != expected || lm.pictures.size() != expected) return r;

    testing::PictureDifference iDiff, pDiff;
    for (int32_t d = 0; d < c.frames; ++d) {
        // Repeated pictures show the coded picture before them again.
        for (int32_t k = 0; k <= c.repeat; ++k) {
            const std::size_t at = static_cast<std::size_t>(d) * static_cast<std::size_t>(1 + c.repeat) + k;
            const DecodedPicture& a = ff.pictures[at];
            const DecodedPicture& b = lm.pictures[at];
            const auto anchor = anchors.find(d);
            if (anchor != anchors.end()) {
                testing::PictureDifference& diff = anchor->second.first == 'I' ? iDiff : pDiff;
                diff.Add(a, anchor->second.second);
                diff.Add(b, anchor->second.second);
            } else if (types[static_cast<std::size_t>(d)] == 'B') {
                testing::PictureDifference between;
                between.Add(a, b);
                r.maxBBetween = std::max(r.maxBBetween, between.maxAbs);
            }
        }
    }
    r.maxI = iDiff.maxAbs;
    r.maxP = pDiff.maxAbs;
    r.shareI = iDiff.Share();
    r.shareP = pDiff.Share();
    r.mseP = pDiff.total ? pDiff.sse / static_cast<double>(pDiff.total) : 0.0;
    if (reconstructs && iDiff.total == 0) fail("no I picture compared");
    if (iDiff.maxAbs > 1) fail("I pictures differ from the reconstruction by " + std::to_string(iDiff.maxAbs));
    if (pDiff.maxAbs > kPDriftBound) fail("P pictures differ from the reconstruction by " + std::to_string(pDiff.maxAbs));
    // Inverse transforms within the IEEE 1180 bounds leave only a few
    // samples off by one.
    if (iDiff.Share() > 6.0) fail("I pictures: " + std::to_string(iDiff.Share()) + "% of samples differ");
    // Along a chain of P pictures at fine quantisers many samples come to
    // differ by one; the mean square stays small.
    if (r.mseP > kPDriftMeanSquare) fail("P pictures: mean square difference " + std::to_string(r.mseP));
    // Both decoders follow the same rules for B pictures; their references
    // differ only by their own drift.
    if (r.maxBBetween > kPDriftBound) fail("B pictures differ between the decoders by " + std::to_string(r.maxBBetween));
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
    int maxI = 0, maxP = 0, maxB = 0, vbvChecked = 0;
    double worstMse = 0;
    std::string worstP;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const CaseResult& r = results[i];
        for (const std::string& f : r.failures) ADD_FAILURE() << cases[i].Name() << ": " << f;
        maxI = std::max(maxI, r.maxI);
        maxB = std::max(maxB, r.maxBBetween);
        if (r.maxP > maxP) {
            maxP = r.maxP;
            worstP = cases[i].Name();
        }
        worstMse = std::max(worstMse, r.mseP);
        vbvChecked += r.vbvModelled;
        if (verbose)
            std::printf("  %s: %zu bytes; I max %d (%.2f%%), P max %d (%.2f%%), B between decoders %d%s\n",
                        cases[i].Name().c_str(), r.bytes, r.maxI, r.shareI, r.maxP, r.shareP, r.maxBBetween,
                        r.vbvModelled ? ", VBV clean" : "");
    }
    std::printf("[ shard %d ] %zu streams (%d rate-controlled, VBV clean); largest difference from the "
                "reconstruction: I %d, P %d (%s), P mean square %.3f; B pictures between decoders %d\n",
                GetParam(), cases.size(), vbvChecked, maxI, maxP, worstP.c_str(), worstMse, maxB);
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
        c.pictureRate = 25.0f;
        c.level = level;
        c.quantiser = 31;
        c.pattern = "IBPBPB";
        c.frames = 8;
        c.content = PatternKind::kMovingBars;
        const CaseResult r = RunCase(c);
        for (const std::string& f : r.failures) ADD_FAILURE() << c.Name() << ": " << f;
        EXPECT_LE(r.maxBBetween, 2) << c.Name();
    }
}

}  // namespace
}  // namespace mpeg1enc
