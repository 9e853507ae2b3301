// Nonzero flags as bytes, shuffled into scan order sixteen positions at a
// time: each output group gathers its bytes from the four input groups.
#include <tmmintrin.h>

#include <array>

#include "bitstream/block_scan.h"
#include "transform/scan_order.h"

namespace mpeg1enc {
namespace {

// kShuffle[o][g][i]: for scan position 16 o + i, its byte in raster group g
// (raster positions 16 g .. 16 g + 15), or 0x80 (a zero byte) when it lies
// in another group.
constexpr std::array<std::array<std::array<uint8_t, 16>, 4>, 4> MakeShuffles() {
    std::array<std::array<std::array<uint8_t, 16>, 4>, 4> s{};
    for (int32_t o = 0; o < 4; ++o)
        for (int32_t g = 0; g < 4; ++g)
            for (int32_t i = 0; i < 16; ++i) {
                const int32_t raster = kZigzag[16 * o + i];
                s[o][g][i] = raster / 16 == g ? static_cast<uint8_t>(raster % 16) : 0x80;
            }
    return s;
}
alignas(16) constexpr auto kShuffle = MakeShuffles();

}  // namespace

uint64_t ZigzagNonzeroMaskSsse3(const int16_t* levels) {
    const __m128i zero = _mm_setzero_si128();
    __m128i isZero[4];
    for (int32_t g = 0; g < 4; ++g) {
        const __m128i a = _mm_load_si128(reinterpret_cast<const __m128i*>(levels + 16 * g));
        const __m128i b = _mm_load_si128(reinterpret_cast<const __m128i*>(levels + 16 * g + 8));
        isZero[g] = _mm_packs_epi16(_mm_cmpeq_epi16(a, zero), _mm_cmpeq_epi16(b, zero));
    }
    uint64_t zeros = 0;
    for (int32_t o = 0; o < 4; ++o) {
        __m128i scan = _mm_shuffle_epi8(isZero[0], _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle[o][0].data())));
        for (int32_t g = 1; g < 4; ++g)
            scan = _mm_or_si128(scan, _mm_shuffle_epi8(isZero[g], _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle[o][g].data()))));
        zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(scan))) << (16 * o);
    }
    return ~zeros;
}

}  // namespace mpeg1enc
