// Intra macroblock pipeline: load, choose the quantiser, flat or transformed
// blocks, quantise, rebuild the decoded samples, write the macroblock.
#include <algorithm>
#include <cstring>

#include "bitstream/headers.h"
#include "interface/encoder.h"
#include "picture/picture_coders.h"
#include "sequencing/sequencing.h"
#include "transform/trellis_quantiser.h"

namespace mpeg1enc {

// The variance below which a block is coded by its mean alone. The adaptive form grows with the
// scale: 8 gives 64, 15 gives 225, and from 16 (256) it turns linear, reaching 496 at 31.
int32_t FlatThreshold(bool adaptive, int32_t q) {
    if (!adaptive) return 16;
    return q <= 15 ? q * q : 16 * q;
}

// The one added to each complexity gives even a zero-complexity macroblock some weight: 0, 4 and 9
// sum to 1 + 5 + 10 = 16. CodeIntraPicture adds the same one to each macroblock's weight, and the
// two must agree for the weights to add up to this sum.
uint32_t WeightSum(const uint16_t* complexity, int32_t mbCount) {
    uint32_t sum = 0;
    for (int32_t i = 0; i < mbCount; ++i) sum += static_cast<uint32_t>(complexity[i]) + 1u;
    return sum;
}

namespace {

struct BlockPositions {
    uint8_t* at[6];
    int32_t stride[6];
};

// Positions point into the frame itself, so the same result serves for loading the source and for
// storing the decoded samples over it. With a padded width of 352, column 1 of row 1 starts 16 *
// 352 + 16 = 5648 samples into the luminance plane.
BlockPositions MacroblockBlocks(const Mpeg1Encoder& e, uint8_t* buffer, int32_t col, int32_t row) {
    const FrameGeometry& g = e.ctx.geometry;
    const int32_t W = g.paddedWidth, CW = g.chromaWidth;
    uint8_t* y = e.PlaneY(buffer) + 16 * row * W + 16 * col;
    const int32_t c = 8 * row * CW + 8 * col;
    return {{y, y + 8, y + 8 * W, y + 8 * W + 8, e.PlaneU(buffer) + c, e.PlaneV(buffer) + c},
            {W, W, W, W, CW, CW}};
}

// A prepared macroblock holding the transforms of its six source blocks.
constexpr int32_t kPreparedIntra = 2;

// Lives on CodeIntraPicture's stack and is shared by the search threads, so the analyser must be
// ended before that function returns.
struct IntraPrepareContext {
    const Mpeg1Encoder* e;
    uint8_t* buffer;
    PreparedMacroblock* out;
};

// On a search thread, ahead of the coder: the transforms of a macroblock's
// source blocks, which do not depend on the quantiser.
void PrepareIntra(void* context, int32_t col, int32_t row, int32_t direction, const AnalysedMacroblock&) {
    const IntraPrepareContext& c = *static_cast<const IntraPrepareContext*>(context);
    PreparedMacroblock& p = c.out[row * c.e->ctx.geometry.mbColumns + col];
    // Cleared first, so an entry left over from an earlier picture cannot pass for this one's
    // transforms when the macroblock is passed over.
    p.direction = -1;
    if (direction < 0) return;
    const BlockPositions pos = MacroblockBlocks(*c.e, c.buffer, col, row);
    // A local block, since the encoder's work record is in use by the coder at the same time.
    alignas(16) int16_t spatial[64];
    for (int b = 0; b < 6; ++b) {
        c.e->ctx.prediction.loadBlock8x8(pos.at[b], spatial, pos.stride[b]);
        c.e->ctx.transforms.forwardDct(spatial, p.coefficients + 64 * b);
    }
    // Set once all six transforms are in place; the coder looks for this value after awaiting the
    // macroblock and otherwise loads the samples itself.
    p.direction = kPreparedIntra;
}

// Quantises the six blocks of the work record at q, transforming them
// unless `prepared` holds their transforms.  Returns false when a level at
// scale 1 overflowed position 1 or 8 (the caller retries at 2).
bool CodeIntraBlocks(Mpeg1Encoder& e, int32_t q, int32_t ti, bool flatBlocks, bool reconstruct,
                     const int16_t* prepared) {
    MbWorkRecord& w = e.work;
    const EncoderContext& c = e.ctx;
    for (int b = 0; b < 6; ++b) {
        // A flat block needs no transform. Intra DC is quantised in steps of 8 and the DC
        // coefficient is 8 times the mean, so the mean is itself the DC level. The dequantised
        // block is filled directly with decoded samples, which is why no inverse transform
        // follows.
        if (flatBlocks && e.currentStats.mbBlockVariance[b] < ti) {
            const int16_t m = e.currentStats.mbBlockMean[b];
            int16_t* levels = w.Coef(b);
            std::memset(levels, 0, 64 * sizeof(int16_t));
            std::fill_n(w.Dequant(b), 64, m);
            levels[0] = m;
            w.levelCount[b] = m != 0 ? 257 : 0;
            continue;
        }
        // Prepared transforms are quantised where they are, unless they must
        // be cut down first.
        const int16_t* in = w.Coef(b);
        // Truncation works in place and the prepared transforms are const, so they are copied to
        // the work record before being cut. The untouched original also lets a second call at
        // another scale start afresh.
        if (prepared && e.truncationCount == 0) {
            in = prepared + 64 * b;
        } else {
            if (prepared) std::memcpy(w.Coef(b), prepared + 64 * b, 64 * sizeof(int16_t));
            else c.transforms.forwardDct(w.Spatial(b), w.Coef(b));
            if (e.truncationCount > 0) TruncateBlock(w.Coef(b), e.truncationCount);
        }
        alignas(16) int16_t original[64];
        const int32_t lambda16 = e.TrellisLambda16(true, q);
        // The quantiser writes its levels to Coef, which may also be its input. The trellis still
        // needs the unquantised transform afterwards, so it is saved first and used as the input
        // of both.
        if (lambda16) {
            std::memcpy(original, in, sizeof original);
            in = original;
        }
        w.levelCount[b] = reconstruct ? c.quantisers.quantiseIntraRecon(w.Coef(b), w.Dequant(b), in,
                                                                        e.scaledIntraMatrix)
                                      : c.quantisers.quantiseIntra(w.Coef(b), in, e.scaledIntraMatrix);
        if (lambda16)
            w.levelCount[b] = TrellisQuantise(w.Coef(b), original, e.scaledIntraMatrix, true, q, lambda16,
                                              c.zigzagMask, reconstruct ? w.Dequant(b) : nullptr);
        // Leaves the remaining blocks unprocessed, so after a false return the work record is
        // incomplete and all six blocks must be coded again.
        if (q == 1 && LowFrequencyLevelCapped(w.Coef(b))) return false;
        if (reconstruct && w.levelCount[b] != 0) c.transforms.inverseDct(w.Dequant(b), w.Dequant(b), w.levelCount[b]);
    }
    return true;
}

// Codes the whole picture as one slice in raster order. Unless the picture is a still, each
// macroblock's decoded samples replace its source samples in the same buffer, so everything that
// reads a macroblock's source must be finished before its samples are stored.
void CodeIntraPicture(Mpeg1Encoder& e, bool still) {
    const FrameGeometry& g = e.ctx.geometry;
    RateController& rc = e.ctx.rate;
    uint8_t* buffer = e.currentSlot.buffer;
    const FrameInfo* info = e.Info(buffer);
    const bool rateControl = e.bitRate > 0;
    const bool reconstruct = !still;  // a still picture is never a reference
    const bool flatBlocks = !still && !e.codeEveryBlock;

    e.ctx.mbStats.LoadMbStats(info->blockDeviations, info->blockMeans);
    int32_t qLast = e.quantiserScaleI;
    const uint32_t weightSum = WeightSum(info->mbComplexity, g.mbCount);
    if (still) {
        rc.SetWeightSum(weightSum);
    } else if (rateControl) {
        rc.PictureStart('I', info->rateShare, weightSum);
        SetIntraFloor(e, info, true);
    }
    WritePictureHeader(e, 1);
    e.truncationCount = 0;
    // The divisors must match the quantiser_scale the slice will carry.  A
    // still frame whose type is not I arrives with the matrix of its type's
    // scale, so rebuild rather than trust it.
    RebuildIntraMatrix(e.scaledIntraMatrix, qLast);
    // The scale the matrix currently stands for. It is kept apart from qLast, the scale last
    // written to the stream, so that the matrix is rebuilt only when the scale really changes.
    int32_t matrixQ = qLast;

    // Threads, when there are any, transform the source blocks ahead.
    MotionAnalyser& analyser = e.analyser;
    bool analysed = false;
    IntraPrepareContext preparation{&e, buffer, nullptr};
    if (analyser.Threads() > 0) {
        // Sized before its data pointer is handed to the job, because a resize may move the
        // entries.
        if (e.prepared.size() != static_cast<size_t>(g.mbCount)) e.prepared.resize(static_cast<size_t>(g.mbCount));
        preparation.out = e.prepared.data();
        MotionAnalysisJob job;
        job.estimator = &e.ctx.motion;
        job.matcher = &e.ctx.motion.Matcher();
        job.prepare = PrepareIntra;
        job.prepareContext = &preparation;
        analysed = analyser.Begin(job);
    }

    BitWriter& bw = e.bits;
    for (int32_t row = 0; row < g.mbRows; ++row) {
        for (int32_t col = 0; col < g.mbColumns; ++col) {
            const int32_t i = row * g.mbColumns + col;
            const uint32_t weight = static_cast<uint32_t>(info->mbComplexity[i]) + 1u;
            const BlockPositions pos = MacroblockBlocks(e, buffer, col, row);
            const int16_t* prepared = nullptr;
            if (analysed && e.ctx.motion.IsInsideActiveArea(col, row)) {
                // Waits until the search thread is done with this macroblock, so its transforms
                // can be read and its source samples may be overwritten below.
                analyser.Await(i);
                if (e.prepared[static_cast<size_t>(i)].direction == kPreparedIntra)
                    prepared = e.prepared[static_cast<size_t>(i)].coefficients;
            }
            if (!prepared)
                for (int b = 0; b < 6; ++b) e.ctx.prediction.loadBlock8x8(pos.at[b], e.work.Spatial(b), pos.stride[b]);

            int32_t q;
            if (still || rateControl) {
                const int32_t r = still ? rc.StillMbQuantiser(col, row, weight) : rc.MbQuantiser(weight);
                // In this mode a request below -1 is met with the coarsest scale, 31, and no
                // truncation; otherwise the request is turned into a scale and a truncation count.
                if (r < -1 && e.codingMode == 10 && !still) {
                    q = 31;
                    e.truncationCount = 0;
                } else {
                    q = TakeTruncationRequest(r, &e.truncationCount);
                }
            } else {
                // Without rate control the scale simply carries on, so a macroblock recoded at 2
                // leaves the rest of the picture at 2 as well.
                q = qLast;
            }
            if (q != matrixQ) {
                RebuildIntraMatrix(e.scaledIntraMatrix, q);
                matrixQ = q;
            }
            if (flatBlocks) e.ctx.mbStats.FetchMbStats(col, row, e.currentStats);

            bool adaptive = e.adaptiveIntraThreshold != 0;
            // Each attempt starts from the spatial blocks or the prepared transforms, neither of
            // which the first attempt alters. The retry's result can be ignored because only scale
            // 1 can fail.
            if (!CodeIntraBlocks(e, q, FlatThreshold(adaptive, q), flatBlocks, reconstruct, prepared)) {
                q = 2;
                RebuildIntraMatrix(e.scaledIntraMatrix, q);
                matrixQ = q;
                CodeIntraBlocks(e, q, FlatThreshold(adaptive, q), flatBlocks, reconstruct, prepared);
            }
            if (reconstruct)
                for (int b = 0; b < 6; ++b)
                    e.ctx.prediction.storeClipped8x8(e.work.Dequant(b), pos.at[b], pos.stride[b]);

            const int32_t before = bw.bitCount;
            int32_t type;
            // The slice header is written only now, after quantisation, so that it carries the
            // scale the first macroblock really ended with, including one raised from 1 to 2.
            if (i == 0) {
                qLast = q;
                PutSliceHeader(e, 0, q);
                e.dc.Reset();
                PutAddressIncrement(bw, 1);
                type = 1;
            } else {
                bw.PutBits(1, 1);
                // Type 17 is the intra bit 1 plus the quantiser bit 16 and announces a new scale.
                // Scales 8, 8, 10 give types 1, 1, 17.
                type = q == qLast ? 1 : 17;
                qLast = q;
            }
            PutIntraMbType(bw, type, qLast);
            for (int b = 0; b < 6; ++b)
                PutIntraBlock(bw, e.work.Coef(b), b, e.work.levelCount[b], e.dc, e.dcSizeTable, e.ctx.zigzagMask);
            // The first macroblock's count includes the slice header, since the starting position
            // was taken before it was written.
            if (still || rateControl) rc.MbBits(bw.bitCount - before);
        }
    }
    if (analysed) analyser.End();
    bw.ByteAlign();
    // Follows the byte alignment, so the rate controller's bit count includes the padding, and
    // precedes the stuffing, which acts on the picture's end state.
    if (rateControl) {
        rc.PictureEnd('I', bw.bitCount);
        StuffPictureEnd(e);
    }
}

}  // namespace

void CodeIPicture(Mpeg1Encoder& e) { CodeIntraPicture(e, false); }
void CodeStillPicture(Mpeg1Encoder& e) { CodeIntraPicture(e, true); }

}  // namespace mpeg1enc
