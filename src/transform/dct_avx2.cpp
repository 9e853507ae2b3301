// Eight-lane versions of the transforms: a whole row per vector.  Lane for
// lane they perform the float operations of the plain versions in the same
// order.
#include <immintrin.h>

#include "transform/dct.h"
#include "transform/dct_internal.h"

namespace mpeg1enc::dct_detail {

namespace {

struct Lanes8 {
    using V = __m256;
    static __m256 Splat(float c) { return _mm256_set1_ps(c); }
};

struct Lanes4Vex {
    using V = __m128;
    static __m128 Splat(float c) { return _mm_set1_ps(c); }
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

inline void ForwardColumns(const int16_t* spatial, __m256* y) {
    __m256 x[8];
    for (int32_t r = 0; r < 8; ++r) x[r] = LoadRow(spatial + 8 * r);
    ForwardFlowgraph<Lanes8>(x, y);
}

}  // namespace

void ForwardDctAvx2(const int16_t* spatial, int16_t* coef) {
    __m256 w[8], y[8];
    ForwardColumns(spatial, w);
    Transpose8x8(w);
    ForwardFlowgraph<Lanes8>(w, y);
    // y[u] holds (v = 0..7, u); scale with row u of the symmetric table.
    for (int32_t u = 0; u < 8; ++u) y[u] = _mm256_mul_ps(y[u], _mm256_load_ps(&kForwardScale[8 * u]));
    Transpose8x8(y);
    for (int32_t v = 0; v < 8; v += 2) StoreTwoRows(coef + 8 * v, y[v], y[v + 1]);
}

void ForwardDctLowAvx2(const int16_t* spatial, int16_t* coef) {
    __m256 w[8];
    ForwardColumns(spatial, w);
    // Rows v = 0..3 only: x[c] = column c of those rows.
    __m128 x[8], y[8];
    for (int32_t v = 0; v < 4; ++v) x[v] = _mm256_castps256_ps128(w[v]), x[v + 4] = _mm256_extractf128_ps(w[v], 1);
    _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
    _MM_TRANSPOSE4_PS(x[4], x[5], x[6], x[7]);
    ForwardFlowgraph<Lanes4Vex>(x, y);

    __m128 c[4];
    for (int32_t u = 0; u < 4; ++u)
        c[u] = _mm_castsi128_ps(_mm_cvtps_epi32(_mm_mul_ps(y[u], _mm_load_ps(&kForwardScale[8 * u]))));
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t v = 0; v < 4; ++v)
        _mm_store_si128(reinterpret_cast<__m128i*>(coef + 8 * v), _mm_packs_epi32(_mm_castps_si128(c[v]), zero));
    const __m256i zero8 = _mm256_setzero_si256();
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 32), zero8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 48), zero8);
}

void InverseDctAvx2(const int16_t* dequant, int16_t* spatial, int32_t count) {
    // Bit j of nonzero is set when coefficient j is nonzero.
    uint64_t nonzero = 0;
    const __m256i zero = _mm256_setzero_si256();
    for (int32_t g = 0; g < 2; ++g) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dequant + 32 * g));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dequant + 32 * g + 16));
        // packs interleaves 128-bit halves; the permute restores raster order.
        const __m256i isZero = _mm256_permute4x64_epi64(
            _mm256_packs_epi16(_mm256_cmpeq_epi16(a, zero), _mm256_cmpeq_epi16(b, zero)), 0xD8);
        nonzero |= static_cast<uint64_t>(~static_cast<uint32_t>(_mm256_movemask_epi8(isZero))) << (32 * g);
    }

    // Row pass, sparse: r[v] holds R(v, 0..7).
    __m256 r[8];
    for (auto& q : r) q = _mm256_setzero_ps();
    int32_t left = InverseCoefficientLimit(count);
    while (nonzero != 0) {
        const int32_t j = __builtin_ctzll(nonzero);
        nonzero &= nonzero - 1;
        const __m256 f = _mm256_set1_ps(static_cast<float>(dequant[j]));
        __m256& row = r[j >> 3];
        row = _mm256_add_ps(row, _mm256_mul_ps(f, _mm256_load_ps(&kInverseRowTable[8 * j])));
        if (--left == 0) break;
    }

    __m256 out[8];
    InverseFlowgraph<Lanes8>(r, out);
    for (int32_t y = 0; y < 8; y += 2) StoreTwoRows(spatial + 8 * y, out[y], out[y + 1]);
}

}  // namespace mpeg1enc::dct_detail
