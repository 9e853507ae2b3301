// Rate-controlled streams over 10 s of content: the average bit rate lands
// within 3% of the target and the stream obeys the VBV model that its own
// vbv_delay and buffer size describe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stream_check.h"
#include "stream_encoder.h"
#include "support/decoders.h"
#include "support/pattern_stream.h"
#include "support/scratch_dir.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

struct RateCase {
    const char* name;
    int32_t width, height;
    float pictureRate;
    int32_t bitRate;
    int32_t repeat;
    int32_t mode;
    PatternKind content;
    const char* pattern = "IIIIIIIIIIII";
};

void PrintTo(const RateCase& c, std::ostream* os) { *os << c.name; }

class RateControl : public ::testing::TestWithParam<RateCase> {};

TEST_P(RateControl, TenSecondsLandOnTheTargetWithinTheVbv) {
    const RateCase& c = GetParam();
    EncodeSettings s;
    s.width = c.width;
    s.height = c.height;
    s.pictureRate = c.pictureRate;
    s.bitRate = c.bitRate;
    s.repeatCount = c.repeat;
    s.codingMode = c.mode;
    s.gopPattern = c.pattern;
    s.searchLevel = 2;
    const int32_t periods = static_cast<int32_t>(std::lround(10.0 * c.pictureRate));
    const int32_t frames = periods / (1 + c.repeat);
    const testing::PatternStream ps = testing::EncodePattern(s, c.content, frames);
    ASSERT_TRUE(ps.ok) << ps.error;
    const std::vector<uint8_t>& stream = ps.bytes;

    const m1v::StreamReport report = m1v::CheckStream(stream.data(), stream.size());
    std::printf("[ %s ] %s", c.name, m1v::FormatReport(report, false).c_str());
    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, false);
    ASSERT_TRUE(report.vbvModelled) << report.vbvNote;
    EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    ASSERT_EQ(static_cast<int32_t>(report.pictures.size()), frames * (1 + c.repeat));
    const double error_ = (report.averageBitRate - c.bitRate) / c.bitRate;
    std::printf("[ %s ] average %.0f bit/s, %+.2f%% off the target\n", c.name, report.averageBitRate, 100 * error_);
    EXPECT_LT(std::fabs(error_), 0.03);
    // Each vbv_delay matches the decoding time the buffer model implies (1 ms).
    EXPECT_LT(report.maxDelayDiscrepancy, 90.0) << "picture " << report.maxDelayDiscrepancyPicture;

    // And a real decoder takes every picture.
    ASSERT_TRUE(testing::HaveProgram("ffmpeg"));
    testing::ScratchDir dir;
    ASSERT_TRUE(testing::WriteFile(dir / "s.m1v", stream));
    const testing::DecodeResult ff = testing::DecodeWithFfmpeg(dir / "s.m1v", c.width, c.height);
    EXPECT_EQ(ff.exitCode, 0) << ff.errors;
    EXPECT_EQ(ff.pictures.size(), report.pictures.size());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, RateControl,
    ::testing::Values(RateCase{"cif_1150k_demo", 352, 288, 25.0f, 1150000, 0, 0, PatternKind::kDemo},
                      RateCase{"cif_1150k_repeat1", 352, 288, 25.0f, 1150000, 1, 0, PatternKind::kMovingObject},
                      RateCase{"sif_1150k_2997_bars", 352, 240, 29.97f, 1150000, 0, 0, PatternKind::kMovingBars},
                      RateCase{"cif_1500k_object_mode10", 352, 288, 25.0f, 1500000, 0, 10, PatternKind::kMovingObject},
                      RateCase{"d1_5m_demo", 720, 576, 25.0f, 5000000, 0, 0, PatternKind::kDemo},
                      RateCase{"d1_5m_gradient_repeat2", 720, 576, 25.0f, 5000000, 2, 0, PatternKind::kGradient},
                      RateCase{"cif_1150k_ibbp_demo", 352, 288, 25.0f, 1150000, 0, 0, PatternKind::kDemo, "IBBPBBPBBPBB"},
                      RateCase{"cif_1150k_ipp_object_mode10", 352, 288, 25.0f, 1150000, 0, 10, PatternKind::kMovingObject,
                               "IPPPPPPPPPPPPPP"},
                      RateCase{"d1_5m_ibbp_demo", 720, 576, 25.0f, 5000000, 0, 0, PatternKind::kDemo, "IBBPBBPBBPBB"}),
    [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mpeg1enc
