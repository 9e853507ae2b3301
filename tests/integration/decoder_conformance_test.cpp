// Real decoders judge every stream: each must decode without error with
// ffmpeg (errors fatal) and libmpeg2, picture for picture, and for pictures
// the encoder reconstructs the decoded samples must equal its reconstruction
// (inverse-transform rounding may differ by 1 in rare samples).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "interface/encoder.h"
#include "stream_encoder.h"
#include "support/decoders.h"
#include "support/pattern_stream.h"
#include "support/scratch_dir.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;
using testing::DecodeResult;

struct StreamCase {
    const char* name;
    int32_t width, height;
    PatternKind content;
    int32_t frames;
    int32_t bitRate;   // 0: fixed quantiser
    int32_t quantiser;
    int32_t repeat;
    int32_t mode;      // coding mode
    bool still;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class DecoderConformance : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecoderConformance, BothDecodersReproduceTheReconstruction) {
    const StreamCase& c = GetParam();
    ASSERT_TRUE(testing::HaveProgram("ffmpeg")) << "ffmpeg is needed (scripts/install-deps.sh --with-decoders)";
    ASSERT_TRUE(testing::HaveProgram("mpeg2dec")) << "mpeg2dec is needed (scripts/install-deps.sh --with-decoders)";

    EncodeSettings s;
    s.width = c.width;
    s.height = c.height;
    s.bitRate = c.bitRate;
    s.quantiser = c.quantiser;
    s.repeatCount = c.repeat;
    s.codingMode = c.mode;
    s.still = c.still;
    s.gopPattern = "IIIIII";

    std::vector<DecodedPicture> expected;  // display order
    const bool reconstructs = !c.still && c.mode != 2;
    const testing::PatternStream ps =
        testing::EncodePattern(s, c.content, c.frames, [&](StreamEncoder& enc, const PlannedPicture& pic) {
            auto* e = static_cast<Mpeg1Encoder*>(enc.encoder());
            const DecodedPicture recon = testing::CropFrameBuffer(e->currentSlot.buffer, c.width, c.height);
            for (int r = 0; r <= pic.repeatCount; ++r) expected.push_back(recon);
        });
    ASSERT_TRUE(ps.ok) << ps.error;
    const std::vector<uint8_t>& stream = ps.bytes;
    std::vector<DecodedPicture> sources;
    for (const YuvPicture& p : ps.sources) sources.push_back({p.width, p.height, p.y, p.u, p.v});
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.frames * (1 + c.repeat)));

    testing::ScratchDir dir;
    const std::string path = dir / "stream.m1v";
    ASSERT_TRUE(testing::WriteFile(path, stream));

    const DecodeResult ff = testing::DecodeWithFfmpeg(path, c.width, c.height);
    ASSERT_TRUE(ff.ran);
    EXPECT_EQ(ff.exitCode, 0) << ff.errors;
    EXPECT_EQ(ff.errors, "");
    ASSERT_EQ(ff.pictures.size(), expected.size()) << "ffmpeg pictures";

    const DecodeResult lm = testing::DecodeWithMpeg2dec(path, c.width, c.height);
    ASSERT_TRUE(lm.ran);
    EXPECT_EQ(lm.exitCode, 0) << lm.errors;
    ASSERT_EQ(lm.pictures.size(), expected.size()) << "mpeg2dec pictures";

    testing::PictureDifference ffDiff, lmDiff, betweenDiff, sourceDiff;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        for (const DecodedPicture* d : {&ff.pictures[i], &lm.pictures[i], static_cast<const DecodedPicture*>(&sources[i])}) {
            ASSERT_EQ(d->y.size(), expected[i].y.size());
            ASSERT_EQ(d->u.size(), expected[i].u.size());
            ASSERT_EQ(d->v.size(), expected[i].v.size());
        }
        if (reconstructs) {
            ffDiff.Add(ff.pictures[i], expected[i]);
            lmDiff.Add(lm.pictures[i], expected[i]);
        }
        betweenDiff.Add(ff.pictures[i], lm.pictures[i]);
        sourceDiff.Add(ff.pictures[i], sources[i]);
    }
    const double psnr = sourceDiff.Psnr();
    auto share = [](const testing::PictureDifference& d) { return d.Share(); };
    std::printf("[ %s ] %zu bytes; vs reconstruction: ffmpeg max %d (%.3f%% of samples), libmpeg2 max %d "
                "(%.3f%%); ffmpeg vs libmpeg2 max %d (%.3f%%); PSNR %.2f dB\n",
                c.name, stream.size(), ffDiff.maxAbs, share(ffDiff), lmDiff.maxAbs, share(lmDiff),
                betweenDiff.maxAbs, share(betweenDiff), psnr);
    // Decoders' inverse transforms may round differently from ours by 1; a
    // transform within the IEEE 1180 bounds (mean square error <= 0.06 per
    // position) leaves at most about 6% of samples off by one.
    EXPECT_LE(ffDiff.maxAbs, 1);
    EXPECT_LE(lmDiff.maxAbs, 1);
    EXPECT_LE(betweenDiff.maxAbs, 2);
    EXPECT_LT(share(ffDiff), 6.0);
    EXPECT_LT(share(lmDiff), 6.0);
    // Sanity of the coding itself: fine quantisers look close to the source.
    if (c.bitRate == 0 && c.quantiser <= 2 && c.content != PatternKind::kNoise) {
        EXPECT_GT(psnr, 40.0);
    }
    if (c.content != PatternKind::kNoise) {
        EXPECT_GT(psnr, 20.0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DecoderConformance,
    ::testing::Values(
        StreamCase{"cif_gradient_q1", 352, 288, PatternKind::kGradient, 4, 0, 1, 0, 0, false},
        StreamCase{"cif_demo_q2", 352, 288, PatternKind::kDemo, 4, 0, 2, 0, 0, false},
        StreamCase{"cif_noise_q1", 352, 288, PatternKind::kNoise, 3, 0, 1, 0, 0, false},
        StreamCase{"cif_bars_q8_repeat2", 352, 288, PatternKind::kMovingBars, 4, 0, 8, 2, 0, false},
        StreamCase{"cif_demo_q31", 352, 288, PatternKind::kDemo, 4, 0, 31, 0, 0, false},
        StreamCase{"sif525_object_q8", 352, 240, PatternKind::kMovingObject, 4, 0, 8, 0, 0, false},
        StreamCase{"qcif_noise_q31", 176, 144, PatternKind::kNoise, 4, 0, 31, 1, 0, false},
        StreamCase{"odd_194x138_demo_q2", 194, 138, PatternKind::kDemo, 4, 0, 2, 0, 0, false},
        StreamCase{"odd_17x9_noise_q1", 17, 9, PatternKind::kNoise, 3, 0, 1, 1, 0, false},
        StreamCase{"one_mb_16x16_q8_repeat", 16, 16, PatternKind::kDemo, 3, 0, 8, 2, 0, false},
        StreamCase{"d1_demo_q8", 720, 576, PatternKind::kDemo, 3, 0, 8, 0, 0, false},
        StreamCase{"cif_demo_1150k", 352, 288, PatternKind::kDemo, 12, 1150000, 8, 0, 0, false},
        StreamCase{"cif_noise_1150k_mode10", 352, 288, PatternKind::kNoise, 8, 1150000, 8, 0, 10, false},
        StreamCase{"cif_demo_1150k_repeat1", 352, 288, PatternKind::kDemo, 8, 1150000, 8, 1, 0, false},
        StreamCase{"d1_demo_5m", 720, 576, PatternKind::kDemo, 6, 5000000, 8, 0, 0, false},
        StreamCase{"d1_noise_5m_mode10", 720, 576, PatternKind::kNoise, 4, 5000000, 8, 0, 10, false},
        StreamCase{"odd_350x200_gradient_1150k", 350, 200, PatternKind::kGradient, 8, 1150000, 8, 0, 0, false},
        StreamCase{"cif_demo_still_mode0", 352, 288, PatternKind::kDemo, 3, 400000, 8, 0, 0, true},
        StreamCase{"cif_noise_still_mode2", 352, 288, PatternKind::kNoise, 3, 400000, 8, 0, 2, true},
        StreamCase{"sif_demo_still_mode2", 352, 240, PatternKind::kDemo, 3, 200000, 8, 0, 2, true}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mpeg1enc
