// Sample-level primitives of motion compensation: block predictors with
// half-sample interpolation, bidirectional averaging, residual formation and
// reconstruction of reference pictures.
//
// Block forms:
//  - packed block: 8x8 uint8_t stored contiguously, 8 bytes per row (64 bytes);
//  - residual block: 64 int16_t in row order;
//  - a macroblock's luminance (current or predicted) is four packed blocks in
//    the order top-left, top-right, bottom-left, bottom-right (256 bytes).
// Strided arguments point at the top-left sample of the block in a plane;
// source and destination planes of one call share the stride.
//
// No primitive checks bounds: callers keep every sample read inside the
// plane (a half-sample predictor reads one extra column and/or row, and never
// more).  All of them are reentrant.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace mpeg1enc {

using PredictFn = void (*)(const uint8_t* reference, uint8_t* packedOut, int32_t stride);

struct PredictionOps {
    // Index 2 * halfX + halfY: full-sample copy, vertical half, horizontal
    // half, diagonal half.  The two-sample averages round up: (a + b + 1) >> 1;
    // the diagonal one is (a + b + c + d + 2) >> 2, as a decoder forms it.
    PredictFn halfSample[4];
    // 16 wide, 8 high from a plane into two packed blocks: left half at dst,
    // right half at dst + 64.
    void (*copyRegion16x8)(const uint8_t* src, uint8_t* dst, int32_t stride);
    // out = (a + b + 1) >> 1; a and b advance by stride, packedOut by 8 per
    // row.  packedOut may equal a or b when stride is 8.
    void (*averageBlocks8x8)(const uint8_t* a, const uint8_t* b, uint8_t* packedOut, int32_t stride);
    // Residuals cur - pred, exact in 16 bits.
    void (*residualStrided8x8)(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride);
    void (*residualPacked8x8)(const uint8_t* cur, const uint8_t* pred, int16_t* out);
    void (*residualStridedPacked8x8)(const uint8_t* cur, const uint8_t* packedPred, int16_t* out, int32_t stride);
    // Zero-extends 8x8 samples to 16 bits (stride 8 for a packed block).
    void (*loadBlock8x8)(const uint8_t* src, int16_t* out, int32_t stride);
    // Stores each value saturated to 0..255 (intra reconstruction).
    void (*storeClipped8x8)(const int16_t* values, uint8_t* dst, int32_t stride);
    // dst = saturate(residual + pred), the addition wrapping in 16 bits.
    void (*reconstructPacked8x8)(const int16_t* residual, const uint8_t* packedPred, uint8_t* dst, int32_t stride);
    void (*reconstructStrided8x8)(const int16_t* residual, const uint8_t* pred, uint8_t* dst, int32_t stride);
    // Plain copies for blocks without coefficients.
    void (*storePacked8x8)(const uint8_t* packed, uint8_t* dst, int32_t stride);
    void (*copyStrided8x8)(const uint8_t* src, uint8_t* dst, int32_t stride);
};

// Fills every entry with the fastest versions that UsableCpuFeatures() allows.
void InstallHalfSamplePredictors(PredictionOps& ops);
// The versions for a given feature set (tests and benchmarks).
PredictionOps PredictionOpsFor(const CpuFeatures& features);
// The plain C++ versions, which every other version matches bit for bit.
PredictionOps ReferencePredictionOps();

// Residual of a macroblock's luminance: four packed current blocks minus four
// packed prediction blocks into four consecutive residual blocks.
void ResidualLuma16x16(const PredictionOps& ops, const uint8_t* cur4Packed, const uint8_t* pred4Packed,
                       int16_t* out4);
// Half-sample chrominance prediction (index 2 * halfX + halfY, normally 1..3;
// 0 also works) from reference into packedPredOut, which keeps it for the
// reconstruction, then out = cur - prediction.
void ChromaHalfSampleResidual(const PredictionOps& ops, int32_t index, const uint8_t* cur, const uint8_t* reference,
                              int16_t* out, uint8_t* packedPredOut, int32_t stride);
// Bidirectional chrominance residual: out = cur - average(forward prediction,
// backward prediction), each prediction with its own half-sample index 0..3.
void InterpolatedChromaResidual(const PredictionOps& ops, int32_t forwardIndex, int32_t backwardIndex,
                                const uint8_t* cur, const uint8_t* forwardRef, const uint8_t* backwardRef,
                                int16_t* out, int32_t stride);

// A vector component in half-sample units split into the integer sample
// offset and the half-sample flag (0 or 1).
struct VectorOffset {
    int32_t offset;
    int32_t half;
};
// Luminance: offset floor(v / 2), half v - 2 * floor(v / 2).
VectorOffset LumaVectorOffset(int32_t v);
// Chrominance (4:2:0): h = v / 2 truncated toward zero, then offset
// floor(h / 2), half h - 2 * floor(h / 2).
VectorOffset ChromaVectorOffset(int32_t v);

}  // namespace mpeg1enc
