// P and B picture coders judged on pictures whose coding is known in advance.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "bitstream/headers.h"
#include "interface/extensions.h"
#include "picture/macroblock_flags.h"
#include "support/bit_reader.h"
#include "support/decoders.h"
#include "support/encoder_fixture.h"
#include "support/scratch_dir.h"

namespace mpeg1enc {
namespace {

using testing::BitReader;
using testing::EncoderHarness;
using testing::StartCodes;

PictureParams Params(char type, int32_t gopStart = 0, uint16_t tr = 0) {
    PictureParams p;
    p.pictureType = type;
    p.gopStart = gopStart;
    p.temporalReference = tr;
    p.rateShare = 0.2f;
    p.forwardReference = type != 'I';
    p.backwardReference = type == 'B';
    return p;
}

std::vector<uint8_t> Ramp(int w, int h, int shift) {
    std::vector<uint8_t> y(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) y[r * w + c] = static_cast<uint8_t>(((c + shift) * 7 + r * 3) & 255);
    return y;
}

TEST(PPicture, IdenticalToItsReferenceSkipsAllButTheEdgeColumns) {
    for (int mode : {0, 10}) {
        EncoderHarness h(64, 32);  // 4 x 2 macroblocks
        h.e().SetCodingMode(mode);
        ASSERT_TRUE(h.Start());
        // Constant 8x8 blocks reconstruct exactly in the I picture, so the P
        // picture is identical to its reference, not only to its source.
        std::vector<uint8_t> y(64 * 32);
        for (int r = 0; r < 32; ++r)
            for (int x = 0; x < 64; ++x) y[r * 64 + x] = static_cast<uint8_t>(40 + 20 * (x / 8) + 7 * (r / 8));
        const std::vector<uint8_t> c(32 * 16, 100);
        ASSERT_GT(h.EncodePlanes(Params('I', 1), y, c, c), 0);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 1), y, c, c), 0);
        uint32_t q = 0;
        BitReader r = testing::AfterSliceHeader(h.out(), &q);
        ASSERT_GT(r.Remaining(), 0u) << "no slice";
        // Row 0: column 0 (increment 1, 001, zero vector), columns 1-2 skipped,
        // column 3 (increment 3: 010); row 1 likewise with increment 1 then 3.
        for (int row = 0; row < 2; ++row) {
            EXPECT_EQ(r.Read(1), 1u) << "increment 1, mode " << mode;
            EXPECT_EQ(r.Read(3), 1u) << "type 001";
            EXPECT_EQ(r.Read(2), 3u) << "zero vector";
            EXPECT_EQ(r.Read(3), 2u) << "increment 3 (010)";
            EXPECT_EQ(r.Read(3), 1u);
            EXPECT_EQ(r.Read(2), 3u);
        }
        r.AlignToByte();
        EXPECT_EQ(r.Remaining(), 0u);
        // The reconstruction equals the reference.
        const uint8_t* recon = h.e().currentSlot.buffer;
        for (int i = 0; i < 64 * 32; ++i) ASSERT_EQ(recon[i], y[i]) << i;
    }
}

TEST(PPicture, FindsAShiftedPictureAndReconstructsItClosely) {
    EncoderHarness h(96, 64);
    h.e().SetSearchLevel(3);  // half-sample vectors
    ASSERT_TRUE(h.Start());
    const std::vector<uint8_t> c(48 * 32, 128);
    // A smooth texture panned by three samples.
    auto textured = [](int shift) {
        std::vector<uint8_t> y(96 * 64);
        for (int r = 0; r < 64; ++r)
            for (int x = 0; x < 96; ++x) {
                const double u = x + shift;
                y[r * 96 + x] = static_cast<uint8_t>(128 + 60 * std::sin(u * 0.21) * std::cos(r * 0.17) +
                                                     30 * std::sin((u + 2 * r) * 0.07));
            }
        return y;
    };
    const auto i0 = textured(0), p1 = textured(3);
    ASSERT_GT(h.EncodePlanes(Params('I', 1), i0, c, c), 0);
    const int32_t iBytes = static_cast<int32_t>(h.out().size());
    ASSERT_GT(h.EncodePlanes(Params('P', 0, 1), p1, c, c), 0);
    // Motion compensation makes the P picture far cheaper than the I picture.
    EXPECT_LT(h.out().size() * 2, static_cast<std::size_t>(iBytes)) << "P " << h.out().size() << " I " << iBytes;
    for (int j = 0; j < 24; ++j)
        if (h.e().ctx.motion.IsInsideActiveArea(j % 6, j / 6) && j % 6 < 5) {
            EXPECT_NEAR(h.e().ForwardVectorField()[2 * j], 3, 1) << "macroblock " << j;
        }
    const uint8_t* recon = h.e().currentSlot.buffer;
    double sse = 0;
    for (int i = 0; i < 96 * 64; ++i) sse += (recon[i] - p1[i]) * double(recon[i] - p1[i]);
    EXPECT_LT(sse / (96 * 64), 30.0);
}

