// SSE2 block statistics.  pmaddwd forms the sums and the sums of squares;
// its one overflowing case (two products of -32768 * -32768) wraps to the
// same 32 bits as the plain version's modular sum.
#include <emmintrin.h>

#include "picture/mb_stats.h"

namespace mpeg1enc {

namespace {
inline int32_t HorizontalSum(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(v);
}
}  // namespace

BlockStats BlockMeanVarianceSse2(const int16_t* block64) {
    const __m128i ones = _mm_set1_epi16(1);
    __m128i sum = _mm_setzero_si128();
    __m128i squares = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block64 + 8 * k));
        sum = _mm_add_epi32(sum, _mm_madd_epi16(x, ones));
        squares = _mm_add_epi32(squares, _mm_madd_epi16(x, x));
    }
    const int32_t s = HorizontalSum(sum);
    const uint32_t q = static_cast<uint32_t>(HorizontalSum(squares));
    const uint32_t s2 = static_cast<uint32_t>(s) * static_cast<uint32_t>(s);
    return {s >> 6, (q - s2 / 64) >> 6};
}

uint32_t Sse16x16Sse2(const uint8_t* cur256, const uint8_t* pred256) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 16; ++k) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur256 + 16 * k));
        const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pred256 + 16 * k));
        // |c - p| from the two saturating differences, one of which is 0.
        const __m128i d = _mm_or_si128(_mm_subs_epu8(c, p), _mm_subs_epu8(p, c));
        const __m128i lo = _mm_unpacklo_epi8(d, zero);
        const __m128i hi = _mm_unpackhi_epi8(d, zero);
        acc = _mm_add_epi32(acc, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    return static_cast<uint32_t>(HorizontalSum(acc));
}

// The differences of values within -2048..2047 fit 16 bits, and pmaddwd
// sums their squares in pairs (at most 2 x 4095^2).
uint32_t CoefficientError64Sse2(const int16_t* a64, const int16_t* b64) {
    __m128i acc = _mm_setzero_si128();
    for (int k = 0; k < 8; ++k) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a64 + 8 * k));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b64 + 8 * k));
        const __m128i d = _mm_sub_epi16(a, b);
        acc = _mm_add_epi32(acc, _mm_madd_epi16(d, d));
    }
    return static_cast<uint32_t>(HorizontalSum(acc));
}

}  // namespace mpeg1enc
