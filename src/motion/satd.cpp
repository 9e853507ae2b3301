// Plain SATD of a 16x16 block against a half-sample prediction: the sum of
// the absolute 8x8 Hadamard coefficients of the difference, over the
// block's four 8x8 quarters.  The SIMD versions (satd_sse2.cpp,
// satd_avx2.cpp) give the same sums.
#include <cstdlib>

#include "motion/block_match.h"

namespace mpeg1enc {

namespace {

// In place, over the 8 values at d[0], d[step], ..., d[7 * step].
void Hadamard8(int32_t* d, int32_t step) {
    for (int32_t half = 1; half < 8; half <<= 1)
        for (int32_t i = 0; i < 8; i += 2 * half)
            for (int32_t j = i; j < i + half; ++j) {
                const int32_t a = d[j * step], b = d[(j + half) * step];
                d[j * step] = a + b;
                d[(j + half) * step] = a - b;
            }
}

uint32_t SumAbsHadamard8x8(int32_t* block) {
    for (int32_t r = 0; r < 8; ++r) Hadamard8(block + 8 * r, 1);
    for (int32_t c = 0; c < 8; ++c) Hadamard8(block + c, 8);
    uint32_t sum = 0;
    for (int32_t i = 0; i < 64; ++i) sum += static_cast<uint32_t>(std::abs(block[i]));
    return sum;
}

// The prediction's rounding is HalfSampleAt's (block_match.h).
template <int HalfX, int HalfY>
uint32_t PlainSatdHalf16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    int32_t quarter[4][64];
    for (int32_t r = 0; r < 16; ++r) {
        const uint8_t* a = ref + r * stride;
        const uint8_t* below = a + HalfY * stride;
        for (int32_t i = 0; i < 16; ++i)
            quarter[2 * (r / 8) + i / 8][8 * (r % 8) + i % 8] =
                cur[r * stride + i] - HalfSampleAt<HalfX, HalfY>(a, below, i);
    }
    uint32_t sum = 0;
    for (auto& q : quarter) sum += SumAbsHadamard8x8(q);
    return sum;
}

}  // namespace

void FillSatdOpsReference(SadOps& ops) {
    ops.satdHalf16x16[0] = PlainSatdHalf16x16<0, 0>;
    ops.satdHalf16x16[1] = PlainSatdHalf16x16<0, 1>;
    ops.satdHalf16x16[2] = PlainSatdHalf16x16<1, 0>;
    ops.satdHalf16x16[3] = PlainSatdHalf16x16<1, 1>;
}

}  // namespace mpeg1enc
