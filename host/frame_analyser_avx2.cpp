// AVX2 block sums: two luminance rows per register (one per 128-bit lane),
// so each SAD and multiply-add covers twice the samples of the SSE2 path.
#include <immintrin.h>

#include "frame_analyser.h"

namespace mpeg1enc {

namespace {
namespace avx2 {

uint32_t HorizontalSum32(__m256i v) {
    __m128i x = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(1, 0, 3, 2)));
    x = _mm_add_epi32(x, _mm_shuffle_epi32(x, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(x));
}

__m256i LoadTwoRows(const uint8_t* p, std::ptrdiff_t stride) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + stride));
    return _mm256_inserti128_si256(_mm256_castsi128_si256(a), b, 1);
}

// Eight rows of 16 luminance samples: left and right 8x8 blocks.
void LumaHalf(const uint8_t* p, std::ptrdiff_t stride, uint32_t* sum, uint32_t* sumSquares) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero, left = zero, right = zero;
    for (int32_t row = 0; row < 8; row += 2, p += 2 * stride) {
        const __m256i x = LoadTwoRows(p, stride);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, zero));
        const __m256i lo = _mm256_unpacklo_epi8(x, zero);
        const __m256i hi = _mm256_unpackhi_epi8(x, zero);
        left = _mm256_add_epi32(left, _mm256_madd_epi16(lo, lo));
        right = _mm256_add_epi32(right, _mm256_madd_epi16(hi, hi));
    }
    // 64-bit lanes: left, right of the even rows, then of the odd rows.
    const __m128i s = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
    sum[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(s));
    sum[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(s, 8)));
    sumSquares[0] = HorizontalSum32(left);
    sumSquares[1] = HorizontalSum32(right);
}

// Both chrominance blocks at once: U rows in the low lane, V in the high.
void Chroma(const uint8_t* u, const uint8_t* v, std::ptrdiff_t stride, uint32_t* sum,
            uint32_t* sumSquares) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums = zero, squares = zero;
    for (int32_t row = 0; row < 8; row += 2) {
        const std::ptrdiff_t o = row * stride;
        const __m128i ua = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + o));
        const __m128i ub = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(u + o + stride));
        const __m128i va = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + o));
        const __m128i vb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(v + o + stride));
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_unpacklo_epi64(ua, ub)), _mm_unpacklo_epi64(va, vb), 1);
        sums = _mm256_add_epi64(sums, _mm256_sad_epu8(x, zero));
        const __m256i lo = _mm256_unpacklo_epi8(x, zero);
        const __m256i hi = _mm256_unpackhi_epi8(x, zero);
        squares = _mm256_add_epi32(squares, _mm256_add_epi32(_mm256_madd_epi16(lo, lo),
                                                             _mm256_madd_epi16(hi, hi)));
    }
    const __m128i su = _mm256_castsi256_si128(sums), sv = _mm256_extracti128_si256(sums, 1);
    sum[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(su, _mm_srli_si128(su, 8))));
    sum[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi64(sv, _mm_srli_si128(sv, 8))));
    __m128i qu = _mm256_castsi256_si128(squares), qv = _mm256_extracti128_si256(squares, 1);
    qu = _mm_add_epi32(qu, _mm_shuffle_epi32(qu, _MM_SHUFFLE(1, 0, 3, 2)));
    qu = _mm_add_epi32(qu, _mm_shuffle_epi32(qu, _MM_SHUFFLE(2, 3, 0, 1)));
    qv = _mm_add_epi32(qv, _mm_shuffle_epi32(qv, _MM_SHUFFLE(1, 0, 3, 2)));
    qv = _mm_add_epi32(qv, _mm_shuffle_epi32(qv, _MM_SHUFFLE(2, 3, 0, 1)));
    sumSquares[0] = static_cast<uint32_t>(_mm_cvtsi128_si32(qu));
    sumSquares[1] = static_cast<uint32_t>(_mm_cvtsi128_si32(qv));
}

