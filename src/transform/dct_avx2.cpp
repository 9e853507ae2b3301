// Eight-lane versions of the transforms, a whole row per vector.  Lane for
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

inline __m256 LoadRow(const int16_t* p) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(v));
}

// Lanes of the row pass: the eight v of one column in the order
// 0 2 4 6 | 1 3 5 7, so that the in-lane transposes after the row pass leave
// rows v and v + 1 in the two halves of one register: packing then gives two
// natural-order rows, with no lane-crossing shuffle on the way out.
constexpr int32_t kRowPassLane[8] = {0, 2, 4, 6, 1, 3, 5, 7};

// Row u of the output scale for those lanes (a plain array: no library
// template gets instantiated in this AVX2-compiled file).
struct RowPassScale {
    alignas(32) float s[64];
};
constexpr RowPassScale MakeRowPassScale() {
    RowPassScale t{};
    for (int32_t u = 0; u < 8; ++u)
        for (int32_t q = 0; q < 8; ++q) t.s[8 * u + q] = kForwardScale[8 * kRowPassLane[q] + u];
    return t;
}
constexpr RowPassScale kRowPassScale = MakeRowPassScale();

// 4x4 transposes within each 128-bit half: out[k] holds element k of a, b,
// c, d (in that order) from each half.  Half the usual shuffles are blends,
// which more execution ports accept.
inline void Transpose4x4InHalves(__m256 a, __m256 b, __m256 c, __m256 d, __m256* out) {
    const __m256 ab01 = _mm256_unpacklo_ps(a, b), ab23 = _mm256_unpackhi_ps(a, b);
    const __m256 cd01 = _mm256_unpacklo_ps(c, d), cd23 = _mm256_unpackhi_ps(c, d);
    const __m256 cross01 = _mm256_shuffle_ps(ab01, cd01, 0x4E);  // a1 b1 c0 d0
    const __m256 cross23 = _mm256_shuffle_ps(ab23, cd23, 0x4E);  // a3 b3 c2 d2
    out[0] = _mm256_blend_ps(ab01, cross01, 0xCC);
    out[1] = _mm256_blend_ps(cross01, cd01, 0xCC);
    out[2] = _mm256_blend_ps(ab23, cross23, 0xCC);
    out[3] = _mm256_blend_ps(cross23, cd23, 0xCC);
}

// Column-pass output w[v] (lanes: columns) to row-pass input x[c] (lanes: v
// in kRowPassLane order).
inline void TransposeForRows(const __m256* w, __m256* x) {
    __m256 even[4], odd[4];
    Transpose4x4InHalves(w[0], w[2], w[4], w[6], even);  // (column k | column 4 + k) of v = 0 2 4 6
    Transpose4x4InHalves(w[1], w[3], w[5], w[7], odd);
#pragma GCC unroll 4
    for (int32_t k = 0; k < 4; ++k) {
        const __m256 swapped = _mm256_permute2f128_ps(even[k], odd[k], 0x21);
        x[k] = _mm256_blend_ps(even[k], swapped, 0xF0);
        x[4 + k] = _mm256_blend_ps(swapped, odd[k], 0xF0);
    }
}

// Rounds two rows of floats and stores them as 16 int16 (saturating).
inline void StoreTwoRows(int16_t* p, __m256 a, __m256 b) {
    const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(a), _mm256_cvtps_epi32(b));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), _mm256_permute4x64_epi64(packed, 0xD8));
}

// lo = (v: u 0..3 | v + 1: u 0..3), hi the same for u 4..7: rounds and
// stores rows v and v + 1.
inline void StoreRowPair(int16_t* p, __m256 lo, __m256 hi) {
    const __m256i packed = _mm256_packs_epi32(_mm256_cvtps_epi32(lo), _mm256_cvtps_epi32(hi));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), packed);
}

// Column pass (columns in lanes) and row pass; y[u] holds the scaled output
// u for v in kRowPassLane order.  Rows v >= kRows are left out (their lanes
// come out zero).
template <int32_t kRows>
inline void ForwardPasses(const int16_t* spatial, __m256* y) {
    __m256 x[8], w[8], t[8];
#pragma GCC unroll 8
    for (int32_t r = 0; r < 8; ++r) x[r] = LoadRow(spatial + 8 * r);
    ForwardFlowgraph<Lanes8>(x, w);
    // Column outputs v >= kRows only feed lanes nobody stores.
#pragma GCC unroll 8
    for (int32_t v = kRows; v < 8; ++v) w[v] = _mm256_setzero_ps();
    TransposeForRows(w, t);
    ForwardFlowgraph<Lanes8>(t, y);
#pragma GCC unroll 8
    for (int32_t u = 0; u < 8; ++u) y[u] = _mm256_mul_ps(y[u], _mm256_load_ps(&kRowPassScale.s[8 * u]));
}

}  // namespace