TEST(BPicture, LeavesTheCurrentPictureUntouched) {
    EncoderHarness h(64, 48);
    ASSERT_TRUE(h.Start());
    const std::vector<uint8_t> c(32 * 24, 90);
    ASSERT_GT(h.EncodePlanes(Params('I', 1), Ramp(64, 48, 0), c, c), 0);
    ASSERT_GT(h.EncodePlanes(Params('P', 0, 3), Ramp(64, 48, 6), c, c), 0);
    const auto b = Ramp(64, 48, 2);
    ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), b, c, c), 0);
    const uint8_t* cur = h.e().currentSlot.buffer;
    for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(cur[i], b[i]) << i;
}


// Constant 8x8 blocks reconstruct exactly in an I picture.
std::vector<uint8_t> Blocky(int w, int h, int offset) {
    std::vector<uint8_t> y(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) y[r * w + x] = static_cast<uint8_t>(60 + 9 * (x / 8) + 13 * (r / 8) + offset);
    return y;
}

TEST(PPicture, FlatResidualOfOneIsCodedOnlyAtFineScales) {
    struct Case {
        int32_t q;
        bool coded;
    };
    for (const Case c : {Case{1, true}, Case{2, true}, Case{3, false}}) {
        EncoderHarness h(48, 32);
        h.e().SetQuantiserScales(c.q, c.q, c.q);
        h.e().SetSearchLevel(-2);  // zero vectors only
        ASSERT_TRUE(h.Start());
        h.e().codeEveryBlock = 0;  // small frames code every block; take the flat-block path
        const std::vector<uint8_t> chroma(24 * 16, 128);
        ASSERT_GT(h.EncodePlanes(Params('I', 1), Blocky(48, 32, 0), chroma, chroma), 0);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 1), Blocky(48, 32, 1), chroma, chroma), 0);
        const uint8_t* recon = h.e().currentSlot.buffer;
        const auto expected = Blocky(48, 32, c.coded ? 1 : 0);
        for (int i = 0; i < 48 * 32; ++i) ASSERT_EQ(recon[i], expected[i]) << "q " << c.q << " sample " << i;
        // Zero vector with coefficients: coded without motion compensation (type 8).
        const uint32_t flag = h.e().mbFlagTable[1];
        if (c.coded) {
            EXPECT_EQ(flag & 0x3F, 0x28u) << "q " << c.q;
            EXPECT_EQ((flag >> 6) & 63, 0x3Cu) << "the four luminance blocks";
        } else {
            EXPECT_EQ(flag & 0x3F, 0x20u);
        }
    }
}

TEST(BPicture, EqualReferencesPredictForwardAndSkipRepeats) {
    for (int mode : {0, 10}) {
        EncoderHarness h(64, 32);
        h.e().SetCodingMode(mode);
        ASSERT_TRUE(h.Start());
        const std::vector<uint8_t> chroma(32 * 16, 128);
        const auto y = Blocky(64, 32, 0);
        ASSERT_GT(h.EncodePlanes(Params('I', 1), y, chroma, chroma), 0);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 2), y, chroma, chroma), 0);
        ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), y, chroma, chroma), 0);
        for (int j = 0; j < 8; ++j) {
            const uint32_t flag = h.e().mbFlagTable[j];
            EXPECT_EQ(flag & 0x4, 0u) << "mode " << mode << " macroblock " << j << " never backward on a tie";
            EXPECT_EQ(flag & 0x9, 0u) << "no intra, no coefficients";
        }
        // After the first forward macroblock the repeats are skipped.
        EXPECT_EQ(h.e().mbFlagTable[0] & 0x2, 0x2u);
        EXPECT_EQ(h.e().mbFlagTable[2], 0u) << "mode " << mode;
    }
}

