// Constants, tables and flowgraphs shared by the plain and SIMD transform
// kernels.  The kernels must agree bit for bit, so they all take their
// numbers and operation order from here.
//
// This header is compiled with different instruction sets in different
// files, so its functions have internal linkage (static, or templates on a
// file-local type): the linker must never merge an AVX2-built copy into
// code that runs on a plain SSE2 processor.
#pragma once

#include <array>
#include <cstdint>

namespace mpeg1enc::dct_detail {

// Flowgraph multipliers.  These are the exact single-precision values the
// transforms are defined with (the first is one ulp below the float nearest
// 1/sqrt(2)); do not "improve" them.
inline constexpr float kFwdC4 = 0.70710671f;    // cos(4pi/16)
inline constexpr float kFwdC6 = 0.38268343f;    // cos(6pi/16)
inline constexpr float kFwdC2mC6 = 0.54119611f; // cos(2pi/16) - cos(6pi/16)
inline constexpr float kFwdC2pC6 = 1.30656302f; // cos(2pi/16) + cos(6pi/16)
inline constexpr float kInvSqrt2 = 1.41421354f;  // 2 cos(4pi/16)
inline constexpr float kInvB = 1.08239222f;      // 2 (cos(2pi/16) - cos(6pi/16))
inline constexpr float kInvC = 0.76536685f;      // 2 cos(6pi/16)
inline constexpr float kInvA = 2.61312580f;      // 2 (cos(2pi/16) + cos(6pi/16))

// cos(k pi / 16), k = 0..8, and the AAN factors a(0) = 1, a(k) = sqrt(2) cos(k pi / 16).
inline constexpr double kCos16[9] = {1.0,
                                     0.9807852804032304491262,
                                     0.9238795325112867561282,
                                     0.8314696123025452370788,
                                     0.7071067811865475244008,
                                     0.5555702330196022247428,
                                     0.3826834323650897717285,
                                     0.1950903220161282678483,
                                     0.0};
inline constexpr double kAan[8] = {1.0,
                                   1.387039845322147461822,
                                   1.306562964876376527857,
                                   1.175875602419358716974,
                                   1.0,
                                   0.7856949583871021812779,
                                   0.5411961001461969843997,
                                   0.275899379282943012336};
inline constexpr double kInvTwoSqrt2 = 0.3535533905932737622004;  // 1 / (2 sqrt 2)

// cos(m pi / 16) for any m >= 0.
static constexpr double CosSixteenth(int32_t m) {
    m %= 32;
    if (m <= 8) return kCos16[m];
    if (m <= 16) return -kCos16[16 - m];
    if (m <= 24) return -kCos16[m - 16];
    return kCos16[32 - m];
}

// Forward output scale s(v, u) = 1 / (8 a(v) a(u)), row by row: the raw
// flowgraph output times s is the DCT coefficient itself.
static constexpr std::array<float, 64> MakeForwardScale() {
    std::array<float, 64> s{};
    for (int32_t v = 0; v < 8; ++v)
        for (int32_t u = 0; u < 8; ++u)
            s[8 * v + u] = static_cast<float>(1.0 / (8.0 * kAan[v] * kAan[u]));
    return s;
}

// Inverse row-pass table: T(j, x) for j = 8 v + u is the 1-D inverse DCT
// basis along the row, C(u)/2 cos((2x+1) u pi / 16), times the column
// flowgraph's input prescale a(v) / (2 sqrt 2).
static constexpr std::array<float, 512> MakeInverseRowTable() {
    std::array<float, 512> t{};
    for (int32_t j = 0; j < 64; ++j) {
        const int32_t v = j >> 3, u = j & 7;
        const double cu = u == 0 ? kInvTwoSqrt2 : 0.5;
        for (int32_t x = 0; x < 8; ++x)
            t[8 * j + x] = static_cast<float>(kAan[v] * kInvTwoSqrt2 * cu * CosSixteenth((2 * x + 1) * u));
    }
    return t;
}

alignas(32) inline constexpr std::array<float, 64> kForwardScale = MakeForwardScale();
alignas(32) inline constexpr std::array<float, 512> kInverseRowTable = MakeInverseRowTable();

static constexpr bool IsSymmetric(const std::array<float, 64>& s) {
    for (int32_t v = 0; v < 8; ++v)
        for (int32_t u = 0; u < 8; ++u)
            if (s[8 * v + u] != s[8 * u + v]) return false;
    return true;
}
// The SIMD row pass works on transposed data and reads row u of the scale
// table as the factors for (v = 0..7, u).
static_assert(IsSymmetric(kForwardScale));

// The 1-D flowgraphs, written once for every lane width so that all versions
// perform the same operations in the same order.  L supplies the value type
// V (float or a GCC/Clang vector type with element-wise + - *) and
// L::Splat(c).  Every file instantiates them with a type of its own in an
// unnamed namespace, which keeps the instantiations local to the file.

// Forward AAN flowgraph, unscaled: y[k] = 2 sqrt(2) a(k) X(k), where X is
// the orthonormal 1-D DCT of x.
template <class L>
inline void ForwardFlowgraph(const typename L::V* x, typename L::V* y) {
    using V = typename L::V;
    const V t0 = x[0] + x[7], t7 = x[0] - x[7];
    const V t1 = x[1] + x[6], t6 = x[1] - x[6];
    const V t2 = x[2] + x[5], t5 = x[2] - x[5];
    const V t3 = x[3] + x[4], t4 = x[3] - x[4];

    const V e10 = t0 + t3, e13 = t0 - t3;
    const V e11 = t1 + t2, e12 = t1 - t2;
    y[0] = e10 + e11;
    y[4] = e10 - e11;
    const V z1 = (e12 + e13) * L::Splat(kFwdC4);
    y[2] = e13 + z1;
    y[6] = e13 - z1;

    const V o10 = t4 + t5, o11 = t5 + t6, o12 = t6 + t7;
    const V z5 = (o10 - o12) * L::Splat(kFwdC6);
    const V z2 = L::Splat(kFwdC2mC6) * o10 + z5;
    const V z4 = L::Splat(kFwdC2pC6) * o12 + z5;
    const V z3 = o11 * L::Splat(kFwdC4);
    const V z11 = t7 + z3, z13 = t7 - z3;
    y[5] = z13 + z2;
    y[3] = z13 - z2;
    y[1] = z11 + z4;
    y[7] = z11 - z4;
}

// Inverse AAN flowgraph: given in[k] = X(k) a(k) / (2 sqrt 2), out is the
// orthonormal 1-D inverse DCT of X.
template <class L>
inline void InverseFlowgraph(const typename L::V* in, typename L::V* out) {
    using V = typename L::V;
    const V s10 = in[0] + in[4], s11 = in[0] - in[4];
    const V s13 = in[2] + in[6];
    const V s12 = (in[2] - in[6]) * L::Splat(kInvSqrt2) - s13;
    const V e0 = s10 + s13, e3 = s10 - s13;
    const V e1 = s11 + s12, e2 = s11 - s12;

    const V z13 = in[5] + in[3], n10 = in[3] - in[5];
    const V z11 = in[1] + in[7], z12 = in[1] - in[7];
    const V o7 = z11 + z13;
    const V o11 = (z11 - z13) * L::Splat(kInvSqrt2);
    const V z5 = (n10 + z12) * L::Splat(kInvC);
    const V o10 = L::Splat(kInvA) * n10 - z5;
    const V o12 = L::Splat(kInvB) * z12 + z5;
    const V o6 = o12 - o7;
    const V o5 = o11 - o6;
    const V o4 = o10 + o5;

    out[0] = e0 + o7;
    out[7] = e0 - o7;
    out[1] = e1 + o6;
    out[6] = e1 - o6;
    out[2] = e2 + o5;
    out[5] = e2 - o5;
    out[4] = e3 + o4;
    out[3] = e3 - o4;
}

// Low 8 bits of the quantiser's count, with 0 read as 1.
static inline int32_t InverseCoefficientLimit(int32_t count) {
    const int32_t n = count & 0xFF;
    return n == 0 ? 1 : n;
}

// Of a mask of nonzero coefficients (bit j = raster position j), keeps the
// first `limit` set bits: the coefficients the inverse row pass may use.
static inline uint64_t KeepFirstNonzero(uint64_t nonzero, int32_t limit) {
    // Bit count without a library call on the SSE2 baseline (no POPCNT).
    uint64_t n = nonzero - ((nonzero >> 1) & 0x5555555555555555u);
    n = (n & 0x3333333333333333u) + ((n >> 2) & 0x3333333333333333u);
    n = (((n + (n >> 4)) & 0x0F0F0F0F0F0F0F0Fu) * 0x0101010101010101u) >> 56;
    if (static_cast<int32_t>(n) <= limit) return nonzero;
    uint64_t rest = nonzero;
    for (int32_t i = 0; i < limit; ++i) rest &= rest - 1;
    return nonzero ^ rest;
}

// The SIMD inverse row passes sum each row densely, u = 0..7 in order, with
// the coefficients the sparse scan would skip set to zero.  This gives the
// same integers as the sparse scan: a zero coefficient adds a signed zero,
// x + 0 = x for x != 0, and the flowgraph (+, -, x only) maps values that
// differ at most in the sign of a zero to values that differ at most so,
// which round to the same integer 0.

// SIMD kernels, called only when the CPU has the instruction set.
void ForwardDctSse2(const int16_t* spatial, int16_t* coef);
void ForwardDctLowSse2(const int16_t* spatial, int16_t* coef);
void InverseDctSse2(const int16_t* dequant, int16_t* spatial, int32_t count);
void ForwardDctAvx2(const int16_t* spatial, int16_t* coef);
void ForwardDctLowAvx2(const int16_t* spatial, int16_t* coef);
void InverseDctAvx2(const int16_t* dequant, int16_t* spatial, int32_t count);

}  // namespace mpeg1enc::dct_detail
