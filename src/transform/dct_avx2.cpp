// Eight-lane versions of the full forward and the inverse transform, a whole
// row per vector.  Lane for lane they perform the float operations of the
// plain versions in the same order.  (The reduced forward transform gains
// nothing from eight lanes; the SSE2 one serves.)
#include <immintrin.h>

#include "transform/dct.h"
#include "transform/dct_internal.h"

namespace mpeg1enc::dct_detail {

namespace {

struct Lanes8 {
    using V = __m256;
    static __m256 Splat(float c) { return _mm256_set1_ps(c); }
};

inline __m256 LoadRow(const int16_t* p) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
}

inline void Transpose8x8(__m256* r) {
    const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
    const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
    const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
    const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
    const __m256 s0 = _mm256_shuffle_ps(t0, t2, 0x44), s1 = _mm256_shuffle_ps(t0, t2, 0xEE);
    const __m256 s2 = _mm256_shuffle_ps(t1, t3, 0x44), s3 = _mm256_shuffle_ps(t1, t3, 0xEE);
    const __m256 s4 = _mm256_shuffle_ps(t4, t6, 0x44), s5 = _mm256_shuffle_ps(t4, t6, 0xEE);
    const __m256 s6 = _mm256_shuffle_ps(t5, t7, 0x44), s7 = _mm256_shuffle_ps(t5, t7, 0xEE);
    r[0] = _mm256_permute2f128_ps(s0, s4, 0x20), r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
    r[1] = _mm256_permute2f128_ps(s1, s5, 0x20), r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
    r[2] = _mm256_permute2f128_ps(s2, s6, 0x20), r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
    r[3] = _mm256_permute2f128_ps(s3, s7, 0x20), r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Rounds two rows of floats and stores them as 16 int16 (saturating).
inline void StoreTwoRows(int16_t* p, __m256 a, __m256 b) {
    const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(packed, 0xD8));
}

}  // namespace

void ForwardDctAvx2(const int16_t* spatial, int16_t* coef) {
    // Column pass with columns in lanes, then the row pass on the transpose.
    // The loops are unrolled so that the rows live in registers rather than
    // in stack arrays.
    __m256 x[8], w[8], y[8];
#pragma GCC unroll 8
    for (int32_t r = 0; r < 8; ++r) x[r] = LoadRow(spatial + 8 * r);
    ForwardFlowgraph<Lanes8>(x, w);
    Transpose8x8(w);
    ForwardFlowgraph<Lanes8>(w, y);
    // y[u] holds (v = 0..7, u); scale with row u of the symmetric table.
#pragma GCC unroll 8
    for (int32_t u = 0; u < 8; ++u) y[u] = _mm256_mul_ps(y[u], _mm256_load_ps(&kForwardScale[8 * u]));
    Transpose8x8(y);
#pragma GCC unroll 4
    for (int32_t v = 0; v < 8; v += 2) StoreTwoRows(coef + 8 * v, y[v], y[v + 1]);
}

void InverseDctAvx2(const int16_t* dequant, int16_t* spatial, int32_t count) {
    // Read the whole input first: spatial may alias dequant.
    __m128i coef[8];
    for (int32_t v = 0; v < 8; ++v) coef[v] = _mm_load_si128(reinterpret_cast<const __m128i*>(dequant + 8 * v));
    uint64_t nonzero = 0;
    const __m128i zero = _mm_setzero_si128();
    for (int32_t g = 0; g < 4; ++g) {
        const __m128i isZero = _mm_packs_epi16(_mm_cmpeq_epi16(coef[2 * g], zero), _mm_cmpeq_epi16(coef[2 * g + 1], zero));
        nonzero |= static_cast<uint64_t>(~_mm_movemask_epi8(isZero) & 0xFFFF) << (16 * g);
    }
    const uint64_t used = KeepFirstNonzero(nonzero, InverseCoefficientLimit(count));

    if (used <= 1) {
        // DC only (or nothing): R(0, x) = F(0) T(0, x) passes through the
        // column flowgraph unchanged (every other input is zero), so each
        // sample is that product, rounded.
        const __m256 s = _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(dequant[0])),
                                       _mm256_load_ps(&kInverseRowTable[0]));
        for (int32_t y = 0; y < 8; y += 2) StoreTwoRows(spatial + 8 * y, s, s);
        return;
    }

    // Row pass: r[v] holds R(v, 0..7).
    __m256 r[8];
    if ((used & (used - 1)) == 0) {
        // A single coefficient: one product.
        const int32_t j = __builtin_ctzll(used);
        const __m256 p = _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(dequant[j])),
                                       _mm256_load_ps(&kInverseRowTable[8 * j]));
        const __m256i row = _mm256_set1_epi32(j >> 3);
#pragma GCC unroll 8
        for (int32_t v = 0; v < 8; ++v)
            r[v] = _mm256_and_ps(p, _mm256_castsi256_ps(_mm256_cmpeq_epi32(row, _mm256_set1_epi32(v))));
    } else {
        if (used != nonzero) {
            // Count below the nonzero coefficients: drop those after the limit.
            const __m128i bitOf = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
            for (int32_t v = 0; v < 8; ++v) {
                const __m128i bits = _mm_set1_epi16(static_cast<int16_t>((used >> (8 * v)) & 0xFF));
                coef[v] = _mm_and_si128(coef[v], _mm_cmpeq_epi16(_mm_and_si128(bits, bitOf), bitOf));
            }
        }
#pragma GCC unroll 8
        for (int32_t v = 0; v < 8; ++v) {
            if (((used >> (8 * v)) & 0xFF) == 0) {
                r[v] = _mm256_setzero_ps();
                continue;
            }
            const __m256 f = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(coef[v]));
            const float* t = &kInverseRowTable[64 * v];
            __m256 acc = _mm256_mul_ps(_mm256_permutevar8x32_ps(f, _mm256_set1_epi32(0)), _mm256_load_ps(t));
            for (int32_t u = 1; u < 8; ++u)
                acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_permutevar8x32_ps(f, _mm256_set1_epi32(u)),
                                                       _mm256_load_ps(t + 8 * u)));
            r[v] = acc;
        }
    }

    __m256 out[8];
    InverseFlowgraph<Lanes8>(r, out);
    for (int32_t y = 0; y < 8; y += 2) StoreTwoRows(spatial + 8 * y, out[y], out[y + 1]);
}

}  // namespace mpeg1enc::dct_detail
