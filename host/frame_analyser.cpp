#include "frame_analyser.h"

#include <cmath>
#include <cstring>

#include "platform/aligned_alloc.h"
#include "platform/cpu.h"

namespace mpeg1enc {

namespace {

int32_t Padded(int32_t n) { return (n + 15) & ~15; }

// floor(sqrt(v)) exactly: the double square root is correctly rounded, so
// at most one step of correction is ever needed.
uint32_t IntegerSqrt(uint32_t v) {
    uint32_t r = static_cast<uint32_t>(std::sqrt(static_cast<double>(v)));
    while (static_cast<uint64_t>(r) * r > v) --r;
    while (static_cast<uint64_t>(r + 1) * (r + 1) <= v) ++r;
    return r;
}

// 64 * standard deviation, truncated: sqrt(64 Q - S^2) for 64 samples.
// 64 Q - S^2 <= 64 * 64 * 255^2 / 4 fits 32 bits and is never negative.
uint32_t ScaledDeviation(uint32_t sum, uint32_t sumSquares) {
    return IntegerSqrt(64u * sumSquares - sum * sum);
}

// Rows [begin, end) of the copy of a plane of w x h into a padded plane of
// stride pw, repeating the last column and then the last row (which an
// earlier call wrote when it is above begin).
void CopyPaddedRows(const uint8_t* src, int32_t srcStride, int32_t w, int32_t h, uint8_t* dst, int32_t pw,
                    int32_t begin, int32_t end) {
    for (int32_t row = begin; row < end; ++row) {
        uint8_t* d = dst + static_cast<std::ptrdiff_t>(row) * pw;
        if (row < h) {
            const uint8_t* s = src + static_cast<std::ptrdiff_t>(row) * srcStride;
            std::memcpy(d, s, static_cast<size_t>(w));
            std::memset(d + w, s[w - 1], static_cast<size_t>(pw - w));
        } else {
            std::memcpy(d, dst + static_cast<std::ptrdiff_t>(h - 1) * pw, static_cast<size_t>(pw));
        }
    }
}

// Macroblock rows [begin, end) of a padded picture: the luminance and
// chrominance rows they cover.
void CopyPaddedMacroblockRows(const SourcePicture& source, int32_t width, int32_t height, uint8_t* buffer,
                              int32_t begin, int32_t end) {
    const int32_t pw = Padded(width), ph = Padded(height);
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    uint8_t* y = buffer;
    uint8_t* u = y + static_cast<size_t>(pw) * ph;
    uint8_t* v = u + static_cast<size_t>(pw / 2) * (ph / 2);
    CopyPaddedRows(source.y, source.yStride, width, height, y, pw, 16 * begin, 16 * end);
    CopyPaddedRows(source.u, source.uStride, cw, ch, u, pw / 2, 8 * begin, 8 * end);
    CopyPaddedRows(source.v, source.vStride, cw, ch, v, pw / 2, 8 * begin, 8 * end);
}

// Pads a plane of pw x ph (stride pw) whose top-left w x h is filled.
void PadInPlace(uint8_t* plane, int32_t w, int32_t h, int32_t pw, int32_t ph) {
    if (w < pw)
        for (int32_t row = 0; row < h; ++row) {
            uint8_t* d = plane + static_cast<std::ptrdiff_t>(row) * pw;
            std::memset(d + w, d[w - 1], static_cast<size_t>(pw - w));
        }
    const uint8_t* last = plane + static_cast<std::ptrdiff_t>(h - 1) * pw;
    for (int32_t row = h; row < ph; ++row)
        std::memcpy(plane + static_cast<std::ptrdiff_t>(row) * pw, last, static_cast<size_t>(pw));
}

}  // namespace

uint8_t* AllocateFrameBuffer(int32_t width, int32_t height) {
    if (width < 1 || height < 1 || width > 4095 || height > 4095) return nullptr;
    const size_t size = static_cast<size_t>(FrameBufferSize(width, height));
    auto* p = static_cast<uint8_t*>(AlignedAlloc(size, 16));
    if (!p) return nullptr;
    std::memset(p, 0, size);
    const size_t luma = static_cast<size_t>(Padded(width)) * Padded(height);
    std::memset(p + luma, 128, luma / 2);
    return p;
}

void FreeFrameBuffer(uint8_t* buffer) { AlignedFree(buffer); }

bool TrailerHoldsArrays(int32_t width, int32_t height) {
    const int32_t n = (Padded(width) / 16) * (Padded(height) / 16);
    const int32_t trailer = FrameBufferSize(width, height) - FrameTrailerOffset(width, height);
    return kTrailerArrayOffset + 20 * n <= trailer;
}

void FillPlanes(const SourcePicture& source, int32_t width, int32_t height, uint8_t* buffer) {
    CopyPaddedMacroblockRows(source, width, height, buffer, 0, Padded(height) / 16);
}

void PadPlanes(int32_t width, int32_t height, uint8_t* buffer) {
    const int32_t pw = Padded(width), ph = Padded(height);
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    uint8_t* u = buffer + static_cast<size_t>(pw) * ph;
    uint8_t* v = u + static_cast<size_t>(pw / 2) * (ph / 2);
    PadInPlace(buffer, width, height, pw, ph);
    PadInPlace(u, cw, ch, pw / 2, ph / 2);
    PadInPlace(v, cw, ch, pw / 2, ph / 2);
}

uint8_t BlockMean(uint32_t sum) { return static_cast<uint8_t>((sum + 32) >> 6); }

// round(sqrt(var)) = floor(sqrt(64^2 var) / 64 + 1/2), and flooring the
// inner square root first does not change the outer floor.
uint16_t BlockDeviation(uint32_t sum, uint32_t sumSquares) {
    return static_cast<uint16_t>((ScaledDeviation(sum, sumSquares) + 32) >> 6);
}

// The rate controller hands each macroblock T * w / W of the picture's bits,
// so w should be proportional to what the macroblock costs at a fixed
// quantiser: then the virtual buffer stays level and the quantiser even
// across the picture.  The bits of a block grow with the amplitude of its AC
// content, but less than linearly (larger coefficients cost only a few more
// bits each), and every macroblock pays a fixed overhead (address, type, DC
// differentials, end-of-block codes) that flat areas cost as well.  With a
// the block deviation:
//   complexity = 32 * (sum over the luminance blocks of a^0.75
//                      + half that sum over the two chrominance blocks + 4)
// Against a DCT and intra quantisation of varied content at quantisers 4 to
// 16, the exponent 0.75 follows the real bit counts more closely than a
// linear or square-root law; chrominance counts half because it is usually
// smoother; the constant 4 stands for the overhead.  A flat macroblock gets
// 128, the largest value is 6199 (deviation 127.5 everywhere), so even a
// picture of 65536 macroblocks sums to far below 2^32.
//
// a is taken in steps of 1/64 (ScaledDeviation) through a table of
// 512 * a^0.75, built with square roots only (correctly rounded, so the same
// on every build): a^0.75 = sqrt(a * sqrt(a)).
namespace {

constexpr uint32_t kMaxScaledDeviation = 8160;  // 64 * 127.5

const uint16_t* AmplitudeTable() {
    static const std::vector<uint16_t> table = [] {
        std::vector<uint16_t> t(kMaxScaledDeviation + 1);
        for (uint32_t s = 0; s <= kMaxScaledDeviation; ++s) {
            const double a = s / 64.0;
            t[s] = static_cast<uint16_t>(512.0 * std::sqrt(a * std::sqrt(a)) + 0.5);
        }
        return t;
    }();
    return table.data();
}

// From the six scaled deviations.
uint16_t ComplexityOfScaled(const uint32_t scaled[6]) {
    const uint16_t* amplitude = AmplitudeTable();
    const uint32_t luma = amplitude[scaled[0]] + amplitude[scaled[1]] + amplitude[scaled[2]] +
                          amplitude[scaled[3]];
    const uint32_t chroma = amplitude[scaled[4]] + amplitude[scaled[5]];
    return static_cast<uint16_t>((2 * luma + chroma) / 32 + 128);
}

}  // namespace

uint16_t MacroblockComplexity(const uint32_t sum[6], const uint32_t sumSquares[6]) {
    uint32_t scaled[6];
    for (int b = 0; b < 6; ++b) scaled[b] = ScaledDeviation(sum[b], sumSquares[b]);
    return ComplexityOfScaled(scaled);
}

void MacroblockSumsReference(const uint8_t* y, int32_t yStride, const uint8_t* u,
                             const uint8_t* v, int32_t cStride, uint32_t sum[6],
                             uint32_t sumSquares[6]) {
    for (int b = 0; b < 6; ++b) sum[b] = sumSquares[b] = 0;
    for (int32_t row = 0; row < 16; ++row) {
        const uint8_t* p = y + static_cast<std::ptrdiff_t>(row) * yStride;
        for (int32_t col = 0; col < 16; ++col) {
            const int b = (row >= 8 ? 2 : 0) + (col >= 8 ? 1 : 0);
            sum[b] += p[col];
            sumSquares[b] += static_cast<uint32_t>(p[col]) * p[col];
        }
    }
    for (int32_t row = 0; row < 8; ++row) {
        const uint8_t* pu = u + static_cast<std::ptrdiff_t>(row) * cStride;
        const uint8_t* pv = v + static_cast<std::ptrdiff_t>(row) * cStride;
        for (int32_t col = 0; col < 8; ++col) {
            sum[4] += pu[col];
            sumSquares[4] += static_cast<uint32_t>(pu[col]) * pu[col];
            sum[5] += pv[col];
            sumSquares[5] += static_cast<uint32_t>(pv[col]) * pv[col];
        }
    }
}

MacroblockSumsFn SelectedMacroblockSums() {
    static const MacroblockSumsFn selected = [] {
        const CpuFeatures& f = UsableCpuFeatures();
        if (f.avx2) return &MacroblockSumsAvx2;
        if (f.sse2) return &MacroblockSumsSse2;
        return &MacroblockSumsReference;
    }();
    return selected;
}

void BlockFinishReference(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                          uint8_t* means, uint32_t* scaled) {
    for (size_t i = 0; i < n; ++i) {
        scaled[i] = ScaledDeviation(sum[i], sumSquares[i]);
        deviations[i] = static_cast<uint16_t>((scaled[i] + 32) >> 6);
        means[i] = BlockMean(sum[i]);
    }
}

MacroblockRowSumsFn SelectedMacroblockRowSums() {
    static const MacroblockRowSumsFn selected = UsableCpuFeatures().avx2 ? &MacroblockRowSumsAvx2 : nullptr;
    return selected;
}

BlockFinishFn SelectedBlockFinish() {
    static const BlockFinishFn selected = [] {
        const CpuFeatures& f = UsableCpuFeatures();
        if (f.avx2) return &BlockFinishAvx2;
        if (f.sse2) return &BlockFinishSse2;
        return &BlockFinishReference;
    }();
    return selected;
}

namespace {

// Statistics of the macroblock rows [begin, end).
void MeasureRows(MacroblockSumsFn kernel, MacroblockRowSumsFn rowKernel, BlockFinishFn finish,
                 const uint8_t* buffer, int32_t width, int32_t height, int32_t begin, int32_t end,
                 uint16_t* deviations, uint16_t* complexity, uint8_t* means) {
    const int32_t pw = Padded(width), ph = Padded(height);
    const int32_t cols = pw / 16, cStride = pw / 2;
    const uint8_t* y = buffer;
    const uint8_t* u = y + static_cast<size_t>(pw) * ph;
    const uint8_t* v = u + static_cast<size_t>(cStride) * (ph / 2);
    // The sums of a row of macroblocks, finished together.
    constexpr int32_t kMaxCols = (4095 + 15) / 16;
    uint32_t sum[kMaxCols * 6], sumSquares[kMaxCols * 6], scaled[kMaxCols * 6];
    for (int32_t row = begin; row < end; ++row) {
        const size_t yRow = static_cast<size_t>(row) * 16 * pw, cRow = static_cast<size_t>(row) * 8 * cStride;
        if (rowKernel) {
            rowKernel(y + yRow, pw, u + cRow, v + cRow, cStride, cols, sum, sumSquares);
        } else {
            for (int32_t col = 0; col < cols; ++col) {
                const size_t yOff = yRow + col * 16, cOff = cRow + col * 8;
                kernel(y + yOff, pw, u + cOff, v + cOff, cStride, sum + col * 6, sumSquares + col * 6);
            }
        }
        const size_t first = static_cast<size_t>(row) * cols;
        finish(sum, sumSquares, static_cast<size_t>(cols) * 6, deviations + first * 6, means + first * 6, scaled);
        for (int32_t col = 0; col < cols; ++col) complexity[first + col] = ComplexityOfScaled(scaled + col * 6);
    }
}

}  // namespace

void ComputeMacroblockStatsWith(MacroblockSumsFn kernel, BlockFinishFn finish, const uint8_t* buffer,
                                int32_t width, int32_t height, uint16_t* deviations, uint16_t* complexity,
                                uint8_t* means) {
    MeasureRows(kernel, nullptr, finish, buffer, width, height, 0, Padded(height) / 16, deviations, complexity,
                means);
}

void FillAndMeasure(const SourcePicture* source, int32_t width, int32_t height, uint8_t* buffer,
                    uint16_t* deviations, uint16_t* complexity, uint8_t* means,
                    const std::function<void(int32_t begin, int32_t end)>& band) {
    const MacroblockSumsFn kernel = SelectedMacroblockSums();
    const MacroblockRowSumsFn rowKernel = SelectedMacroblockRowSums();
    const BlockFinishFn finish = SelectedBlockFinish();
    const int32_t rows = Padded(height) / 16;
    for (int32_t row = 0; row < rows; ++row) {
        if (source) CopyPaddedMacroblockRows(*source, width, height, buffer, row, row + 1);
        MeasureRows(kernel, rowKernel, finish, buffer, width, height, row, row + 1, deviations, complexity, means);
        if (band) band(row, row + 1);
    }
}

void ComputeMacroblockStatsWith(MacroblockSumsFn kernel, const uint8_t* buffer, int32_t width,
                                int32_t height, uint16_t* deviations, uint16_t* complexity,
                                uint8_t* means) {
    ComputeMacroblockStatsWith(kernel, SelectedBlockFinish(), buffer, width, height, deviations, complexity, means);
}

void ComputeMacroblockStats(const uint8_t* buffer, int32_t width, int32_t height,
                            uint16_t* deviations, uint16_t* complexity, uint8_t* means) {
    MeasureRows(SelectedMacroblockSums(), SelectedMacroblockRowSums(), SelectedBlockFinish(), buffer, width, height,
                0, Padded(height) / 16, deviations, complexity, means);
}

void WritePictureParams(const PictureParams& params, FrameInfo* info) {
    std::memset(static_cast<void*>(info), 0, sizeof(FrameInfo));
    info->pictureType = params.pictureType;
    info->gopStart = params.gopStart;
    info->temporalReference = params.temporalReference;
    info->forwardReferenceFlag = params.forwardReference ? 1 : 0;
    info->backwardReferenceFlag = params.backwardReference ? 1 : 0;
    info->flags = params.still ? kFrameInfoStillFlag : 0u;
    info->rateShare = params.rateShare;
    info->presentationTime = params.presentationTime;
    info->repeatCount = params.repeatCount;
    info->closedGop = params.closedGop ? 1 : 0;
    info->keepInputFlag = params.keepInput ? 1 : 0;
}

FrameAnalyser::FrameAnalyser(int32_t width, int32_t height)
    : width_(width),
      height_(height),
      mbCount_(width > 0 && height > 0 ? (Padded(width) / 16) * (Padded(height) / 16) : 0),
      inTrailer_(TrailerHoldsArrays(width, height)) {}

FrameAnalyser::ArrayPointers FrameAnalyser::ArraysFor(uint8_t* buffer) {
    const size_t n = static_cast<size_t>(mbCount_);
    if (inTrailer_) {
        uint8_t* base = buffer + FrameTrailerOffset(width_, height_) + kTrailerArrayOffset;
        return {reinterpret_cast<uint16_t*>(base), reinterpret_cast<uint16_t*>(base + 12 * n),
                base + 14 * n};
    }
    std::unique_ptr<SideArrays>& slot = side_[buffer];
    if (!slot) {
        slot = std::make_unique<SideArrays>();
        slot->deviations.resize(6 * n);
        slot->complexity.resize(n);
        slot->means.resize(6 * n);
    }
    return {slot->deviations.data(), slot->complexity.data(), slot->means.data()};
}

bool FrameAnalyser::Fill(uint8_t* buffer, const SourcePicture& source,
                         const PictureParams& params) {
    const bool sizeOk = width_ >= 1 && width_ <= 4095 && height_ >= 1 && height_ <= 4095;
    if (!sizeOk || !buffer || !source.y || !source.u || !source.v) return false;
    const ArrayPointers a = ArraysFor(buffer);
    FillAndMeasure(&source, width_, height_, buffer, a.deviations, a.complexity, a.means);
    FrameInfo* info = FrameInfoOf(buffer, width_, height_);
    WritePictureParams(params, info);
    info->blockDeviations = a.deviations;
    info->mbComplexity = a.complexity;
    info->blockMeans = a.means;
    return true;
}

void RewritePictureParams(const PictureParams& params, FrameInfo* info) {
    const uint16_t* deviations = info->blockDeviations;
    const uint16_t* complexity = info->mbComplexity;
    const uint8_t* means = info->blockMeans;
    WritePictureParams(params, info);
    info->blockDeviations = deviations;
    info->mbComplexity = complexity;
    info->blockMeans = means;
}

void FrameAnalyser::SetParams(uint8_t* buffer, const PictureParams& params) {
    RewritePictureParams(params, FrameInfoOf(buffer, width_, height_));
}

void FrameAnalyser::Forget(const uint8_t* buffer) { side_.erase(buffer); }

}  // namespace mpeg1enc
