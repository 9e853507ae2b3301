// SSE2 quantisers, eight coefficients per step.  A step whose coefficients
// all fall below their divisors is written as zeros without dividing; the
// others divide in single precision and truncate, which is exact here:
// numerators and divisors are integers below 2^16, so a true quotient that is
// not an integer lies at least 1/m from the next one while the rounding error
// of the division stays below quotient * 2^-24.
#include <emmintrin.h>

#include <algorithm>

#include "transform/quantise.h"

namespace mpeg1enc {

namespace {

// Intra with levels rounded to nearest, intra rounded down by 1/8, non-intra.
enum class Kind { kIntra, kIntraLow, kInter };
constexpr bool IsIntra(Kind k) { return k != Kind::kInter; }

struct Step {
    __m128i levels;    // signed levels
    __m128i dequant;   // reconstructed values (only when asked for)
    __m128i nonzero;   // 0xFFFF where the level is nonzero
};

// Unsigned 16-bit quotients n / m, capped at 255.
inline __m128i DivideCapped(__m128i n, __m128i m) {
    const __m128i zero = _mm_setzero_si128();
    const __m128 nlo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(n, zero));
    const __m128 nhi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(n, zero));
    const __m128 mlo = _mm_cvtepi32_ps(_mm_unpacklo_epi16(m, zero));
    const __m128 mhi = _mm_cvtepi32_ps(_mm_unpackhi_epi16(m, zero));
    const __m128i qlo = _mm_cvttps_epi32(_mm_div_ps(nlo, mlo));
    const __m128i qhi = _mm_cvttps_epi32(_mm_div_ps(nhi, mhi));
    return _mm_min_epi16(_mm_packs_epi32(qlo, qhi), _mm_set1_epi16(255));
}

// floor(a * m / 2^shift) for a <= 511 and unsigned 16-bit m, saturated to
// 32767 (anything that large clips anyway).
template <int kShift>
inline __m128i ScaledProduct(__m128i a, __m128i m) {
    const __m128i lo = _mm_mullo_epi16(a, m);
    const __m128i hi = _mm_mulhi_epu16(a, m);
    const __m128i plo = _mm_srli_epi32(_mm_unpacklo_epi16(lo, hi), kShift);
    const __m128i phi = _mm_srli_epi32(_mm_unpackhi_epi16(lo, hi), kShift);
    return _mm_packs_epi32(plo, phi);
}

// Even magnitudes made odd toward zero, signed, clipped to -2048..2047;
// `sign` is 0 or -1 per lane.  A zero magnitude stays zero.
inline __m128i Reconstruct(__m128i magnitude, __m128i sign) {
    const __m128i one = _mm_set1_epi16(1);
    const __m128i positive = _mm_cmpgt_epi16(magnitude, _mm_setzero_si128());
    __m128i d = _mm_and_si128(_mm_or_si128(_mm_sub_epi16(magnitude, one), one), positive);
    // Odd values above 2047 clip to 2047 when positive, to -2048 when negative.
    d = _mm_min_epi16(d, _mm_sub_epi16(_mm_set1_epi16(2047), sign));
    return _mm_sub_epi16(_mm_xor_si128(d, sign), sign);
}

template <Kind kKind, bool kRecon, bool kSkipZero = true>
inline bool QuantiseStep(__m128i c, __m128i m, Step& out) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i sign = _mm_srai_epi16(c, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(c, sign), sign);
    const __m128i scaled = _mm_slli_epi16(magnitude, 4);  // up to 32768, unsigned
    __m128i n;
    if constexpr (kKind == Kind::kIntra) {
        const __m128i half = _mm_srli_epi16(_mm_sub_epi16(m, _mm_set1_epi16(1)), 1);
        n = _mm_adds_epu16(scaled, half);  // at most 65535: never saturates
    } else if constexpr (kKind == Kind::kIntraLow) {
        // floor(3m / 8) as 3 floor(m / 8) + floor(3 (m mod 8) / 8), which stays
        // within 16 bits for any divisor.
        const __m128i three = _mm_set1_epi16(3);
        const __m128i eighths = _mm_mullo_epi16(_mm_srli_epi16(m, 3), three);
        const __m128i rest = _mm_srli_epi16(_mm_mullo_epi16(_mm_and_si128(m, _mm_set1_epi16(7)), three), 3);
        const __m128i threeEighths = _mm_add_epi16(eighths, rest);
        n = _mm_adds_epu16(scaled, threeEighths);
    } else {
        n = _mm_subs_epu16(scaled, _mm_set1_epi16(1));  // c = 0 gives 0, below every divisor
    }
    // n >= m exactly where the level is nonzero.
    const __m128i nonzero = _mm_cmpeq_epi16(_mm_subs_epu16(m, n), zero);
    if (kSkipZero && _mm_movemask_epi8(nonzero) == 0) return false;
    const __m128i q = DivideCapped(n, m);
    out.levels = _mm_sub_epi16(_mm_xor_si128(q, sign), sign);
    out.nonzero = nonzero;
    if constexpr (kRecon) {
        __m128i product;
        if constexpr (IsIntra(kKind)) {
            product = ScaledProduct<4>(q, m);
        } else {
            product = ScaledProduct<5>(_mm_add_epi16(_mm_add_epi16(q, q), _mm_set1_epi16(1)), m);
            product = _mm_and_si128(product, nonzero);
        }
        out.dequant = Reconstruct(product, sign);
    }
    return true;
}

