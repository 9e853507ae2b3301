// Host-side frame preparation: turns a 4:2:0 picture of any size into a
// frame buffer the encoder accepts (padded planes, per-macroblock statistics
// and a filled FrameInfo).
//
// Frame buffer layout (W, H: width and height rounded up to 16; N = W*H/256):
//   Y plane W x H stride W, then U and V (W/2) x (H/2) stride W/2, then the
//   trailer of FrameBufferSize - FrameTrailerOffset bytes that starts with
//   the FrameInfo.  Pictures whose size is not a multiple of 16 are padded by
//   repeating the last column, then the last row, of every plane.  A source
//   picture of w x h has chroma planes of ((w+1)/2) x ((h+1)/2).
//
// Statistics, per macroblock in raster order, over the padded picture, for
// blocks 0..3 = the luminance quadrants TL, TR, BL, BR, 4 = Cb, 5 = Cr:
//   blockMeans       mean of the 64 samples, rounded to nearest (halves up)
//   blockDeviations  square root of the population variance, rounded to
//                    nearest (halves up); 0..128
//   mbComplexity     rate-control weight (see MacroblockComplexity)
//
// Where the arrays live.  The encoder swaps buffers with the host at every
// EncodeFrame and may read a buffer's arrays again at a later call, so the
// arrays must travel with the buffer.  They are placed in the trailer right
// after the FrameInfo (deviations at a 16-byte aligned offset, then the
// complexities, then the means) whenever they fit: for every picture of 18
// or more macroblocks and for some smaller ones (TrailerHoldsArrays is the
// exact test).  Otherwise the trailer is too short and the arrays are kept
// in storage owned by the FrameAnalyser, one set per buffer address, so
// that refilling a buffer rewrites the arrays its FrameInfo points to.  Such
// a FrameAnalyser must outlive every use of the buffers it filled.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "mpeg1enc/mpeg1enc.h"

namespace mpeg1enc {

// A source picture: three planes with their own strides (in bytes).
struct SourcePicture {
    const uint8_t* y = nullptr;
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    int32_t yStride = 0;
    int32_t uStride = 0;
    int32_t vStride = 0;
};

// Per-picture instruction written into the FrameInfo.
struct PictureParams {
    char pictureType = 'I';          // 'I', 'P' or 'B'
    int32_t gopStart = 0;            // 1: GOP with headers; > 1: new budget only
    uint16_t temporalReference = 0;  // 0..1023
    bool forwardReference = false;
    bool backwardReference = false;
    bool still = false;
    float rateShare = 0.0f;          // share of the GOP's remaining bits
    int64_t presentationTime = 0;    // 100 ns units
    uint16_t repeatCount = 0;        // skipped pictures to append
    bool closedGop = false;
    bool keepInput = false;
};

// Frame buffers for hosts: FrameBufferSize bytes, 16-byte aligned, zero,
// both chroma planes 128 (a FrameInfo of zeros marks "no frame").  Null on
// failure or for sizes outside 1..4095.
uint8_t* AllocateFrameBuffer(int32_t width, int32_t height);
void FreeFrameBuffer(uint8_t* buffer);

inline FrameInfo* FrameInfoOf(uint8_t* buffer, int32_t width, int32_t height) {
    return reinterpret_cast<FrameInfo*>(buffer + FrameTrailerOffset(width, height));
}

// Byte offset of the block deviations from the start of the trailer; the
// complexities follow at + 12 N, the means at + 14 N.
constexpr int32_t kTrailerArrayOffset = (sizeof(FrameInfo) + 15) / 16 * 16;

// True when the three arrays fit in the trailer for this frame size.
bool TrailerHoldsArrays(int32_t width, int32_t height);

// Copies the source into the buffer's planes and pads them.
void FillPlanes(const SourcePicture& source, int32_t width, int32_t height, uint8_t* buffer);

// Pads the planes of a buffer whose width x height samples (and chroma)
// are already in place, as FillPlanes would have.
void PadPlanes(int32_t width, int32_t height, uint8_t* buffer);

// Statistics of the padded planes of a filled buffer; arrays of N * 6, N and
// N * 6 entries.
void ComputeMacroblockStats(const uint8_t* buffer, int32_t width, int32_t height,
                            uint16_t* deviations, uint16_t* complexity, uint8_t* means);

// FillPlanes (when source is not null) and ComputeMacroblockStats in one
// pass, a row of macroblocks at a time while its samples are in cache;
// band, when given, is called after each row (rows [begin, end) of
// macroblocks are then filled and measured).
void FillAndMeasure(const SourcePicture* source, int32_t width, int32_t height, uint8_t* buffer,
                    uint16_t* deviations, uint16_t* complexity, uint8_t* means,
                    const std::function<void(int32_t begin, int32_t end)>& band = {});

// Writes params into info, every other byte of the record zero (the three
// array pointers included).
void WritePictureParams(const PictureParams& params, FrameInfo* info);

// Rewrites a filled record's per-picture fields, keeping its array pointers.
void RewritePictureParams(const PictureParams& params, FrameInfo* info);

// Complexity of one macroblock from the six exact block sums S and sums of
// squares Q (64 samples each).  See the definition for the model.
uint16_t MacroblockComplexity(const uint32_t sum[6], const uint32_t sumSquares[6]);

// Rounded mean and rounded deviation of a block from its exact sums.
uint8_t BlockMean(uint32_t sum);
uint16_t BlockDeviation(uint32_t sum, uint32_t sumSquares);

class FrameAnalyser {
public:
    // width and height in 1..4095; other sizes make every Fill fail.
    FrameAnalyser(int32_t width, int32_t height);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    int32_t macroblockCount() const { return mbCount_; }

