// Four-lane versions of the transforms.  Lane for lane they perform the
// float operations of the plain versions in the same order.
#include <emmintrin.h>

#include "transform/dct.h"
#include "transform/dct_internal.h"

namespace mpeg1enc::dct_detail {

namespace {

struct Lanes4 {
    using V = __m128;
    static __m128 Splat(float c) { return _mm_set1_ps(c); }
};

// One row of 8 int16 as two float vectors (columns 0..3 and 4..7).
inline void LoadRow(const int16_t* p, __m128& lo, __m128& hi) {
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(p));
    lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16));
    hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16));
}

// Column pass on the two halves of the block: yl[v] / yh[v] hold output v
// of columns 0..3 / 4..7.
inline void ForwardColumns(const int16_t* spatial, __m128* yl, __m128* yh) {
    __m128 xl[8], xh[8];
    for (int32_t r = 0; r < 8; ++r) LoadRow(spatial + 8 * r, xl[r], xh[r]);
    ForwardFlowgraph<Lanes4>(xl, yl);
    ForwardFlowgraph<Lanes4>(xh, yh);
}

// Gathers x[c] = column c of rows v0..v0+3 from the column-pass output.
inline void TransposeForRows(const __m128* yl, const __m128* yh, __m128* x) {
    x[0] = yl[0], x[1] = yl[1], x[2] = yl[2], x[3] = yl[3];
    x[4] = yh[0], x[5] = yh[1], x[6] = yh[2], x[7] = yh[3];
    _MM_TRANSPOSE4_PS(x[0], x[1], x[2], x[3]);
    _MM_TRANSPOSE4_PS(x[4], x[5], x[6], x[7]);
}

// Scaled, rounded coefficients (v0..v0+3, u) as int32 lanes indexed by v.
inline __m128i ScaleRound(__m128 y, int32_t u, int32_t v0) {
    return _mm_cvtps_epi32(_mm_mul_ps(y, _mm_load_ps(&kForwardScale[8 * u + v0])));
}

// 8x8 transpose of int16 rows.
inline void Transpose8x8(__m128i* a) {
    const __m128i t0 = _mm_unpacklo_epi16(a[0], a[1]), t1 = _mm_unpackhi_epi16(a[0], a[1]);
    const __m128i t2 = _mm_unpacklo_epi16(a[2], a[3]), t3 = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i t4 = _mm_unpacklo_epi16(a[4], a[5]), t5 = _mm_unpackhi_epi16(a[4], a[5]);
    const __m128i t6 = _mm_unpacklo_epi16(a[6], a[7]), t7 = _mm_unpackhi_epi16(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    a[0] = _mm_unpacklo_epi64(u0, u4), a[1] = _mm_unpackhi_epi64(u0, u4);
    a[2] = _mm_unpacklo_epi64(u1, u5), a[3] = _mm_unpackhi_epi64(u1, u5);
    a[4] = _mm_unpacklo_epi64(u2, u6), a[5] = _mm_unpackhi_epi64(u2, u6);
    a[6] = _mm_unpacklo_epi64(u3, u7), a[7] = _mm_unpackhi_epi64(u3, u7);
}

}  // namespace

void ForwardDctSse2(const int16_t* spatial, int16_t* coef) {
    __m128 yl[8], yh[8];
    ForwardColumns(spatial, yl, yh);

    __m128 xTop[8], xBottom[8], yTop[8], yBottom[8];
    TransposeForRows(yl, yh, xTop);
    TransposeForRows(yl + 4, yh + 4, xBottom);
    ForwardFlowgraph<Lanes4>(xTop, yTop);
    ForwardFlowgraph<Lanes4>(xBottom, yBottom);

    // a[u] = coefficients (v = 0..7, u); packing saturates to int16.
    __m128i a[8];
    for (int32_t u = 0; u < 8; ++u) a[u] = _mm_packs_epi32(ScaleRound(yTop[u], u, 0), ScaleRound(yBottom[u], u, 4));
    Transpose8x8(a);
    for (int32_t v = 0; v < 8; ++v) _mm_store_si128(reinterpret_cast<__m128i*>(coef + 8 * v), a[v]);
}