TEST(BPicture, RepeatsOfWholeSampleVectorsAreWrittenNotSkipped) {
    // The B picture is its references moved left by a whole block, which
    // every macroblock but the last column finds without coefficients.  With
    // half-sample vectors the repeats are skipped; with whole-sample vectors
    // (level 1) they are written, since ffmpeg misplaces skipped macroblocks
    // that repeat such a vector.
    for (int32_t level : {2, 1}) {
        EncoderHarness h(96, 32);
        h.e().SetSearchLevel(level);
        ASSERT_TRUE(h.Start());
        const std::vector<uint8_t> chroma(48 * 16, 128);
        const auto y = Blocky(96, 32, 0);
        std::vector<uint8_t> moved(y.size());
        for (int r = 0; r < 32; ++r)
            for (int x = 0; x < 96; ++x) moved[r * 96 + x] = y[r * 96 + std::min(x + 8, 95)];
        ASSERT_GT(h.EncodePlanes(Params('I', 1), y, chroma, chroma), 0);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 2), y, chroma, chroma), 0);
        ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), moved, chroma, chroma), 0);
        int skippedMoving = 0, writtenRepeats = 0;
        for (int j = 1; j < 12; ++j) {
            const int32_t* v = h.e().ForwardVectorField() + 2 * j;
            const uint32_t flag = h.e().mbFlagTable[j];
            if (v[0] == 0 && v[1] == 0) continue;
            if (flag == 0) ++skippedMoving;
            const bool repeat = (h.e().mbFlagTable[j - 1] & 0xF) == 0x2 && v[0] == v[-2] && v[1] == v[-1];
            if (flag == 0x2 && repeat) ++writtenRepeats;
        }
        if (level == 1) {
            EXPECT_EQ(skippedMoving, 0);
            EXPECT_GT(writtenRepeats, 0);
        } else {
            EXPECT_GT(skippedMoving, 0);
        }
    }
}

// A B picture that is exactly the average of its two references: every
// interpolated macroblock predicts it without a residual.  The second
// (backward) prediction once shared scratch with the first, so the residual
// was coded against a mixture of the two and never came out empty.
TEST(BPicture, InterpolatedPredictionIsTheAverageOfBothReferences) {
    EncoderHarness h(96, 64);
    h.e().SetCodingMode(10);
    h.e().SetQuantiserScales(2, 2, 2);
    ASSERT_TRUE(h.Start());
    h.e().interpolationSwitch = 1;
    h.e().skipSadThreshold = 0;
    const std::vector<uint8_t> chroma(48 * 32, 128);
    std::vector<uint8_t> a(96 * 64), b(96 * 64);
    for (int r = 0; r < 64; ++r)
        for (int x = 0; x < 96; ++x) {
            a[r * 96 + x] = static_cast<uint8_t>(40 + ((x * 5 + r * r) % 160));
            b[r * 96 + x] = static_cast<uint8_t>(220 - ((x * x + r * 3) % 170));
        }
    ASSERT_GT(h.EncodePlanes(Params('I', 1), a, chroma, chroma), 0);
    const std::vector<uint8_t> ra = testing::CropFrameBuffer(h.e().currentSlot.buffer, 96, 64).y;
    ASSERT_GT(h.EncodePlanes(Params('P', 0, 2), b, chroma, chroma), 0);
    const std::vector<uint8_t> rb = testing::CropFrameBuffer(h.e().currentSlot.buffer, 96, 64).y;
    std::vector<uint8_t> mid(a.size());
    for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<uint8_t>((ra[i] + rb[i] + 1) / 2);
    ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), mid, chroma, chroma), 0);
    for (int j = 0; j < 24; ++j) {
        const uint32_t flag = h.e().mbFlagTable[j];
        EXPECT_TRUE(flag == 0 || flag == 0x6) << "macroblock " << j << ": flag word 0x" << std::hex << flag;
    }
}

