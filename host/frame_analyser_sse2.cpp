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

// Truncated square roots of four exact integers below 2^31 held in
// doubles: the correctly rounded double square root of an integer below
// 2^52 never reaches the next integer, so truncating it is exact.
__m128i SqrtTruncated(__m128d lo, __m128d hi) {
    return _mm_unpacklo_epi64(_mm_cvttpd_epi32(_mm_sqrt_pd(lo)), _mm_cvttpd_epi32(_mm_sqrt_pd(hi)));
}

// 64 Q - S^2 of the two low lanes, exactly in doubles.
__m128d Variance64(__m128i s, __m128i q) {
    const __m128d sd = _mm_cvtepi32_pd(s);
    return _mm_sub_pd(_mm_mul_pd(_mm_cvtepi32_pd(q), _mm_set1_pd(64.0)), _mm_mul_pd(sd, sd));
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

void BlockFinishSse2(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                     uint8_t* means, uint32_t* scaled) {
    const __m128i round = _mm_set1_epi32(32);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i root[2], mean[2];
        for (int h = 0; h < 2; ++h) {
            const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + i + 4 * h));
            const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sumSquares + i + 4 * h));
            root[h] = sse2::SqrtTruncated(sse2::Variance64(s, q),
                                          sse2::Variance64(_mm_srli_si128(s, 8), _mm_srli_si128(q, 8)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(scaled + i + 4 * h), root[h]);
            root[h] = _mm_srli_epi32(_mm_add_epi32(root[h], round), 6);
            mean[h] = _mm_srli_epi32(_mm_add_epi32(s, round), 6);
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(deviations + i), _mm_packs_epi32(root[0], root[1]));
        const __m128i m = _mm_packs_epi32(mean[0], mean[1]);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(means + i), _mm_packus_epi16(m, m));
    }
    BlockFinishReference(sum + i, sumSquares + i, n - i, deviations + i, means + i, scaled + i);
}

}  // namespace mpeg1enc
