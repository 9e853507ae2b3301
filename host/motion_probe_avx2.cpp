// AVX2 motion probe.  Reduction: 32 columns per step, as in the SSE2
// version.  Search: MPSADBW scores eight horizontal displacements of a
// 4-sample row at once; two rows share a 256-bit register, and the
// displacements a block may not use are masked before the minimum.  The
// ninth horizontal displacement (+4) is one plain SAD of the four rows.
#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "motion_probe.h"
#include "motion_probe_block_sums.h"

namespace mpeg1enc {

namespace {
namespace avx2 {

// Eight 32-bit block sums under 32 columns, in order.
__m256i BlockSums32(const uint8_t* p, int32_t stride) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i lo = zero, hi = zero;
    for (int32_t r = 0; r < 4; ++r, p += stride) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        lo = _mm256_add_epi16(lo, _mm256_unpacklo_epi8(x, zero));
        hi = _mm256_add_epi16(hi, _mm256_unpackhi_epi8(x, zero));
    }
    // Per 128-bit lane the unpacks split columns 0-7 / 8-15, so the packed
    // pair sums come out in column order within each lane.
    const __m256i ones = _mm256_set1_epi16(1);
    return _mm256_madd_epi16(_mm256_packs_epi32(_mm256_madd_epi16(lo, ones), _mm256_madd_epi16(hi, ones)), ones);
}

__m256i TwoRows(const uint8_t* a, const uint8_t* b) {
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a))),
                                   _mm_loadu_si128(reinterpret_cast<const __m128i*>(b)), 1);
}

__m256i TwoRows32(const uint8_t* a, const uint8_t* b) {
    int32_t x, y;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_cvtsi32_si128(x)), _mm_cvtsi32_si128(y), 1);
}

}  // namespace avx2
}  // namespace

void ReduceLumaAvx2(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out, int32_t outStride) {
    const __m256i round = _mm256_set1_epi32(8);
    for (int32_t y = 0; y < height / 4; ++y) {
        const uint8_t* src = luma + static_cast<std::ptrdiff_t>(y) * 4 * width;
        uint8_t* dst = out + static_cast<std::ptrdiff_t>(y) * outStride;
        int32_t x = 0;
        for (; x + 32 <= width; x += 32) {
            const __m256i g = _mm256_srli_epi32(_mm256_add_epi32(avx2::BlockSums32(src + x, width), round), 4);
            const __m128i words = _mm_packs_epi32(_mm256_castsi256_si128(g), _mm256_extracti128_si256(g, 1));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x / 4), _mm_packus_epi16(words, words));
        }
        if (x < width) probe_detail::ReduceSixteenColumns(src + x, width, dst + x / 4);  // widths are multiples of 16
    }
}

uint64_t ProbeSearchAvx2(const uint8_t* current, const uint8_t* previous, int32_t stride, int32_t lw, int32_t lh,
                         int32_t range, uint16_t* bestSad) {
    if (range > 4) return ProbeSearchReference(current, previous, stride, lw, lh, range, bestSad);
    const int32_t cols = lw / 4, rows = lh / 4;
    // Lane i of the low result is displacement i - 4; lane 4 of the high
    // result (offset 4) is displacement +4.
    const __m128i lane = _mm_setr_epi16(-4, -3, -2, -1, 0, 1, 2, 3);
    const __m128i all = _mm_set1_epi16(-1);
    uint64_t total = 0;
    for (int32_t my = 0; my < rows; ++my) {
        const int32_t y0 = my * 4;
        const int32_t dyLo = std::max(-range, -y0), dyHi = std::min(range, lh - 4 - y0);
        for (int32_t mx = 0; mx < cols; ++mx) {
            const int32_t x0 = mx * 4;
            const int32_t dxLo = std::max(-range, -x0), dxHi = std::min(range, lw - 4 - x0);
            const uint8_t* c = current + static_cast<std::ptrdiff_t>(y0) * stride + x0;
            const __m256i c01 = avx2::TwoRows32(c, c + stride);
            const __m256i c23 = avx2::TwoRows32(c + 2 * stride, c + 3 * stride);
            // Displacement +4 alone, by SAD: the block's rows in the high
            // dwords of each lane (rows 0 and 2 low lane, 1 and 3 high).
            const __m256i c4 = _mm256_blend_epi32(_mm256_slli_si256(c01, 8), _mm256_slli_si256(c23, 12), 0x88);
            __m128i minLo = all, minHi = all;
            // The loads start 4 samples left of the block: inside the margin at the edge.
            // Rows k and k + 1 in one register serve displacements k and k - 2.
            const uint8_t* p = previous + static_cast<std::ptrdiff_t>(y0 + dyLo) * stride + x0 - 4;
            __m256i next = avx2::TwoRows(p, p + stride), after = avx2::TwoRows(p + stride, p + 2 * stride);
            for (int32_t dy = dyLo; dy <= dyHi; ++dy, p += stride) {
                const __m256i p01 = next;
                const __m256i p23 = avx2::TwoRows(p + 2 * stride, p + 3 * stride);
                next = after;
                after = p23;
                const __m256i lo = _mm256_add_epi16(_mm256_mpsadbw_epu8(p01, c01, 0x00),
                                                    _mm256_mpsadbw_epu8(p23, c23, 0x00));
                minLo = _mm_min_epu16(minLo, _mm_add_epi16(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)));
                // Samples 8-11 of each window (4 right of the block) beside c4's rows;
                // the high 64-bit half of each lane's SAD is the part wanted.
                const __m256i p4 = _mm256_blend_epi32(p01, _mm256_slli_si256(p23, 4), 0x88);
                const __m256i sad = _mm256_sad_epu8(p4, c4);
                minHi = _mm_min_epu16(minHi, _mm_add_epi64(_mm256_castsi256_si128(sad), _mm256_extracti128_si256(sad, 1)));
            }
            const __m128i invalid = _mm_or_si128(_mm_cmpgt_epi16(_mm_set1_epi16(static_cast<int16_t>(dxLo)), lane),
                                                 _mm_cmpgt_epi16(lane, _mm_set1_epi16(static_cast<int16_t>(dxHi))));
            uint32_t best = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_or_si128(minLo, invalid)))) & 0xFFFF;
            if (dxHi >= 4) best = std::min(best, static_cast<uint32_t>(_mm_extract_epi16(minHi, 4)));
            bestSad[static_cast<size_t>(my) * cols + mx] = static_cast<uint16_t>(best);
            total += best;
        }
    }
    return total;
}

}  // namespace mpeg1enc