// What a B picture should decode to is formed only on request and leaves
// the stream alone; formed, it is the prediction plus the coded residual.
TEST(BPicture, IntendedPictureIsFormedOnRequestWithoutChangingTheStream) {
    for (int mode : {0, 10}) {
        std::vector<uint8_t> streams[2];
        for (int keep = 0; keep < 2; ++keep) {
            EncoderHarness h(64, 48);
            h.e().SetCodingMode(mode);
            h.e().SetQuantiserScales(4, 4, 4);
            ASSERT_TRUE(h.Start());
            KeepIntendedBPictures(&h.e(), keep != 0);
            const std::vector<uint8_t> c(32 * 24, 90);
            ASSERT_GT(h.EncodePlanes(Params('I', 1), Ramp(64, 48, 0), c, c), 0);
            streams[keep] = h.out();
            ASSERT_GT(h.EncodePlanes(Params('P', 0, 3), Ramp(64, 48, 6), c, c), 0);
            streams[keep].insert(streams[keep].end(), h.out().begin(), h.out().end());
            EXPECT_EQ(IntendedBPicture(&h.e()), nullptr) << "no B picture yet";
            const auto b = Ramp(64, 48, 3);
            ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), b, c, c), 0);
            streams[keep].insert(streams[keep].end(), h.out().begin(), h.out().end());
            const uint8_t* intended = IntendedBPicture(&h.e());
            if (!keep) {
                EXPECT_EQ(intended, nullptr);
                continue;
            }
            ASSERT_NE(intended, nullptr);
            // Coded at scale 4, the picture comes out close to its source.
            double sse = 0;
            for (int i = 0; i < 64 * 48; ++i) sse += (intended[i] - b[i]) * (intended[i] - b[i]);
            EXPECT_GT(10 * std::log10(255.0 * 255.0 * 64 * 48 / std::max(sse, 1.0)), 30.0) << "mode " << mode;
        }
        EXPECT_EQ(streams[0], streams[1]) << "mode " << mode;
    }
}

// Sensor noise over a still scene: the search finds vectors that match the
// noise slightly better than the zero vector, but they cost more to send
// than they save.  The enhanced coders weigh a vector's bits and keep the
// zero vector (P, skipped where nothing is coded) or the one the previous
// macroblock repeats (B); the classic ones follow the noise.
TEST(EnhancedPictures, NoiseOnAStillSceneKeepsTheCheapVectors) {
    constexpr int kW = 160, kH = 96;  // 10 x 6 macroblocks
    auto scene = [](uint32_t seed) {
        std::vector<uint8_t> y(kW * kH);
        uint32_t s = seed;
        for (int r = 0; r < kH; ++r)
            for (int x = 0; x < kW; ++x) {
                s = s * 1664525u + 1013904223u;
                const int noise = static_cast<int>((s >> 24) % 13) - 6;
                const double base = 120 + 8 * std::sin(x * 0.19) * std::cos(r * 0.23) + 6 * std::sin((x + r) * 0.05);
                y[r * kW + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(base) + noise, 0, 255));
            }
        return y;
    };
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    struct Result {
        std::size_t bytes[2] = {};  // P, B
        int moved = 0;               // P macroblocks coded with a nonzero vector
        int repeated = 0;            // B macroblocks skipped
    } results[2];
    for (int profile = 0; profile < 2; ++profile) {
        EncoderHarness h(kW, kH);
        SetCodingProfile(&h.e(), profile ? CodingProfile::kEnhanced : CodingProfile::kClassic);
        h.e().SetQuantiserScales(8, 8, 8);
        ASSERT_TRUE(h.Start());
        Result& res = results[profile];
        ASSERT_GT(h.EncodePlanes(Params('I', 1), scene(1), c, c), 0);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 3), scene(2), c, c), 0);
        res.bytes[0] = h.out().size();
        for (int j = 0; j < 60; ++j) {
            const uint32_t flag = h.e().mbFlagTable[j];
            if ((flag & kForward) && !(flag & (kZeroVector | kIntra))) ++res.moved;
        }
        ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), scene(3), c, c), 0);
        res.bytes[1] = h.out().size();
        for (int j = 0; j < 60; ++j) res.repeated += h.e().mbFlagTable[j] == 0;
    }
    const Result& classic = results[0];
    const Result& enhanced = results[1];
    EXPECT_LE(enhanced.moved, 3) << "classic " << classic.moved;
    EXPECT_GT(classic.moved, enhanced.moved);
    EXPECT_GT(enhanced.repeated, classic.repeated);
    for (int t = 0; t < 2; ++t)
        EXPECT_LT(enhanced.bytes[t], classic.bytes[t]) << (t ? "B" : "P");
}

