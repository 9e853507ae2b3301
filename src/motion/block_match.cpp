/*
 * Measures how much a 16x16 block differs from a candidate prediction, through a table of
 * interchangeable functions. The table is first filled with portable versions and then overlaid
 * with vector versions the processor supports. BlockMatcher keeps its own copy, from which
 * SelectKernel picks the active search kernel, while its cost methods turn sample positions into
 * pointers and use one stride for all planes.
 */
#include "motion/block_match.h"

#include <cassert>
#include <cstdlib>

#include "motion/block_match_kernels.h"

namespace mpeg1enc {

// SSE2 and AVX2 versions (block_match_sse2.cpp, block_match_avx2.cpp).
void FillSadOpsSse2(SadOps& ops);
void FillSadOpsAvx2(SadOps& ops);
// SATD (satd.cpp, satd_sse2.cpp, satd_avx2.cpp).
void FillSatdOpsReference(SadOps& ops);
void FillSatdOpsSse2(SadOps& ops);
void FillSatdOpsAvx2(SadOps& ops);

namespace {

using namespace block_match_detail;

// Row sums passed as a template argument to the shared kernels, which is why they are static
// members of a type. The samples are promoted to int before the subtraction, so a negative
// difference reaches abs intact.
struct PlainSad {
    static uint32_t Sad8(const uint8_t* a, const uint8_t* b) {
        uint32_t s = 0;
        for (int i = 0; i < 8; ++i) s += static_cast<uint32_t>(std::abs(a[i] - b[i]));
        return s;
    }
    static uint32_t Sad16(const uint8_t* a, const uint8_t* b) { return Sad8(a, b) + Sad8(a + 8, b + 8); }
};

uint32_t PlainSad16x16(const uint8_t* a, const uint8_t* b, int32_t stride) {
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r, a += stride, b += stride) s += PlainSad::Sad16(a, b);
    return s;
}

uint32_t PlainSadPacked16x16(const uint8_t* cur, const uint8_t* pred, int32_t stride) {
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r, cur += stride) {
        // The prediction is four 8x8 blocks of 64 bytes each, in the order top left, top right,
        // bottom left, bottom right. Row 10, for example, starts at 128 + 8 * 2 = 144 on the left
        // and at 208 on the right.
        const uint8_t* left = pred + (r < 8 ? 0 : 128) + 8 * (r & 7);
        s += PlainSad::Sad8(cur, left) + PlainSad::Sad8(cur + 8, left + 64);
    }
    return s;
}

// Half-sample SAD by index 2 * halfX + halfY; the rounding is the
// predictors': (a + b + 1) >> 1 for two samples, (a + b + c + d + 2) >> 2
// for four.
template <int HalfX, int HalfY>
uint32_t PlainSadHalf16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r, cur += stride, ref += stride) {
        // With HalfY 0 this is the current row itself; with HalfY 1 the last pass points at a
        // seventeenth row, which must exist in the plane.
        const uint8_t* below = ref + HalfY * stride;
        for (int i = 0; i < 16; ++i)
            s += static_cast<uint32_t>(std::abs(cur[i] - HalfSampleAt<HalfX, HalfY>(ref, below, i)));
    }
    return s;
}

// Costs of the eight half-sample positions around ref, row by row from the upper left, with the
// centre left out. Negative offsets are reached by stepping back a whole sample and adding a half:
// costs[0] starts at up - 1 with both halves set, which is (-0.5, -0.5). The plane therefore needs
// a readable row above the block and a column to its left.
void PlainSadHalfNeighbours16x16(const uint8_t* cur, const uint8_t* ref, int32_t stride, uint32_t* costs) {
    const uint8_t* up = ref - stride;
    costs[0] = PlainSadHalf16x16<1, 1>(cur, up - 1, stride);
    costs[1] = PlainSadHalf16x16<0, 1>(cur, up, stride);
    costs[2] = PlainSadHalf16x16<1, 1>(cur, up, stride);
    costs[3] = PlainSadHalf16x16<1, 0>(cur, ref - 1, stride);
    costs[4] = PlainSadHalf16x16<1, 0>(cur, ref, stride);
    costs[5] = PlainSadHalf16x16<1, 1>(cur, ref - 1, stride);
    costs[6] = PlainSadHalf16x16<0, 1>(cur, ref, stride);
    costs[7] = PlainSadHalf16x16<1, 1>(cur, ref, stride);
}

// Compares against the mean of two predictions, rounded up on a tie: samples 10 and 11 give 11.
uint32_t PlainSadAverage16x16(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int32_t stride) {
    uint32_t s = 0;
    for (int r = 0; r < 16; ++r, cur += stride, a += stride, b += stride)
        for (int i = 0; i < 16; ++i) s += static_cast<uint32_t>(std::abs(cur[i] - ((a[i] + b[i] + 1) >> 1)));
    return s;
}

}  // namespace

