// Nonzero flags as bytes, two 16-byte groups of scan positions per register.
// vpshufb gathers only within a 128-bit half, so each half sees all four
// source groups: the two packed registers and their copies with the halves
// swapped.
#include <immintrin.h>

#include "bitstream/block_scan.h"
#include "transform/scan_order.h"

namespace mpeg1enc {
namespace {

// Packing raster rows 0..15 with 16..31 leaves, in each packed register,
// half 0 = raster {0..7, 16..23} and half 1 = {8..15, 24..31} (and the same
// for 32..63 in the second register).
constexpr int32_t SourceHalf(int32_t raster) { return (raster >> 3) & 1; }
constexpr int32_t SourceByte(int32_t raster) { return (raster & 7) + ((raster >> 4) & 1) * 8; }

// kShuffle[o][s][32]: scan positions 32 o .. 32 o + 31 gathered from source
// s: 0 the low packed register, 1 it with halves swapped, 2 the high packed
// register, 3 it swapped; 0x80 (a zero byte) where the position comes from
// another source.
struct Shuffles {
    alignas(32) uint8_t t[2][4][32];
};
constexpr Shuffles MakeShuffles() {
    Shuffles s{};
    for (int32_t o = 0; o < 2; ++o)
        for (int32_t half = 0; half < 2; ++half)
            for (int32_t i = 0; i < 16; ++i) {
                const int32_t raster = kZigzag[32 * o + 16 * half + i];
                const int32_t source = (raster >= 32 ? 2 : 0) + (SourceHalf(raster) == half ? 0 : 1);
                for (int32_t k = 0; k < 4; ++k)
                    s.t[o][k][16 * half + i] = k == source ? static_cast<uint8_t>(SourceByte(raster)) : 0x80;
            }
    return s;
}
constexpr Shuffles kShuffles = MakeShuffles();

inline __m256i Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline __m256i Table(int32_t o, int32_t s) {
    return _mm256_load_si256(reinterpret_cast<const __m256i*>(kShuffles.t[o][s]));
}

}  // namespace

uint64_t ZigzagNonzeroMaskAvx2(const int16_t* levels) {
    const __m256i zero = _mm256_setzero_si256();
    __m256i src[4];
    src[0] = _mm256_packs_epi16(_mm256_cmpeq_epi16(Load(levels), zero), _mm256_cmpeq_epi16(Load(levels + 16), zero));
    src[2] = _mm256_packs_epi16(_mm256_cmpeq_epi16(Load(levels + 32), zero), _mm256_cmpeq_epi16(Load(levels + 48), zero));
    src[1] = _mm256_permute2x128_si256(src[0], src[0], 0x01);
    src[3] = _mm256_permute2x128_si256(src[2], src[2], 0x01);
    uint64_t zeros = 0;
    for (int32_t o = 0; o < 2; ++o) {
        const __m256i scan = _mm256_or_si256(
            _mm256_or_si256(_mm256_shuffle_epi8(src[0], Table(o, 0)), _mm256_shuffle_epi8(src[1], Table(o, 1))),
            _mm256_or_si256(_mm256_shuffle_epi8(src[2], Table(o, 2)), _mm256_shuffle_epi8(src[3], Table(o, 3))));
        zeros |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(scan))) << (32 * o);
    }
    return ~zeros;
}

}  // namespace mpeg1enc
