/*
 * Rebuilds a B macroblock into a frame kept beside the coder, as a decoder would arrive at it. The
 * prediction of each block is located first, in one of several places, or not at all for an intra
 * macroblock. Uncoded blocks then copy that prediction, while coded blocks are dequantised and
 * inverse transformed from the encoder's work record. The work record and scaled matrices are read
 * as they stand, so the call must come while they still belong to this macroblock.
 */
#include "picture/intended_b_picture.h"

#include <algorithm>
#include <cstring>

#include "interface/encoder.h"
#include "transform/quantise.h"

namespace mpeg1enc {

namespace {

// A block of 64 prediction samples and the stride between its rows.
struct PredictionBlock {
    const uint8_t* samples = nullptr;
    int32_t stride = 8;
};

}  // namespace

void FormIntendedMacroblock(Mpeg1Encoder& e, const IntendedMacroblock& mb) {
    const FrameGeometry& g = e.ctx.geometry;
    // One luminance plane and two quarter-size chrominance planes: a lumaSize of 101376 gives
    // 152064 bytes. The frame is cleared only when this size changes, so otherwise a macroblock
    // not reported keeps its earlier samples.
    const std::size_t bytes = static_cast<std::size_t>(3 * g.lumaSize / 2);
    if (e.intendedB.size() != bytes) e.intendedB.assign(bytes, 0);
    uint8_t* frame = e.intendedB.data();
    const int32_t co = (mb.y / 2) * g.chromaWidth + mb.x / 2;
    const int32_t lumaAt = mb.y * g.paddedWidth + mb.x;
    uint8_t* dst[6];
    int32_t stride[6];
    const int32_t off[4] = {0, 8, 8 * g.paddedWidth, 8 * g.paddedWidth + 8};
    for (int b = 0; b < 4; ++b) {
        dst[b] = e.PlaneY(frame) + lumaAt + off[b];
        stride[b] = g.paddedWidth;
    }
    dst[4] = e.PlaneU(frame) + co;
    dst[5] = e.PlaneV(frame) + co;
    stride[4] = stride[5] = g.chromaWidth;

    // Declared outside the branch below because pred may point into it until the last block has
    // been written.
    alignas(16) uint8_t formed[6 * 64];
    PredictionBlock pred[6];
    if (!mb.intra) {
        uint8_t* cur = e.currentSlot.buffer;
        const uint8_t* curAt[6];
        for (int b = 0; b < 4; ++b) curAt[b] = e.PlaneY(cur) + lumaAt + off[b];
        curAt[4] = e.PlaneU(cur) + co;
        curAt[5] = e.PlaneV(cur) + co;
        if (mb.prepared || !mb.residualFormed) {
            // A prepared macroblock's luminance prediction is kept whole; its
            // chrominance only at half samples, else read in place.  A
            // macroblock with nothing formed is predicted co-located.
            const MotionVector v = mb.prepared ? mb.vector : MotionVector{};
            const VectorOffset cx = ChromaVectorOffset(v.x), cy = ChromaVectorOffset(v.y);
            const bool chromaHalf = cx.half || cy.half;
            const int32_t chromaShift = cy.offset * g.chromaWidth + cx.offset;
            // The cast only satisfies the plane accessors; the reference is read and not written.
            uint8_t* ref = const_cast<uint8_t*>(mb.reference);
            for (int b = 0; b < 4; ++b)
                pred[b] = mb.prepared ? PredictionBlock{mb.prepared->prediction + 64 * b, 8}
                                      : PredictionBlock{e.PlaneY(ref) + lumaAt + off[b], g.paddedWidth};
            for (int b = 0; b < 2; ++b) {
                const uint8_t* plane = b == 0 ? e.PlaneU(ref) : e.PlaneV(ref);
                pred[4 + b] = mb.prepared && chromaHalf ? PredictionBlock{mb.prepared->chromaPrediction + 64 * b, 8}
                                                        : PredictionBlock{plane + co + chromaShift, g.chromaWidth};
            }
        } else {
            // The prediction the residual was formed against: current - residual.
            for (int b = 0; b < 6; ++b) {
                // A current sample of 100 with a residual of -20 gives back a prediction of 120.
                // This needs the current slot to still hold the samples the residual was taken
                // from.
                const int16_t* r = e.work.Spatial(b);
                uint8_t* p = formed + 64 * b;
                for (int row = 0; row < 8; ++row)
                    for (int col = 0; col < 8; ++col)
                        p[8 * row + col] =
                            static_cast<uint8_t>(std::clamp(curAt[b][row * stride[b] + col] - r[8 * row + col], 0, 255));
                pred[b] = {p, 8};
            }
        }
    }

    const PredictionOps& ops = e.ctx.prediction;
    alignas(16) int16_t deq[64], spatial[64];
    for (int b = 0; b < 6; ++b) {
        // Block 0 is tested with 0x800 and block 5 with 0x40. Intra blocks count as coded whatever
        // the bits say, which also keeps the copy below from reading their null prediction.
        const bool coded = mb.intra || (mb.codedBlocks & (0x800u >> b)) != 0;
        if (!coded) {
            for (int row = 0; row < 8; ++row)
                std::memcpy(dst[b] + row * stride[b], pred[b].samples + row * pred[b].stride, 8);
            continue;
        }
        DequantiseLevels(e.work.Coef(b), deq, mb.intra ? e.scaledIntraMatrix : e.scaledNonIntraMatrix, mb.intra);
        e.ctx.transforms.inverseDct(deq, spatial, e.work.levelCount[b]);
        if (mb.intra) {
            ops.storeClipped8x8(spatial, dst[b], stride[b]);
            continue;
        }
        // The sum is formed in int and clamped before narrowing, so 250 + 10 is stored as 255 and
        // does not wrap to 4.
        for (int row = 0; row < 8; ++row)
            for (int col = 0; col < 8; ++col)
                dst[b][row * stride[b] + col] = static_cast<uint8_t>(
                    std::clamp(pred[b].samples[row * pred[b].stride + col] + spatial[8 * row + col], 0, 255));
    }
}

}  // namespace mpeg1enc
