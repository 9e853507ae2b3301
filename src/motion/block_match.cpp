#include "motion/block_match.h"

#include <cassert>
#include <cstdlib>

#include "motion/block_match_kernels.h"

namespace mpeg1enc {

// SSE2 versions (block_match_sse2.cpp).
void FillSadOpsSse2(SadOps& ops);

namespace {

using namespace block_match_detail;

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
        const uint8_t* left = pred + (r < 8 ? 0 : 128) + 8 * (r & 7);
        s += PlainSad::Sad8(cur, left) + PlainSad::Sad8(cur + 8, left + 64);
    }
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
    return ops;
}

SadOps SadOpsFor(const CpuFeatures& features) {
    SadOps ops = ReferenceSadOps();
    // One psadbw covers a 16-sample row and the kernels test after every
    // row or segment, so wider registers have nothing to add.
    if (features.sse2) FillSadOpsSse2(ops);
    return ops;
}

BlockMatcher::BlockMatcher(const PredictionOps* prediction, const SadOps* sad)
    : prediction_(prediction ? *prediction : PredictionOpsFor(UsableCpuFeatures())),
      sad_(sad ? *sad : SadOpsFor(UsableCpuFeatures())),
      active_(sad_.kernels[0]) {}

void BlockMatcher::SelectKernel(int32_t index) {
    if (index < 0) index = 0;
    if (index >= kBlockMatchKernelCount) index = kBlockMatchKernelCount - 1;
    kernelIndex_ = index;
    active_ = sad_.kernels[index];
    if (index == kSad16x16Profiled || index == kSadSparse64Profiled) InvalidateMatchCache();
}

uint32_t BlockMatcher::SadPlain16x16(int32_t x, int32_t y, int32_t rx, int32_t ry) const {
    return sad_.sad16x16(current_ + y * stride_ + x, reference_ + ry * stride_ + rx, stride_);
}

uint32_t BlockMatcher::SadMbPrediction(const uint8_t* cur, const uint8_t* pred4Packed) const {
    return sad_.sadPacked16x16(cur, pred4Packed, stride_);
}

uint32_t BlockMatcher::CostHalf(int32_t index, int32_t x, int32_t y, int32_t rx, int32_t ry) const {
    assert(index >= 0 && index < 4);
    alignas(16) uint8_t pred[256];
    const PredictFn predict = prediction_.halfSample[index];
    const uint8_t* r = reference_ + ry * stride_ + rx;
    predict(r, pred, stride_);
    predict(r + 8, pred + 64, stride_);
    predict(r + 8 * stride_, pred + 128, stride_);
    predict(r + 8 * stride_ + 8, pred + 192, stride_);
    return SadMbPrediction(current_ + y * stride_ + x, pred);
}

uint32_t BlockMatcher::CostAverage(int32_t x, int32_t y, int32_t ax, int32_t ay, int32_t bx, int32_t by,
                                   const uint8_t* planeA, const uint8_t* planeB) const {
    alignas(16) uint8_t pred[256];
    const uint8_t* a = planeA + ay * stride_ + ax;
    const uint8_t* b = planeB + by * stride_ + bx;
    for (int q = 0; q < 4; ++q) {
        const int32_t offset = (q >> 1) * 8 * stride_ + (q & 1) * 8;
        prediction_.averageBlocks8x8(a + offset, b + offset, pred + 64 * q, stride_);
    }
    return SadMbPrediction(current_ + y * stride_ + x, pred);
}

}  // namespace mpeg1enc