// Noise on a still scene at scale 1: the prediction's error is about twice
// the macroblocks' own energy, so the classic rule codes them intra, with
// the intra matrix's coarse high frequencies; the finer non-intra levels
// code the residual for far less error at this scale.  The enhanced coders
// weigh such close calls by rate and distortion, B pictures as well as P
// ones, so that neither is coded far coarser than the other.
TEST(EnhancedPictures, CloseIntraCallsAreWeighedByRateAndDistortion) {
    constexpr int kW = 160, kH = 96, kMbs = 60;
    auto noisy = [](uint32_t seed) {
        std::vector<uint8_t> y(kW * kH);
        uint32_t s = seed;
        for (int i = 0; i < kW * kH; ++i) {
            s = s * 1664525u + 1013904223u;
            y[i] = static_cast<uint8_t>(128 + static_cast<int>((s >> 24) % 25) - 12);
        }
        return y;
    };
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    struct Result {
        int intra[2] = {};  // P, B macroblocks coded intra
        double errorP = 0;  // the P picture's squared error
    } results[2];
    for (int profile = 0; profile < 2; ++profile) {
        SCOPED_TRACE(profile ? "enhanced" : "classic");
        EncoderHarness h(kW, kH);
        SetCodingProfile(&h.e(), profile ? CodingProfile::kEnhanced : CodingProfile::kClassic);
        h.e().SetQuantiserScales(1, 1, 1);
        ASSERT_TRUE(h.Start());
        Result& res = results[profile];
        ASSERT_GT(h.EncodePlanes(Params('I', 1), noisy(1), c, c), 0);
        const std::vector<uint8_t> source = noisy(2);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 3), source, c, c), 0);
        for (int j = 0; j < kMbs; ++j) res.intra[0] += (h.e().mbFlagTable[j] & kIntra) != 0;
        const testing::DecodedPicture recon = testing::CropFrameBuffer(h.e().currentSlot.buffer, kW, kH);
        for (int i = 0; i < kW * kH; ++i) res.errorP += std::pow(recon.y[i] - source[i], 2);
        ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), noisy(3), c, c), 0);
        for (int j = 0; j < kMbs; ++j) res.intra[1] += (h.e().mbFlagTable[j] & kIntra) != 0;
    }
    const Result& classic = results[0];
    const Result& enhanced = results[1];
    EXPECT_GE(classic.intra[0], kMbs / 2);
    EXPECT_GE(classic.intra[1], kMbs / 2);
    EXPECT_LE(enhanced.intra[0], kMbs / 10) << "classic " << classic.intra[0];
    EXPECT_LE(enhanced.intra[1], kMbs / 10) << "classic " << classic.intra[1];
    EXPECT_LT(enhanced.errorP, 0.5 * classic.errorP);
}

