// SSE2 SATD (satd.cpp): each 8x8 quarter as eight rows of 16-bit lanes,
// transformed down the rows, transposed and transformed again.  The
// coefficients stay within 16 bits: a difference is at most 255 and six
// butterfly stages multiply that by 64 at most.
#include <emmintrin.h>

#include "motion/block_match.h"

namespace mpeg1enc {

namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// (a + b + c + d + 2) >> 2 from two pair averages: pavgb rounds up twice,
// one too many exactly when the pair averages differ in parity and a pair
// sum was odd.
inline __m128i DiagonalAverage(__m128i a, __m128i b, __m128i c, __m128i d) {
    const __m128i top = _mm_avg_epu8(a, b), bottom = _mm_avg_epu8(c, d);
    const __m128i odd = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
    const __m128i excess = _mm_and_si128(_mm_and_si128(_mm_xor_si128(top, bottom), odd), _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(top, bottom), excess);
}

inline void Butterfly(__m128i& a, __m128i& b) {
    const __m128i s = _mm_add_epi16(a, b);
    b = _mm_sub_epi16(a, b);
    a = s;
}

// The first two of the three butterfly stages; the last is Butterfly(r[i],
// r[i + 4]).
inline void Hadamard8TwoStages(__m128i* r) {
    Butterfly(r[0], r[1]), Butterfly(r[2], r[3]), Butterfly(r[4], r[5]), Butterfly(r[6], r[7]);
    Butterfly(r[0], r[2]), Butterfly(r[1], r[3]), Butterfly(r[4], r[6]), Butterfly(r[5], r[7]);
}

inline void Hadamard8(__m128i* r) {
    Hadamard8TwoStages(r);
    Butterfly(r[0], r[4]), Butterfly(r[1], r[5]), Butterfly(r[2], r[6]), Butterfly(r[3], r[7]);
}

inline void Transpose8x8(__m128i* r) {
    const __m128i t0 = _mm_unpacklo_epi16(r[0], r[1]), t1 = _mm_unpackhi_epi16(r[0], r[1]);
    const __m128i t2 = _mm_unpacklo_epi16(r[2], r[3]), t3 = _mm_unpackhi_epi16(r[2], r[3]);
    const __m128i t4 = _mm_unpacklo_epi16(r[4], r[5]), t5 = _mm_unpackhi_epi16(r[4], r[5]);
    const __m128i t6 = _mm_unpacklo_epi16(r[6], r[7]), t7 = _mm_unpackhi_epi16(r[6], r[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    r[0] = _mm_unpacklo_epi64(u0, u4), r[1] = _mm_unpackhi_epi64(u0, u4);
    r[2] = _mm_unpacklo_epi64(u1, u5), r[3] = _mm_unpackhi_epi64(u1, u5);
    r[4] = _mm_unpacklo_epi64(u2, u6), r[5] = _mm_unpackhi_epi64(u2, u6);
    r[6] = _mm_unpacklo_epi64(u3, u7), r[7] = _mm_unpackhi_epi64(u3, u7);
}

// Sum of |coefficient| as 32-bit lanes.
inline __m128i SumAbsHadamard8x8(__m128i* r) {
    Hadamard8(r);
    Transpose8x8(r);
    // The last stage's |a + b| + |a - b| is 2 max(|a|, |b|).
    Hadamard8TwoStages(r);
    const __m128i twos = _mm_set1_epi16(2);
    auto magnitude = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
    __m128i acc = _mm_setzero_si128();
    for (int i = 0; i < 4; ++i)
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_max_epi16(magnitude(r[i]), magnitude(r[i + 4])), twos));
    return acc;
}

// A row of the half-sample prediction of kind (HalfX, HalfY) whose top-left
// full sample is ref.
template <int HalfX, int HalfY>
inline __m128i PredictionRow(const uint8_t* ref, int32_t stride) {
    if (HalfX && HalfY) {
        const __m128i a = Load16(ref), b = Load16(ref + 1), c = Load16(ref + stride), d = Load16(ref + stride + 1);
        return DiagonalAverage(a, b, c, d);
    }
    if (HalfX) return _mm_avg_epu8(Load16(ref), Load16(ref + 1));
    if (HalfY) return _mm_avg_epu8(Load16(ref), Load16(ref + stride));
    return Load16(ref);
}

template <int HalfX, int HalfY>
uint32_t Sse2SatdHalf16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    for (int half = 0; half < 2; ++half) {
        __m128i left[8], right[8];
        for (int r = 0; r < 8; ++r, cur += stride, ref += stride) {
            const __m128i c = Load16(cur), p = PredictionRow<HalfX, HalfY>(ref, stride);
            left[r] = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero));
            right[r] = _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero));
        }
        acc = _mm_add_epi32(acc, _mm_add_epi32(SumAbsHadamard8x8(left), SumAbsHadamard8x8(right)));
    }
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
    acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
}

}  // namespace

void FillSatdOpsSse2(SadOps& ops) {
    ops.satdHalf16x16[0] = Sse2SatdHalf16x16<0, 0>;
    ops.satdHalf16x16[1] = Sse2SatdHalf16x16<0, 1>;
    ops.satdHalf16x16[2] = Sse2SatdHalf16x16<1, 0>;
    ops.satdHalf16x16[3] = Sse2SatdHalf16x16<1, 1>;
}

}  // namespace mpeg1enc