inline int32_t HorizontalSum(__m128i counts) {
    __m128i s = _mm_madd_epi16(counts, _mm_set1_epi16(1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(1, 0, 3, 2)));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(s);
}

inline int32_t FinishCount(int32_t nonzero, const int16_t* levels) {
    const bool low = (levels[0] | levels[1] | levels[8]) != 0;
    return nonzero + (low ? kLowFrequencyLevelFlag : 0);
}

template <Kind kKind, bool kRecon>
int32_t Quantise8x8(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    const __m128i zero = _mm_setzero_si128();
    const int32_t c0 = coef[0];  // before `levels` (possibly `coef`) is written
    __m128i counts = zero;
    for (int i = 0; i < 64; i += 8) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coef + i));
        const __m128i m = _mm_loadu_si128(reinterpret_cast<const __m128i*>(matrix + i));
        Step s;
        if (QuantiseStep<kKind, kRecon>(c, m, s)) {
            counts = _mm_sub_epi16(counts, s.nonzero);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + i), s.levels);
            if constexpr (kRecon) _mm_storeu_si128(reinterpret_cast<__m128i*>(dequant + i), s.dequant);
        } else {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(levels + i), zero);
            if constexpr (kRecon) _mm_storeu_si128(reinterpret_cast<__m128i*>(dequant + i), zero);
        }
    }
    int32_t nonzero = HorizontalSum(counts);
    if constexpr (IsIntra(kKind)) {
        const int32_t dc = std::clamp((c0 + 4) >> 3, 0, 255);
        nonzero += (dc != 0) - (levels[0] != 0);
        levels[0] = static_cast<int16_t>(dc);
        if constexpr (kRecon) dequant[0] = static_cast<int16_t>(8 * dc);
    }
    return FinishCount(nonzero, levels);
}

// Rows 0..3, columns 0..3: two steps of two half rows each.
template <bool kRecon>
int32_t QuantiseInter4x4(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    const __m128i zero = _mm_setzero_si128();
    __m128i counts = zero;
    for (int row = 0; row < 4; row += 2) {
        const int i = 8 * row;
        const __m128i c = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(coef + i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(coef + i + 8)));
        const __m128i m = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + i)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(matrix + i + 8)));
        Step s;
        __m128i l = zero, d = zero;
        if (QuantiseStep<Kind::kInter, kRecon, false>(c, m, s)) {
            counts = _mm_sub_epi16(counts, s.nonzero);
            l = s.levels;
            if constexpr (kRecon) d = s.dequant;
        }
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + i), l);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + i + 8), _mm_unpackhi_epi64(l, l));
        if constexpr (kRecon) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dequant + i), _mm_move_epi64(d));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dequant + i + 8), _mm_unpackhi_epi64(d, zero));
        }
    }
    if constexpr (kRecon) {
        for (int i = 32; i < 64; i += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(dequant + i), zero);
    }
    return FinishCount(HorizontalSum(counts), levels);
}

template <Kind kKind>
int32_t IntraRecon(int16_t* l, int16_t* d, const int16_t* c, const uint16_t* m) {
    return Quantise8x8<kKind, true>(l, d, c, m);
}
int32_t InterRecon(int16_t* l, int16_t* d, const int16_t* c, const uint16_t* m) {
    return Quantise8x8<Kind::kInter, true>(l, d, c, m);
}
int32_t Inter4x4Recon(int16_t* l, int16_t* d, const int16_t* c, const uint16_t* m) {
    return QuantiseInter4x4<true>(l, d, c, m);
}
template <Kind kKind>
int32_t Intra(int16_t* l, const int16_t* c, const uint16_t* m) {
    return Quantise8x8<kKind, false>(l, nullptr, c, m);
}
int32_t Inter(int16_t* l, const int16_t* c, const uint16_t* m) {
    return Quantise8x8<Kind::kInter, false>(l, nullptr, c, m);
}
int32_t Inter4x4(int16_t* l, const int16_t* c, const uint16_t* m) { return QuantiseInter4x4<false>(l, nullptr, c, m); }

}  // namespace

QuantiserTable Sse2Quantisers(IntraRounding rounding) {
    const bool low = rounding == IntraRounding::kLow;
    return QuantiserTable{.quantiseIntraRecon = low ? IntraRecon<Kind::kIntraLow> : IntraRecon<Kind::kIntra>,
                          .quantiseInterRecon = InterRecon,
                          .quantiseInter4x4Recon = Inter4x4Recon,
                          .quantiseIntra = low ? Intra<Kind::kIntraLow> : Intra<Kind::kIntra>,
                          .quantiseInter = Inter,
                          .quantiseInter4x4 = Inter4x4};
}

}  // namespace mpeg1enc
