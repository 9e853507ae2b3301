// AVX2 SATD (satd.cpp, satd_kernels.h): a row of 16 differences in 16-bit
// lanes holds the same row of the left and the right 8x8 quarter, one per
// 128-bit half, and the per-half unpacks transpose both at once, so one
// group of eight rows serves two quarters.
#include <immintrin.h>

#include "motion/block_match.h"
#include "motion/satd_kernels.h"

namespace mpeg1enc {

namespace {

using namespace satd_detail;

struct Avx2Lanes {
    using Vec = __m256i;
    static constexpr int kGroups = 1;
    template <int HalfX, int HalfY>
    static void Differences(const uint8_t* cur, const uint8_t* ref, int32_t stride, Vec (*groups)[8]) {
        for (int r = 0; r < 8; ++r, cur += stride, ref += stride)
            groups[0][r] = _mm256_sub_epi16(_mm256_cvtepu8_epi16(Load16<Avx2Lanes>(cur)),
                                            _mm256_cvtepu8_epi16(PredictionRow<Avx2Lanes, HalfX, HalfY>(ref, stride)));
    }
    static Vec Add16(Vec a, Vec b) { return _mm256_add_epi16(a, b); }
    static Vec Sub16(Vec a, Vec b) { return _mm256_sub_epi16(a, b); }
    static Vec Max16(Vec a, Vec b) { return _mm256_max_epi16(a, b); }
    static Vec Abs16(Vec a) { return _mm256_abs_epi16(a); }
    static Vec UnpackLo16(Vec a, Vec b) { return _mm256_unpacklo_epi16(a, b); }
    static Vec UnpackHi16(Vec a, Vec b) { return _mm256_unpackhi_epi16(a, b); }
    static Vec UnpackLo32(Vec a, Vec b) { return _mm256_unpacklo_epi32(a, b); }
    static Vec UnpackHi32(Vec a, Vec b) { return _mm256_unpackhi_epi32(a, b); }
    static Vec UnpackLo64(Vec a, Vec b) { return _mm256_unpacklo_epi64(a, b); }
    static Vec UnpackHi64(Vec a, Vec b) { return _mm256_unpackhi_epi64(a, b); }
    static Vec Zero() { return _mm256_setzero_si256(); }
    static Vec TwiceAdded(Vec acc, Vec v) { return _mm256_add_epi32(acc, _mm256_madd_epi16(v, _mm256_set1_epi16(2))); }
    static uint32_t Sum(Vec acc) {
        __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
        sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 8));
        sum = _mm_add_epi32(sum, _mm_srli_si128(sum, 4));
        return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
    }
};

}  // namespace

void FillSatdOpsAvx2(SadOps& ops) {
    ops.satdHalf16x16[0] = SatdHalf16x16<Avx2Lanes, 0, 0>;
    ops.satdHalf16x16[1] = SatdHalf16x16<Avx2Lanes, 0, 1>;
    ops.satdHalf16x16[2] = SatdHalf16x16<Avx2Lanes, 1, 0>;
    ops.satdHalf16x16[3] = SatdHalf16x16<Avx2Lanes, 1, 1>;
}

}  // namespace mpeg1enc
