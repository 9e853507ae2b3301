// AVX2 quantisers: the SSE2 method (see quantise_sse2.cpp) on sixteen
// coefficients, two rows, per step.  Standard-library templates are kept out
// of this file so that no AVX2-compiled copy of a shared inline function can
// be picked by the linker for callers on other CPUs.
#include <immintrin.h>

#include "transform/quantise.h"

namespace mpeg1enc {

namespace {

// Intra with levels rounded to nearest, intra rounded down by 1/8, non-intra.
enum class Kind { kIntra, kIntraLow, kInter };
constexpr bool IsIntra(Kind k) { return k != Kind::kInter; }

struct Step {
    __m256i levels;
    __m256i dequant;
    __m256i nonzero;
};

// min(n / m, 255) for unsigned 16-bit n and m, any divisors: exact through
// single precision (both operands and the quotient are far below 2^24).
struct FloatDivide {
    static constexpr bool kSlow = true;
    __m256i operator()(__m256i n, __m256i m) const {
        const __m256i zero = _mm256_setzero_si256();
        const __m256 nlo = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(n, zero));
        const __m256 nhi = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(n, zero));
        const __m256 mlo = _mm256_cvtepi32_ps(_mm256_unpacklo_epi16(m, zero));
        const __m256 mhi = _mm256_cvtepi32_ps(_mm256_unpackhi_epi16(m, zero));
        const __m256i qlo = _mm256_cvttps_epi32(_mm256_div_ps(nlo, mlo));
        const __m256i qhi = _mm256_cvttps_epi32(_mm256_div_ps(nhi, mhi));
        return _mm256_min_epi16(_mm256_packs_epi32(qlo, qhi), _mm256_set1_epi16(255));
    }
};

// The same quotient when every divisor is 32 s, s = 1..31 (the non-intra
// matrices): n / 32 s = (n >> 5) / s, and for x = n >> 5 <= 2047,
// x / s = mulhi(x, ceil(2^16 / s)) exactly.  (The product overshoots x / s
// by x (s ceil(2^16 / s) - 2^16) / (2^16 s) <= 2047 (s - 1) / (2^16 s),
// below 1 / s, the least distance from x / s up to the next integer.)
// s = 1, which has no 16-bit reciprocal, is the shift alone.
struct ReciprocalDivide {
    static constexpr bool kSlow = false;
    __m256i reciprocal;
    __m256i operator()(__m256i n, __m256i) const {
        const __m256i x = _mm256_srli_epi16(n, 5);
        const __m256i q = _mm256_mulhi_epu16(x, reciprocal);
        return _mm256_min_epu16(q, _mm256_set1_epi16(255));
    }
};
struct ShiftDivide {
    static constexpr bool kSlow = false;
    __m256i operator()(__m256i n, __m256i) const {
        return _mm256_min_epu16(_mm256_srli_epi16(n, 5), _mm256_set1_epi16(255));
    }
};

// ceil(2^16 / s) for s = 2..31 (entries 0 and 1 unused).
constexpr uint16_t ReciprocalOf(int32_t s) { return static_cast<uint16_t>((65536 + s - 1) / s); }
struct ReciprocalTable {
    uint16_t r[32];
};
constexpr ReciprocalTable MakeReciprocals() {
    ReciprocalTable t{};
    for (int32_t s = 2; s < 32; ++s) t.r[s] = ReciprocalOf(s);
    return t;
}
constexpr ReciprocalTable kReciprocals = MakeReciprocals();

// The scale s when all 64 divisors equal 32 s with s in 1..31, else 0.
inline int32_t UniformNonIntraScale(const uint16_t* matrix) {
    const int32_t d = matrix[0];
    if ((d & 31) != 0 || d < 32 || d > 31 * 32) return 0;
    const __m256i m0 = _mm256_set1_epi16(static_cast<int16_t>(d));
    __m256i diff = _mm256_setzero_si256();
    for (int i = 0; i < 64; i += 16)
        diff = _mm256_or_si256(diff, _mm256_xor_si256(m0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(matrix + i))));
    return _mm256_testz_si256(diff, diff) ? d >> 5 : 0;
}

template <int kShift>
inline __m256i ScaledProduct(__m256i a, __m256i m) {
    const __m256i lo = _mm256_mullo_epi16(a, m);
    const __m256i hi = _mm256_mulhi_epu16(a, m);
    const __m256i plo = _mm256_srli_epi32(_mm256_unpacklo_epi16(lo, hi), kShift);
    const __m256i phi = _mm256_srli_epi32(_mm256_unpackhi_epi16(lo, hi), kShift);
    return _mm256_packs_epi32(plo, phi);
}

