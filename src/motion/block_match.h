// Block-matching costs of the motion search and of the picture coders'
// half-sample refinement: sums of absolute differences (SAD) between the
// 16x16 luminance block of the current macroblock and candidate blocks of a
// reference picture.
//
// Five interchangeable full-sample kernels trade accuracy for speed: they
// compare all or a sparse subset of the samples and give up early on a
// candidate that cannot beat the best one already seen for the same block.
// Their running state (the match cache) is keyed on the current block
// position alone, so whoever switches reference pictures for the same block
// must invalidate it.  The exact costs (plain SAD, half-sample and averaged
// predictions) neither read nor change the cache.
//
// A block position (x, y) is the column and row of its top-left sample in a
// plane; the current and reference planes share one stride.  Nothing checks
// bounds: the callers keep every block (and the extra column and row a
// half-sample cost reads) inside its plane.
#pragma once

#include <cstdint>

#include "motion/prediction.h"
#include "platform/cpu.h"

namespace mpeg1enc {

inline constexpr int32_t kBlockMatchKernelCount = 5;

// Sample i of a half-sample prediction from reference row `row` (`below`:
// the next row), rounded as a decoder forms it: the plain cost references'
// rule, which the SIMD kernels must match.
template <int HalfX, int HalfY>
inline int32_t HalfSampleAt(const uint8_t* row, const uint8_t* below, int32_t i) {
    if (HalfX && HalfY) return (row[i] + row[i + 1] + below[i] + below[i + 1] + 2) >> 2;
    if (HalfX) return (row[i] + row[i + 1] + 1) >> 1;
    if (HalfY) return (row[i] + below[i] + 1) >> 1;
    return row[i];
}

// Kernel indices, in table order.
enum BlockMatchKernelIndex : int32_t {
    kSad16x16 = 0,             // all 256 samples, gives up after any row
    kSadSparse64 = 1,          // 64 samples scaled by 4, gives up after any segment
    kSad16x16Profiled = 2,     // all samples against the best candidate's row profile
    kSadSparse64Profiled = 3,  // 64 samples scaled by 4, profiled
    kSadSparse32Profiled = 4,  // 32 samples scaled by 8, profiled
};

// Running state shared by the five kernels (one is active at a time).
struct MatchCache {
    int32_t lastX = -1;  // block position of the previous call
    int32_t lastY = -1;
    uint32_t best0 = 0xffff;  // kSad16x16: smallest total seen for the block
    uint32_t best1 = 0xffff;  // kSadSparse64: last completed scaled total
    // Profiled kernels: index k counts comparison points from the end, so
    // profile[1] is a candidate's complete sampled sum; index 0 is unused.
    int32_t profile[17] = {};
    int32_t threshold[17] = {};
};

// One kernel.  newBlock is true when the block position differs from the
// cached one (the caller has already stored the new position); cur and ref
// point at the top-left samples of the two blocks.
using BlockMatchKernel = uint32_t (*)(MatchCache& cache, bool newBlock, const uint8_t* cur, const uint8_t* ref,
                                      int32_t stride);

struct SadOps {
    BlockMatchKernel kernels[kBlockMatchKernelCount];
    // Exact SAD of two 16x16 blocks with a common stride.
    uint32_t (*sad16x16)(const uint8_t* a, const uint8_t* b, int32_t stride);
    // Exact SAD of a 16x16 block of a plane against a macroblock held as four
    // packed 8x8 blocks (top-left, top-right, bottom-left, bottom-right).
    uint32_t (*sadPacked16x16)(const uint8_t* cur, const uint8_t* pred4Packed, int32_t stride);
    // Exact SAD of a 16x16 block against the half-sample prediction of index
    // 2 * halfX + halfY whose top-left full sample is ref (the rounding of
    // PredictionOps::halfSample), formed on the fly; index 0 is sad16x16.
    uint32_t (*sadHalf16x16[4])(const uint8_t* cur, const uint8_t* ref, int32_t stride);
    // The eight half-sample costs around the full-sample position ref, in
    // the order (-1,-1) (0,-1) (1,-1) (-1,0) (1,0) (-1,1) (0,1) (1,1) (half
    // samples, x then y), in one pass over rows -1..16 and columns -1..16.
    void (*sadHalfNeighbours16x16)(const uint8_t* cur, const uint8_t* ref, int32_t stride, uint32_t* costs8);
    // Exact SAD of a 16x16 block against the rounded-up average of two.
    uint32_t (*sadAverage16x16)(const uint8_t* cur, const uint8_t* a, const uint8_t* b, int32_t stride);
    // SATD of a 16x16 block against the half-sample prediction of index
    // 2 * halfX + halfY (as sadHalf16x16): the sum of the absolute 8x8
    // Hadamard coefficients of the difference over its four 8x8 quarters.
    // Nearer than SAD to what the residual costs once transformed; a
    // difference constant over a quarter counts as its SAD.
    uint32_t (*satdHalf16x16[4])(const uint8_t* cur, const uint8_t* ref, int32_t stride);
};

// The versions for a given feature set (tests and benchmarks).
SadOps SadOpsFor(const CpuFeatures& features);
// The plain C++ versions, which every other version matches bit for bit.
SadOps ReferenceSadOps();

// Matching costs of one encoder: the plane pointers, the active kernel and
// its match cache.  Not thread-safe; one per encoder object.
class BlockMatcher {
public:
    // Null tables mean the fastest versions that UsableCpuFeatures() allows.
    // The tables are copied.  Every cost comes from the SAD table; the
    // prediction table is accepted for callers that pass both.
    explicit BlockMatcher(const PredictionOps* prediction = nullptr, const SadOps* sad = nullptr);

