// SSE2 SAD building blocks: psadbw sums eight absolute differences per
// 64-bit lane exactly, so the results equal the plain sums.
#include <emmintrin.h>

#include "motion/block_match.h"
#include "motion/block_match_kernels.h"

namespace mpeg1enc {

namespace {

using namespace block_match_detail;

inline __m128i Load8(const uint8_t* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline __m128i Load16(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline uint32_t Lanes(__m128i v) {
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v) + _mm_cvtsi128_si32(_mm_srli_si128(v, 8)));
}

struct Sse2Sad {
    static uint32_t Sad8(const uint8_t* a, const uint8_t* b) {
        return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_sad_epu8(Load8(a), Load8(b))));
    }
    static uint32_t Sad16(const uint8_t* a, const uint8_t* b) { return Lanes(_mm_sad_epu8(Load16(a), Load16(b))); }
};

uint32_t Sse2Sad16x16(const uint8_t* a, const uint8_t* b, int32_t stride) {
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 2, a += 2 * stride, b += 2 * stride) {
        acc0 = _mm_add_epi32(acc0, _mm_sad_epu8(Load16(a), Load16(b)));
        acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(Load16(a + stride), Load16(b + stride)));
    }
    return Lanes(_mm_add_epi32(acc0, acc1));
}

// Two rows of a packed 8x8 block are 16 contiguous bytes; pair them with the
// matching halves of two plane rows.
uint32_t Sse2SadPacked16x16(const uint8_t* cur, const uint8_t* pred, int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    for (int half = 0; half < 2; ++half, pred += 128) {
        for (int r = 0; r < 8; r += 2, cur += 2 * stride) {
            const __m128i left = _mm_unpacklo_epi64(Load8(cur), Load8(cur + stride));
            const __m128i right = _mm_unpacklo_epi64(Load8(cur + 8), Load8(cur + stride + 8));
            acc = _mm_add_epi32(acc, _mm_sad_epu8(left, Load16(pred + 8 * r)));
            acc = _mm_add_epi32(acc, _mm_sad_epu8(right, Load16(pred + 64 + 8 * r)));
        }
    }
    return Lanes(acc);
}

// Half-sample costs form each 16-sample row of the prediction in a register
// and take its SAD at once (no packed prediction is stored).
uint32_t Sse2SadHalfY16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    __m128i acc = _mm_setzero_si128();
    __m128i above = Load16(ref);
    for (int r = 0; r < 16; ++r, cur += stride) {
        ref += stride;
        const __m128i below = Load16(ref);
        acc = _mm_add_epi32(acc, _mm_sad_epu8(Load16(cur), _mm_avg_epu8(above, below)));
        above = below;
    }
    return Lanes(acc);
}

uint32_t Sse2SadHalfX16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 2, cur += 2 * stride, ref += 2 * stride) {
        acc0 = _mm_add_epi32(acc0, _mm_sad_epu8(Load16(cur), _mm_avg_epu8(Load16(ref), Load16(ref + 1))));
        acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(Load16(cur + stride),
                                                _mm_avg_epu8(Load16(ref + stride), Load16(ref + stride + 1))));
    }
    return Lanes(_mm_add_epi32(acc0, acc1));
}

// pavgb of the two pair averages rounds up twice; it exceeds
// (a + b + c + d + 2) >> 2 by one exactly when the pair averages differ in
// parity and at least one pair sum was odd.
uint32_t Sse2SadHalfXY16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    const __m128i one = _mm_set1_epi8(1);
    __m128i acc = _mm_setzero_si128();
    __m128i a = Load16(ref), b = Load16(ref + 1);
    __m128i top = _mm_avg_epu8(a, b), topOdd = _mm_xor_si128(a, b);
    for (int r = 0; r < 16; ++r, cur += stride) {
        ref += stride;
        const __m128i c = Load16(ref), d = Load16(ref + 1);
        const __m128i bottom = _mm_avg_epu8(c, d), bottomOdd = _mm_xor_si128(c, d);
        const __m128i excess =
            _mm_and_si128(_mm_and_si128(_mm_xor_si128(top, bottom), _mm_or_si128(topOdd, bottomOdd)), one);
        const __m128i pred = _mm_sub_epi8(_mm_avg_epu8(top, bottom), excess);
        acc = _mm_add_epi32(acc, _mm_sad_epu8(Load16(cur), pred));
        top = bottom;
        topOdd = bottomOdd;
    }
    return Lanes(acc);
}

// One reference row as its full samples and its two horizontal half-sample
// rows (left of and right of each sample), with the parities the diagonal
// rounding needs.
struct HalfRow {
    __m128i c, left, right, leftOdd, rightOdd;
};
inline HalfRow LoadHalfRow(const uint8_t* p) {
    const __m128i l = Load16(p - 1), c = Load16(p), r = Load16(p + 1);
    return {c, _mm_avg_epu8(l, c), _mm_avg_epu8(c, r), _mm_xor_si128(l, c), _mm_xor_si128(c, r)};
}
inline __m128i Diagonal(__m128i top, __m128i topOdd, __m128i bottom, __m128i bottomOdd) {
    const __m128i excess = _mm_and_si128(_mm_and_si128(_mm_xor_si128(top, bottom), _mm_or_si128(topOdd, bottomOdd)),
                                         _mm_set1_epi8(1));
    return _mm_sub_epi8(_mm_avg_epu8(top, bottom), excess);
}