inline __m256i Reconstruct(__m256i magnitude, __m256i sign) {
    const __m256i one = _mm256_set1_epi16(1);
    const __m256i positive = _mm256_cmpgt_epi16(magnitude, _mm256_setzero_si256());
    __m256i d = _mm256_and_si256(_mm256_or_si256(_mm256_sub_epi16(magnitude, one), one), positive);
    d = _mm256_min_epi16(d, _mm256_sub_epi16(_mm256_set1_epi16(2047), sign));
    return _mm256_sign_epi16(d, _mm256_or_si256(sign, one));
}

template <Kind kKind, bool kRecon, bool kSkipZero = true, class Divide = FloatDivide>
inline bool QuantiseStep(__m256i c, __m256i m, Step& out, Divide divide = {}) {
    const __m256i zero = _mm256_setzero_si256();
    const __m256i sign = _mm256_srai_epi16(c, 15);
    const __m256i scaled = _mm256_slli_epi16(_mm256_abs_epi16(c), 4);
    __m256i n;
    if constexpr (kKind == Kind::kIntra) {
        const __m256i half = _mm256_srli_epi16(_mm256_sub_epi16(m, _mm256_set1_epi16(1)), 1);
        n = _mm256_adds_epu16(scaled, half);
    } else if constexpr (kKind == Kind::kIntraLow) {
        // floor(3m / 8) as 3 floor(m / 8) + floor(3 (m mod 8) / 8), which stays
        // within 16 bits for any divisor.
        const __m256i three = _mm256_set1_epi16(3);
        const __m256i eighths = _mm256_mullo_epi16(_mm256_srli_epi16(m, 3), three);
        const __m256i rest = _mm256_srli_epi16(_mm256_mullo_epi16(_mm256_and_si256(m, _mm256_set1_epi16(7)), three), 3);
        const __m256i threeEighths = _mm256_add_epi16(eighths, rest);
        n = _mm256_adds_epu16(scaled, threeEighths);
    } else {
        n = _mm256_subs_epu16(scaled, _mm256_set1_epi16(1));
    }
    const __m256i nonzero = _mm256_cmpeq_epi16(_mm256_subs_epu16(m, n), zero);
    if (kSkipZero && _mm256_testz_si256(nonzero, nonzero)) return false;
    const __m256i q = divide(n, m);
    out.levels = _mm256_sign_epi16(q, c);
    out.nonzero = nonzero;
    if constexpr (kRecon) {
        __m256i product;
        if constexpr (IsIntra(kKind)) {
            product = ScaledProduct<4>(q, m);
        } else {
            product = ScaledProduct<5>(_mm256_add_epi16(_mm256_add_epi16(q, q), _mm256_set1_epi16(1)), m);
            product = _mm256_and_si256(product, nonzero);
        }
        out.dequant = Reconstruct(product, sign);
    }
    return true;
}

// Bits set in a 64-bit word (no POPCNT in the AVX2 baseline build).
inline int32_t BitCount(uint64_t x) {
    x = x - ((x >> 1) & 0x5555555555555555u);
    x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    return static_cast<int32_t>((((x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu) * 0x0101010101010101u) >> 56);
}

// One bit per coefficient of two groups' nonzero flags.  Packing interleaves
// the halves: bits 0..7 are a[0..7], 8..15 b[0..7], 16..23 a[8..15], 24..31
// b[8..15].
inline uint32_t NonzeroBits(__m256i a, __m256i b) {
    return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_packs_epi16(a, b)));
}
// Positions 0, 1 and 8 of the first group (levels 0, 1 and 8) in those bits.
constexpr uint32_t kLowFrequencyBits = 0x10003;

template <Kind kKind, bool kRecon, class Divide>
int32_t Quantise8x8With(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix,
                        Divide divide) {
    const __m256i zero = _mm256_setzero_si256();
    const int32_t c0 = coef[0];
    __m256i nonzero[4];
#pragma GCC unroll 4
    for (int i = 0; i < 4; ++i) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(coef + 16 * i));
        const __m256i m = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(matrix + 16 * i));
        Step s;
        // A division costs more than a mispredicted branch, a multiplication less.
        if (QuantiseStep<kKind, kRecon, Divide::kSlow>(c, m, s, divide)) {
            nonzero[i] = s.nonzero;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 16 * i), s.levels);
            if constexpr (kRecon) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dequant + 16 * i), s.dequant);
        } else {
            nonzero[i] = zero;
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(levels + 16 * i), zero);
            if constexpr (kRecon) _mm256_storeu_si256(reinterpret_cast<__m256i*>(dequant + 16 * i), zero);
        }
    }
    // The count and the low-frequency flag from the flags in registers, not
    // from the levels just stored.
    const uint32_t first = NonzeroBits(nonzero[0], nonzero[1]);
    int32_t count = BitCount(first | static_cast<uint64_t>(NonzeroBits(nonzero[2], nonzero[3])) << 32);
    bool low = (first & kLowFrequencyBits) != 0;
    if constexpr (IsIntra(kKind)) {
        int32_t dc = (c0 + 4) >> 3;
        dc = dc < 0 ? 0 : (dc > 255 ? 255 : dc);
        count += (dc != 0) - static_cast<int32_t>(first & 1);
        low = dc != 0 || (first & (kLowFrequencyBits & ~1u)) != 0;
        levels[0] = static_cast<int16_t>(dc);
        if constexpr (kRecon) dequant[0] = static_cast<int16_t>(8 * dc);
    }
    return count + (low ? kLowFrequencyLevelFlag : 0);
}