SadOps ReferenceSadOps() {
    SadOps ops{};
    ops.kernels[kSad16x16] = Sad16x16Kernel<PlainSad>;
    ops.kernels[kSadSparse64] = SadSparse64Kernel<PlainSad>;
    ops.kernels[kSad16x16Profiled] = Sad16x16ProfiledKernel<PlainSad>;
    ops.kernels[kSadSparse64Profiled] = SadSparse64ProfiledKernel<PlainSad>;
    ops.kernels[kSadSparse32Profiled] = SadSparse32ProfiledKernel<PlainSad>;
    ops.sad16x16 = PlainSad16x16;
    ops.sadPacked16x16 = PlainSadPacked16x16;
    ops.sadHalf16x16[0] = PlainSadHalf16x16<0, 0>;
    ops.sadHalf16x16[1] = PlainSadHalf16x16<0, 1>;
    ops.sadHalf16x16[2] = PlainSadHalf16x16<1, 0>;
    ops.sadHalf16x16[3] = PlainSadHalf16x16<1, 1>;
    ops.sadHalfNeighbours16x16 = PlainSadHalfNeighbours16x16;
    ops.sadAverage16x16 = PlainSadAverage16x16;
    FillSatdOpsReference(ops);
    return ops;
}

SadOps SadOpsFor(const CpuFeatures& features) {
    SadOps ops = ReferenceSadOps();
    // One psadbw covers a 16-sample row and the kernels test after every
    // row or segment, so wider registers only pay where two candidates can
    // share a pass (the half-sample neighbours, the two quarters of a SATD).
    if (features.sse2) {
        FillSadOpsSse2(ops);
        FillSatdOpsSse2(ops);
    }
    // Must come after the SSE2 step, because the last writer of an entry wins and entries this
    // step leaves alone keep their earlier version.
    if (features.avx2) {
        FillSadOpsAvx2(ops);
        FillSatdOpsAvx2(ops);
    }
    return ops;
}

// The first parameter is ignored. A null sad selects the table for the running processor;
// otherwise the caller's table is copied and need not outlive the matcher. active_ is read from
// sad_, so sad_ has to be declared before it in the class.
BlockMatcher::BlockMatcher(const PredictionOps*, const SadOps* sad)
    : sad_(sad ? *sad : SadOpsFor(UsableCpuFeatures())), active_(sad_.kernels[0]) {}

// An index out of range is clamped to the first or last kernel, and kernelIndex_ holds the clamped
// value. Selecting either of the two kernels named in the last test drops the match cache, even if
// that kernel was already active.
void BlockMatcher::SelectKernel(int32_t index) {
    if (index < 0) index = 0;
    if (index >= kBlockMatchKernelCount) index = kBlockMatchKernelCount - 1;
    kernelIndex_ = index;
    active_ = sad_.kernels[index];
    if (index == kSad16x16Profiled || index == kSadSparse64Profiled) InvalidateMatchCache();
}

// rx and ry are positions in the reference plane, not displacements: a block at x = 16 moved right
// by 2 is passed rx = 18.
uint32_t BlockMatcher::SadPlain16x16(int32_t x, int32_t y, int32_t rx, int32_t ry) const {
    return sad_.sad16x16(current_ + y * stride_ + x, reference_ + ry * stride_ + rx, stride_);
}

// Only cur advances by the stride; the packed prediction has its own fixed layout.
uint32_t BlockMatcher::SadMbPrediction(const uint8_t* cur, const uint8_t* pred4Packed) const {
    return sad_.sadPacked16x16(cur, pred4Packed, stride_);
}

// The index is 2 * halfX + halfY, so 2 means a half step to the right only. The assert disappears
// in builds with NDEBUG, so callers must keep the index within 0 to 3 themselves.
uint32_t BlockMatcher::CostHalf(int32_t index, int32_t x, int32_t y, int32_t rx, int32_t ry) const {
    assert(index >= 0 && index < 4);
    return sad_.sadHalf16x16[index](current_ + y * stride_ + x, reference_ + ry * stride_ + rx, stride_);
}

// Both planes come from the caller instead of reference_, so the two predictions may lie in
// different pictures, provided these share the current picture's stride.
uint32_t BlockMatcher::CostAverage(int32_t x, int32_t y, int32_t ax, int32_t ay, int32_t bx, int32_t by,
                                   const uint8_t* planeA, const uint8_t* planeB) const {
    return sad_.sadAverage16x16(current_ + y * stride_ + x, planeA + ay * stride_ + ax, planeB + by * stride_ + bx,
                                stride_);
}

}  // namespace mpeg1enc
