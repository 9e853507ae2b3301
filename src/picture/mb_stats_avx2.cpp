// AVX2 sums of squared differences: a macroblock's luminance, a block's
// coefficients.
#include <immintrin.h>

#include "picture/mb_stats.h"

namespace mpeg1enc {

namespace {
// The eight 32-bit lanes' sum.
inline uint32_t HorizontalSum(__m256i acc) {
    // Three folds: the upper four lanes onto the lower four, then the two 64-bit halves, then
    // neighbouring lanes, which leaves the total in lane 0. The additions wrap modulo 2^32.
    __m128i v = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}
}  // namespace

uint32_t Sse16x16Avx2(const uint8_t* cur256, const uint8_t* pred256) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < 8; ++k) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur256 + 32 * k));
        const __m256i p = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pred256 + 32 * k));
        // For c = 10 and p = 250 the saturating differences are 0 and 240, so their OR is the
        // absolute difference 240, still in a byte.
        const __m256i d = _mm256_or_si256(_mm256_subs_epu8(c, p), _mm256_subs_epu8(p, c));
        // Unpacking stays inside each 128-bit half, so lo takes bytes 0-7 and 16-23. The mixed
        // order is harmless because only the sum matters.
        const __m256i lo = _mm256_unpacklo_epi8(d, zero);
        const __m256i hi = _mm256_unpackhi_epi8(d, zero);
        // A lane gains at most 4 * 255^2 = 260100 a step, 2080800 over the eight steps, far from
        // overflowing.
        acc = _mm256_add_epi32(acc, _mm256_add_epi32(_mm256_madd_epi16(lo, lo), _mm256_madd_epi16(hi, hi)));
    }
    return HorizontalSum(acc);
}

// As the SSE2 version, 16 coefficients a step.
uint32_t CoefficientError64Avx2(const int16_t* a64, const int16_t* b64) {
    __m256i acc = _mm256_setzero_si256();
    for (int k = 0; k < 4; ++k) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a64 + 16 * k));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b64 + 16 * k));
        const __m256i d = _mm256_sub_epi16(a, b);
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, d));
    }
    return HorizontalSum(acc);
}

}  // namespace mpeg1enc