void ForwardDctLowSse2(const int16_t* spatial, int16_t* coef) {
    __m128 yl[8], yh[8];
    ForwardColumns(spatial, yl, yh);

    __m128 x[8], y[8];
    TransposeForRows(yl, yh, x);
    ForwardFlowgraph<Lanes4>(x, y);

    // c[u] = coefficients (v = 0..3, u) as int32; transpose to rows v.
    __m128 c[4];
    for (int32_t u = 0; u < 4; ++u) c[u] = _mm_castsi128_ps(ScaleRound(y[u], u, 0));
    _MM_TRANSPOSE4_PS(c[0], c[1], c[2], c[3]);
    const __m128i zero = _mm_setzero_si128();
    for (int32_t v = 0; v < 4; ++v)
        _mm_store_si128(reinterpret_cast<__m128i*>(coef + 8 * v), _mm_packs_epi32(_mm_castps_si128(c[v]), zero));
    for (int32_t v = 4; v < 8; ++v) _mm_store_si128(reinterpret_cast<__m128i*>(coef + 8 * v), zero);
}

void InverseDctSse2(const int16_t* dequant, int16_t* spatial, int32_t count) {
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
        const __m128i s = _mm_cvtps_epi32(
            _mm_mul_ps(_mm_set1_ps(static_cast<float>(dequant[0])), _mm_load_ps(&kInverseRowTable[0])));
        const __m128i row = _mm_packs_epi32(s, s);
        for (int32_t y = 0; y < 8; ++y) _mm_store_si128(reinterpret_cast<__m128i*>(spatial + 8 * y), row);
        return;
    }

    // Row pass: r[2 v] / r[2 v + 1] hold R(v, 0..3) / R(v, 4..7).
    __m128 r[16];
    if ((used & (used - 1)) == 0) {
        // A single coefficient: one product.
        const int32_t j = __builtin_ctzll(used);
        const __m128 f = _mm_set1_ps(static_cast<float>(dequant[j]));
        const float* t = &kInverseRowTable[8 * j];
        const __m128 lo = _mm_mul_ps(f, _mm_load_ps(t)), hi = _mm_mul_ps(f, _mm_load_ps(t + 4));
        const __m128i row = _mm_set1_epi32(j >> 3);
#pragma GCC unroll 8
        for (int32_t v = 0; v < 8; ++v) {
            const __m128 keep = _mm_castsi128_ps(_mm_cmpeq_epi32(row, _mm_set1_epi32(v)));
            r[2 * v] = _mm_and_ps(lo, keep);
            r[2 * v + 1] = _mm_and_ps(hi, keep);
        }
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
                r[2 * v] = r[2 * v + 1] = _mm_setzero_ps();
                continue;
            }
            const __m128i c = coef[v];
            const __m128 lo = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(c, c), 16));
            const __m128 hi = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(c, c), 16));
            const __m128 f[8] = {_mm_shuffle_ps(lo, lo, 0x00), _mm_shuffle_ps(lo, lo, 0x55),
                                 _mm_shuffle_ps(lo, lo, 0xAA), _mm_shuffle_ps(lo, lo, 0xFF),
                                 _mm_shuffle_ps(hi, hi, 0x00), _mm_shuffle_ps(hi, hi, 0x55),
                                 _mm_shuffle_ps(hi, hi, 0xAA), _mm_shuffle_ps(hi, hi, 0xFF)};
            const float* t = &kInverseRowTable[64 * v];
            __m128 accLo = _mm_mul_ps(f[0], _mm_load_ps(t));
            __m128 accHi = _mm_mul_ps(f[0], _mm_load_ps(t + 4));
            for (int32_t u = 1; u < 8; ++u) {
                accLo = _mm_add_ps(accLo, _mm_mul_ps(f[u], _mm_load_ps(t + 8 * u)));
                accHi = _mm_add_ps(accHi, _mm_mul_ps(f[u], _mm_load_ps(t + 8 * u + 4)));
            }
            r[2 * v] = accLo;
            r[2 * v + 1] = accHi;
        }
    }

    // Column pass with columns in lanes: the outputs are rows of the block.
    __m128 inl[8], inh[8], outl[8], outh[8];
    for (int32_t v = 0; v < 8; ++v) inl[v] = r[2 * v], inh[v] = r[2 * v + 1];
    InverseFlowgraph<Lanes4>(inl, outl);
    InverseFlowgraph<Lanes4>(inh, outh);
    for (int32_t y = 0; y < 8; ++y)
        _mm_store_si128(reinterpret_cast<__m128i*>(spatial + 8 * y),
                        _mm_packs_epi32(_mm_cvtps_epi32(outl[y]), _mm_cvtps_epi32(outh[y])));
}

}  // namespace mpeg1enc::dct_detail
