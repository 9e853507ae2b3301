// SSE2 SATD (satd.cpp, satd_kernels.h): a register holds one row of one
// 8x8 quarter, so each half of the block is two groups of eight rows.
#include <emmintrin.h>

#include "motion/block_match.h"
#include "motion/satd_kernels.h"

namespace mpeg1enc {

namespace {

using namespace satd_detail;

// Supplies the SSE2 register operations that the shared SATD kernel template is instantiated with,
// and fills the operation table with one instance for each half-sample case. Differences loads
// eight rows of sixteen samples as signed 16-bit lanes, the arithmetic and unpack methods work on
// such lanes, and TwiceAdded and Sum reduce them to one 32-bit total.
struct Sse2Lanes {
    using Vec = __m128i;
    static constexpr int kGroups = 2;
    template <int HalfX, int HalfY>
    static void Differences(const uint8_t* cur, const uint8_t* ref, int32_t stride, Vec (*groups)[8]) {
        const __m128i zero = _mm_setzero_si128();
        for (int r = 0; r < 8; ++r, cur += stride, ref += stride) {
            const __m128i c = Load16<Sse2Lanes>(cur), p = PredictionRow<Sse2Lanes, HalfX, HalfY>(ref, stride);
            // Interleaving with zero widens the unsigned bytes to 16 bits, so a difference keeps
            // its sign: 10 - 200 gives -190. Columns 0-7 go to group 0, columns 8-15 to group 1.
            groups[0][r] = _mm_sub_epi16(_mm_unpacklo_epi8(c, zero), _mm_unpacklo_epi8(p, zero));
            groups[1][r] = _mm_sub_epi16(_mm_unpackhi_epi8(c, zero), _mm_unpackhi_epi8(p, zero));
        }
    }
    static Vec Add16(Vec a, Vec b) { return _mm_add_epi16(a, b); }
    static Vec Sub16(Vec a, Vec b) { return _mm_sub_epi16(a, b); }
    static Vec Max16(Vec a, Vec b) { return _mm_max_epi16(a, b); }
    static Vec Abs16(Vec a) { return _mm_max_epi16(a, _mm_sub_epi16(_mm_setzero_si128(), a)); }
    static Vec UnpackLo16(Vec a, Vec b) { return _mm_unpacklo_epi16(a, b); }
    static Vec UnpackHi16(Vec a, Vec b) { return _mm_unpackhi_epi16(a, b); }
    static Vec UnpackLo32(Vec a, Vec b) { return _mm_unpacklo_epi32(a, b); }
    static Vec UnpackHi32(Vec a, Vec b) { return _mm_unpackhi_epi32(a, b); }
    static Vec UnpackLo64(Vec a, Vec b) { return _mm_unpacklo_epi64(a, b); }
    static Vec UnpackHi64(Vec a, Vec b) { return _mm_unpackhi_epi64(a, b); }
    static Vec Zero() { return _mm_setzero_si128(); }
    // The multiply-add doubles and widens in one step: neighbouring lanes 3 and 5 add 16 to a
    // 32-bit lane.
    static Vec TwiceAdded(Vec acc, Vec v) { return _mm_add_epi32(acc, _mm_madd_epi16(v, _mm_set1_epi16(2))); }
    static uint32_t Sum(Vec acc) {
        // Folding twice leaves the total in the lowest lane: 1, 2, 3, 4 give 4 and 6, then 10.
        acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 8));
        acc = _mm_add_epi32(acc, _mm_srli_si128(acc, 4));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(acc));
    }
};

}  // namespace

void FillSatdOpsSse2(SadOps& ops) {
    // The index is 2 * HalfX + HalfY.
    ops.satdHalf16x16[0] = SatdHalf16x16<Sse2Lanes, 0, 0>;
    ops.satdHalf16x16[1] = SatdHalf16x16<Sse2Lanes, 0, 1>;
    ops.satdHalf16x16[2] = SatdHalf16x16<Sse2Lanes, 1, 0>;
    ops.satdHalf16x16[3] = SatdHalf16x16<Sse2Lanes, 1, 1>;
}

}  // namespace mpeg1enc