    void SetPlanes(const uint8_t* current, const uint8_t* reference, int32_t stride) {
        current_ = current;
        reference_ = reference;
        stride_ = stride;
    }
    void SetReferencePlane(const uint8_t* reference) { reference_ = reference; }
    const uint8_t* CurrentPlane() const { return current_; }
    const uint8_t* ReferencePlane() const { return reference_; }
    int32_t Stride() const { return stride_; }

    // Makes kernel index (0..4, clamped) the active one.  The profiled
    // kernels 2 and 3 start from a fresh cache.
    void SelectKernel(int32_t index);
    int32_t KernelIndex() const { return kernelIndex_; }

    // Cost of the current block at (x, y) against the reference block at
    // (rx, ry) through the active kernel.  The first call for a block
    // position returns the exact (scaled) sampled SAD; later calls for the
    // same position return it only for candidates that can still compete,
    // and otherwise a value above the best seen (kSad16x16, kSadSparse64) or
    // 0xffff (profiled kernels).
    uint32_t Match(int32_t x, int32_t y, int32_t rx, int32_t ry) {
        const bool newBlock = x != cache_.lastX || y != cache_.lastY;
        if (newBlock) {
            cache_.lastX = x;
            cache_.lastY = y;
        }
        return active_(cache_, newBlock, current_ + y * stride_ + x, reference_ + ry * stride_ + rx, stride_);
    }
    // Forgets the cached block position; the next call starts afresh.
    void InvalidateMatchCache() {
        cache_.lastX = -1;
        cache_.lastY = -1;
    }
    const MatchCache& Cache() const { return cache_; }

    // Exact costs; the cache is left alone.
    uint32_t SadPlain16x16(int32_t x, int32_t y, int32_t rx, int32_t ry) const;
    // cur points into the current plane; pred is four packed 8x8 blocks.
    uint32_t SadMbPrediction(const uint8_t* cur, const uint8_t* pred4Packed) const;
    // Half-sample predictions whose top-left full sample in the reference is
    // (rx, ry): horizontal (rx + 1/2, ry), vertical (rx, ry + 1/2) and
    // diagonal (rx + 1/2, ry + 1/2).  They read a 17th column and/or row.
    uint32_t CostHalfX(int32_t x, int32_t y, int32_t rx, int32_t ry) const { return CostHalf(2, x, y, rx, ry); }
    uint32_t CostHalfY(int32_t x, int32_t y, int32_t rx, int32_t ry) const { return CostHalf(1, x, y, rx, ry); }
    uint32_t CostHalfXY(int32_t x, int32_t y, int32_t rx, int32_t ry) const { return CostHalf(3, x, y, rx, ry); }
    // The same by predictor index 2 * halfX + halfY (0 is the full-sample
    // position).
    uint32_t CostHalf(int32_t index, int32_t x, int32_t y, int32_t rx, int32_t ry) const;
    // The eight half-sample costs around full-sample position (rx, ry), in
    // the order of SadOps::sadHalfNeighbours16x16; reads one sample beyond
    // the 16x16 block on every side.
    void CostHalfNeighbours(int32_t x, int32_t y, int32_t rx, int32_t ry, uint32_t* costs8) const {
        sad_.sadHalfNeighbours16x16(current_ + y * stride_ + x, reference_ + ry * stride_ + rx, stride_, costs8);
    }
    // Against the rounded-up average of the 16x16 blocks of planeA at
    // (ax, ay) and planeB at (bx, by); both planes have the common stride.
    uint32_t CostAverage(int32_t x, int32_t y, int32_t ax, int32_t ay, int32_t bx, int32_t by,
                         const uint8_t* planeA, const uint8_t* planeB) const;

private:
    SadOps sad_;
    BlockMatchKernel active_;
    int32_t kernelIndex_ = 0;
    MatchCache cache_;
    const uint8_t* current_ = nullptr;
    const uint8_t* reference_ = nullptr;
    int32_t stride_ = 0;
};

}  // namespace mpeg1enc
