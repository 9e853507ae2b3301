// Motion-compensated IBBP streams over content with known motion (pans by
// whole and half samples, zoom, a moving object, scene cuts, still
// pictures), judged by both decoders.  A small host of its own plans the
// GOPs so that it can open them (leading B pictures predicted from the
// previous GOP), close them (leading B pictures predicted backward only) and
// restrict every B picture to one direction through the FrameInfo.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "frame_analyser.h"
#include "interface/encoder.h"
#include "interface/extensions.h"
#include "stream_check.h"
#include "support/decoders.h"
#include "support/motion_content.h"
#include "support/scratch_dir.h"
#include "support/stream_judge.h"

namespace mpeg1enc {
namespace {

using testing::DecodedPicture;
using testing::Motion;
using testing::MotionContent;

enum class BRefs { kBoth, kForwardOnly, kBackwardOnly };

struct GopShape {
    int32_t length = 12;  // pictures per GOP, a multiple of bFrames + 1
    int32_t bFrames = 2;  // B pictures between anchors
    bool open = false;    // leading B pictures also predicted from the previous GOP
    BRefs bRefs = BRefs::kBoth;
};

struct PlannedFrame {
    int32_t display = 0;
    char type = 'I';
    int32_t gopStart = 0;
    uint16_t temporalReference = 0;
    bool forward = false, backward = false;
    bool closedGop = false;
    float rateShare = 1.0f;
    int32_t gopPictures = 0;  // on the GOP's first picture
    int32_t chain = 0;        // anchors: P pictures since the GOP's I picture
};

// Coded order.  Anchors every bFrames + 1 pictures (the last picture is one
// too), an I picture every `length`; the B pictures before an I picture
// belong to its GOP.
std::vector<PlannedFrame> PlanStream(const GopShape& s, int32_t frames) {
    const int32_t m = s.bFrames + 1;
    std::vector<int32_t> anchors;
    for (int32_t d = 0; d < frames; d += m) anchors.push_back(d);
    if (anchors.back() != frames - 1) anchors.push_back(frames - 1);
    std::vector<PlannedFrame> plan;
    int32_t gopFirst = 0, previous = -1, chain = 0;
    std::size_t gopIndex = 0;
    for (int32_t a : anchors) {
        const bool intra = a % s.length == 0;
        PlannedFrame anchor;
        anchor.display = a;
        anchor.type = intra ? 'I' : 'P';
        if (intra) {
            gopFirst = previous + 1;
            gopIndex = plan.size();
            anchor.gopStart = 1;
            anchor.closedGop = a == 0 || !s.open;
            chain = 0;
        } else {
            anchor.forward = true;
            ++chain;
        }
        anchor.chain = chain;
        anchor.temporalReference = static_cast<uint16_t>(a - gopFirst);
        plan.push_back(anchor);
        for (int32_t d = previous + 1; d < a; ++d) {
            PlannedFrame b;
            b.display = d;
            b.type = 'B';
            b.temporalReference = static_cast<uint16_t>(d - gopFirst);
            const bool leadingClosed = intra && !s.open;
            b.forward = !leadingClosed && s.bRefs != BRefs::kBackwardOnly;
            b.backward = leadingClosed || s.bRefs != BRefs::kForwardOnly;
            plan.push_back(b);
        }
        previous = a;
        plan[gopIndex].gopPictures = static_cast<int32_t>(plan.size() - gopIndex);
    }
    // Shares of the bits left in the GOP, by type weight.
    auto weight = [](char t) { return t == 'I' ? 2.5f : t == 'P' ? 1.0f : 0.5f; };
    for (std::size_t i = 0; i < plan.size();) {
        const std::size_t end = i + static_cast<std::size_t>(plan[i].gopPictures);
        float remaining = 0;
        for (std::size_t k = i; k < end; ++k) remaining += weight(plan[k].type);
        for (std::size_t k = i; k < end; ++k) {
            plan[k].rateShare = weight(plan[k].type) / remaining;
            remaining -= weight(plan[k].type);
        }
        i = end;
    }
    return plan;
}

// Display-order pattern of one GOP, for the rate controller's type counts.
std::string GopPattern(const GopShape& s) {
    std::string p;
    for (int32_t k = 0; k < s.length; ++k) p += k == 0 ? 'I' : k % (s.bFrames + 1) == 0 ? 'P' : 'B';
    return p;
}

uint64_t Fnv1a(const uint8_t* p, std::size_t n) {
    uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

struct StreamCase {
    const char* name;
    int32_t width, height;
    MotionContent content;
    int32_t frames;
    GopShape gop;
    int32_t bitRate;  // 0: fixed quantiser
    int32_t quantiser;
    int32_t mode;
    int32_t level;    // -1: automatic, driven by `loads`
    std::vector<int32_t> loads = {};  // load measure per GOP (20 after the list)
    int32_t searchThreads = 0;        // motion search threads ahead of the coder
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

struct EncodedStream {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> bytes;
    std::vector<YuvPicture> sources;     // display order
    std::vector<PlannedFrame> plan;      // coded order
    std::map<int32_t, DecodedPicture> recon;  // display index -> I and P reconstructions
    std::map<int32_t, DecodedPicture> intendedB;  // display index -> what a B picture should decode to
    std::vector<float> quantisers;       // display order: the picture's average quantiser_scale
    std::string types;                   // display order
    int32_t bPictures = 0, bPlanesChanged = 0;
    int32_t maxPSinceIntra = 0;          // over all macroblocks
    std::vector<int32_t> gopLevels;      // search level in force for each GOP
    int64_t searchesTaken = 0, searchesRedone = 0;  // of the search threads' results
};

// Drives IMpeg1Encoder directly as a host would, in coded order.
EncodedStream EncodeStream(const StreamCase& c) {
    EncodedStream r;
    r.sources = testing::MotionSequence(c.content, c.width, c.height, c.frames);
    r.plan = PlanStream(c.gop, c.frames);
    r.types.assign(static_cast<std::size_t>(c.frames), '?');
    r.quantisers.assign(static_cast<std::size_t>(c.frames), static_cast<float>(c.quantiser));
    std::unique_ptr<IMpeg1Encoder> enc(CreateTslMPEG1Encoder());
    enc->SetFrameSize(c.width, c.height);
    enc->SetFrameRate(25.0f);
    enc->SetAspectRatio(4.0f / 3.0f);
    enc->SetBitRate(c.bitRate);
    enc->SetQuantiserScales(c.quantiser, c.quantiser, c.quantiser);
    const std::string pattern = GopPattern(c.gop);
    enc->SetGopPattern(pattern.c_str());
    enc->SetGopPictureCount(c.gop.length);
    enc->SetCodingMode(c.mode);
    enc->SetSearchLevel(c.level);
    if (enc->Open(0) != 0) {
        r.error = "Open refused the settings";
        return r;
    }
    auto* e = static_cast<Mpeg1Encoder*>(enc.get());
    SetMotionSearchThreads(enc.get(), c.searchThreads);
    KeepIntendedBPictures(enc.get(), true);
    FrameAnalyser analyser(c.width, c.height);
    uint8_t* own = AllocateFrameBuffer(c.width, c.height);
    uint8_t* host = own;
    std::vector<uint8_t> out(static_cast<std::size_t>(EncodeFrameOutputBound(c.width, c.height, c.bitRate, 0)));
    uint8_t* o = out.data();
    const int32_t header = enc->WriteSequenceHeader(&o);
    r.bytes.assign(out.begin(), out.begin() + header);
    const std::size_t planeBytes = static_cast<std::size_t>(FrameTrailerOffset(c.width, c.height));
    const int32_t mbCount = ((c.width + 15) / 16) * ((c.height + 15) / 16);
    std::vector<int32_t> sinceIntra(static_cast<std::size_t>(mbCount), 0);
    int32_t gop = -1;
    r.ok = true;
    for (const PlannedFrame& p : r.plan) {
        if (p.gopStart) {
            ++gop;
            enc->SetGopPictureCount(p.gopPictures);
        }
        const YuvPicture& src = r.sources[static_cast<std::size_t>(p.display)];
        PictureParams params;
        params.pictureType = p.type;
        params.gopStart = p.gopStart;
        params.temporalReference = p.temporalReference;
        params.forwardReference = p.forward;
        params.backwardReference = p.backward;
        params.rateShare = p.rateShare;
        params.presentationTime = static_cast<int64_t>(p.display) * 400000;
        params.closedGop = p.closedGop;
        const int32_t cw = (c.width + 1) / 2;
        analyser.Fill(host, SourcePicture{src.y.data(), src.u.data(), src.v.data(), c.width, cw, cw}, params);
        uint8_t* filled = host;
        const uint64_t before = Fnv1a(filled, planeBytes);
        const int32_t load = gop < static_cast<int32_t>(c.loads.size()) ? c.loads[static_cast<std::size_t>(gop)] : 20;
        const int32_t n = enc->EncodeFrame(&host, out.data(), load, 0.0f);
        if (n <= 0) {
            r.ok = false;
            r.error = "EncodeFrame refused picture " + std::to_string(p.display);
            break;
        }
        r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + n);
        if (p.gopStart) r.gopLevels.push_back(e->searchLevel);
        r.types[static_cast<std::size_t>(p.display)] = p.type;
        if (c.bitRate > 0) r.quantisers[static_cast<std::size_t>(p.display)] = GetRateReport(enc.get(), p.type).averageQuantiser;
        if (p.type == 'B') {
            ++r.bPictures;
            if (const uint8_t* intended = IntendedBPicture(enc.get()))
                r.intendedB[p.display] = testing::CropFrameBuffer(intended, c.width, c.height);
            r.bPlanesChanged += e->currentSlot.buffer != filled || Fnv1a(filled, planeBytes) != before;
            continue;
        }
        r.recon[p.display] = testing::CropFrameBuffer(e->currentSlot.buffer, c.width, c.height);
        for (int32_t j = 0; j < mbCount; ++j) {
            int32_t& k = sinceIntra[static_cast<std::size_t>(j)];
            k = p.type == 'I' || (e->mbFlagTable[j] & 1) ? 0 : k + 1;
            r.maxPSinceIntra = std::max(r.maxPSinceIntra, k);
        }
    }
    o = out.data();
    const int32_t end = enc->WriteSequenceEnd(&o);
    r.bytes.insert(r.bytes.end(), out.begin(), out.begin() + end);
    r.searchesTaken = e->analyser.Taken();
    r.searchesRedone = e->analyser.Redone();
    enc->Close();
    enc.reset();
    FreeFrameBuffer(own);
    return r;
}

DecodedPicture AsDecoded(const YuvPicture& p) { return DecodedPicture{p.width, p.height, p.y, p.u, p.v}; }

struct Judged {
    testing::DecodeResult ff, lm;
    testing::DecodeResult exact;  // ffmpeg with its floating-point inverse transform
};

// Both decoders must take every picture without complaint.
Judged Decode(const EncodedStream& s, const StreamCase& c) {
    Judged j;
    testing::ScratchDir dir;
    EXPECT_TRUE(testing::WriteFile(dir / "s.m1v", s.bytes));
    j.ff = testing::DecodeWithFfmpeg(dir / "s.m1v", c.width, c.height);
    EXPECT_TRUE(j.ff.ran);
    EXPECT_EQ(j.ff.exitCode, 0) << j.ff.errors;
    EXPECT_EQ(j.ff.errors, "");
    EXPECT_EQ(j.ff.pictures.size(), static_cast<std::size_t>(c.frames));
    j.lm = testing::DecodeWithMpeg2dec(dir / "s.m1v", c.width, c.height);
    EXPECT_TRUE(j.lm.ran);
    EXPECT_EQ(j.lm.exitCode, 0) << j.lm.errors;
    EXPECT_EQ(j.lm.pictures.size(), static_cast<std::size_t>(c.frames));
    j.exact = testing::DecodeWithFfmpeg(dir / "s.m1v", c.width, c.height, "faani");
    EXPECT_EQ(j.exact.exitCode, 0) << j.exact.errors;
    EXPECT_EQ(j.exact.pictures.size(), static_cast<std::size_t>(c.frames));
    return j;
}

// Decoders and the encoder round the inverse transform differently (each
// within what IEEE 1180 allows); along a P chain of up to a dozen pictures
// this adds up to a few levels in a few percent of the samples, no more
// (LongGops below measures it along longer chains).
constexpr int kAnchorBound = 4;

class MotionStreams : public ::testing::TestWithParam<StreamCase> {};

TEST_P(MotionStreams, DecodersAgreeWithTheReconstruction) {
    const StreamCase& c = GetParam();
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    const EncodedStream s = EncodeStream(c);
    ASSERT_TRUE(s.ok) << s.error;
    const Judged j = Decode(s, c);
    ASSERT_EQ(j.ff.pictures.size(), static_cast<std::size_t>(c.frames));
    ASSERT_EQ(j.lm.pictures.size(), static_cast<std::size_t>(c.frames));
    ASSERT_EQ(j.exact.pictures.size(), static_cast<std::size_t>(c.frames));

    testing::PictureDifference ffRecon, lmRecon, exactRecon, between, source, bSource, lmBSource, bIntended;
    std::vector<testing::PictureQuality> quality;
    for (int32_t i = 0; i < c.frames; ++i) {
        const DecodedPicture src = AsDecoded(s.sources[static_cast<std::size_t>(i)]);
        testing::PictureQuality q;
        q.type = s.types[static_cast<std::size_t>(i)];
        q.psnr = testing::LumaPsnr(j.ff.pictures[static_cast<std::size_t>(i)].y, src.y);
        q.quantiser = s.quantisers[static_cast<std::size_t>(i)];
        quality.push_back(q);
        const auto b = s.intendedB.find(i);
        if (b != s.intendedB.end()) {
            bIntended.Add(j.ff.pictures[static_cast<std::size_t>(i)], b->second);
            bIntended.Add(j.lm.pictures[static_cast<std::size_t>(i)], b->second);
        }
        const auto it = s.recon.find(i);
        if (it != s.recon.end()) {
            ffRecon.Add(j.ff.pictures[static_cast<std::size_t>(i)], it->second);
            lmRecon.Add(j.lm.pictures[static_cast<std::size_t>(i)], it->second);
            exactRecon.Add(j.exact.pictures[static_cast<std::size_t>(i)], it->second);
        } else {
            bSource.Add(j.ff.pictures[static_cast<std::size_t>(i)], src);
            lmBSource.Add(j.lm.pictures[static_cast<std::size_t>(i)], src);
            if (std::getenv("MPEG1ENC_TEST_VERBOSE")) {
                testing::PictureDifference a, b, d;
                a.Add(j.ff.pictures[static_cast<std::size_t>(i)], src);
                b.Add(j.lm.pictures[static_cast<std::size_t>(i)], src);
                d.Add(j.ff.pictures[static_cast<std::size_t>(i)], j.lm.pictures[static_cast<std::size_t>(i)]);
                std::printf("  B %d: ffmpeg %.2f dB, libmpeg2 %.2f dB, between max %d\n", i, a.Psnr(), b.Psnr(), d.maxAbs);
            }
        }
        between.Add(j.ff.pictures[static_cast<std::size_t>(i)], j.lm.pictures[static_cast<std::size_t>(i)]);
        source.Add(j.ff.pictures[static_cast<std::size_t>(i)], src);
    }
    const m1v::StreamReport report = m1v::CheckStream(s.bytes.data(), s.bytes.size());
    std::string levels;
    for (int32_t l : s.gopLevels) levels += (levels.empty() ? "" : ",") + std::to_string(l);
    std::printf("[ %s ] %s %s: %zu bytes (%.0f kbit/s), levels %s; anchors vs reconstruction: ffmpeg max %d "
                "(%.2f%%), libmpeg2 max %d (%.2f%%), float IDCT max %d (%.3f%%); B pictures vs intended max %d "
                "(%.2f%%); between decoders max %d; PSNR %.2f dB (B %.2f)\n",
                c.name, testing::MotionName(c.content).c_str(), s.types.c_str(), s.bytes.size(),
                report.averageBitRate / 1000, levels.c_str(), ffRecon.maxAbs, ffRecon.Share(), lmRecon.maxAbs,
                lmRecon.Share(), exactRecon.maxAbs, exactRecon.Share(), bIntended.maxAbs, bIntended.Share(), between.maxAbs,
                source.Psnr(), bSource.Psnr());
    EXPECT_FALSE(report.Malformed()) << m1v::FormatReport(report, false);
    EXPECT_EQ(report.countB, s.bPictures);
    if (c.bitRate > 0) {
        ASSERT_TRUE(report.vbvModelled) << report.vbvNote;
        EXPECT_FALSE(report.VbvViolated()) << m1v::FormatReport(report, true);
    }
    EXPECT_LE(ffRecon.maxAbs, kAnchorBound);
    EXPECT_LE(lmRecon.maxAbs, kAnchorBound);
    EXPECT_LT(ffRecon.Share(), 10.0);
    EXPECT_LT(lmRecon.Share(), 10.0);
    EXPECT_LE(between.maxAbs, 2 * kAnchorBound);
    // With an inverse transform close to the exact one the decoded anchors
    // are the reconstruction, but for rare samples that lie within float
    // error of a rounding boundary.
    EXPECT_LE(exactRecon.maxAbs, 1);
    EXPECT_LT(exactRecon.Share(), 0.05);
    // B pictures decode to what the encoder coded, with their references'
    // drift, and none falls far below the anchors around it.
    EXPECT_EQ(static_cast<int32_t>(s.intendedB.size()), s.bPictures);
    EXPECT_LE(bIntended.maxAbs, kAnchorBound);
    EXPECT_LT(bIntended.Share(), 10.0);
    for (const std::string& drop : testing::QualityDrops(quality, testing::JudgeLimits{}.qualityMargin))
        ADD_FAILURE() << drop;
    // B pictures are coded from their source and leave it as it was.
    EXPECT_EQ(s.bPlanesChanged, 0) << "of " << s.bPictures << " B pictures";
    // And the pictures look like their source.
    EXPECT_GT(source.Psnr(), c.quantiser >= 20 || c.bitRate > 0 ? 24.0 : 30.0);
    EXPECT_LE(s.maxPSinceIntra, 132);
    if (c.level == -1 && !c.loads.empty()) {
        // The load schedule moves the level.
        EXPECT_NE(*std::min_element(s.gopLevels.begin(), s.gopLevels.end()),
                  *std::max_element(s.gopLevels.begin(), s.gopLevels.end()));
    }
}

MotionContent Pan(Motion m, int32_t speed, uint32_t seed = 1) { return MotionContent{m, speed, seed}; }
MotionContent Cuts(int32_t sceneLength) { return MotionContent{Motion::kSceneCuts, 3, 5, sceneLength}; }

const GopShape kIbbpClosed{12, 2, false, BRefs::kBoth};
const GopShape kIbbpOpen{12, 2, true, BRefs::kBoth};
const GopShape kIbpClosed{8, 1, false, BRefs::kBoth};
const GopShape kIbpOpen{10, 1, true, BRefs::kBoth};
const GopShape kIpp{15, 0, false, BRefs::kBoth};

// A covering set rather than the cross product: every content, GOP shape,
// direction restriction, search level, coding mode and size appears, with
// fixed quantisers and rate control.
INSTANTIATE_TEST_SUITE_P(
    Streams, MotionStreams,
    ::testing::Values(
        // CIF, fixed quantisers, motion-compensated.
        StreamCase{"cif_panright_whole_ibbp_closed_q6_l2", 352, 288, Pan(Motion::kPanRight, 2), 25, kIbbpClosed, 0, 6, 0, 2},
        StreamCase{"cif_panleft_half_ibbp_open_q8_l4", 352, 288, Pan(Motion::kPanLeft, 3), 25, kIbbpOpen, 0, 8, 0, 4},
        StreamCase{"cif_panup_half_ibp_open_q5_l7", 352, 288, Pan(Motion::kPanUp, 1), 21, kIbpOpen, 0, 5, 0, 7},
        StreamCase{"cif_pandown_whole_ipp_q4_l0", 352, 288, Pan(Motion::kPanDown, 4), 16, kIpp, 0, 4, 0, 0},
        StreamCase{"cif_diagonal_half_ibbp_closed_q8_l8", 352, 288, Pan(Motion::kPanDiagonal, 5), 25, kIbbpClosed, 0, 8, 0, 8},
        StreamCase{"cif_zoom_ibbp_open_q8_l1", 352, 288, MotionContent{Motion::kZoom}, 25, kIbbpOpen, 0, 8, 0, 1},
        StreamCase{"cif_object_ibp_closed_q6_lminus2", 352, 288, MotionContent{Motion::kMovingObject, 3}, 17, kIbpClosed, 0, 6, 0, -2},
        StreamCase{"cif_static_ibbp_open_q8_l2", 352, 288, MotionContent{Motion::kStatic}, 25, kIbbpOpen, 0, 8, 0, 2},
        StreamCase{"cif_cuts_ibbp_open_q10_auto", 352, 288, Cuts(7), 37, GopShape{9, 2, true}, 0, 10, 0, -1, {20, 5, 30}},
        StreamCase{"cif_panright_ibbp_open_fwdonly_q6_l2", 352, 288, Pan(Motion::kPanRight, 3), 25,
                   GopShape{12, 2, true, BRefs::kForwardOnly}, 0, 6, 0, 2},
        StreamCase{"cif_panleft_ibbp_closed_bwdonly_q6_l4", 352, 288, Pan(Motion::kPanLeft, 2), 25,
                   GopShape{12, 2, false, BRefs::kBackwardOnly}, 0, 6, 0, 4},
        StreamCase{"cif_diagonal_q31_ibbp_open_l2", 352, 288, Pan(Motion::kPanDiagonal, 3), 25, kIbbpOpen, 0, 31, 0, 2},
        // Zero-motion pictures.
        StreamCase{"cif_panright_mode10_ibbp_open_q6", 352, 288, Pan(Motion::kPanRight, 2), 25, kIbbpOpen, 0, 6, 10, 2},
        StreamCase{"cif_object_mode10_ibp_closed_fwdonly_q8", 352, 288, MotionContent{Motion::kMovingObject, 2}, 17,
                   GopShape{8, 1, false, BRefs::kForwardOnly}, 0, 8, 10, 5},
        StreamCase{"cif_static_mode10_ibbp_closed_bwdonly_q4", 352, 288, MotionContent{Motion::kStatic}, 25,
                   GopShape{12, 2, false, BRefs::kBackwardOnly}, 0, 4, 10, 5},
        StreamCase{"cif_zoom_mode10_ipp_q8", 352, 288, MotionContent{Motion::kZoom}, 16, kIpp, 0, 8, 10, 5},
        // Rate control.
        StreamCase{"cif_panright_1150k_ibbp_open_l2", 352, 288, Pan(Motion::kPanRight, 3), 37, kIbbpOpen, 1150000, 8, 0, 2},
        StreamCase{"cif_object_1150k_ibp_closed_auto", 352, 288, MotionContent{Motion::kMovingObject, 3}, 33, kIbpClosed,
                   1150000, 8, 0, -1, {20, 12, 30, 30}},
        StreamCase{"cif_cuts_1500k_ipp_l4", 352, 288, Cuts(6), 31, kIpp, 1500000, 8, 0, 4},
        StreamCase{"cif_zoom_1150k_mode10_ibbp_closed", 352, 288, MotionContent{Motion::kZoom}, 25, kIbbpClosed, 1150000, 8, 10, 2},
        StreamCase{"cif_panleft_800k_ibbp_open_fwdonly_l7", 352, 288, Pan(Motion::kPanLeft, 1), 25,
                   GopShape{12, 2, true, BRefs::kForwardOnly}, 800000, 8, 0, 7},
        StreamCase{"cif_pandown_1150k_ibp_open_bwdonly_l8", 352, 288, Pan(Motion::kPanDown, 3), 21,
                   GopShape{10, 1, true, BRefs::kBackwardOnly}, 1150000, 8, 0, 8},
        // Other sizes.
        StreamCase{"d1_panright_half_ibbp_open_5m_l2", 720, 576, Pan(Motion::kPanRight, 5), 13, kIbbpOpen, 5000000, 8, 0, 2},
        StreamCase{"d1_object_ibp_closed_q8_l4", 720, 576, MotionContent{Motion::kMovingObject, 4}, 9, kIbpClosed, 0, 8, 0, 4},
        StreamCase{"d1_zoom_mode10_ipp_q10", 720, 576, MotionContent{Motion::kZoom}, 6, kIpp, 0, 10, 10, 5},
        StreamCase{"qcif_pandown_half_ibbp_closed_q3_l7", 176, 144, Pan(Motion::kPanDown, 1), 25, kIbbpClosed, 0, 3, 0, 7},
        StreamCase{"qcif_object_ipp_q2_l8", 176, 144, MotionContent{Motion::kMovingObject, 5}, 16, kIpp, 0, 2, 0, 8},
        StreamCase{"qcif_diagonal_q1_ibp_open_l2", 176, 144, Pan(Motion::kPanDiagonal, 1), 11, kIbpOpen, 0, 1, 0, 2},
        StreamCase{"qcif_cuts_600k_ibbp_open_auto", 176, 144, Cuts(5), 43, GopShape{6, 2, true}, 600000, 8, 0, -1,
                   {20, 12, 5, 30, 30, 30, 30}},
        StreamCase{"odd_200x120_panleft_ibbp_open_q5_l2", 200, 120, Pan(Motion::kPanLeft, 3), 25, kIbbpOpen, 0, 5, 0, 2},
        StreamCase{"odd_200x120_object_600k_ibp_closed_l4", 200, 120, MotionContent{Motion::kMovingObject, 3}, 25,
                   kIbpClosed, 600000, 8, 0, 4},
        StreamCase{"odd_33x17_panright_ibbp_closed_q4_l2", 33, 17, Pan(Motion::kPanRight, 3), 25, kIbbpClosed, 0, 4, 0, 2},
        StreamCase{"odd_33x17_object_mode10_ipp_q6", 33, 17, MotionContent{Motion::kMovingObject, 2}, 16, kIpp, 0, 6, 10, 5},
        StreamCase{"odd_33x17_diagonal_500k_ibbp_open_l7", 33, 17, Pan(Motion::kPanDiagonal, 1), 25, kIbbpOpen, 500000, 8, 0, 7},
        StreamCase{"mb_16x16_panright_ibbp_open_q4_l7", 16, 16, Pan(Motion::kPanRight, 1), 25, kIbbpOpen, 0, 4, 0, 7},
        StreamCase{"mb_16x16_static_ibp_open_fwdonly_q8_l2", 16, 16, MotionContent{Motion::kStatic}, 21,
                   GopShape{10, 1, true, BRefs::kForwardOnly}, 0, 8, 0, 2},
        StreamCase{"mb_16x16_diagonal_500k_ipp_l0", 16, 16, Pan(Motion::kPanDiagonal, 3), 16, kIpp, 500000, 8, 0, 0}),
    [](const ::testing::TestParamInfo<StreamCase>& info) { return std::string(info.param.name); });

// Motion searched on worker threads ahead of the coder gives the bytes of a
// single thread: in P pictures every result holds; in B pictures the
// threads guess the coder's decisions and the coder searches again where
// they guessed wrong.  Checkerboard levels, automatic levels passing through
// them and zero-motion pictures code without the threads.
TEST(MotionSearchThreads, SameBytesAsOneThread) {
    const StreamCase cases[] = {
        {"cif_panleft_half_ibbp_open_1150k_l7", 352, 288, Pan(Motion::kPanLeft, 3), 25, kIbbpOpen, 1150000, 8, 0, 7},
        {"cif_diagonal_half_ibbp_closed_q8_l8", 352, 288, Pan(Motion::kPanDiagonal, 5), 25, kIbbpClosed, 0, 8, 0, 8},
        {"cif_zoom_ibbp_open_q6_l5", 352, 288, MotionContent{Motion::kZoom}, 19, kIbbpOpen, 0, 6, 0, 5},
        {"cif_object_ibp_closed_auto", 352, 288, MotionContent{Motion::kMovingObject, 3}, 33, kIbpClosed, 1150000, 8,
         0, -1, {20, 12, 30, 30}},
        {"cif_cuts_ipp_q10_l7", 352, 288, Cuts(6), 19, kIpp, 0, 10, 0, 7},
        {"cif_panright_fwdonly_l6", 352, 288, Pan(Motion::kPanRight, 2), 13, GopShape{12, 2, true, BRefs::kForwardOnly},
         900000, 8, 0, 6},
        {"cif_pandown_bwdonly_l7", 352, 288, Pan(Motion::kPanDown, 3), 13, GopShape{12, 2, false, BRefs::kBackwardOnly},
         0, 6, 0, 7},
        {"cif_panright_l2_checkerboard", 352, 288, Pan(Motion::kPanRight, 2), 13, kIbbpOpen, 0, 6, 0, 2},
        {"cif_mode10", 352, 288, Pan(Motion::kPanRight, 2), 13, kIbbpOpen, 0, 6, 10, 7},
        {"d1_object_5m_l5", 720, 576, MotionContent{Motion::kMovingObject, 4}, 10, kIbbpOpen, 5000000, 8, 0, 5},
        {"odd_200x120_panleft_q5_l7", 200, 120, Pan(Motion::kPanLeft, 3), 19, kIbbpOpen, 0, 5, 0, 7},
        {"odd_33x17_diagonal_l7", 33, 17, Pan(Motion::kPanDiagonal, 1), 13, kIbbpOpen, 500000, 8, 0, 7},
        {"mb_16x16_panright_l7", 16, 16, Pan(Motion::kPanRight, 1), 13, kIbbpOpen, 0, 4, 0, 7},
    };
    int64_t redone = 0;
    for (const StreamCase& c : cases) {
        const EncodedStream one = EncodeStream(c);
        ASSERT_TRUE(one.ok) << c.name << ": " << one.error;
        for (int32_t threads : {1, 3}) {
            StreamCase t = c;
            t.searchThreads = threads;
            const EncodedStream many = EncodeStream(t);
            ASSERT_TRUE(many.ok) << c.name << ": " << many.error;
            EXPECT_TRUE(many.bytes == one.bytes) << c.name << " with " << threads << " search threads";
            if (c.level != -1) {
                EXPECT_EQ(many.searchesTaken > 0, c.mode != 10 && c.level >= 4) << c.name;
            }
            redone += many.searchesRedone;
        }
    }
    // The B-picture guesses are checked, not trusted.
    EXPECT_GT(redone, 0);
}

// 300 pictures in long GOPs over moving content, with the decoders'
// pictures compared with the reconstruction at every position of the P
// chain.  The decoders' own inverse transforms (each accurate as IEEE 1180
// asks, but not exact) differ from the exact transform in a few samples of
// every coded block, and motion compensation carries those differences on:
// their share grows along the chain, their size only slowly.  Decoded with
// an inverse transform close to exact (ffmpeg's floating-point one), the
// pictures stay on the reconstruction all along: nothing of the encoder's
// own drifts.
struct LongCase {
    const char* name;
    GopShape gop;
};

void PrintTo(const LongCase& c, std::ostream* os) { *os << c.name; }

class LongGops : public ::testing::TestWithParam<LongCase> {};

TEST_P(LongGops, NoDriftAlongThePChain) {
    const LongCase& lc = GetParam();
    ASSERT_TRUE(testing::HaveProgram("ffmpeg") && testing::HaveProgram("mpeg2dec"));
    const StreamCase c{lc.name, 352, 288, MotionContent{Motion::kMovingObject, 3}, 300, lc.gop, 0, 4, 0, 2};
    const EncodedStream s = EncodeStream(c);
    ASSERT_TRUE(s.ok) << s.error;
    const Judged j = Decode(s, c);
    ASSERT_EQ(j.ff.pictures.size(), 300u);
    ASSERT_EQ(j.lm.pictures.size(), 300u);
    testing::ScratchDir dir;
    ASSERT_TRUE(testing::WriteFile(dir / "s.m1v", s.bytes));
    const testing::DecodeResult exact = testing::DecodeWithFfmpeg(dir / "s.m1v", c.width, c.height, "faani");
    EXPECT_EQ(exact.exitCode, 0) << exact.errors;
    ASSERT_EQ(exact.pictures.size(), 300u);

    // Per position along the chain (0: the I picture), over all GOPs.
    struct Position {
        int max[3] = {};
        double share[3] = {};
        int count = 0;
    };
    std::map<int32_t, Position> chain;
    for (const PlannedFrame& p : s.plan) {
        if (p.type == 'B') continue;
        const DecodedPicture& recon = s.recon.at(p.display);
        Position& pos = chain[p.chain];
        const testing::DecodeResult* decoders[3] = {&j.ff, &j.lm, &exact};
        for (int d = 0; d < 3; ++d) {
            testing::PictureDifference diff;
            diff.Add(decoders[d]->pictures[static_cast<std::size_t>(p.display)], recon);
            pos.max[d] = std::max(pos.max[d], diff.maxAbs);
            pos.share[d] += diff.Share();
        }
        ++pos.count;
    }
    std::printf("[ %s ] %zu bytes; longest run of P pictures without intra coding for a macroblock: %d\n", c.name,
                s.bytes.size(), s.maxPSinceIntra);
    std::printf("[ %s ] position in the P chain: largest difference / mean share of differing samples for "
                "ffmpeg, libmpeg2, ffmpeg with its floating-point IDCT\n", c.name);
    int worst[3] = {};
    for (const auto& [k, pos] : chain) {
        std::printf("[ %s ]   %2d:  %d %5.2f%%   %d %5.2f%%   %d %6.3f%%\n", c.name, k, pos.max[0],
                    pos.share[0] / pos.count, pos.max[1], pos.share[1] / pos.count, pos.max[2], pos.share[2] / pos.count);
        for (int d = 0; d < 3; ++d) worst[d] = std::max(worst[d], pos.max[d]);
    }
    // Against a close-to-exact inverse transform: no drift at all.
    const Position& first = chain.begin()->second;
    const Position& last = chain.rbegin()->second;
    EXPECT_LE(worst[2], 1);
    EXPECT_LT(last.share[2] / last.count, first.share[2] / first.count + 0.1);
    // The decoders' own transforms: bounded, a few levels at the end of a
    // 30-picture chain.
    EXPECT_LE(worst[0], 6);
    EXPECT_LE(worst[1], 8);
    EXPECT_LT(last.share[0] / last.count, 15.0);
    EXPECT_LT(last.share[1] / last.count, 30.0);
    // MPEG-1 asks for every macroblock to be intra coded at least once every
    // 132 P pictures; the GOP's I picture sees to that.
    EXPECT_LE(s.maxPSinceIntra, 132);
    EXPECT_LT(s.maxPSinceIntra, lc.gop.length);
}

INSTANTIATE_TEST_SUITE_P(Streams, LongGops,
                         ::testing::Values(LongCase{"cif_300_ipp_gop30_q4", GopShape{30, 0, false}},
                                           LongCase{"cif_300_ibbp_gop33_open_q4", GopShape{33, 2, true}}),
                         [](const ::testing::TestParamInfo<LongCase>& info) { return std::string(info.param.name); });

// Motion compensation pays: panning content codes to a fraction of what
// zero-motion pictures need at the same quantiser.
TEST(MotionCompensation, PanningStreamsAreMuchSmallerThanZeroMotionOnes) {
    for (const MotionContent& content : {Pan(Motion::kPanRight, 2), Pan(Motion::kPanDiagonal, 3)}) {
        StreamCase c{"pan", 352, 288, content, 25, kIbbpOpen, 0, 8, 0, 5};
        const EncodedStream mc = EncodeStream(c);
        c.mode = 10;
        const EncodedStream zero = EncodeStream(c);
        ASSERT_TRUE(mc.ok && zero.ok);
        const double ratio = static_cast<double>(mc.bytes.size()) / static_cast<double>(zero.bytes.size());
        std::printf("[ %s q8 IBBP ] motion-compensated %zu bytes, zero-motion %zu bytes: ratio %.3f\n",
                    testing::MotionName(content).c_str(), mc.bytes.size(), zero.bytes.size(), ratio);
        EXPECT_LT(ratio, 0.6);
    }
}

}  // namespace
}  // namespace mpeg1enc