// Levels chosen by rate and distortion: on textured, noisy pictures at a
// fixed scale, squared error + lambda x bits (the trellis's own measure,
// lambda = 12/16 q^2) is lower than with the quantisers' own levels, in I
// and P pictures; at this even scale the dead zone's lost levels come back,
// so the P picture gains clearly.
TEST(EnhancedPictures, TrellisLevelsLowerErrorPlusLambdaBits) {
    constexpr int kW = 160, kH = 96;
    auto scene = [](int shift, uint32_t seed) {
        std::vector<uint8_t> y(kW * kH);
        uint32_t s = seed;
        for (int r = 0; r < kH; ++r)
            for (int x = 0; x < kW; ++x) {
                s = s * 1664525u + 1013904223u;
                const int noise = static_cast<int>((s >> 24) % 33) - 16;
                const double base = 128 + 40 * std::sin((x + shift) * 0.31) * std::cos(r * 0.27) +
                                    20 * std::sin((x + shift + 2 * r) * 0.11);
                y[r * kW + x] = static_cast<uint8_t>(std::clamp(static_cast<int>(base) + noise, 0, 255));
            }
        return y;
    };
    auto sse = [](const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
        double e = 0;
        for (std::size_t i = 0; i < a.size(); ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
        return e;
    };
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    std::size_t bytes[2][3] = {};  // after each picture
    double error[2][2] = {};       // of the I and P reconstructions
    for (int trellis = 0; trellis < 2; ++trellis) {
        EncoderHarness h(kW, kH);
        SetCodingProfile(&h.e(), CodingProfile::kEnhanced);
        SetTrellisQuantisation(&h.e(), trellis != 0);
        h.e().SetQuantiserScales(6, 6, 6);
        ASSERT_TRUE(h.Start());
        const auto i = scene(0, 1), p = scene(4, 2), b = scene(2, 3);
        ASSERT_GT(h.EncodePlanes(Params('I', 1), i, c, c), 0);
        bytes[trellis][0] = h.out().size();
        error[trellis][0] = sse(i, testing::CropFrameBuffer(h.e().currentSlot.buffer, kW, kH).y);
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 3), p, c, c), 0);
        bytes[trellis][1] = h.out().size();
        error[trellis][1] = sse(p, testing::CropFrameBuffer(h.e().currentSlot.buffer, kW, kH).y);
        ASSERT_GT(h.EncodePlanes(Params('B', 0, 1), b, c, c), 0);
        bytes[trellis][2] = h.out().size();
    }
    const double lambda = 12.0 / 16 * 6 * 6;
    for (int t = 0; t < 2; ++t) {
        const double bits[2] = {8.0 * static_cast<double>(bytes[0][t] - (t ? bytes[0][t - 1] : 0)),
                                8.0 * static_cast<double>(bytes[1][t] - (t ? bytes[1][t - 1] : 0))};
        EXPECT_LT(error[1][t] + lambda * bits[1], error[0][t] + lambda * bits[0])
            << "IP"[t] << ": error " << error[1][t] << " against " << error[0][t] << ", bits " << bits[1] << " against "
            << bits[0];
    }
    EXPECT_LT(error[1][1], 0.9 * error[0][1]) << "the P picture's error";
}

// Smooth texture moved left by shift samples.
std::vector<uint8_t> Textured(int w, int h, int shift) {
    std::vector<uint8_t> y(static_cast<std::size_t>(w) * h);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const double u = x + shift;
            y[r * w + x] = static_cast<uint8_t>(128 + 60 * std::sin(u * 0.21) * std::cos(r * 0.17) +
                                                30 * std::sin((u + 2 * r) * 0.07));
        }
    return y;
}

// The forward f_code of the first picture header in a coded picture.
int32_t ForwardFCode(const std::vector<uint8_t>& picture) {
    for (const auto& [at, code] : StartCodes(picture)) {
        if (code != 0x00) continue;
        BitReader r(picture.data() + at + 4, picture.size() - at - 4);
        r.Skip(10 + 3 + 16 + 1);  // temporal reference, type, vbv_delay, full_pel
        return static_cast<int32_t>(r.Read(3));
    }
    return -1;
}

