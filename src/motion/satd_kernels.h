// The SATD kernel (block_match.h, satd.cpp) written once over a lane
// policy, so that the SSE2 and AVX2 tables share the transform and differ
// only in how wide a register is.  A policy L provides
//   using Vec;                         // 16-bit lanes
//   static constexpr int kGroups;      // 8-row groups per half of the block (2: one quarter each, 1: both)
//   template <int HalfX, int HalfY>
//   static void Differences(cur, ref, stride, Vec (*groups)[8]);  // one 8-row half, per group
//   static Vec Add16(Vec, Vec), Sub16(Vec, Vec), Max16(Vec, Vec), Abs16(Vec);
//   static Vec UnpackLo16 .. UnpackHi64(Vec, Vec);  // within each 128-bit half
//   static Vec Zero(), TwiceAdded(Vec acc, Vec v);  // acc + 2 (v[2i] + v[2i+1]) as 32-bit lanes
//   static uint32_t Sum(Vec acc);                   // of the 32-bit lanes
// The coefficients stay within 16 bits: a difference is at most 255 and six
// butterfly stages multiply that by 64 at most.  Internal to the motion
// subsystem; everything is a template over L, so that the SSE2 and AVX2
// files' instances stay apart.
#pragma once

#include <emmintrin.h>

#include <cstdint>

namespace mpeg1enc::satd_detail {

template <class L>
inline __m128i Load16(const uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// A row of the half-sample prediction of kind (HalfX, HalfY) whose top-left
// full sample is ref, as the predictors round it.  The diagonal's
// (a + b + c + d + 2) >> 2 comes from two pair averages: pavgb rounds up
// twice, one too many exactly when the pair averages differ in parity and a
// pair sum was odd.
template <class L, int HalfX, int HalfY>
inline __m128i PredictionRow(const uint8_t* ref, int32_t stride) {
    const __m128i a = Load16<L>(ref);
    if (HalfX && HalfY) {
        const __m128i b = Load16<L>(ref + 1), c = Load16<L>(ref + stride), d = Load16<L>(ref + stride + 1);
        const __m128i top = _mm_avg_epu8(a, b), bottom = _mm_avg_epu8(c, d);
        const __m128i odd = _mm_or_si128(_mm_xor_si128(a, b), _mm_xor_si128(c, d));
        const __m128i excess = _mm_and_si128(_mm_and_si128(_mm_xor_si128(top, bottom), odd), _mm_set1_epi8(1));
        return _mm_sub_epi8(_mm_avg_epu8(top, bottom), excess);
    }
    if (HalfX) return _mm_avg_epu8(a, Load16<L>(ref + 1));
    if (HalfY) return _mm_avg_epu8(a, Load16<L>(ref + stride));
    return a;
}

template <class L>
inline void Butterfly(typename L::Vec& a, typename L::Vec& b) {
    const typename L::Vec s = L::Add16(a, b);
    b = L::Sub16(a, b);
    a = s;
}

// The first two of the three butterfly stages of an 8-point Hadamard
// transform across the eight registers; the last is Butterfly(r[i], r[i + 4]).
template <class L>
inline void Hadamard8TwoStages(typename L::Vec* r) {
    Butterfly<L>(r[0], r[1]), Butterfly<L>(r[2], r[3]), Butterfly<L>(r[4], r[5]), Butterfly<L>(r[6], r[7]);
    Butterfly<L>(r[0], r[2]), Butterfly<L>(r[1], r[3]), Butterfly<L>(r[4], r[6]), Butterfly<L>(r[5], r[7]);
}

// Transposes the 8x8 matrix of 16-bit lanes in each 128-bit half.
template <class L>
inline void Transpose8x8(typename L::Vec* r) {
    const auto t0 = L::UnpackLo16(r[0], r[1]), t1 = L::UnpackHi16(r[0], r[1]);
    const auto t2 = L::UnpackLo16(r[2], r[3]), t3 = L::UnpackHi16(r[2], r[3]);
    const auto t4 = L::UnpackLo16(r[4], r[5]), t5 = L::UnpackHi16(r[4], r[5]);
    const auto t6 = L::UnpackLo16(r[6], r[7]), t7 = L::UnpackHi16(r[6], r[7]);
    const auto u0 = L::UnpackLo32(t0, t2), u1 = L::UnpackHi32(t0, t2);
    const auto u2 = L::UnpackLo32(t1, t3), u3 = L::UnpackHi32(t1, t3);
    const auto u4 = L::UnpackLo32(t4, t6), u5 = L::UnpackHi32(t4, t6);
    const auto u6 = L::UnpackLo32(t5, t7), u7 = L::UnpackHi32(t5, t7);
    r[0] = L::UnpackLo64(u0, u4), r[1] = L::UnpackHi64(u0, u4);
    r[2] = L::UnpackLo64(u1, u5), r[3] = L::UnpackHi64(u1, u5);
    r[4] = L::UnpackLo64(u2, u6), r[5] = L::UnpackHi64(u2, u6);
    r[6] = L::UnpackLo64(u3, u7), r[7] = L::UnpackHi64(u3, u7);
}

// acc plus the sum of |coefficient| of the 2-D transform of r (eight rows),
// as 32-bit lanes.  The last stage's |a + b| + |a - b| is 2 max(|a|, |b|).
template <class L>
inline typename L::Vec AddSumAbsHadamard8x8(typename L::Vec acc, typename L::Vec* r) {
    Hadamard8TwoStages<L>(r);
    Butterfly<L>(r[0], r[4]), Butterfly<L>(r[1], r[5]), Butterfly<L>(r[2], r[6]), Butterfly<L>(r[3], r[7]);
    Transpose8x8<L>(r);
    Hadamard8TwoStages<L>(r);
    for (int i = 0; i < 4; ++i) acc = L::TwiceAdded(acc, L::Max16(L::Abs16(r[i]), L::Abs16(r[i + 4])));
    return acc;
}

template <class L, int HalfX, int HalfY>
uint32_t SatdHalf16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    typename L::Vec acc = L::Zero();
    for (int half = 0; half < 2; ++half, cur += 8 * stride, ref += 8 * stride) {
        typename L::Vec groups[L::kGroups][8];
        L::template Differences<HalfX, HalfY>(cur, ref, stride, groups);
        for (auto& rows : groups) acc = AddSumAbsHadamard8x8<L>(acc, rows);
    }
    return L::Sum(acc);
}

}  // namespace mpeg1enc::satd_detail
