/*
 * Plain C++ versions of the 8x8 block primitives, the table that selects between them and the SIMD
 * versions, and helpers that work through that table. A table starts out plain and is then
 * overwritten, first by the SSE2 entries and then by the AVX2 ones, as the CPU features permit.
 * The residual helpers take the table as a parameter and keep no state between calls. The vector
 * functions at the end split a half-sample component into the sample offset and flag from which a
 * predictor index is formed.
 */
#include "motion/prediction.h"

#include <cassert>
#include <cstddef>
#include <cstring>

namespace mpeg1enc {

// SSE2 versions (prediction_sse2.cpp), and AVX2 ones of some primitives
// with 16-bit values (prediction_avx2.cpp).
void FillPredictionOpsSse2(PredictionOps& ops);
void FillPredictionOpsAvx2(PredictionOps& ops);

namespace {

// The 32-bit sum keeps the carry: 255 and 255 give 511 >> 1 = 255. Ties round up, so 2 and 3 give
// 3.
inline uint8_t Avg(uint32_t a, uint32_t b) { return static_cast<uint8_t>((a + b + 1) >> 1); }

inline uint8_t Saturate(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// The decoder adds in 16 bits; wrap the same way before saturating.
inline uint8_t AddWrapSaturate(int16_t residual, uint8_t pred) {
    // Residual 32767 plus prediction 1 becomes -32768 and is stored as 0, where a wider addition
    // would give 255. The SIMD versions wrap too.
    return Saturate(static_cast<int16_t>(static_cast<uint16_t>(residual) + pred));
}

void PredictCopy8x8(const uint8_t* r, uint8_t* p, int32_t stride) {
    for (int y = 0; y < 8; ++y, r += stride, p += 8) std::memcpy(p, r, 8);
}

void PredictHalfY8x8(const uint8_t* r, uint8_t* p, int32_t stride) {
    for (int y = 0; y < 8; ++y, r += stride, p += 8)
        for (int x = 0; x < 8; ++x) p[x] = Avg(r[x], r[x + stride]);
}

void PredictHalfX8x8(const uint8_t* r, uint8_t* p, int32_t stride) {
    for (int y = 0; y < 8; ++y, r += stride, p += 8)
        for (int x = 0; x < 8; ++x) p[x] = Avg(r[x], r[x + 1]);
}

// The four-sample average a decoder forms; two cascaded pair averages would
// round up twice and let the reference pictures drift away from the decoder's.
void PredictHalfXY8x8(const uint8_t* r, uint8_t* p, int32_t stride) {
    // For samples 0, 0, 0, 1 this gives (1 + 2) >> 2 = 0, while averaging the pair averages 0 and
    // 1 would give 1.
    for (int y = 0; y < 8; ++y, r += stride, p += 8)
        for (int x = 0; x < 8; ++x)
            p[x] = static_cast<uint8_t>((r[x] + r[x + 1] + r[x + stride] + r[x + 1 + stride] + 2) >> 2);
}

void CopyRegion16x8(const uint8_t* src, uint8_t* dst, int32_t stride) {
    // Two calls fill a macroblock's 256 bytes: the second takes src eight rows lower and dst +
    // 128.
    for (int y = 0; y < 8; ++y, src += stride) {
        std::memcpy(dst + 8 * y, src, 8);
        std::memcpy(dst + 64 + 8 * y, src + 8, 8);
    }
}

void AverageBlocks8x8(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t stride) {
    // Each position is read before it is written, and at stride 8 out advances in step with a and
    // b, which is what permits working in place.
    for (int y = 0; y < 8; ++y, a += stride, b += stride, out += 8)
        for (int x = 0; x < 8; ++x) out[x] = Avg(a[x], b[x]);
}

// Differences lie in -255..255, so the narrowing cast loses nothing.
void ResidualStrided8x8(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride) {
    for (int y = 0; y < 8; ++y, cur += stride, pred += stride, out += 8)
        for (int x = 0; x < 8; ++x) out[x] = static_cast<int16_t>(cur[x] - pred[x]);
}

void ResidualPacked8x8(const uint8_t* cur, const uint8_t* pred, int16_t* out) {
    for (int i = 0; i < 64; ++i) out[i] = static_cast<int16_t>(cur[i] - pred[i]);
}

void ResidualStridedPacked8x8(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride) {
    for (int y = 0; y < 8; ++y, cur += stride, pred += 8, out += 8)
        for (int x = 0; x < 8; ++x) out[x] = static_cast<int16_t>(cur[x] - pred[x]);
}

void LoadBlock8x8(const uint8_t* src, int16_t* out, int32_t stride) {
    for (int y = 0; y < 8; ++y, src += stride, out += 8)
        for (int x = 0; x < 8; ++x) out[x] = src[x];
}

void StoreClipped8x8(const int16_t* values, uint8_t* dst, int32_t stride) {
    for (int y = 0; y < 8; ++y, values += 8, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = Saturate(values[x]);
}

void ReconstructPacked8x8(const int16_t* residual, const uint8_t* pred, uint8_t* dst, int32_t stride) {
    for (int y = 0; y < 8; ++y, residual += 8, pred += 8, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = AddWrapSaturate(residual[x], pred[x]);
}

void ReconstructStrided8x8(const int16_t* residual, const uint8_t* pred, uint8_t* dst, int32_t stride) {
    for (int y = 0; y < 8; ++y, residual += 8, pred += stride, dst += stride)
        for (int x = 0; x < 8; ++x) dst[x] = AddWrapSaturate(residual[x], pred[x]);
}

void StorePacked8x8(const uint8_t* packed, uint8_t* dst, int32_t stride) {
    for (int y = 0; y < 8; ++y, packed += 8, dst += stride) std::memcpy(dst, packed, 8);
}

// Also serves in the SIMD tables, as neither fill function replaces this entry.
void CopyStrided8x8(const uint8_t* src, uint8_t* dst, int32_t stride) {
    for (int y = 0; y < 8; ++y, src += stride, dst += stride) std::memcpy(dst, src, 8);
}

}  // namespace

PredictionOps ReferencePredictionOps() {
    PredictionOps ops{};
    ops.halfSample[0] = PredictCopy8x8;
    ops.halfSample[1] = PredictHalfY8x8;
    ops.halfSample[2] = PredictHalfX8x8;
    ops.halfSample[3] = PredictHalfXY8x8;
    ops.copyRegion16x8 = CopyRegion16x8;
    ops.averageBlocks8x8 = AverageBlocks8x8;
    ops.residualStrided8x8 = ResidualStrided8x8;
    ops.residualPacked8x8 = ResidualPacked8x8;
    ops.residualStridedPacked8x8 = ResidualStridedPacked8x8;
    ops.loadBlock8x8 = LoadBlock8x8;
    ops.storeClipped8x8 = StoreClipped8x8;
    ops.reconstructPacked8x8 = ReconstructPacked8x8;
    ops.reconstructStrided8x8 = ReconstructStrided8x8;
    ops.storePacked8x8 = StorePacked8x8;
    ops.copyStrided8x8 = CopyStrided8x8;
    return ops;
}

PredictionOps PredictionOpsFor(const CpuFeatures& features) {
    // Starting from the full plain table keeps every entry callable, including those a fill
    // function leaves alone.
    PredictionOps ops = ReferencePredictionOps();
    // Rows are 8 samples and SSE2 already takes two per register; only some
    // primitives with 16-bit values gain from AVX2's wider registers.
    if (features.sse2) FillPredictionOpsSse2(ops);
    // Must follow the SSE2 fill, because both set the residual, load and clipped-store entries and
    // the last write wins.
    if (features.sse2 && features.avx2) FillPredictionOpsAvx2(ops);
    return ops;
}

void InstallHalfSamplePredictors(PredictionOps& ops) { ops = PredictionOpsFor(UsableCpuFeatures()); }

void ResidualLuma16x16(const PredictionOps& ops, const uint8_t* cur4Packed, const uint8_t* pred4Packed,
                       int16_t* out4) {
    // The step of 64 counts elements: 64 bytes in the inputs, but 128 bytes in out4.
    for (int b = 0; b < 4; ++b) ops.residualPacked8x8(cur4Packed + 64 * b, pred4Packed + 64 * b, out4 + 64 * b);
}

void ChromaHalfSampleResidual(const PredictionOps& ops, int32_t index, const uint8_t* cur, const uint8_t* reference,
                              int16_t* out, uint8_t* packedPredOut, int32_t stride) {
    // The assert disappears under NDEBUG, so callers must guarantee the range themselves.
    assert(index >= 0 && index < 4);
    // The prediction has to be formed first, since the residual reads it back from packedPredOut.
    ops.halfSample[index](reference, packedPredOut, stride);
    ops.residualStridedPacked8x8(cur, packedPredOut, out, stride);
}

void InterpolatedChromaResidual(const PredictionOps& ops, int32_t forwardIndex, int32_t backwardIndex,
                                const uint8_t* cur, const uint8_t* forwardRef, const uint8_t* backwardRef,
                                int16_t* out, int32_t stride) {
    assert(forwardIndex >= 0 && forwardIndex < 4 && backwardIndex >= 0 && backwardIndex < 4);
    alignas(16) uint8_t forward[64];
    alignas(16) uint8_t backward[64];
    ops.halfSample[forwardIndex](forwardRef, forward, stride);
    ops.halfSample[backwardIndex](backwardRef, backward, stride);
    // Averages in place; the stride is 8 because both inputs are now packed, not rows of a plane.
    ops.averageBlocks8x8(forward, backward, forward, 8);
    ops.residualStridedPacked8x8(cur, forward, out, stride);
}

VectorOffset LumaVectorOffset(int32_t v) {
    // For v = -3 the offset is -2 and half is 1, meaning -2 + 0.5 = -1.5 samples. The flag stays 0
    // or 1 for negative vectors too.
    const int32_t offset = v >> 1;  // arithmetic: floor(v / 2)
    return {offset, v - 2 * offset};
}

VectorOffset ChromaVectorOffset(int32_t v) {
    // For v = -3, h is -1, giving offset -1 and half 1, or -0.5 samples. A shift here would make h
    // -2 and select a different position, offset -1 with half 0.
    const int32_t h = v / 2;  // toward zero, as a decoder halves the vector
    const int32_t offset = h >> 1;
    return {offset, h - 2 * offset};
}

}  // namespace mpeg1enc
