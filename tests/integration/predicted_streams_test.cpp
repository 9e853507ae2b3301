// Streams with P and B pictures, judged by both decoders: every picture
// decodes, I and P pictures match the encoder's reconstruction, B pictures
// agree between the decoders, and the video stays close to its source.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "interface/encoder.h"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/pattern_stream.h"
#include "support/scratch_dir.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;

struct PredictedCase {
    const char* name;
    int32_t width, height;
    PatternKind content;
    int32_t frames;
    const char* pattern;
    int32_t bitRate, quantiser, mode, level;
};

void PrintTo(const PredictedCase& c, std::ostream* os) { *os << c.name; }

class PredictedStreams : public ::testing::TestWithParam<PredictedCase> {};

TEST_P(PredictedStreams, DecodersAgreeWithTheReconstruction) {
    const PredictedCase& c = GetParam();
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    EncodeSettings s;
    s.width = c.width;
    s.height = c.height;
    s.bitRate = c.bitRate;
    s.quantiser = c.quantiser;
    s.codingMode = c.mode;
    s.searchLevel = c.level;
    s.gopPattern = c.pattern;
    std::map<int32_t, DecodedPicture> recon;  // display index -> I and P reconstructions
    std::string types(static_cast<std::size_t>(c.frames), '?');
    const testing::PatternStream ps =
        testing::EncodePattern(s, c.content, c.frames, [&](StreamEncoder& enc, const PlannedPicture& pic) {
            types[static_cast<std::size_t>(pic.displayIndex)] = pic.type;
            if (pic.type == 'B') return;
            auto* e = static_cast<Mpeg1Encoder*>(enc.encoder());
            recon[pic.displayIndex] = testing::CropFrameBuffer(e->currentSlot.buffer, c.width, c.height);
        });
    ASSERT_TRUE(ps.ok) << ps.error;

    testing::ScratchDir dir;
    ASSERT_TRUE(testing::WriteFile(dir / "s.m1v", ps.bytes));
    const auto ff = testing::DecodeWithFfmpeg(dir / "s.m1v", c.width, c.height);
    EXPECT_EQ(ff.exitCode, 0) << ff.errors;
    EXPECT_EQ(ff.errors, "");
    ASSERT_EQ(ff.pictures.size(), static_cast<std::size_t>(c.frames));
    const auto lm = testing::DecodeWithMpeg2dec(dir / "s.m1v", c.width, c.height);
    ASSERT_EQ(lm.pictures.size(), static_cast<std::size_t>(c.frames));

    testing::PictureDifference ffRecon, lmRecon, between, source, reconSource, ffAnchorSource;
    for (int32_t i = 0; i < c.frames; ++i) {
        const DecodedPicture src{c.width, c.height, ps.sources[i].y, ps.sources[i].u, ps.sources[i].v};
        if (recon.count(i)) {
            if (std::getenv("MPEG1ENC_TEST_VERBOSE")) {
                testing::PictureDifference one;
                one.Add(ff.pictures[i], recon[i]);
                std::printf("  picture %d (%c): ffmpeg vs reconstruction max %d, %.2f%%\n", i, types[i], one.maxAbs, one.Share());
            }
            ffRecon.Add(ff.pictures[i], recon[i]);
            reconSource.Add(recon[i], src);
            ffAnchorSource.Add(ff.pictures[i], src);
            lmRecon.Add(lm.pictures[i], recon[i]);
        }
        between.Add(ff.pictures[i], lm.pictures[i]);
        source.Add(ff.pictures[i], src);
    }
    const m1v::StreamReport report = m1v::CheckStream(ps.bytes.data(), ps.bytes.size());
    std::printf("[ %s ] %s: %zu bytes (%.0f kbit/s); vs reconstruction ffmpeg max %d (%.2f%%), libmpeg2 max %d "
                "(%.2f%%); between decoders max %d (%.2f%%); PSNR %.2f dB (anchors: decoded %.2f, reconstruction %.2f)\n",
                c.name, types.c_str(), ps.bytes.size(), report.averageBitRate / 1000, ffRecon.maxAbs,
                ffRecon.Share(), lmRecon.maxAbs, lmRecon.Share(), between.maxAbs, between.Share(), source.Psnr(),
                ffAnchorSource.Psnr(), reconSource.Psnr());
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
        PredictedCase{"cif_object_ipp_q4", 352, 288, PatternKind::kMovingObject, 12, "IPPPPPPPPPPP", 0, 4, 0, 1},
        PredictedCase{"cif_demo_ibbp_q8", 352, 288, PatternKind::kDemo, 13, "IBBPBBPBBPBB", 0, 8, 0, 2},
        PredictedCase{"cif_demo_ibbp_1150k", 352, 288, PatternKind::kDemo, 25, "IBBPBBPBBPBB", 1150000, 8, 0, 3},
        PredictedCase{"cif_object_ibbp_mode10", 352, 288, PatternKind::kMovingObject, 13, "IBBPBBPBBPBB", 0, 6, 10, 1},
        PredictedCase{"odd_194x138_bars_ippb", 194, 138, PatternKind::kMovingBars, 10, "IBPBPBPB", 0, 3, 0, 5},
        PredictedCase{"d1_demo_ibbp_5m", 720, 576, PatternKind::kDemo, 13, "IBBPBBPBBPBB", 5000000, 8, 0, 2},
        PredictedCase{"qcif_noise_ipbb_q1", 176, 144, PatternKind::kNoise, 7, "IPBBPBB", 0, 1, 0, 7},
        PredictedCase{"cif_gradient_ibp_level_minus2", 352, 288, PatternKind::kGradient, 9, "IBPBPBPBP", 0, 8, 0, -2}),
    [](const ::testing::TestParamInfo<PredictedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mpeg1enc
