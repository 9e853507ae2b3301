// AVX2 SATD (satd.cpp): a row of 16 differences in 16-bit lanes holds the
// same row of the left and the right 8x8 quarter, one per 128-bit half, and
// the per-half unpacks transpose both at once, so each pass serves two
// quarters.  Same sums as the plain and SSE2 versions.
#include <immintrin.h>

#include "motion/block_match.h"

namespace mpeg1enc {

namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// (a + b + c + d + 2) >> 2 from two pair averages (satd_sse2.cpp).
inline __m128i DiagonalAverage(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i top = _mm_avg_epu8(a, b), bottom = _mm_avg_epu8(c, d);
    const __m128i odd = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    const __m128i excess = _mm_and_si128(_mm_and_si128(_mm_xor_si128(top, bottom), odd), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(top, bottom), excess);
}

inline void Butterfly(__m256i& a, __m256i& b) {
    const __m256i s = _mm256_add_epi16(a, b);
    b = _mm256_sub_epi16(a, b);
    a = s;
}

// The first two of the three butterfly stages; the last is Butterfly(r[i],
// r[i + 4]).
inline void Hadamard8TwoStages(__m256i* r) {
    Butterfly(r[0], r[1]), Butterfly(r[2], r[3]), Butterfly(r[4], r[5]), Butterfly(r[6], r[7]);
    Butterfly(r[0], r[2]), Butterfly(r[1], r[3]), Butterfly(r[4], r[6]), Butterfly(r[5], r[7]);
}

inline void Hadamard8(__m256i* r) {
    Hadamard8TwoStages(r);
    Butterfly(r[0], r[4]), Butterfly(r[1], r[5]), Butterfly(r[2], r[6]), Butterfly(r[3], r[7]);
}

// Transposes the 8x8 matrix in each 128-bit half.
inline void Transpose8x8Pair(__m256i* r) {
    const __m256i t0 = _mm256_unpacklo_epi16(r[0], r[1]), t1 = _mm256_unpackhi_epi16(r[0], r[1]);
    const __m256i t2 = _mm256_unpacklo_epi16(r[2], r[3]), t3 = _mm256_unpackhi_epi16(r[2], r[3]);
    const __m256i t4 = _mm256_unpacklo_epi16(r[4], r[5]), t5 = _mm256_unpackhi_epi16(r[4], r[5]);
    const __m256i t6 = _mm256_unpacklo_epi16(r[6], r[7]), t7 = _mm256_unpackhi_epi16(r[6], r[7]);
    const __m256i u0 = _mm256_unpacklo_epi32(t0, t2), u1 = _mm256_unpackhi_epi32(t0, t2);
    const __m256i u2 = _mm256_unpacklo_epi32(t1, t3), u3 = _mm256_unpackhi_epi32(t1, t3);
    const __m256i u4 = _mm256_unpacklo_epi32(t4, t6), u5 = _mm256_unpackhi_epi32(t4, t6);
    const __m256i u6 = _mm256_unpacklo_epi32(t5, t7), u7 = _mm256_unpackhi_epi32(t5, t7);
    r[0] = _mm256_unpacklo_epi64(u0, u4), r[1] = _mm256_unpackhi_epi64(u0, u4);
    r[2] = _mm256_unpacklo_epi64(u1, u5), r[3] = _mm256_unpackhi_epi64(u1, u5);
    r[4] = _mm256_unpacklo_epi64(u2, u6), r[5] = _mm256_unpackhi_epi64(u2, u6);
    r[6] = _mm256_unpacklo_epi64(u3, u7), r[7] = _mm256_unpackhi_epi64(u3, u7);
}

template <int HalfX, int HalfY>
inline __m128i PredictionRow(const uint8_t* ref, int32_t stride) {
    if (HalfX && HalfY)
        return DiagonalAverage(Load16(ref), Load16(ref + 1), Load16(ref + stride), Load16(ref + stride + 1));
    if (HalfX) return _mm_avg_epu8(Load16(ref), Load16(ref + 1));
    if (HalfY) return _mm_avg_epu8(Load16(ref), Load16(ref + stride));
    return Load16(ref);
}

template <int HalfX, int HalfY>
uint32_t Avx2SatdHalf16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    const __m256i twos = _mm256_set1_epi16(2);
    __m256i acc = _mm256_setzero_si256();
    for (int half = 0; half < 2; ++half) {
        __m256i r[8];
        for (int i = 0; i < 8; ++i, cur += stride, ref += stride)
            r[i] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16(cur)),
                                    _mm256_cvtepu8_epi16(PredictionRow<HalfX, HalfY>(ref, stride)));
        Hadamard8(r);
        Transpose8x8Pair(r);
        // The last stage's |a + b| + |a - b| is 2 max(|a|, |b|).
        Hadamard8TwoStages(r);
        for (int i = 0; i < 4; ++i)
            acc = _mm256_add_epi32(
                acc, _mm256_madd_epi16(_mm256_max_epi16(_mm256_abs_epi16(r[i]), _mm256_abs_epi16(r[i + 4])), twos));
    }
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
    sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
}

}  // namespace

void FillSatdOpsAvx2(SadOps& ops) {
    ops.satdHalf16x16[0] = Avx2SatdHalf16x16<0, 0>;
    ops.satdHalf16x16[1] = Avx2SatdHalf16x16<0, 1>;
    ops.satdHalf16x16[2] = Avx2SatdHalf16x16<1, 0>;
    ops.satdHalf16x16[3] = Avx2SatdHalf16x16<1, 1>;
}

}  // namespace mpeg1enc