// Calls f with the cheapest exact divider for a non-intra matrix.
template <class F>
inline int32_t WithNonIntraDivide(const uint16_t* matrix, F f) {
    const int32_t s = UniformNonIntraScale(matrix);
    if (s == 1) return f(ShiftDivide{});
    if (s > 1) return f(ReciprocalDivide{_mm256_set1_epi16(static_cast<int16_t>(kReciprocals.r[s]))});
    return f(FloatDivide{});
}

template <Kind kKind, bool kRecon>
int32_t Quantise8x8(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    if constexpr (kKind == Kind::kInter) {
        return WithNonIntraDivide(matrix, [&](auto divide) {
            return Quantise8x8With<kKind, kRecon>(levels, dequant, coef, matrix, divide);
        });
    } else {
        return Quantise8x8With<kKind, kRecon>(levels, dequant, coef, matrix, FloatDivide{});
    }
}

inline __m256i LoadRegion(const void* p) {
    const auto* row = static_cast<const int16_t*>(p);
    auto half = [row](int r) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(row + 8 * r)); };
    return _mm256_setr_m128i(_mm_unpacklo_epi64(half(0), half(1)), _mm_unpacklo_epi64(half(2), half(3)));
}

// Rows 0..3, columns 0..3 in one step.
template <bool kRecon, class Divide>
int32_t QuantiseInter4x4With(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix,
                             Divide divide) {
    const __m256i c = LoadRegion(coef);
    const __m256i m = LoadRegion(matrix);
    Step s;
    __m256i l = _mm256_setzero_si256(), d = _mm256_setzero_si256();
    uint32_t bits = 0;
    if (QuantiseStep<Kind::kInter, kRecon, false>(c, m, s, divide)) {
        // Lanes: row 0 columns 0..3, row 1, row 2, row 3; levels 0, 1 and
        // 8 are lanes 0, 1 and 4, bits 0, 1 and 4.
        bits = NonzeroBits(s.nonzero, _mm256_setzero_si256());
        l = s.levels;
        if constexpr (kRecon) d = s.dequant;
    }
    const __m128i l01 = _mm256_castsi256_si128(l), l23 = _mm256_extracti128_si256(l, 1);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(levels), l01);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + 8), _mm_unpackhi_epi64(l01, l01));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + 16), l23);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(levels + 24), _mm_unpackhi_epi64(l23, l23));
    if constexpr (kRecon) {
        const __m128i zero = _mm_setzero_si128();
        const __m128i d01 = _mm256_castsi256_si128(d), d23 = _mm256_extracti128_si256(d, 1);
        // Rows as (row 0 | row 1) and (row 2 | row 3) with columns 4..7 zero.
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dequant),
                            _mm256_setr_m128i(_mm_move_epi64(d01), _mm_unpackhi_epi64(d01, zero)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dequant + 16),
                            _mm256_setr_m128i(_mm_move_epi64(d23), _mm_unpackhi_epi64(d23, zero)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dequant + 32), _mm256_setzero_si256());
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(dequant + 48), _mm256_setzero_si256());
    }
    return BitCount(bits) + ((bits & 0x13) != 0 ? kLowFrequencyLevelFlag : 0);
}

template <bool kRecon>
int32_t QuantiseInter4x4(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    return WithNonIntraDivide(matrix, [&](auto divide) {
        return QuantiseInter4x4With<kRecon>(levels, dequant, coef, matrix, divide);
    });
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

QuantiserTable Avx2Quantisers(IntraRounding rounding) {
    const bool low = rounding == IntraRounding::kLow;
    // Aggregate initialisation: no constructor of the shared type is emitted here.
    return QuantiserTable{.quantiseIntraRecon = low ? IntraRecon<Kind::kIntraLow> : IntraRecon<Kind::kIntra>,
                          .quantiseInterRecon = InterRecon,
                          .quantiseInter4x4Recon = Inter4x4Recon,
                          .quantiseIntra = low ? Intra<Kind::kIntraLow> : Intra<Kind::kIntra>,
                          .quantiseInter = Inter,
                          .quantiseInter4x4 = Inter4x4};
}

}  // namespace mpeg1enc