// Motion beyond what the f_code can send: the content moves 9 samples and
// f_code 1 sends -8 to 7.5, so the search ends at the window's edge and the
// enhanced coders' SATD walk steps toward the true vector.  A step past the
// code range wraps in the decoder (7.5 + 0.5 becomes -8): the decoded P
// picture must still be what the encoder reconstructed, with the quick walk
// and with the deep one that rate-distortion decisions take.
TEST(EnhancedPictures, VectorsStayWithinTheirCodeRange) {
    if (!testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    constexpr int kW = 96, kH = 64;
    auto textured = [](int shift) { return Textured(kW, kH, shift); };
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    for (bool rd : {false, true}) {
        SCOPED_TRACE(rd ? "rate-distortion decisions" : "default");
        EncoderHarness h(kW, kH);
        SetCodingProfile(&h.e(), CodingProfile::kEnhanced);
        h.e().SetSearchLevel(3);
        h.e().SetQuantiserScales(4, 4, 4);
        ASSERT_TRUE(h.Start());
        h.e().rdDecisions = rd;
        h.e().ctx.searchRange = 7;
        h.e().forward = VectorCodeParams::FromFCode(1, 0);
        std::vector<uint8_t> stream = h.header();
        ASSERT_GT(h.EncodePlanes(Params('I', 1), textured(0), c, c), 0);
        stream.insert(stream.end(), h.out().begin(), h.out().end());
        ASSERT_GT(h.EncodePlanes(Params('P', 0, 1), textured(9), c, c), 0);
        stream.insert(stream.end(), h.out().begin(), h.out().end());
        const testing::DecodedPicture recon = testing::CropFrameBuffer(h.e().currentSlot.buffer, kW, kH);
        for (uint8_t b : {0x00, 0x00, 0x01, 0xB7}) stream.push_back(b);
        testing::ScratchDir dir;
        ASSERT_TRUE(testing::WriteFile(dir / "s.m1v", stream));
        const testing::DecodeResult ff = testing::DecodeWithFfmpeg(dir / "s.m1v", kW, kH);
        ASSERT_EQ(ff.exitCode, 0) << ff.errors;
        ASSERT_EQ(ff.pictures.size(), 2u);
        testing::PictureDifference d;
        d.Add(ff.pictures[1], recon);
        EXPECT_LE(d.maxAbs, 2) << d.differing << " samples differ";
    }
}

// The enhanced P pictures' f_code follows the motion: the first keeps the
// preset's, slow motion narrows it (shorter vector codes), and after a
// jump the range cuts off, the next picture widens it again.  Every
// picture must decode to what the encoder reconstructed.
TEST(EnhancedPictures, PredictedPicturesFitTheirFCodeToTheMotion) {
    if (!testing::HaveProgram("ffmpeg")) GTEST_SKIP() << "needs ffmpeg";
    constexpr int kW = 96, kH = 64;
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    EncoderHarness h(kW, kH);
    SetCodingProfile(&h.e(), CodingProfile::kEnhanced);
    h.e().SetQuantiserScales(4, 4, 4);
    ASSERT_TRUE(h.Start());
    const int32_t preset = h.e().forward.fCode;
    ASSERT_EQ(preset, 5);
    std::vector<uint8_t> stream = h.header();
    std::vector<testing::DecodedPicture> recon;
    std::vector<int32_t> fCodes;
    const int shifts[] = {0, 1, 2, 3, 15, 27};
    for (std::size_t i = 0; i < std::size(shifts); ++i) {
        const PictureParams p = i == 0 ? Params('I', 1) : Params('P', 0, static_cast<uint16_t>(i));
        ASSERT_GT(h.EncodePlanes(p, Textured(kW, kH, shifts[i]), c, c), 0);
        stream.insert(stream.end(), h.out().begin(), h.out().end());
        if (i > 0) fCodes.push_back(ForwardFCode(h.out()));
        recon.push_back(testing::CropFrameBuffer(h.e().currentSlot.buffer, kW, kH));
        EXPECT_EQ(h.e().forward.fCode, preset) << "the preset's comes back after the picture";
    }
    EXPECT_EQ(fCodes[0], preset) << "nothing seen yet";
    EXPECT_LE(fCodes[1], 2);
    EXPECT_LE(fCodes[2], 2);
    EXPECT_LE(fCodes[3], 2) << "chosen before the jump is seen";
    EXPECT_GE(fCodes[4], 3) << "24 half samples need f_code 2's range and more";
    for (uint8_t b : {0x00, 0x00, 0x01, 0xB7}) stream.push_back(b);
    testing::ScratchDir dir;
    ASSERT_TRUE(testing::WriteFile(dir / "s.m1v", stream));
    const testing::DecodeResult ff = testing::DecodeWithFfmpeg(dir / "s.m1v", kW, kH);
    ASSERT_EQ(ff.exitCode, 0) << ff.errors;
    ASSERT_EQ(ff.pictures.size(), recon.size());
    for (std::size_t i = 0; i < recon.size(); ++i) {
        testing::PictureDifference d;
        d.Add(ff.pictures[i], recon[i]);
        EXPECT_LE(d.maxAbs, 2) << "picture " << i << ": " << d.differing << " samples differ";
    }
}

// The enhanced B pictures keep both directions' vectors in the fields
// whatever they code, so the search threads never guess the coder's choice:
// every search they make is taken, none is made again on the coding thread,
// and the stream is the one a single thread makes.
TEST(EnhancedPictures, BPictureSearchesAheadAreAllTaken) {
    constexpr int kW = 160, kH = 96;
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    auto encode = [&](int32_t threads, int64_t* taken, int64_t* redone) {
        EncoderHarness h(kW, kH);
        SetCodingProfile(&h.e(), CodingProfile::kEnhanced);
        SetMotionSearchThreads(&h.e(), threads);
        h.e().SetSearchLevel(7);  // the predictive search, which the threads run
        h.e().SetQuantiserScales(4, 4, 6);
        EXPECT_TRUE(h.Start());
        std::vector<uint8_t> stream;
        // I0 P3 B1 B2: the B pictures between two pictures moving apart.
        const PictureParams order[] = {Params('I', 1), Params('P', 0, 3), Params('B', 0, 1), Params('B', 0, 2)};
        const int shifts[] = {0, 9, 3, 6};
        for (int i = 0; i < 4; ++i) {
            EXPECT_GT(h.EncodePlanes(order[i], Textured(kW, kH, shifts[i]), c, c), 0);
            stream.insert(stream.end(), h.out().begin(), h.out().end());
        }
        *taken = h.e().analyser.Taken();
        *redone = h.e().analyser.Redone();
        return stream;
    };
    int64_t taken = 0, redone = 0;
    const std::vector<uint8_t> one = encode(0, &taken, &redone);
    const std::vector<uint8_t> many = encode(3, &taken, &redone);
    EXPECT_TRUE(one == many);
    EXPECT_GT(taken, 0);
    EXPECT_EQ(redone, 0);
}

// Pictures that share nothing with their reference code most macroblocks
// intra: with two search threads or more the threads make those codings
// ahead, and the coder takes them, for the one-thread bytes.
TEST(EnhancedPictures, IntraCodingsMadeAheadAreTaken) {
    constexpr int kW = 352, kH = 288;
    const std::vector<uint8_t> c(kW * kH / 4, 128);
    auto encode = [&](int32_t threads, int64_t* taken) {
        EncoderHarness h(kW, kH);
        SetCodingProfile(&h.e(), CodingProfile::kEnhanced);
        SetMotionSearchThreads(&h.e(), threads);
        h.e().SetSearchLevel(7);
        h.e().SetQuantiserScales(4, 4, 6);
        EXPECT_TRUE(h.Start());
        std::vector<uint8_t> stream;
        for (int i = 0; i < 4; ++i) {
            const PictureParams p = i == 0 ? Params('I', 1) : Params('P', 0, i);
            // Each picture's texture turned a quarter: no vector predicts it.
            std::vector<uint8_t> y = Textured(kW, kH, 40 * i);
            if (i % 2) {
                std::vector<uint8_t> t(y.size());
                for (int r = 0; r < kH; ++r)
                    for (int x = 0; x < kW; ++x) t[r * kW + x] = y[(kH - 1 - r) * kW + (x * 7 + r) % kW];
                y = t;
            }
            EXPECT_GT(h.EncodePlanes(p, y, c, c), 0);
            stream.insert(stream.end(), h.out().begin(), h.out().end());
        }
        *taken = h.e().intraAheadTaken;
        return stream;
    };
    int64_t none = 0, taken = 0;
    const std::vector<uint8_t> one = encode(0, &none);
    const std::vector<uint8_t> many = encode(3, &taken);
    EXPECT_TRUE(one == many);
    EXPECT_EQ(none, 0);
    EXPECT_GT(taken, 0);
}

}  // namespace
}  // namespace mpeg1enc