    // Pads the picture into buffer (FrameBufferSize bytes, 16-byte
    // aligned), computes the statistics and writes the FrameInfo with the
    // array pointers and params.  False, with nothing written, for an
    // invalid size or a null buffer or plane.
    bool Fill(uint8_t* buffer, const SourcePicture& source, const PictureParams& params);

    // Rewrites only the per-picture fields (keeps planes and statistics), for
    // a buffer filled before by this analyser.
    void SetParams(uint8_t* buffer, const PictureParams& params);

    // Drops the side storage of a buffer the host is about to free (only
    // used for pictures whose arrays do not fit the trailer).
    void Forget(const uint8_t* buffer);

private:
    struct SideArrays {
        std::vector<uint16_t> deviations;
        std::vector<uint16_t> complexity;
        std::vector<uint8_t> means;
    };
    struct ArrayPointers {
        uint16_t* deviations;
        uint16_t* complexity;
        uint8_t* means;
    };
    ArrayPointers ArraysFor(uint8_t* buffer);

    int32_t width_;
    int32_t height_;
    int32_t mbCount_;
    bool inTrailer_;
    std::map<const uint8_t*, std::unique_ptr<SideArrays>> side_;
};

// Kernel: exact sums and sums of squares of the six blocks of the
// macroblock whose luminance starts at y (stride yStride) and chrominance
// at u and v (stride cStride).  Chosen once from the CPU features.
using MacroblockSumsFn = void (*)(const uint8_t* y, int32_t yStride, const uint8_t* u,
                                  const uint8_t* v, int32_t cStride, uint32_t sum[6],
                                  uint32_t sumSquares[6]);

void MacroblockSumsReference(const uint8_t* y, int32_t yStride, const uint8_t* u,
                             const uint8_t* v, int32_t cStride, uint32_t sum[6],
                             uint32_t sumSquares[6]);
void MacroblockSumsSse2(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v,
                        int32_t cStride, uint32_t sum[6], uint32_t sumSquares[6]);
void MacroblockSumsAvx2(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v,
                        int32_t cStride, uint32_t sum[6], uint32_t sumSquares[6]);

// The kernel UsableCpuFeatures() selects.
MacroblockSumsFn SelectedMacroblockSums();

// Kernel: the sums of cols macroblocks side by side, six entries each (the
// macroblock kernel's) in order.  Null where the CPU has none: the
// macroblock kernel then runs for each.
using MacroblockRowSumsFn = void (*)(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v,
                                     int32_t cStride, int32_t cols, uint32_t* sum, uint32_t* sumSquares);
void MacroblockRowSumsAvx2(const uint8_t* y, int32_t yStride, const uint8_t* u, const uint8_t* v, int32_t cStride,
                           int32_t cols, uint32_t* sum, uint32_t* sumSquares);
MacroblockRowSumsFn SelectedMacroblockRowSums();

// Kernel: for n blocks of 64 samples from their exact sums and sums of
// squares, the rounded deviations and means (as BlockDeviation and
// BlockMean) and the scaled deviations, 64 * standard deviation truncated.
// The sums must be those of real samples (64 Q >= S^2).
using BlockFinishFn = void (*)(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                               uint8_t* means, uint32_t* scaled);

void BlockFinishReference(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                          uint8_t* means, uint32_t* scaled);
void BlockFinishSse2(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                     uint8_t* means, uint32_t* scaled);
void BlockFinishAvx2(const uint32_t* sum, const uint32_t* sumSquares, size_t n, uint16_t* deviations,
                     uint8_t* means, uint32_t* scaled);

BlockFinishFn SelectedBlockFinish();

// ComputeMacroblockStats with explicit kernels (tests, benchmarks); without
// finish, the selected one.
void ComputeMacroblockStatsWith(MacroblockSumsFn kernel, const uint8_t* buffer, int32_t width,
                                int32_t height, uint16_t* deviations, uint16_t* complexity,
                                uint8_t* means);
void ComputeMacroblockStatsWith(MacroblockSumsFn kernel, BlockFinishFn finish, const uint8_t* buffer,
                                int32_t width, int32_t height, uint16_t* deviations, uint16_t* complexity,
                                uint8_t* means);

}  // namespace mpeg1enc
