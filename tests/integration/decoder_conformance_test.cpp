// Real decoders judge every stream: each must decode without error with
// ffmpeg (errors fatal) and libmpeg2, picture for picture, and for pictures
// the encoder reconstructs the decoded samples must equal its reconstruction
// (inverse-transform rounding may differ by 1 in rare samples).  The streams
// are intra-only (GOPs of one picture) and come through the public host API.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "mpeg1enc/host.h"
#include "support/decoders.h"
#include "support/host_stream.h"
#include "support/stream_judge.h"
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
    int32_t bitRate;   // 0: fixed quantiser; bits per picture for still pictures
    int32_t quantiser;
    int32_t repeat;    // copies of each picture sent after it
    const char* mode;  // host "mode": motion, zero-motion or still
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

bool IsStill(const StreamCase& c) { return std::string(c.mode) == "still"; }

class DecoderConformance : public ::testing::TestWithParam<StreamCase> {};

TEST_P(DecoderConformance, BothDecodersReproduceTheReconstruction) {
    const StreamCase& c = GetParam();
    ASSERT_TRUE(testing::HaveProgram("ffmpeg")) << "ffmpeg is needed (scripts/install-deps.sh --with-decoders)";
    ASSERT_TRUE(testing::HaveProgram("mpeg2dec")) << "mpeg2dec is needed (scripts/install-deps.sh --with-decoders)";

    Mpeg1encSettings s;
    std::string error;
    ASSERT_TRUE(testing::MakeSettings({{"size", std::to_string(c.width) + "x" + std::to_string(c.height)},
                                       {"bitrate", std::to_string(c.bitRate)},
                                       {"qscale", std::to_string(c.quantiser)},
                                       {"gop", "1"},
                                       {"bframes", "0"},
                                       {"mode", c.mode},
                                       {"search", "5"},
                                       {"detect_repeats", c.repeat > 0 ? "1" : "0"}},
                                      &s, &error))
        << error;

    const std::vector<YuvPicture> shown =
        testing::PatternPictures(c.content, c.frames, c.width, c.height, 1 + c.repeat);
    const testing::HostStream hs = testing::EncodeThroughHost(s, shown);
    ASSERT_TRUE(hs.ok) << hs.error;
    const std::vector<uint8_t>& stream = hs.bytes;
    const std::vector<testing::ExpectedPicture> expected = testing::ExpectedFromHost(hs, shown);  // display order
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.frames * (1 + c.repeat)));
    // The copies become skipped pictures where the host can code them (two
    // macroblocks or more, not still pictures); otherwise pictures of their own.
    const bool skips = c.repeat > 0 && !IsStill(c) && ((c.width + 15) / 16) * ((c.height + 15) / 16) >= 2;
    EXPECT_EQ(hs.coded.size(), static_cast<std::size_t>(skips ? c.frames : c.frames * (1 + c.repeat)));
    const bool reconstructs = !IsStill(c);
    for (const testing::ExpectedPicture& e : expected) {
        EXPECT_EQ(e.type, 'I');
        EXPECT_EQ(e.intended != nullptr, reconstructs);
    }

    // The judges: both decoders take every picture, each equals what the
    // encoder coded, none falls far below its neighbours.
    const testing::Judgement j = testing::JudgeStream(stream, c.width, c.height, expected);
    for (const std::string& f : j.failures) ADD_FAILURE() << f;

    // Each decoder on its own, for the figures.
    const DecodeResult& ff = j.ff;
    ASSERT_TRUE(ff.ran);
    EXPECT_EQ(ff.exitCode, 0) << ff.errors;
    EXPECT_EQ(ff.errors, "");
    ASSERT_EQ(ff.pictures.size(), expected.size()) << "ffmpeg pictures";
    const DecodeResult& lm = j.lm;
    ASSERT_TRUE(lm.ran);
    EXPECT_EQ(lm.exitCode, 0) << lm.errors;
    ASSERT_EQ(lm.pictures.size(), expected.size()) << "mpeg2dec pictures";

    testing::PictureDifference ffDiff, lmDiff, betweenDiff, sourceDiff;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ASSERT_NE(expected[i].source, nullptr);
        const YuvPicture& p = *expected[i].source;
        const DecodedPicture source{p.width, p.height, p.y, p.u, p.v};
        for (const DecodedPicture* d : {&ff.pictures[i], &lm.pictures[i]}) {
            ASSERT_EQ(d->y.size(), source.y.size());
            ASSERT_EQ(d->u.size(), source.u.size());
            ASSERT_EQ(d->v.size(), source.v.size());
        }
        if (expected[i].intended) {
            ASSERT_EQ(expected[i].intended->y.size(), source.y.size());
            ffDiff.Add(ff.pictures[i], *expected[i].intended);
            lmDiff.Add(lm.pictures[i], *expected[i].intended);
        }
        betweenDiff.Add(ff.pictures[i], lm.pictures[i]);
        sourceDiff.Add(ff.pictures[i], source);
    }
    const double psnr = sourceDiff.Psnr();
    auto share = [](const testing::PictureDifference& d) { return d.Share(); };
    std::printf("[ %s ] %zu bytes, %zu coded pictures; vs reconstruction: ffmpeg max %d (%.3f%% of samples), "
                "libmpeg2 max %d (%.3f%%); ffmpeg vs libmpeg2 max %d (%.3f%%); PSNR %.2f dB\n",
                c.name, stream.size(), hs.coded.size(), ffDiff.maxAbs, share(ffDiff), lmDiff.maxAbs, share(lmDiff),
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
        StreamCase{"cif_gradient_q1", 352, 288, PatternKind::kGradient, 4, 0, 1, 0, "motion"},
        StreamCase{"cif_demo_q2", 352, 288, PatternKind::kDemo, 4, 0, 2, 0, "motion"},
        StreamCase{"cif_noise_q1", 352, 288, PatternKind::kNoise, 3, 0, 1, 0, "motion"},
        StreamCase{"cif_bars_q8_repeat2", 352, 288, PatternKind::kMovingBars, 4, 0, 8, 2, "motion"},
        StreamCase{"cif_demo_q31", 352, 288, PatternKind::kDemo, 4, 0, 31, 0, "motion"},
        StreamCase{"sif525_object_q8", 352, 240, PatternKind::kMovingObject, 4, 0, 8, 0, "motion"},
        StreamCase{"qcif_noise_q31", 176, 144, PatternKind::kNoise, 4, 0, 31, 1, "motion"},
        StreamCase{"odd_194x138_demo_q2", 194, 138, PatternKind::kDemo, 4, 0, 2, 0, "motion"},
        StreamCase{"odd_17x9_noise_q1", 17, 9, PatternKind::kNoise, 3, 0, 1, 1, "motion"},
        // One macroblock: the host codes the copies as pictures of their own.
        StreamCase{"one_mb_16x16_q8_repeat", 16, 16, PatternKind::kDemo, 3, 0, 8, 2, "motion"},
        StreamCase{"d1_demo_q8", 720, 576, PatternKind::kDemo, 3, 0, 8, 0, "motion"},
        StreamCase{"cif_demo_1150k", 352, 288, PatternKind::kDemo, 12, 1150000, 8, 0, "motion"},
        StreamCase{"cif_noise_1150k_mode10", 352, 288, PatternKind::kNoise, 8, 1150000, 8, 0, "zero-motion"},
        StreamCase{"cif_demo_1150k_repeat1", 352, 288, PatternKind::kDemo, 8, 1150000, 8, 1, "motion"},
        StreamCase{"d1_demo_5m", 720, 576, PatternKind::kDemo, 6, 5000000, 8, 0, "motion"},
        StreamCase{"d1_noise_5m_mode10", 720, 576, PatternKind::kNoise, 4, 5000000, 8, 0, "zero-motion"},
        StreamCase{"odd_350x200_gradient_1150k", 350, 200, PatternKind::kGradient, 8, 1150000, 8, 0, "motion"},
        // Still pictures: bit_rate is the bits of each picture.  (The old
        // host's still flag with coding mode 0 has no host API equivalent.)
        StreamCase{"cif_demo_still", 352, 288, PatternKind::kDemo, 3, 400000, 8, 0, "still"},
        StreamCase{"cif_noise_still_mode2", 352, 288, PatternKind::kNoise, 3, 400000, 8, 0, "still"},
        StreamCase{"sif_demo_still_mode2", 352, 240, PatternKind::kDemo, 3, 200000, 8, 0, "still"}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mpeg1enc
