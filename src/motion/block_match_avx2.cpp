// AVX2 half-sample neighbour costs: a 256-bit register holds the same row of
// two candidates (left and right, or above and below), so one vpsadbw against
// the current row, repeated in both halves, serves two costs.  Same rounding
// as the SSE2 and plain versions, so the sums are identical.
#include <immintrin.h>

#include "motion/block_match.h"

namespace mpeg1enc {

namespace {

inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline __m256i Pair(__m128i lo, __m128i hi) { return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1); }
inline uint32_t Lanes(__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
}

// One reference row: its full samples, and its half-sample rows left of and
// right of each sample side by side, with the parities of their pair sums.
struct HalfRow {
    __m128i c;
    __m256i half, odd;
};
inline HalfRow LoadHalfRow(const uint8_t* p) {
    const __m128i l = Load16(p - 1), c = Load16(p), r = Load16(p + 1);
    const __m256i a = Pair(l, c), b = Pair(c, r);
    return {c, _mm256_avg_epu8(a, b), _mm256_xor_si256(a, b)};
}
// (a + b + c + d + 2) >> 2 from the two pair averages: their pavgb rounds up
// twice, one too many exactly when they differ in parity and a pair sum was odd.
inline __m256i Diagonal(const HalfRow& top, const HalfRow& bottom) {
    const __m256i excess = _mm256_and_si256(
        _mm256_and_si256(_mm256_xor_si256(top.half, bottom.half), _mm256_or_si256(top.odd, bottom.odd)),
        _mm256_set1_epi8(1));
    return _mm256_sub_epi8(_mm256_avg_epu8(top.half, bottom.half), excess);
}

void Avx2SadHalfNeighbours16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride, uint32_t* costs) {
    __m256i accUp = _mm256_setzero_si256();        // (-1,-1) | (1,-1)
    __m256i accMid = _mm256_setzero_si256();       // (-1,0) | (1,0)
    __m256i accDown = _mm256_setzero_si256();      // (-1,1) | (1,1)
    __m256i accVertical = _mm256_setzero_si256();  // (0,-1) | (0,1)
    const HalfRow above = LoadHalfRow(ref - stride);
    HalfRow mid = LoadHalfRow(ref);
    __m256i up = Diagonal(above, mid);
    __m256i top = Pair(above.c, mid.c);
    for (int r = 0; r < 16; ++r, cur += stride) {
        ref += stride;
        const HalfRow below = LoadHalfRow(ref);
        const __m256i down = Diagonal(mid, below);
        const __m256i bottom = Pair(mid.c, below.c);
        const __m256i c = _mm256_broadcastsi128_si256(Load16(cur));
        accUp = _mm256_add_epi32(accUp, _mm256_sad_epu8(c, up));
        accMid = _mm256_add_epi32(accMid, _mm256_sad_epu8(c, mid.half));
        accDown = _mm256_add_epi32(accDown, _mm256_sad_epu8(c, down));
        accVertical = _mm256_add_epi32(accVertical, _mm256_sad_epu8(c, _mm256_avg_epu8(top, bottom)));
        mid = below;
        up = down;
        top = bottom;
    }
    costs[0] = Lanes(_mm256_castsi256_si128(accUp));
    costs[1] = Lanes(_mm256_castsi256_si128(accVertical));
    costs[2] = Lanes(_mm256_extracti128_si256(accUp, 1));
    costs[3] = Lanes(_mm256_castsi256_si128(accMid));
    costs[4] = Lanes(_mm256_extracti128_si256(accMid, 1));
    costs[5] = Lanes(_mm256_castsi256_si128(accDown));
    costs[6] = Lanes(_mm256_extracti128_si256(accVertical, 1));
    costs[7] = Lanes(_mm256_extracti128_si256(accDown, 1));
}

}  // namespace

void FillSadOpsAvx2(SadOps& ops) { ops.sadHalfNeighbours16x16 = Avx2SadHalfNeighbours16x16; }

}  // namespace mpeg1enc