// Two macroblocks side by side (32 columns): each register holds a row of
// both, the left one in the low lane.  Sums per 8x8 block: in the luma
// loop the SAD gives left, right of each macroblock, the multiply-adds the
// squares of the left halves and of the right halves.
void PairSums(const uint8_t* y, std::ptrdiff_t yStride, const uint8_t* u, const uint8_t* v, std::ptrdiff_t cStride,
              uint32_t* sum, uint32_t* sumSquares) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i sums[2], left[2], right[2];
    for (int half = 0; half < 2; ++half) {
        sums[half] = left[half] = right[half] = zero;
        const uint8_t* p = y + 8 * half * yStride;
        for (int32_t row = 0; row < 8; ++row, p += yStride) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
            sums[half] = _mm256_add_epi64(sums[half], _mm256_sad_epu8(x, zero));
            const __m256i lo = _mm256_unpacklo_epi8(x, zero);
            const __m256i hi = _mm256_unpackhi_epi8(x, zero);
            left[half] = _mm256_add_epi32(left[half], _mm256_madd_epi16(lo, lo));
            right[half] = _mm256_add_epi32(right[half], _mm256_madd_epi16(hi, hi));
        }
    }
    // Per lane: blocks 0, 1, 2, 3 of its macroblock.
    const __m256i squares = _mm256_hadd_epi32(_mm256_hadd_epi32(left[0], right[0]), _mm256_hadd_epi32(left[1], right[1]));
    // Sums of the top half in the low 32 bits of each 64-bit lane (left, right), the bottom half's above them.
    const __m256i packed = _mm256_or_si256(sums[0], _mm256_slli_epi64(sums[1], 32));
    const __m256i blocks = _mm256_shuffle_epi32(packed, _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum), _mm256_castsi256_si128(blocks));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sum + 6), _mm256_extracti128_si256(blocks, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sumSquares), _mm256_castsi256_si128(squares));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(sumSquares + 6), _mm256_extracti128_si256(squares, 1));

    // Chrominance: a U row in the low lane, the V row in the high; the
    // first macroblock's 8 samples in the low half of each lane.
    __m256i csums = zero, first = zero, second = zero;
    for (int32_t row = 0; row < 8; ++row) {
        const std::ptrdiff_t o = row * cStride;
        const __m256i x = _mm256_inserti128_si256(
            _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + o))),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(v + o)), 1);
        csums = _mm256_add_epi64(csums, _mm256_sad_epu8(x, zero));
        const __m256i lo = _mm256_unpacklo_epi8(x, zero);
        const __m256i hi = _mm256_unpackhi_epi8(x, zero);
        first = _mm256_add_epi32(first, _mm256_madd_epi16(lo, lo));
        second = _mm256_add_epi32(second, _mm256_madd_epi16(hi, hi));
    }
    // Per lane (U, then V): first macroblock, second, first, second.
    const __m256i csq = _mm256_hadd_epi32(_mm256_hadd_epi32(first, second), zero);
    const __m128i su = _mm256_castsi256_si128(csums), sv = _mm256_extracti128_si256(csums, 1);
    const __m128i qu = _mm256_castsi256_si128(csq), qv = _mm256_extracti128_si256(csq, 1);
    sum[4] = static_cast<uint32_t>(_mm_cvtsi128_si32(su));
    sum[5] = static_cast<uint32_t>(_mm_cvtsi128_si32(sv));
    sum[10] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(su, 8)));
    sum[11] = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(sv, 8)));
    sumSquares[4] = static_cast<uint32_t>(_mm_cvtsi128_si32(qu));
    sumSquares[5] = static_cast<uint32_t>(_mm_cvtsi128_si32(qv));
    sumSquares[10] = static_cast<uint32_t>(_mm_extract_epi32(qu, 1));
    sumSquares[11] = static_cast<uint32_t>(_mm_extract_epi32(qv, 1));
}

}  // namespace avx2
}  // namespace

void MacroblockSumsAvx2(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v,
                        int32_t cStride, uint32_t sum[6], uint32_t sumSquares[6]) {
    avx2::LumaHalf(y, yStride, sum, sumSquares);
    avx2::LumaHalf(y + 8 * static_cast<std::ptrdiff_t>(yStride), yStride, sum + 2, sumSquares + 2);
    avx2::Chroma(u, v, cStride, sum + 4, sumSquares + 4);
}

void MacroblockRowSumsAvx2(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v, int32_t cStride,
                           int32_t cols, uint32_t* sum, uint32_t* sumSquares) {
    int32_t col = 0;
    for (; col + 2 <= cols; col += 2)
        avx2::PairSums(y + 16 * col, yStride, u + 8 * col, v + 8 * col, cStride, sum + 6 * col, sumSquares + 6 * col);
    if (col < cols) MacroblockSumsAvx2(y + 16 * col, yStride, u + 8 * col, v + 8 * col, cStride, sum + 6 * col,
                                       sumSquares + 6 * col);
}

void BlockFinishAvx2(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                     uint8_t* means, uint32_t* scaled) {
    const __m256i round = _mm256_set1_epi32(32);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sum + i));
        const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sumSquares + i));
        // 64 Q - S^2 < 2^31, exact in 32 bits and in doubles; the correctly
        // rounded square root of an integer below 2^52 never reaches the
        // next integer, so truncating it is exact.
        const __m256i var = _mm256_sub_epi32(_mm256_slli_epi32(q, 6), _mm256_mullo_epi32(s, s));
        const __m128i lo = _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(var))));
        const __m128i hi = _mm256_cvttpd_epi32(_mm256_sqrt_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(var, 1))));
        const __m256i root = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(scaled + i), root);
        const __m256i dev = _mm256_srli_epi32(_mm256_add_epi32(root, round), 6);
        const __m256i mean = _mm256_srli_epi32(_mm256_add_epi32(s, round), 6);
        // Both packs work per 128-bit lane: lanes hold blocks 0-3 and 4-7.
        const __m256i packed = _mm256_packs_epi32(dev, mean);  // dev 0-3, mean 0-3 | dev 4-7, mean 4-7
        const __m256i ordered = _mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0));  // devs | means
        _mm_storeu_si128(reinterpret_cast<__m128i*>(deviations + i), _mm256_castsi256_si128(ordered));
        const __m128i m = _mm256_extracti128_si256(ordered, 1);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(means + i), _mm_packus_epi16(m, m));
    }
    BlockFinishReference(sum + i, sumSquares + i, n - i, deviations + i, means + i, scaled + i);
}

}  // namespace mpeg1enc
