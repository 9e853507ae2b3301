// The reduction's SSE2 step, shared by the SSE2 and the AVX2 probe.  This
// header is compiled with different instruction sets in different files, so
// its function has internal linkage: the linker must never merge an
// AVX2-built copy into code that runs on a plain SSE2 processor.
#pragma once

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

namespace mpeg1enc::probe_detail {

// Four 32-bit sums of the 4x4 blocks under 16 columns of four rows.
static inline __m128i BlockSums16(const uint8_t* p, int32_t stride) {
    const __m128i zero = _mm_setzero_si128();
    __m128i lo = zero, hi = zero;
    for (int32_t r = 0; r < 4; ++r, p += stride) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        lo = _mm_add_epi16(lo, _mm_unpacklo_epi8(x, zero));
        hi = _mm_add_epi16(hi, _mm_unpackhi_epi8(x, zero));
    }
    const __m128i ones = _mm_set1_epi16(1);
    const __m128i pairs = _mm_packs_epi32(_mm_madd_epi16(lo, ones), _mm_madd_epi16(hi, ones));  // <= 2040
    return _mm_madd_epi16(pairs, ones);
}

// The rounded means of the four 4x4 blocks under 16 columns, into dst[0..3].
static inline void ReduceSixteenColumns(const uint8_t* src, int32_t stride, uint8_t* dst) {
    const __m128i a = _mm_srli_epi32(_mm_add_epi32(BlockSums16(src, stride), _mm_set1_epi32(8)), 4);
    const __m128i words = _mm_packs_epi32(a, a);
    const int32_t four = _mm_cvtsi128_si32(_mm_packus_epi16(words, words));
    std::memcpy(dst, &four, 4);
}

}  // namespace mpeg1enc::probe_detail
