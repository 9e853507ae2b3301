// Streams with P and B pictures through the public host API, judged by both
// decoders: every picture decodes, I and P pictures match the encoder's
// reconstruction, B pictures what the encoder meant them to decode to, the
// decoders agree with each other, and the video stays close to its source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "mpeg1enc/host.h"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/host_stream.h"
#include "support/stream_judge.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;

struct PredictedCase {
    const char* name;
    int32_t width, height;
    PatternKind content;
    int32_t frames;
    // Closed GOPs of gop pictures with bframes B pictures between anchors
    // (the host's form of the patterns "IPPP...", "IBBPBBP...", "IBPBP...").
    int32_t gop, bframes;
    int32_t bitRate, quantiser;
    const char* mode;  // host "mode": motion or zero-motion
    int32_t level;
};

void PrintTo(const PredictedCase& c, std::ostream* os) { *os << c.name; }

class PredictedStreams : public ::testing::TestWithParam<PredictedCase> {};

TEST_P(PredictedStreams, DecodersAgreeWithTheReconstruction) {
    const PredictedCase& c = GetParam();
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    Mpeg1encSettings s;
    std::string error;
    ASSERT_TRUE(testing::MakeSettings({{"size", std::to_string(c.width) + "x" + std::to_string(c.height)},
                                       {"bitrate", std::to_string(c.bitRate)},
                                       {"qscale", std::to_string(c.quantiser)},
                                       {"gop", std::to_string(c.gop)},
                                       {"bframes", std::to_string(c.bframes)},
                                       {"closed_gop", "1"},
                                       {"scene_cut", "0"},  // the structure as planned
                                       {"mode", c.mode},
                                       {"search", std::to_string(c.level)}},
                                      &s, &error))
        << error;
    const std::vector<YuvPicture> shown = testing::PatternPictures(c.content, c.frames, c.width, c.height);
    const testing::HostStream hs = testing::EncodeThroughHost(s, shown);
    ASSERT_TRUE(hs.ok) << hs.error;
    const std::vector<testing::ExpectedPicture> expected = testing::ExpectedFromHost(hs, shown);  // display order
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.frames));
    std::string types;
    for (const testing::ExpectedPicture& e : expected) {
        types += e.type;
        ASSERT_NE(e.intended, nullptr);
        ASSERT_NE(e.source, nullptr);
    }

    // The judges: both decoders take every picture, I, P and B pictures
    // equal what the encoder coded (within the decoders' rounding, carried
    // along the chain of predictions), none falls far below the anchors
    // around it.
    const testing::Judgement j = testing::JudgeStream(hs.bytes, c.width, c.height, expected);
    for (const std::string& f : j.failures) ADD_FAILURE() << f;

    // Each decoder on its own, for the figures.
    const testing::DecodeResult& ff = j.ff;
    EXPECT_EQ(ff.exitCode, 0) << ff.errors;
    EXPECT_EQ(ff.errors, "");
    ASSERT_EQ(ff.pictures.size(), static_cast<std::size_t>(c.frames));
    const testing::DecodeResult& lm = j.lm;
    ASSERT_EQ(lm.pictures.size(), static_cast<std::size_t>(c.frames));

    // ...Recon: I and P pictures against the reconstruction; ...B: B
    // pictures against the encoder's intended pictures.
    testing::PictureDifference ffRecon, lmRecon, ffB, lmB, between, source, reconSource, ffAnchorSource;
    for (int32_t i = 0; i < c.frames; ++i) {
        const testing::ExpectedPicture& e = expected[static_cast<std::size_t>(i)];
        const DecodedPicture src{c.width, c.height, e.source->y, e.source->u, e.source->v};
        const DecodedPicture& intended = *e.intended;
        if (e.type != 'B') {
            if (std::getenv("MPEG1ENC_TEST_VERBOSE")) {
                testing::PictureDifference one;
                one.Add(ff.pictures[i], intended);
                std::printf("  picture %d (%c): ffmpeg vs reconstruction max %d, %.2f%%\n", i, e.type, one.maxAbs,
                            one.Share());
            }
            ffRecon.Add(ff.pictures[i], intended);
            reconSource.Add(intended, src);
            ffAnchorSource.Add(ff.pictures[i], src);
            lmRecon.Add(lm.pictures[i], intended);
        } else {
            ffB.Add(ff.pictures[i], intended);
            lmB.Add(lm.pictures[i], intended);
        }
        between.Add(ff.pictures[i], lm.pictures[i]);
        source.Add(ff.pictures[i], src);
    }
    const m1v::StreamReport report = m1v::CheckStream(hs.bytes.data(), hs.bytes.size());
    std::printf("[ %s ] %s: %zu bytes (%.0f kbit/s); vs reconstruction ffmpeg max %d (%.2f%%), libmpeg2 max %d "
                "(%.2f%%); B vs intended ffmpeg max %d (%.2f%%), libmpeg2 max %d (%.2f%%); between decoders max %d "
                "(%.2f%%); PSNR %.2f dB (anchors: decoded %.2f, reconstruction %.2f; PSNR-Y I %.2f, P %.2f, B %.2f)\n",
                c.name, types.c_str(), hs.bytes.size(), report.averageBitRate / 1000, ffRecon.maxAbs,
                ffRecon.Share(), lmRecon.maxAbs, lmRecon.Share(), ffB.maxAbs, ffB.Share(), lmB.maxAbs, lmB.Share(),
                between.maxAbs, between.Share(), source.Psnr(), ffAnchorSource.Psnr(), reconSource.Psnr(),
                j.PsnrOf('I'), j.PsnrOf('P'), j.PsnrOf('B'));
    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, false);
    if (c.bitRate > 0) {
        EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    }
    // Decoders round their inverse transforms a little differently, and along
    // a chain of P pictures the differences add up (the two decoders drift
    // apart from each other in the same way).  They stay small and do not
    // cost visible quality: the decoded anchors are as close to the source
    // as the encoder's own reconstruction.
    EXPECT_LE(ffRecon.maxAbs, 8);
    EXPECT_LE(lmRecon.maxAbs, 8);
    EXPECT_LT(ffRecon.Share(), 10.0);
    EXPECT_LT(lmRecon.Share(), 10.0);
    EXPECT_LE(between.maxAbs, 8);
    EXPECT_NEAR(ffAnchorSource.Psnr(), reconSource.Psnr(), 0.3);
    if (c.content != PatternKind::kNoise) {
        EXPECT_GT(source.Psnr(), 25.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PredictedStreams,
    ::testing::Values(
        PredictedCase{"cif_object_ipp_q4", 352, 288, PatternKind::kMovingObject, 12, 12, 0, 0, 4, "motion", 1},
        PredictedCase{"cif_demo_ibbp_q8", 352, 288, PatternKind::kDemo, 13, 12, 2, 0, 8, "motion", 2},
        PredictedCase{"cif_demo_ibbp_1150k", 352, 288, PatternKind::kDemo, 25, 12, 2, 1150000, 8, "motion", 3},
        PredictedCase{"cif_object_ibbp_mode10", 352, 288, PatternKind::kMovingObject, 13, 12, 2, 0, 6, "zero-motion", 1},
        PredictedCase{"odd_194x138_bars_ippb", 194, 138, PatternKind::kMovingBars, 10, 8, 1, 0, 3, "motion", 5},
        PredictedCase{"d1_demo_ibbp_5m", 720, 576, PatternKind::kDemo, 13, 12, 2, 5000000, 8, "motion", 2},
        // The old pattern "IPBBPBB" (a P picture first) has no host form; the
        // host's GOP of 7 with 2 B pictures is IBBPBBP.
        PredictedCase{"qcif_noise_ipbb_q1", 176, 144, PatternKind::kNoise, 7, 7, 2, 0, 1, "motion", 7},
        PredictedCase{"cif_gradient_ibp_level_minus2", 352, 288, PatternKind::kGradient, 9, 9, 1, 0, 8, "motion", -2}),
    [](const ::testing::TestParamInfo<PredictedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mpeg1enc
