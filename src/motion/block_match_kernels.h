// The five matching kernels written once over a SAD policy, so that the
// plain and the SIMD tables share every decision and differ only in how the
// SAD of 8 or 16 samples is taken.  A policy S provides
//   static uint32_t Sad8(const uint8_t* a, const uint8_t* b);   // 8 samples
//   static uint32_t Sad16(const uint8_t* a, const uint8_t* b);  // 16 samples
// Internal to the motion subsystem.
#pragma once

#include <cstdint>

#include "motion/block_match.h"

namespace mpeg1enc::block_match_detail {

// A segment of eight samples: block row and first column.
struct Segment {
    int32_t row;
    int32_t col;
};

inline constexpr Segment kSparse64Segments[8] = {{0, 0},  {2, 8},  {4, 0},  {6, 8},
                                                 {8, 0},  {10, 8}, {12, 0}, {14, 8}};
inline constexpr Segment kSparse64ProfiledSegments[8] = {{0, 0}, {3, 0},  {3, 8},  {6, 8},
                                                         {9, 0}, {12, 0}, {12, 8}, {15, 8}};
inline constexpr Segment kSparse32ProfiledSegments[4] = {{0, 0}, {5, 8}, {9, 0}, {14, 8}};

// All rows; once the sum exceeds the block's best the candidate is lost and
// best + 1 is returned.  Sums only grow, so where the test fires does not
// change the result: CheckEvery (a power of two dividing 16) only trades
// tests against wasted rows.
template <class S, int CheckEvery = 1>
uint32_t Sad16x16Kernel(MatchCache& c, bool newBlock, const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    if (newBlock) c.best0 = 0xffff;
    uint32_t sum = 0;
    for (int r = 0; r < 16; ++r) {
        sum += S::Sad16(cur + r * stride, ref + r * stride);
        if ((r + 1) % CheckEvery == 0 && sum > c.best0) return c.best0 + 1;
    }
    c.best0 = sum;
    return sum;
}

// The unscaled partial sum is tested against the scaled best, so only a
// candidate already four times worse than the last completed one gives up;
// its result, four times the partial sum, depends on where it stops.
template <class S>
uint32_t SadSparse64Kernel(MatchCache& c, bool newBlock, const uint8_t* cur, const uint8_t* ref, int32_t stride) {
    if (newBlock) c.best1 = 0xffff;
    uint32_t sum = 0;
    for (const Segment& s : kSparse64Segments) {
        const int32_t offset = s.row * stride + s.col;
        sum += S::Sad8(cur + offset, ref + offset);
        if (sum > c.best1) return 4 * sum;
    }
    c.best1 = 4 * sum;
    return 4 * sum;
}

// Thresholds follow the last completed candidate's accumulation curve: its
// partial sum plus an eighth of what it still had to add.
inline void RebuildThresholds(MatchCache& c, int32_t points) {
    c.threshold[1] = c.profile[1];
    for (int k = 2; k <= points; ++k) c.threshold[k] = c.profile[k] + ((c.profile[1] - c.profile[k]) >> 3);
}

template <class S>
uint32_t Sad16x16ProfiledKernel(MatchCache& c, bool newBlock, const uint8_t* cur, const uint8_t* ref,
                                int32_t stride) {
    int32_t sum = 0;
    for (int r = 0; r < 16; ++r) {
        sum += static_cast<int32_t>(S::Sad16(cur + r * stride, ref + r * stride));
        const int k = 16 - r;
        c.profile[k] = sum;
        if (!newBlock && sum > c.threshold[k]) return 0xffff;
    }
    RebuildThresholds(c, 16);
    return static_cast<uint32_t>(sum);
}

// Sparse profiled kernels: Count segments, tested from segment FirstTest
// (0-based) on, result scaled by Scale.
template <class S, int Count, int FirstTest, int Scale>
uint32_t SparseProfiledKernel(const Segment* segments, MatchCache& c, bool newBlock, const uint8_t* cur,
                              const uint8_t* ref, int32_t stride) {
    int32_t sum = 0;
    for (int i = 0; i < Count; ++i) {
        const int32_t offset = segments[i].row * stride + segments[i].col;
        sum += static_cast<int32_t>(S::Sad8(cur + offset, ref + offset));
        const int k = Count - i;
        c.profile[k] = sum;
        if (!newBlock && i >= FirstTest && sum > c.threshold[k]) return 0xffff;
    }
    RebuildThresholds(c, Count);
    return static_cast<uint32_t>(Scale * sum);
}

template <class S>
uint32_t SadSparse64ProfiledKernel(MatchCache& c, bool newBlock, const uint8_t* cur, const uint8_t* ref,
                                   int32_t stride) {
    return SparseProfiledKernel<S, 8, 2, 4>(kSparse64ProfiledSegments, c, newBlock, cur, ref, stride);
}

template <class S>
uint32_t SadSparse32ProfiledKernel(MatchCache& c, bool newBlock, const uint8_t* cur, const uint8_t* ref,
                                   int32_t stride) {
    return SparseProfiledKernel<S, 4, 1, 8>(kSparse32ProfiledSegments, c, newBlock, cur, ref, stride);
}

}  // namespace mpeg1enc::block_match_detail
