// SSE2 prediction primitives.  Two 8-sample rows share one register; pavgb
// rounds up exactly like (a + b + 1) >> 1 and packuswb saturates signed 16-bit
// to 0..255, so every kernel matches the plain versions bit for bit.  Loads
// never touch samples outside the block (plus the one extra column or row of
// a half-sample predictor).
#include <emmintrin.h>

#include <cstddef>

#include "motion/prediction.h"

namespace mpeg1enc {

namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8(uint8_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
inline __m128i Load16(const void* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store16(void* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Rows p and p + stride in the low and high halves.
inline __m128i LoadRows2(const uint8_t* p, ptrdiff_t stride) { return _mm_unpacklo_epi64(Load8(p), Load8(p + stride)); }
inline void StoreRows2(uint8_t* p, ptrdiff_t stride, __m128i v) {
    Store8(p, v);
    Store8(p + stride, _mm_srli_si128(v, 8));
}

void PredictCopy8x8Sse2(const uint8_t* r, uint8_t* p, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) Store16(p + 16 * k, LoadRows2(r + 2 * k * s, s));
}

void PredictHalfY8x8Sse2(const uint8_t* r, uint8_t* p, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) {
        const uint8_t* q = r + 2 * k * s;
        Store16(p + 16 * k, _mm_avg_epu8(LoadRows2(q, s), LoadRows2(q + s, s)));
    }
}

void PredictHalfX8x8Sse2(const uint8_t* r, uint8_t* p, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) {
        const uint8_t* q = r + 2 * k * s;
        Store16(p + 16 * k, _mm_avg_epu8(LoadRows2(q, s), LoadRows2(q + 1, s)));
    }
}

void PredictHalfXY8x8Sse2(const uint8_t* r, uint8_t* p, int32_t stride) {
    const ptrdiff_t s = stride;
    const __m128i one = _mm_set1_epi8(1);
    for (int k = 0; k < 4; ++k) {
        const uint8_t* q = r + 2 * k * s;
        const __m128i a = LoadRows2(q, s), b = LoadRows2(q + 1, s);
        const __m128i c = LoadRows2(q + s, s), d = LoadRows2(q + s + 1, s);
        // pavgb of the two pair averages rounds up twice; it exceeds
        // (a + b + c + d + 2) >> 2 by one exactly when the pair averages differ
        // in parity and at least one pair sum was odd.
        const __m128i top = _mm_avg_epu8(a, b), bottom = _mm_avg_epu8(c, d);
        const __m128i odd = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
        const __m128i excess = _mm_and_si128(_mm_and_si128(_mm_xor_si128(top, bottom), odd), one);
        Store16(p + 16 * k, _mm_sub_epi8(_mm_avg_epu8(top, bottom), excess));
    }
}

void CopyRegion16x8Sse2(const uint8_t* src, uint8_t* dst, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) {
        const __m128i top = Load16(src + 2 * k * s);
        const __m128i bottom = Load16(src + (2 * k + 1) * s);
        Store16(dst + 16 * k, _mm_unpacklo_epi64(top, bottom));
        Store16(dst + 64 + 16 * k, _mm_unpackhi_epi64(top, bottom));
    }
}

void AverageBlocks8x8Sse2(const uint8_t* a, const uint8_t* b, uint8_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    // Both rows of a and b are read before out is written, so out may be a
    // (or b) when the stride is 8.
    for (int k = 0; k < 4; ++k)
        Store16(out + 16 * k, _mm_avg_epu8(LoadRows2(a + 2 * k * s, s), LoadRows2(b + 2 * k * s, s)));
}

// Two rows of cur - pred, widened.
inline void StoreDifference2(__m128i cur, __m128i pred, int16_t* out) {
    const __m128i zero = _mm_setzero_si128();
    Store16(out, _mm_sub_epi16(_mm_unpacklo_epi8(cur, zero), _mm_unpacklo_epi8(pred, zero)));
    Store16(out + 8, _mm_sub_epi16(_mm_unpackhi_epi8(cur, zero), _mm_unpackhi_epi8(pred, zero)));
}

void ResidualStrided8x8Sse2(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) StoreDifference2(LoadRows2(cur + 2 * k * s, s), LoadRows2(pred + 2 * k * s, s), out + 16 * k);
}

void ResidualPacked8x8Sse2(const uint8_t* cur, const uint8_t* pred, int16_t* out) {
    for (int k = 0; k < 4; ++k) StoreDifference2(Load16(cur + 16 * k), Load16(pred + 16 * k), out + 16 * k);
}

void ResidualStridedPacked8x8Sse2(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) StoreDifference2(LoadRows2(cur + 2 * k * s, s), Load16(pred + 16 * k), out + 16 * k);
}

void LoadBlock8x8Sse2(const uint8_t* src, int16_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    const __m128i zero = _mm_setzero_si128();
    for (int y = 0; y < 8; ++y) Store16(out + 8 * y, _mm_unpacklo_epi8(Load8(src + y * s), zero));
}

void StoreClipped8x8Sse2(const int16_t* values, uint8_t* dst, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k)
        StoreRows2(dst + 2 * k * s, s, _mm_packus_epi16(Load16(values + 16 * k), Load16(values + 16 * k + 8)));
}

// Two rows of saturate(residual + pred); the 16-bit add wraps like the
// plain version's.
inline __m128i Reconstruct2(const int16_t* residual, __m128i pred) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i r0 = _mm_add_epi16(Load16(residual), _mm_unpacklo_epi8(pred, zero));
    const __m128i r1 = _mm_add_epi16(Load16(residual + 8), _mm_unpackhi_epi8(pred, zero));
    return _mm_packus_epi16(r0, r1);
}

void ReconstructPacked8x8Sse2(const int16_t* residual, const uint8_t* pred, uint8_t* dst, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) StoreRows2(dst + 2 * k * s, s, Reconstruct2(residual + 16 * k, Load16(pred + 16 * k)));
}

void ReconstructStrided8x8Sse2(const int16_t* residual, const uint8_t* pred, uint8_t* dst, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k)
        StoreRows2(dst + 2 * k * s, s, Reconstruct2(residual + 16 * k, LoadRows2(pred + 2 * k * s, s)));
}

void StorePacked8x8Sse2(const uint8_t* packed, uint8_t* dst, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) StoreRows2(dst + 2 * k * s, s, Load16(packed + 16 * k));
}

}  // namespace

void FillPredictionOpsSse2(PredictionOps& ops) {
    ops.halfSample[0] = PredictCopy8x8Sse2;
    ops.halfSample[1] = PredictHalfY8x8Sse2;
    ops.halfSample[2] = PredictHalfX8x8Sse2;
    ops.halfSample[3] = PredictHalfXY8x8Sse2;
    ops.copyRegion16x8 = CopyRegion16x8Sse2;
    ops.averageBlocks8x8 = AverageBlocks8x8Sse2;
    ops.residualStrided8x8 = ResidualStrided8x8Sse2;
    ops.residualPacked8x8 = ResidualPacked8x8Sse2;
    ops.residualStridedPacked8x8 = ResidualStridedPacked8x8Sse2;
    ops.loadBlock8x8 = LoadBlock8x8Sse2;
    ops.storeClipped8x8 = StoreClipped8x8Sse2;
    ops.reconstructPacked8x8 = ReconstructPacked8x8Sse2;
    ops.reconstructStrided8x8 = ReconstructStrided8x8Sse2;
    ops.storePacked8x8 = StorePacked8x8Sse2;
    // copyStrided8x8 stays the plain one: it is eight 8-byte moves either way.
}

}  // namespace mpeg1enc
