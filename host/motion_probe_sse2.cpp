// SSE2 motion probe.  Reduction: four rows widened to 16 bits and added,
// then two multiply-adds by one sum the columns in fours.  Search: the
// current 4x4 block and each candidate are gathered into one register of
// four 4-byte rows, so that one SAD instruction scores a candidate.
#include <emmintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "motion_probe.h"
#include "motion_probe_block_sums.h"

namespace mpeg1enc {

namespace {
namespace sse2 {

uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Rows of a 4x4 block, one after the other.
__m128i Block(const uint8_t* p, int32_t stride) {
    const __m128i r0 = _mm_cvtsi32_si128(static_cast<int>(Load32(p)));
    const __m128i r1 = _mm_cvtsi32_si128(static_cast<int>(Load32(p + stride)));
    const __m128i r2 = _mm_cvtsi32_si128(static_cast<int>(Load32(p + 2 * stride)));
    const __m128i r3 = _mm_cvtsi32_si128(static_cast<int>(Load32(p + 3 * stride)));
    return _mm_unpacklo_epi64(_mm_unpacklo_epi32(r0, r1), _mm_unpacklo_epi32(r2, r3));
}

}  // namespace sse2
}  // namespace

void ReduceLumaSse2(const uint8_t* luma, int32_t width, int32_t height, uint8_t* out, int32_t outStride) {
    const __m128i round = _mm_set1_epi32(8);
    for (int32_t y = 0; y < height / 4; ++y) {
        const uint8_t* src = luma + static_cast<std::ptrdiff_t>(y) * 4 * width;
        uint8_t* dst = out + static_cast<std::ptrdiff_t>(y) * outStride;
        int32_t x = 0;
        for (; x + 32 <= width; x += 32) {
            const __m128i a = _mm_srli_epi32(_mm_add_epi32(probe_detail::BlockSums16(src + x, width), round), 4);
            const __m128i b = _mm_srli_epi32(_mm_add_epi32(probe_detail::BlockSums16(src + x + 16, width), round), 4);
            const __m128i words = _mm_packs_epi32(a, b);
            _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + x / 4), _mm_packus_epi16(words, words));
        }
        if (x < width) probe_detail::ReduceSixteenColumns(src + x, width, dst + x / 4);  // widths are multiples of 16
    }
}

uint64_t ProbeSearchSse2(const uint8_t* current, const uint8_t* previous, int32_t stride, int32_t lw, int32_t lh,
                         int32_t range, uint16_t* bestSad) {
    if (range > 4) return ProbeSearchReference(current, previous, stride, lw, lh, range, bestSad);
    const int32_t cols = lw / 4, rows = lh / 4;
    uint64_t total = 0;
    for (int32_t my = 0; my < rows; ++my) {
        const int32_t y0 = my * 4;
        const int32_t dyLo = std::max(-range, -y0), dyHi = std::min(range, lh - 4 - y0);
        for (int32_t mx = 0; mx < cols; ++mx) {
            const int32_t x0 = mx * 4;
            const int32_t dxLo = std::max(-range, -x0), dxHi = std::min(range, lw - 4 - x0);
            const __m128i c = sse2::Block(current + static_cast<std::ptrdiff_t>(y0) * stride + x0, stride);
            uint32_t best = UINT32_MAX;
            for (int32_t dy = dyLo; dy <= dyHi; ++dy) {
                const uint8_t* p = previous + static_cast<std::ptrdiff_t>(y0 + dy) * stride + x0;
                for (int32_t dx = dxLo; dx <= dxHi; ++dx) {
                    const __m128i s = _mm_sad_epu8(sse2::Block(p + dx, stride), c);
                    const uint32_t sad = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_add_epi32(s, _mm_srli_si128(s, 8))));
                    best = std::min(best, sad);
                }
            }
            bestSad[static_cast<size_t>(my) * cols + mx] = static_cast<uint16_t>(best);
            total += best;
        }
    }
    return total;
}

}  // namespace mpeg1enc
