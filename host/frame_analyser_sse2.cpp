// SSE2 block sums: SAD against zero gives the sums of each 8-byte half of
// a row, multiply-add of the zero-extended samples gives the squares.
#include <emmintrin.h>

#include "frame_analyser.h"

namespace mpeg1enc {

namespace {
namespace sse2 {

uint32_t HorizontalSum32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

// Eight rows of 16 luminance samples: left and right 8x8 blocks.
void LumaHalf(const uint8_t* p, int32_t stride, uint32_t* sum, uint32_t* sumSquares) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero, left = zero, right = zero;
    for (int32_t row = 0; row < 8; ++row, p += stride) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        sums = _mm_add_epi64(sums, _mm_sad_epu8(x, zero));
        const __m128i lo = _mm_unpacklo_epi8(x, zero);
        const __m128i hi = _mm_unpackhi_epi8(x, zero);
        left = _mm_add_epi32(left, _mm_madd_epi16(lo, lo));
        right = _mm_add_epi32(right, _mm_madd_epi16(hi, hi));
    }
    sum[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
    sum[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
    sumSquares[0] = HorizontalSum32(left);
    sumSquares[1] = HorizontalSum32(right);
}

// One 8x8 chrominance block, two rows per register.
void Chroma(const uint8_t* p, int32_t stride, uint32_t* sum, uint32_t* sumSquares) {
    const __m128i zero = _mm_setzero_si128();
    __m128i sums = zero, squares = zero;
    for (int32_t row = 0; row < 8; row += 2, p += 2 * stride) {
        const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
        const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + stride));
        const __m128i x = _mm_unpacklo_epi64(a, b);
        sums = _mm_add_epi64(sums, _mm_sad_epu8(x, zero));
        const __m128i lo = _mm_unpacklo_epi8(x, zero);
        const __m128i hi = _mm_unpackhi_epi8(x, zero);
        squares = _mm_add_epi32(squares, _mm_add_epi32(_mm_madd_epi16(lo, lo), _mm_madd_epi16(hi, hi)));
    }
    sums = _mm_add_epi64(sums, _mm_srli_si128(sums, 8));
    *sum = static_cast<uint32_t>(_mm_cvtsi128_si32(sums));
    *sumSquares = HorizontalSum32(squares);
}

}  // namespace sse2
}  // namespace

void MacroblockSumsSse2(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v,
                        int32_t cStride, uint32_t sum[6], uint32_t sumSquares[6]) {
    sse2::LumaHalf(y, yStride, sum, sumSquares);
    sse2::LumaHalf(y + 8 * static_cast<std::ptrdiff_t>(yStride), yStride, sum + 2, sumSquares + 2);
    sse2::Chroma(u, cStride, sum + 4, sumSquares + 4);
    sse2::Chroma(v, cStride, sum + 5, sumSquares + 5);
}

}  // namespace mpeg1enc
