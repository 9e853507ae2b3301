// AVX2 versions of the primitives that widen samples to 16 bits or narrow
// them back: two 8-sample rows become one register of sixteen int16, twice
// the SSE2 width.  vpmovzxbw widens and vpackuswb saturates exactly like the
// plain versions.  (Reconstruction measured no faster than SSE2's and stays
// with it.)
#include <immintrin.h>

#include <cstddef>

#include "motion/prediction.h"

namespace mpeg1enc {

namespace {

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
// Rows p and p + stride in the low and high halves.
inline __m128i LoadRows2(const uint8_t* p, ptrdiff_t stride) {
    return _mm_unpacklo_epi64(Load8(p), Load8(p + stride));
}
inline __m256i Widen(__m128i rows2) { return _mm256_cvtepu8_epi16(rows2); }
inline __m256i LoadValues(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void StoreValues(int16_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Four rows of values (rows 0, 1 in a, rows 2, 3 in b), saturated to bytes,
// to dst with the stride.
inline void StoreRows4(uint8_t* dst, ptrdiff_t stride, __m256i a, __m256i b) {
    // Per half: (row 0 | row 2) and (row 1 | row 3).
    const __m256i bytes = _mm256_packus_epi16(a, b);
    const __m128i r02 = _mm256_castsi256_si128(bytes), r13 = _mm256_extracti128_si256(bytes, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), r02);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + stride), r13);
    _mm_storeh_pd(reinterpret_cast<double*>(dst + 2 * stride), _mm_castsi128_pd(r02));
    _mm_storeh_pd(reinterpret_cast<double*>(dst + 3 * stride), _mm_castsi128_pd(r13));
}

void ResidualStrided8x8Avx2(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k)
        StoreValues(out + 16 * k, _mm256_sub_epi16(Widen(LoadRows2(cur + 2 * k * s, s)), Widen(LoadRows2(pred + 2 * k * s, s))));
}

void ResidualPacked8x8Avx2(const uint8_t* cur, const uint8_t* pred, int16_t* out) {
    for (int k = 0; k < 4; ++k)
        StoreValues(out + 16 * k, _mm256_sub_epi16(Widen(Load16(cur + 16 * k)), Widen(Load16(pred + 16 * k))));
}

void ResidualStridedPacked8x8Avx2(const uint8_t* cur, const uint8_t* pred, int16_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k)
        StoreValues(out + 16 * k, _mm256_sub_epi16(Widen(LoadRows2(cur + 2 * k * s, s)), Widen(Load16(pred + 16 * k))));
}

void LoadBlock8x8Avx2(const uint8_t* src, int16_t* out, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 4; ++k) StoreValues(out + 16 * k, Widen(LoadRows2(src + 2 * k * s, s)));
}

void StoreClipped8x8Avx2(const int16_t* values, uint8_t* dst, int32_t stride) {
    const ptrdiff_t s = stride;
    for (int k = 0; k < 2; ++k) StoreRows4(dst + 4 * k * s, s, LoadValues(values + 32 * k), LoadValues(values + 32 * k + 16));
}

}  // namespace

void FillPredictionOpsAvx2(PredictionOps& ops) {
    ops.residualStrided8x8 = ResidualStrided8x8Avx2;
    ops.residualPacked8x8 = ResidualPacked8x8Avx2;
    ops.residualStridedPacked8x8 = ResidualStridedPacked8x8Avx2;
    ops.loadBlock8x8 = LoadBlock8x8Avx2;
    ops.storeClipped8x8 = StoreClipped8x8Avx2;
}

}  // namespace mpeg1enc