// Each prediction row between reference rows j and j + 1 serves the
// candidates below the centre for current row j and those above it for
// current row j + 1, so every one is formed once.
void Sse2SadHalfNeighbours16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride, uint32_t* costs) {
    __m128i acc[8];
    for (__m128i& a : acc) a = _mm_setzero_si128();
    HalfRow above = LoadHalfRow(ref - stride);
    HalfRow mid = LoadHalfRow(ref);
    __m128i upLeft = Diagonal(above.left, above.leftOdd, mid.left, mid.leftOdd);
    __m128i up = _mm_avg_epu8(above.c, mid.c);
    __m128i upRight = Diagonal(above.right, above.rightOdd, mid.right, mid.rightOdd);
    for (int r = 0; r < 16; ++r, cur += stride) {
        ref += stride;
        const HalfRow below = LoadHalfRow(ref);
        const __m128i downLeft = Diagonal(mid.left, mid.leftOdd, below.left, below.leftOdd);
        const __m128i down = _mm_avg_epu8(mid.c, below.c);
        const __m128i downRight = Diagonal(mid.right, mid.rightOdd, below.right, below.rightOdd);
        const __m128i c = Load16(cur);
        acc[0] = _mm_add_epi32(acc[0], _mm_sad_epu8(c, upLeft));
        acc[1] = _mm_add_epi32(acc[1], _mm_sad_epu8(c, up));
        acc[2] = _mm_add_epi32(acc[2], _mm_sad_epu8(c, upRight));
        acc[3] = _mm_add_epi32(acc[3], _mm_sad_epu8(c, mid.left));
        acc[4] = _mm_add_epi32(acc[4], _mm_sad_epu8(c, mid.right));
        acc[5] = _mm_add_epi32(acc[5], _mm_sad_epu8(c, downLeft));
        acc[6] = _mm_add_epi32(acc[6], _mm_sad_epu8(c, down));
        acc[7] = _mm_add_epi32(acc[7], _mm_sad_epu8(c, downRight));
        mid = below;
        upLeft = downLeft;
        up = down;
        upRight = downRight;
    }
    for (int k = 0; k < 8; ++k) costs[k] = Lanes(acc[k]);
}

uint32_t Sse2SadAverage16x16(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int32_t stride) {
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 2, cur += 2 * stride, a += 2 * stride, b += 2 * stride) {
        acc0 = _mm_add_epi32(acc0, _mm_sad_epu8(Load16(cur), _mm_avg_epu8(Load16(a), Load16(b))));
        acc1 = _mm_add_epi32(acc1, _mm_sad_epu8(Load16(cur + stride),
                                                _mm_avg_epu8(Load16(a + stride), Load16(b + stride))));
    }
    return Lanes(_mm_add_epi32(acc0, acc1));
}

// Sums only grow and an abandoned candidate returns best + 1 wherever it
// stops, so the rows are summed in a register and tested every four rows.
uint32_t Sse2Sad16x16Kernel(MatchCache& c, bool newBlock, const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    if (newBlock) c.best0 = 0xffff;
    __m128i acc = _mm_setzero_si128();
    for (int r = 0; r < 16; r += 4, cur += 4 * stride, ref += 4 * stride) {
        const __m128i s01 = _mm_add_epi32(_mm_sad_epu8(Load16(cur), Load16(ref)),
                                          _mm_sad_epu8(Load16(cur + stride), Load16(ref + stride)));
        const __m128i s23 = _mm_add_epi32(_mm_sad_epu8(Load16(cur + 2 * stride), Load16(ref + 2 * stride)),
                                          _mm_sad_epu8(Load16(cur + 3 * stride), Load16(ref + 3 * stride)));
        acc = _mm_add_epi32(acc, _mm_add_epi32(s01, s23));
        if (Lanes(acc) > c.best0) return c.best0 + 1;
    }
    const uint32_t sum = Lanes(acc);
    c.best0 = sum;
    return sum;
}

}  // namespace

void FillSadOpsSse2(SadOps& ops) {
    ops.kernels[kSad16x16] = Sse2Sad16x16Kernel;
    ops.kernels[kSadSparse64] = SadSparse64Kernel<Sse2Sad>;
    ops.kernels[kSad16x16Profiled] = Sad16x16ProfiledKernel<Sse2Sad>;
    ops.kernels[kSadSparse64Profiled] = SadSparse64ProfiledKernel<Sse2Sad>;
    ops.kernels[kSadSparse32Profiled] = SadSparse32ProfiledKernel<Sse2Sad>;
    ops.sad16x16 = Sse2Sad16x16;
    ops.sadPacked16x16 = Sse2SadPacked16x16;
    ops.sadHalf16x16[0] = Sse2Sad16x16;
    ops.sadHalf16x16[1] = Sse2SadHalfY16x16;
    ops.sadHalf16x16[2] = Sse2SadHalfX16x16;
    ops.sadHalf16x16[3] = Sse2SadHalfXY16x16;
    ops.sadHalfNeighbours16x16 = Sse2SadHalfNeighbours16x16;
    ops.sadAverage16x16 = Sse2SadAverage16x16;
}

}  // namespace mpeg1enc