void ForwardDctAvx2(const int16_t* spatial, int16_t* coef) {
    __m256 y[8];
    ForwardPasses<8>(spatial, y);
    // Round and pack pairs of u, then transpose as int16 within each half
    // (half 0 holds v = 0 2 4 6, half 1 v = 1 3 5 7): p[i] is (u = 2i: the
    // four v, u = 2i + 1: the four v); after three interleaving steps r[k] is
    // row kRowPassLane[k] of the half, so register k holds rows 2k and 2k + 1.
    __m256i p[4];
#pragma GCC unroll 4
    for (int32_t i = 0; i < 4; ++i) p[i] = _mm256_packs_epi32(_mm256_cvtps_epi32(y[2 * i]), _mm256_cvtps_epi32(y[2 * i + 1]));
    const __m256i a0 = _mm256_unpacklo_epi16(p[0], p[1]);
    const __m256i a1 = _mm256_unpackhi_epi16(p[0], p[1]);
    const __m256i a2 = _mm256_unpacklo_epi16(p[2], p[3]);
    const __m256i a3 = _mm256_unpackhi_epi16(p[2], p[3]);
    const __m256i b0 = _mm256_unpacklo_epi16(a0, a1);
    const __m256i b1 = _mm256_unpackhi_epi16(a0, a1);
    const __m256i b2 = _mm256_unpacklo_epi16(a2, a3);
    const __m256i b3 = _mm256_unpackhi_epi16(a2, a3);
    const __m256i r0 = _mm256_unpacklo_epi64(b0, b2);
    const __m256i r1 = _mm256_unpackhi_epi64(b0, b2);
    const __m256i r2 = _mm256_unpacklo_epi64(b1, b3);
    const __m256i r3 = _mm256_unpackhi_epi64(b1, b3);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef), r0);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 16), r1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 32), r2);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 48), r3);
}

void ForwardDctLowAvx2(const int16_t* spatial, int16_t* coef) {
    __m256 y[8], lo[4];
    ForwardPasses<4>(spatial, y);
    Transpose4x4InHalves(y[0], y[1], y[2], y[3], lo);
    const __m256 zero = _mm256_setzero_ps();
    StoreRowPair(coef, lo[0], zero);
    StoreRowPair(coef + 16, lo[1], zero);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 32), _mm256_setzero_si256());
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(coef + 48), _mm256_setzero_si256());
}

namespace {

// Row pass over rows 0..kRows-1 and columns u < kCols (the rest of the
// block is zero), then the column pass.  Each row sums u = 0..kCols-1 in
// order; the zero coefficients among them add signed zeros only (see
// dct_internal.h).
template <int32_t kRows, int32_t kCols>
void InversePasses(const __m128i* coef, int16_t* spatial) {
    // The coefficients as floats in memory, where a broadcast costs a load
    // and no shuffle.
    alignas(32) float f[64];
#pragma GCC unroll 8
    for (int32_t v = 0; v < kRows; ++v) _mm256_store_ps(f + 8 * v, _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(coef[v])));
    __m256 r[8];
#pragma GCC unroll 8
    for (int32_t v = 0; v < 8; ++v) {
        if (v >= kRows) {
            r[v] = _mm256_setzero_ps();
            continue;
        }
        const float* t = &kInverseRowTable[64 * v];
        __m256 acc = _mm256_mul_ps(_mm256_broadcast_ss(f + 8 * v), _mm256_load_ps(t));
#pragma GCC unroll 8
        for (int32_t u = 1; u < kCols; ++u)
            acc = _mm256_add_ps(acc, _mm256_mul_ps(_mm256_broadcast_ss(f + 8 * v + u), _mm256_load_ps(t + 8 * u)));
        r[v] = acc;
    }
    __m256 out[8];
    InverseFlowgraph<Lanes8>(r, out);
#pragma GCC unroll 4
    for (int32_t y = 0; y < 8; y += 2) StoreTwoRows(spatial + 8 * y, out[y], out[y + 1]);
}

using InversePassesFn = void (*)(const __m128i*, int16_t*);

// By the extent of the nonzero coefficients, rounded up to 1, 2, 4 or 8
// rows and columns.
constexpr InversePassesFn kInversePasses[4][4] = {
    {InversePasses<1, 1>, InversePasses<1, 2>, InversePasses<1, 4>, InversePasses<1, 8>},
    {InversePasses<2, 1>, InversePasses<2, 2>, InversePasses<2, 4>, InversePasses<2, 8>},
    {InversePasses<4, 1>, InversePasses<4, 2>, InversePasses<4, 4>, InversePasses<4, 8>},
    {InversePasses<8, 1>, InversePasses<8, 2>, InversePasses<8, 4>, InversePasses<8, 8>},
};

// 0, 1, 2, 3 for a last index of 0, 1, 2..3, 4..7.
inline int32_t ExtentClass(int32_t last) { return last < 2 ? last : (last < 4 ? 2 : 3); }

}  // namespace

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

    if (used != nonzero) {
        // Count below the nonzero coefficients: drop those after the limit.
        const __m128i bitOf = _mm_setr_epi16(1, 2, 4, 8, 16, 32, 64, 128);
        for (int32_t v = 0; v < 8; ++v) {
            const __m128i bits = _mm_set1_epi16(static_cast<int16_t>((used >> (8 * v)) & 0xFF));
            coef[v] = _mm_and_si128(coef[v], _mm_cmpeq_epi16(_mm_and_si128(bits, bitOf), bitOf));
        }
    }
    uint64_t columns = used | (used >> 32);
    columns |= columns >> 16;
    columns |= columns >> 8;
    const int32_t lastRow = (63 - __builtin_clzll(used)) >> 3;
    const int32_t lastColumn = 31 - __builtin_clz(static_cast<uint32_t>(columns & 0xFF));
    kInversePasses[ExtentClass(lastRow)][ExtentClass(lastColumn)](coef, spatial);
}

}  // namespace mpeg1enc::dct_detail
