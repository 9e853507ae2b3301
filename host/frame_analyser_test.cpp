/*
 * Checks the frame analyser from whole pictures down to single kernels. A generated source picture
 * goes through Fill into a frame buffer; the tests then read the planes and the trailing record
 * back and compare them with values worked out directly in doubles. The SIMD kernels have to agree
 * bit for bit with the scalar reference functions, which are themselves tied to BlockMean and
 * BlockDeviation. The closing tests judge the macroblock weights, first by range and order, then
 * against a rough estimate of the bits that intra coding would spend. A record's array pointers
 * are null until a fill has set them, so the tests fill before they read statistics.
 */
#include "frame_analyser.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "platform/cpu.h"
#include "test_pattern.h"

namespace mpeg1enc {
namespace {

// Rounds up to a multiple of 16: 16 stays 16 (31 & ~15), 17 becomes 32 and 353 becomes 368.
int32_t Pad16(int32_t n) { return (n + 15) & ~15; }

// A source picture with its own strides; the bytes past each row's end hold
// garbage that must never reach the frame buffer.
struct Source {
    // The constructor derives cStride from cw, and members are initialised in declaration order,
    // so cw has to stay declared ahead of cStride.
    int32_t width, height, cw, ch;
    int32_t yStride, cStride;
    std::vector<uint8_t> y, u, v;

    // Chrominance sizes round up, so an odd width keeps its last column. The chrominance stride
    // exceeds cw by at least 3 even without extraStride: width 45 with 13 extra gives yStride 58,
    // cw 23 and cStride 23 + 6 + 3 = 32. Equal sizes and seeds give equal pictures, which keeps
    // failures repeatable.
    Source(int32_t w, int32_t h, uint32_t seed, int32_t extraStride = 0)
        : width(w), height(h), cw((w + 1) / 2), ch((h + 1) / 2), yStride(w + extraStride),
          cStride(cw + extraStride / 2 + 3) {
        std::mt19937 rng(seed);
        y.resize(static_cast<size_t>(yStride) * h);
        u.resize(static_cast<size_t>(cStride) * ch);
        v.resize(static_cast<size_t>(cStride) * ch);
        // The loop covers whole strides and not just the visible width, which is what puts garbage
        // after each row.
        for (auto* plane : {&y, &u, &v})
            for (uint8_t& s : *plane) s = static_cast<uint8_t>(rng());
    }
    // The view borrows the vectors' storage, so the Source has to outlive every use of it.
    SourcePicture View() const { return {y.data(), u.data(), v.data(), yStride, cStride, cStride}; }
    // Sample of the picture extended by repeating its last column and row.
    static uint8_t At(const std::vector<uint8_t>& p, int32_t stride, int32_t w, int32_t h,
                      int32_t x, int32_t yy) {
        // Only the upper side is clamped, so x and yy must not be negative. With w = 17, columns
        // 17 to 31 all return column 16.
        return p[static_cast<size_t>(std::min(yy, h - 1)) * stride + std::min(x, w - 1)];
    }
};

// Owns one frame buffer for the length of a scope, so an ASSERT that returns early still frees it.
// Copying is deleted because two owners would free the same pointer twice. The pointer can be null
// if allocation refuses the size.
struct Buffer {
    uint8_t* p;
    Buffer(int32_t w, int32_t h) : p(AllocateFrameBuffer(w, h)) {}
    ~Buffer() { FreeFrameBuffer(p); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

// Straightforward statistics of one 8x8 block of the extended source.
struct Expected {
    // Both values are already rounded to the nearest integer, halves upwards.
    int mean, deviation;
};
// Reads through Source::At, so a block that lies partly or wholly in the padding gets the
// statistics of the repeated edge. For a 1x1 picture each block is flat and has deviation 0.
Expected BlockStats(const std::vector<uint8_t>& plane, int32_t stride, int32_t w, int32_t h,
                    int32_t x0, int32_t y0) {
    // Doubles lose nothing here: the sum is at most 64 * 255 = 16320 and the squares at most
    // 4161600, and dividing by 64 is exact. The variance of a flat block is therefore exactly 0
    // and never slightly negative, which would turn the square root into a NaN.
    double sum = 0, sumSquares = 0;
    for (int32_t j = 0; j < 8; ++j)
        for (int32_t i = 0; i < 8; ++i) {
            const double s = Source::At(plane, stride, w, h, x0 + i, y0 + j);
            sum += s;
            sumSquares += s * s;
        }
    const double mean = sum / 64.0;
    const double variance = sumSquares / 64.0 - mean * mean;
    return {static_cast<int>(std::floor(mean + 0.5)),
            static_cast<int>(std::floor(std::sqrt(variance) + 0.5))};
}

// The parameter is the picture's width and height in luminance samples, before padding.
class StatsBySize : public ::testing::TestWithParam<std::pair<int32_t, int32_t>> {};

// Fills one picture per size, then checks the padded planes before the statistics, since wrong
// planes would make the statistics meaningless.
TEST_P(StatsBySize, PaddingMeansAndDeviationsMatchDirectComputation) {
    const auto [w, h] = GetParam();
    // 13 extra bytes per row make the source stride differ from the padded width, so code that
    // mixed up the two would copy the wrong samples.
    const Source src(w, h, static_cast<uint32_t>(w * 7919 + h), 13);
    Buffer buf(w, h);
    ASSERT_NE(buf.p, nullptr);
    FrameAnalyser analyser(w, h);
    analyser.Fill(buf.p, src.View(), PictureParams{});

    const int32_t pw = Pad16(w), ph = Pad16(h);
    const uint8_t* y = buf.p;
    // The planes lie back to back at padded size. For 17x33 the luminance is 32 * 48 = 1536 bytes,
    // so u starts at 1536 and v at 1536 + 384 = 1920.
    const uint8_t* u = y + pw * ph;
    const uint8_t* v = u + pw * ph / 4;
    // Planes: the source, extended by repetition.
    for (int32_t j = 0; j < ph; ++j)
        for (int32_t i = 0; i < pw; ++i)
            ASSERT_EQ(y[j * pw + i], Source::At(src.y, src.yStride, w, h, i, j)) << i << "," << j;
    for (int32_t j = 0; j < ph / 2; ++j)
        for (int32_t i = 0; i < pw / 2; ++i) {
            // The expected value clamps to the chrominance plane's own size, cw by ch. pw is a
            // multiple of 16, so j * pw / 2 equals j rows of pw / 2 bytes without rounding.
            ASSERT_EQ(u[j * pw / 2 + i], Source::At(src.u, src.cStride, src.cw, src.ch, i, j));
            ASSERT_EQ(v[j * pw / 2 + i], Source::At(src.v, src.cStride, src.cw, src.ch, i, j));
        }

    const FrameInfo* info = FrameInfoOf(buf.p, w, h);
    const int32_t cols = pw / 16;
    for (int32_t mb = 0; mb < analyser.macroblockCount(); ++mb) {
        // Macroblocks run in raster order. With 3 columns, macroblock 4 is at column 1, row 1, so
        // x = 16 and yy = 16.
        const int32_t x = (mb % cols) * 16, yy = (mb / cols) * 16;
        // The order fixes the meaning of index b in the stored arrays: four luminance blocks, left
        // to right and top to bottom, then u, then v. A macroblock covers 8x8 chrominance samples,
        // hence the halved origin.
        const Expected e[6] = {
            BlockStats(src.y, src.yStride, w, h, x, yy),
            BlockStats(src.y, src.yStride, w, h, x + 8, yy),
            BlockStats(src.y, src.yStride, w, h, x, yy + 8),
            BlockStats(src.y, src.yStride, w, h, x + 8, yy + 8),
            BlockStats(src.u, src.cStride, src.cw, src.ch, x / 2, yy / 2),
            BlockStats(src.v, src.cStride, src.cw, src.ch, x / 2, yy / 2),
        };
        for (int b = 0; b < 6; ++b) {
            EXPECT_EQ(info->blockMeans[mb * 6 + b], e[b].mean) << "mb " << mb << " block " << b;
            EXPECT_EQ(info->blockDeviations[mb * 6 + b], e[b].deviation) << "mb " << mb << " block " << b;
        }
    }
}

// The sizes mix pictures that are nearly all padding (1x1), exact multiples of 16 (16x16, 64x48,
// 176x144) and sizes one past a multiple in both directions (17x33, 353x289), where the last
// macroblock column and row hold a single real column or row.
INSTANTIATE_TEST_SUITE_P(Sizes, StatsBySize,
                         ::testing::Values(std::pair{1, 1}, std::pair{7, 5}, std::pair{16, 16},
                                           std::pair{17, 33}, std::pair{45, 31}, std::pair{64, 48},
                                           std::pair{176, 144}, std::pair{353, 289}));

// Hand-made blocks whose statistics are known exactly, including the
// largest deviation (a tie 127.5 that rounds up) and rounding of halves.
TEST(BlockStatistics, KnownBlocks) {
    // sample maps a position 0 to 63 to a value. It is a plain function pointer, so the lambdas in
    // the table cannot capture anything.
    struct Case {
        const char* name;
        uint8_t (*sample)(int i);
        int mean, deviation;
    };
    // Traced for half 0, half 255: the sum is 32 * 255 = 8160 and the squares 32 * 65025 =
    // 2080800. Then 64 * 2080800 - 8160^2 = 66585600, whose root is 8160, and 8160 / 64 = 127.5
    // gives 128.
    const Case cases[] = {
        {"flat 0", [](int) -> uint8_t { return 0; }, 0, 0},
        {"flat 255", [](int) -> uint8_t { return 255; }, 255, 0},
        {"half 0 half 255", [](int i) -> uint8_t { return i < 32 ? 0 : 255; }, 128, 128},
        {"0 and 2", [](int i) -> uint8_t { return (i & 1) ? 2 : 0; }, 1, 1},
        // mean 0.5 rounds up; deviation 0.5 rounds up.
        {"32 zeros 32 ones", [](int i) -> uint8_t { return i < 32 ? 0 : 1; }, 1, 1},
        // one 64 among zeros: mean 1, variance 64 - 1 = 63, deviation 7.94.
        {"single peak", [](int i) -> uint8_t { return i == 0 ? 64 : 0; }, 1, 8},
        // 0..63: mean 31.5 -> 32, variance (64^2 - 1) / 12 = 341.25, dev 18.47.
        {"ramp", [](int i) -> uint8_t { return static_cast<uint8_t>(i); }, 32, 18},
    };
    for (const Case& c : cases) {
        uint32_t sum = 0, sumSquares = 0;
        for (int i = 0; i < 64; ++i) {
            sum += c.sample(i);
            sumSquares += static_cast<uint32_t>(c.sample(i)) * c.sample(i);
        }
        EXPECT_EQ(BlockMean(sum), c.mean) << c.name;
        EXPECT_EQ(BlockDeviation(sum, sumSquares), c.deviation) << c.name;
    }
}

// A new buffer has to be black luminance, neutral chrominance and a zeroed trailer, including null
// array pointers.
TEST(FrameBuffers, AllocationIsAlignedZeroWithGreyChroma) {
    for (auto [w, h] : {std::pair{1, 1}, std::pair{352, 288}, std::pair{33, 17}}) {
        Buffer buf(w, h);
        ASSERT_NE(buf.p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(buf.p) % 16, 0u);
        // l is the padded luminance size and both chrominance planes together take l / 2. For
        // 33x17 that is 48 * 32 = 1536, so bytes 1536 to 2303 must be 128 and all others 0.
        const int32_t l = Pad16(w) * Pad16(h);
        const int32_t size = FrameBufferSize(w, h);
        for (int32_t i = 0; i < size; ++i)
            ASSERT_EQ(buf.p[i], (i >= l && i < 3 * l / 2) ? 128 : 0) << w << "x" << h << " @" << i;
        EXPECT_EQ(FrameInfoOf(buf.p, w, h)->blockDeviations, nullptr);
    }
    // Zero, negative and too large dimensions yield null instead of a buffer.
    for (auto [w, h] : {std::pair{0, 16}, std::pair{16, 0}, std::pair{4096, 16}, std::pair{-1, 5}})
        EXPECT_EQ(AllocateFrameBuffer(w, h), nullptr) << w << "x" << h;
}

// A refused fill has to return false and leave the buffer untouched, whether the fault lies in a
// plane pointer, the destination or the analyser's size.
TEST(FrameAnalyserFill, RefusesInvalidInput) {
    const Source src(16, 16, 3);
    Buffer buf(16, 16);
    // The snapshot includes the trailer, so a parameter record written before the input was
    // checked would show up as well.
    std::vector<uint8_t> before(buf.p, buf.p + FrameBufferSize(16, 16));
    FrameAnalyser ok(16, 16);
    SourcePicture noChroma = src.View();
    noChroma.v = nullptr;
    EXPECT_FALSE(ok.Fill(buf.p, noChroma, PictureParams{}));
    EXPECT_FALSE(ok.Fill(nullptr, src.View(), PictureParams{}));
    // Constructing an analyser with a bad size is allowed; the refusal comes from Fill.
    for (auto [w, h] : {std::pair{0, 16}, std::pair{16, -3}, std::pair{4096, 16}})
        EXPECT_FALSE(FrameAnalyser(w, h).Fill(buf.p, src.View(), PictureParams{})) << w << "x" << h;
    EXPECT_EQ(std::vector<uint8_t>(buf.p, buf.p + before.size()), before);
    // The same analyser that refused two calls must still accept good input afterwards.
    EXPECT_TRUE(ok.Fill(buf.p, src.View(), PictureParams{}));
}

// Copies the bytes out instead of casting the pointer, which avoids alignment and aliasing
// trouble. T has to be trivially copyable.
template <typename T>
T ReadAt(const uint8_t* p, size_t offset) {
    T v;
    std::memcpy(&v, p + offset, sizeof v);
    return v;
}

// Pins the record's byte layout. The offsets checked and the reserved ranges together account for
// bytes 0 to 295, so moving or widening a field breaks this test. Pointers at 24, 32 and 40 assume
// 8-byte pointers.
TEST(FrameInfoRecord, FieldsAtTheirOffsetsAndReservedBytesZero) {
    const int32_t w = 48, h = 32;
    const Source src(w, h, 1);
    Buffer buf(w, h);
    const int32_t offset = FrameTrailerOffset(w, h);
    // Allocation already zeroes the trailer, so without this garbage the reserved-byte check would
    // pass even if Fill never cleared them.
    std::memset(buf.p + offset, 0xA5, sizeof(FrameInfo));  // stale record from a previous use
    PictureParams params;
    // Several values are chosen to expose a narrow store: 1023 does not fit in one byte and the
    // presentation time does not fit in 32 bits. 0.125 is exact in binary, so the float can be
    // compared for equality.
    params.pictureType = 'B';
    params.gopStart = 2;
    params.temporalReference = 1023;
    params.forwardReference = true;
    params.backwardReference = true;
    params.still = true;
    params.rateShare = 0.125f;
    params.presentationTime = 123456789012345;
    params.repeatCount = 3;
    params.closedGop = true;
    params.keepInput = true;
    FrameAnalyser analyser(w, h);
    analyser.Fill(buf.p, src.View(), params);

    const uint8_t* r = buf.p + offset;
    const FrameInfo* info = FrameInfoOf(buf.p, w, h);
    // Reading the raw offset and the named member together shows that the struct's layout and the
    // fixed offsets agree.
    EXPECT_EQ(ReadAt<const void*>(r, 24), info->blockDeviations);
    EXPECT_EQ(ReadAt<const void*>(r, 32), info->mbComplexity);
    EXPECT_EQ(ReadAt<const void*>(r, 40), info->blockMeans);
    EXPECT_EQ(r[48], 'B');
    EXPECT_EQ(ReadAt<int32_t>(r, 52), 2);
    EXPECT_EQ(ReadAt<uint16_t>(r, 56), 1023);
    EXPECT_EQ(r[60], 1);
    EXPECT_EQ(r[61], 1);
    EXPECT_EQ(ReadAt<uint32_t>(r, 64), 1u);
    EXPECT_EQ(ReadAt<float>(r, 68), 0.125f);
    EXPECT_EQ(ReadAt<int64_t>(r, 280), 123456789012345);
    EXPECT_EQ(ReadAt<uint16_t>(r, 288), 3);
    EXPECT_EQ(r[291], 1);
    EXPECT_EQ(r[292], 1);
    // Half-open byte ranges between the fields, first included and last excluded.
    const std::pair<size_t, size_t> reserved[] = {{0, 24}, {49, 52}, {58, 60}, {62, 64},
                                                 {72, 280}, {290, 291}, {293, 296}};
    for (auto [from, to] : reserved)
        for (size_t i = from; i < to; ++i) EXPECT_EQ(r[i], 0) << "byte " << i;

    // Defaults: an I picture with every flag clear.
    analyser.SetParams(buf.p, PictureParams{});
    EXPECT_EQ(info->pictureType, 'I');
    EXPECT_EQ(info->flags, 0u);
    EXPECT_EQ(info->keepInputFlag, 0);
    EXPECT_EQ(info->presentationTime, 0);
    EXPECT_EQ(ReadAt<const void*>(r, 24), info->blockDeviations);  // arrays kept
    // SetParams may rewrite the parameters but has to leave the array pointers in place; a cleared
    // pointer would fail here.
    EXPECT_NE(info->blockDeviations, nullptr);
}

// Whether the arrays fit does not simply follow size: 12, 15 and 18 macroblocks fit, while 14 and
// 17 do not. Code must therefore ask TrailerHoldsArrays and not compare the count with a
// threshold.
TEST(TrailerArrays, FitDependsOnMacroblockCount) {
    struct Case {
        int32_t w, h, n;
        bool fits;
    };
    const Case cases[] = {{1, 1, 1, false},      {64, 48, 12, true},  {224, 16, 14, false},
                          {80, 48, 15, true},    {272, 16, 17, false}, {96, 48, 18, true},
                          {352, 288, 396, true}, {4095, 4095, 65536, true}};
    for (const Case& c : cases) {
        EXPECT_EQ(FrameAnalyser(c.w, c.h).macroblockCount(), c.n);
        EXPECT_EQ(TrailerHoldsArrays(c.w, c.h), c.fits) << c.w << "x" << c.h;
        // The 20 bytes per macroblock are six 16-bit deviations (12), one 16-bit complexity (2)
        // and six 8-bit means (6). The predicate has to agree with this arithmetic.
        const int32_t trailer = FrameBufferSize(c.w, c.h) - FrameTrailerOffset(c.w, c.h);
        EXPECT_EQ(kTrailerArrayOffset + 20 * c.n <= trailer, c.fits);
    }
}

// Both buffers are filled by one analyser before either is checked, so a second fill that moved or
// overwrote the first buffer's arrays would be noticed.
TEST(TrailerArrays, LargePicturesKeepArraysInsideTheirOwnBuffer) {
    const int32_t w = 176, h = 144;
    const Source a(w, h, 11), b(w, h, 12);
    Buffer first(w, h), second(w, h);
    FrameAnalyser analyser(w, h);
    analyser.Fill(first.p, a.View(), PictureParams{});
    analyser.Fill(second.p, b.View(), PictureParams{});
    const int32_t n = analyser.macroblockCount();
    for (uint8_t* p : {first.p, second.p}) {
        const FrameInfo* info = FrameInfoOf(p, w, h);
        // The three arrays are packed in order of deviations, complexity and means. With 99
        // macroblocks they start at 0, 1188 and 1386 and end at 1980 bytes from here.
        const uint8_t* arrays = p + FrameTrailerOffset(w, h) + kTrailerArrayOffset;
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(info->blockDeviations), arrays);
        EXPECT_EQ(reinterpret_cast<const uint8_t*>(info->mbComplexity), arrays + 12 * n);
        EXPECT_EQ(info->blockMeans, arrays + 14 * n);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(arrays) % 16, 0u);
        EXPECT_LE(arrays + 20 * n, p + FrameBufferSize(w, h));
    }
    // The statistics survive in the buffer they describe when the host
    // copies it (the arrays move with the bytes).
    std::vector<uint16_t> dev(6 * n), cplx(n);
    std::vector<uint8_t> means(6 * n);
    // Recomputes from the planes held in the first buffer into separate storage, then compares
    // bytes; the factor 2 turns 16-bit element counts into byte counts.
    ComputeMacroblockStats(first.p, w, h, dev.data(), cplx.data(), means.data());
    const FrameInfo* info = FrameInfoOf(first.p, w, h);
    EXPECT_EQ(0, std::memcmp(info->blockDeviations, dev.data(), dev.size() * 2));
    EXPECT_EQ(0, std::memcmp(info->mbComplexity, cplx.data(), cplx.size() * 2));
    EXPECT_EQ(0, std::memcmp(info->blockMeans, means.data(), means.size()));
}

// When the trailer is too small (1 and 9 macroblocks here), the arrays live outside the frame
// buffer. Each buffer needs its own set, and refilling a buffer must reuse the set it already has,
// so pointers held by a reader stay valid.
TEST(TrailerArrays, SmallPicturesGetSideStoragePerBuffer) {
    for (auto [w, h] : {std::pair{16, 16}, std::pair{48, 40}}) {
        const Source a(w, h, 21), b(w, h, 22), c(w, h, 23);
        Buffer first(w, h), second(w, h);
        FrameAnalyser analyser(w, h);
        const int32_t n = analyser.macroblockCount();
        analyser.Fill(first.p, a.View(), PictureParams{});
        analyser.Fill(second.p, b.View(), PictureParams{});
        const FrameInfo* fi = FrameInfoOf(first.p, w, h);
        const FrameInfo* si = FrameInfoOf(second.p, w, h);
        const uint16_t* firstDev = fi->blockDeviations;
        EXPECT_NE(firstDev, si->blockDeviations);
        // Outside both buffers.
        for (const void* q : {static_cast<const void*>(fi->blockDeviations), static_cast<const void*>(fi->mbComplexity),
                              static_cast<const void*>(fi->blockMeans)}) {
            const auto* bq = static_cast<const uint8_t*>(q);
            EXPECT_TRUE(bq < first.p || bq >= first.p + FrameBufferSize(w, h));
        }
        // A copy, not a pointer, since the refill below could otherwise change both sides of the
        // later comparison.
        const std::vector<uint8_t> secondMeans(si->blockMeans, si->blockMeans + 6 * n);

        // Refilling the first buffer rewrites its own arrays in place and
        // leaves the second buffer's alone.
        analyser.Fill(first.p, c.View(), PictureParams{});
        EXPECT_EQ(fi->blockDeviations, firstDev);
        std::vector<uint16_t> dev(6 * n), cplx(n);
        std::vector<uint8_t> means(6 * n);
        ComputeMacroblockStats(first.p, w, h, dev.data(), cplx.data(), means.data());
        EXPECT_EQ(std::vector<uint16_t>(fi->blockDeviations, fi->blockDeviations + 6 * n), dev);
        EXPECT_EQ(std::vector<uint16_t>(fi->mbComplexity, fi->mbComplexity + n), cplx);
        EXPECT_EQ(std::vector<uint8_t>(fi->blockMeans, fi->blockMeans + 6 * n), means);
        EXPECT_EQ(std::vector<uint8_t>(si->blockMeans, si->blockMeans + 6 * n), secondMeans);
    }
}

// Every SIMD kernel gives the reference's sums on random, extreme and
// unaligned input.
TEST(MacroblockSumsKernels, MatchReference) {
    const CpuFeatures& f = DetectedCpuFeatures();
    struct Kernel {
        const char* name;
        bool available;
        MacroblockSumsFn fn;
    };
    // The flag decides whether a kernel is called at all; running instructions that the CPU lacks
    // would crash the test.
    const Kernel kernels[] = {{"sse2", f.sse2, &MacroblockSumsSse2}, {"avx2", f.avx2, &MacroblockSumsAvx2}};
    std::mt19937 rng(5);
    // Odd strides move each row to a different alignment, so aligned loads would fail even when
    // the first row happens to be aligned.
    const int32_t stride = 37, cStride = 21;
    // The 32 spare bytes make room for the shift. At shift 15 the last chrominance row ends at 15
    // + 7 * 21 + 8 = 170, beyond 8 * 21 = 168.
    std::vector<uint8_t> y(16 * stride + 32), u(8 * cStride + 32), v(8 * cStride + 32);
    for (int trial = 0; trial < 400; ++trial) {
        const int fill = trial % 4;  // random, all 255, all 0, 0/255 alternating
        // The alternating fill flips its phase after every 7 bytes and starts 0 1 0 1 0 1 0 0, so
        // the pattern does not line up with 8 or 16 byte registers.
        for (auto* plane : {&y, &u, &v})
            for (size_t i = 0; i < plane->size(); ++i)
                (*plane)[i] = fill == 0 ? static_cast<uint8_t>(rng()) : fill == 1 ? 255 : fill == 2 ? 0 : ((i ^ (i / 7)) & 1) * 255;
        // The fill repeats every 4 trials and the shift every 16, so each fill meets four start
        // offsets; random data gets 0, 4, 8 and 12.
        const size_t shift = static_cast<size_t>(trial % 16);
        uint32_t es[6], eq[6];
        MacroblockSumsReference(y.data() + shift, stride, u.data() + shift, v.data() + shift, cStride, es, eq);
        for (const Kernel& k : kernels) {
            if (!k.available) continue;
            // Left uninitialised on purpose: a kernel has to store its results and may not add to
            // what is there.
            uint32_t s[6], q[6];
            k.fn(y.data() + shift, stride, u.data() + shift, v.data() + shift, cStride, s, q);
            for (int b = 0; b < 6; ++b) {
                ASSERT_EQ(s[b], es[b]) << k.name << " trial " << trial << " block " << b;
                ASSERT_EQ(q[b], eq[b]) << k.name << " trial " << trial << " block " << b;
            }
        }
    }
}

TEST(MacroblockSumsKernels, WholePictureStatisticsIdenticalForEveryKernel) {
    const CpuFeatures& f = DetectedCpuFeatures();
    const int32_t w = 200, h = 120;
    std::vector<uint8_t> yp(w * h), up(100 * 60), vp(100 * 60);
    RenderTestPattern(PatternKind::kDemo, 3, w, h, yp.data(), up.data(), vp.data());
    Buffer buf(w, h);
    // Writes the planes alone; the statistics go to local arrays in run, so the kernels all read
    // identical input.
    FillPlanes({yp.data(), up.data(), vp.data(), w, 100, 100}, w, h, buf.p);
    const int32_t n = FrameAnalyser(w, h).macroblockCount();
    // Returns all three arrays as a tuple, so a single comparison covers deviations, complexity
    // and means.
    auto run = [&](MacroblockSumsFn k, BlockFinishFn finish) {
        std::vector<uint16_t> dev(6 * n), cplx(n);
        std::vector<uint8_t> means(6 * n);
        ComputeMacroblockStatsWith(k, finish, buf.p, w, h, dev.data(), cplx.data(), means.data());
        return std::tuple{dev, cplx, means};
    };
    const auto reference = run(&MacroblockSumsReference, &BlockFinishReference);
    if (f.sse2) {
        // One stage is replaced at a time and the other stays on the reference, so a failure names
        // the kernel at fault.
        EXPECT_EQ(run(&MacroblockSumsSse2, &BlockFinishReference), reference);
        EXPECT_EQ(run(&MacroblockSumsReference, &BlockFinishSse2), reference);
    }
    if (f.avx2) {
        EXPECT_EQ(run(&MacroblockSumsAvx2, &BlockFinishReference), reference);
        EXPECT_EQ(run(&MacroblockSumsReference, &BlockFinishAvx2), reference);
    }
    // Last come the pair chosen for this CPU and the public entry point, which must give the same
    // result whatever was selected.
    EXPECT_EQ(run(SelectedMacroblockSums(), SelectedBlockFinish()), reference);
    std::vector<uint16_t> dev(6 * n), cplx(n);
    std::vector<uint8_t> means(6 * n);
    ComputeMacroblockStats(buf.p, w, h, dev.data(), cplx.data(), means.data());
    EXPECT_EQ(std::tuple(dev, cplx, means), reference) << "the kernels the CPU selects";
}

// The row kernel gives the macroblock reference's sums for rows of 1 to 7
// macroblocks of random and extreme samples.
TEST(MacroblockRowSumsKernels, MatchReference) {
    // The skip also leaves the test body, so the AVX2 function below is never reached on a CPU
    // without it.
    if (!DetectedCpuFeatures().avx2) GTEST_SKIP() << "no AVX2";
    std::mt19937 rng(9);
    for (int trial = 0; trial < 200; ++trial) {
        const int32_t cols = 1 + trial % 7;
        // Spare bytes per row range from none upwards, and the vectors have no slack after the
        // last row. In trial 0 the only macroblock ends exactly at the last byte, so a kernel gets
        // no room to read beyond it.
        const int32_t stride = cols * 16 + trial % 5, cStride = cols * 8 + trial % 3;
        std::vector<uint8_t> y(16 * static_cast<size_t>(stride)), u(8 * static_cast<size_t>(cStride)), v(u.size());
        const int fill = trial % 4;  // random, all 255, all 0, 0/255 alternating
        for (auto* plane : {&y, &u, &v})
            for (size_t i = 0; i < plane->size(); ++i)
                (*plane)[i] = fill == 0 ? static_cast<uint8_t>(rng()) : fill == 1 ? 255 : fill == 2 ? 0 : ((i ^ (i / 7)) & 1) * 255;
        // 0xDEAD is 57005, above the largest possible block sum of 16320, so a sum the kernel
        // failed to write cannot match by chance.
        std::vector<uint32_t> es(6 * cols), eq(6 * cols), s(6 * cols, 0xDEAD), q(6 * cols, 0xDEAD);
        // Macroblock c starts 16 * c luminance and 8 * c chrominance samples into the row, and its
        // six results go to entries 6 * c onwards. The row kernel has to use the same output
        // order.
        for (int32_t c = 0; c < cols; ++c)
            MacroblockSumsReference(y.data() + 16 * c, stride, u.data() + 8 * c, v.data() + 8 * c, cStride, &es[6 * c],
                                    &eq[6 * c]);
        MacroblockRowSumsAvx2(y.data(), stride, u.data(), v.data(), cStride, cols, s.data(), q.data());
        ASSERT_EQ(s, es) << "trial " << trial;
        ASSERT_EQ(q, eq) << "trial " << trial;
    }
}

// The finishing kernels (square roots, rounding) give the reference's
// values for the sums of random and extreme blocks, at every count.
TEST(BlockFinishKernels, MatchReference) {
    const CpuFeatures& f = DetectedCpuFeatures();
    struct Kernel {
        const char* name;
        bool available;
        BlockFinishFn fn;
    };
    const Kernel kernels[] = {{"sse2", f.sse2, &BlockFinishSse2}, {"avx2", f.avx2, &BlockFinishAvx2}};
    std::mt19937 rng(11);
    for (int trial = 0; trial < 300; ++trial) {
        // Counts run from 0 to 30, which covers empty input, whole vector groups and leftovers.
        // For 30 the SSE2 kernel does three groups of 8 and hands the last 6 to the reference.
        const size_t n = static_cast<size_t>(trial % 31);
        std::vector<uint32_t> sum(n), squares(n);
        for (size_t i = 0; i < n; ++i) {
            const int kind = static_cast<int>(rng() % 7);
            const int level = static_cast<int>(rng() % 256);
            // Sum and squares come from the same 64 samples, so 64 * q - s * s cannot be negative.
            // Unrelated random numbers could break that and ask for the root of a negative value.
            uint32_t s = 0, q = 0;
            for (int k = 0; k < 64; ++k) {
                // random, flat, 0/255 halves (the largest deviation), one
                // bright sample, two levels, flat with little noise, all 255
                const int x = kind == 0   ? static_cast<int>(rng() % 256)
                              : kind == 1 ? level
                              : kind == 2 ? (k < 32 ? 0 : 255)
                              : kind == 3 ? (k == 0 ? 255 : 0)
                              : kind == 4 ? (rng() % 2 ? level : 255 - level)
                              : kind == 5 ? std::clamp(level + static_cast<int>(rng() % 5) - 2, 0, 255)
                                          : 255;
                s += static_cast<uint32_t>(x);
                q += static_cast<uint32_t>(x * x);
            }
            sum[i] = s;
            squares[i] = q;
        }
        // One guard element follows the n results. The vectors are later compared whole, so a
        // kernel that stores past n changes its guard and fails.
        std::vector<uint16_t> ed(n + 1, 0xBEEF);
        std::vector<uint8_t> em(n + 1, 0xAB);
        std::vector<uint32_t> es(n + 1, 0xDEADBEEF);
        BlockFinishReference(sum.data(), squares.data(), n, ed.data(), em.data(), es.data());
        // Ties the reference to the single-block functions, so the kernels are not merely compared
        // with each other.
        for (size_t i = 0; i < n; ++i) {
            ASSERT_EQ(ed[i], BlockDeviation(sum[i], squares[i]));
            ASSERT_EQ(em[i], BlockMean(sum[i]));
        }
        for (const Kernel& k : kernels) {
            if (!k.available) continue;
            std::vector<uint16_t> d(n + 1, 0xBEEF);
            std::vector<uint8_t> m(n + 1, 0xAB);
            std::vector<uint32_t> sc(n + 1, 0xDEADBEEF);
            k.fn(sum.data(), squares.data(), n, d.data(), m.data(), sc.data());
            ASSERT_EQ(d, ed) << k.name << " trial " << trial;
            ASSERT_EQ(m, em) << k.name << " trial " << trial;
            ASSERT_EQ(sc, es) << k.name << " trial " << trial;
        }
    }
}

// Sums of a macroblock whose six blocks all hold the same 64 samples.
void UniformBlocks(uint8_t (*sample)(int i), uint32_t sum[6], uint32_t sumSquares[6]) {
    // The largest totals are 16320 and 4161600, far within 32 bits.
    uint32_t s = 0, q = 0;
    for (int i = 0; i < 64; ++i) {
        s += sample(i);
        q += static_cast<uint32_t>(sample(i)) * sample(i);
    }
    for (int b = 0; b < 6; ++b) {
        sum[b] = s;
        sumSquares[b] = q;
    }
}

// Fixes the exact end points of the weight: 128 for flat blocks at any level, and 6198 when all
// six blocks have the largest deviation.
TEST(MacroblockComplexity, RangeAndOrdering) {
    uint32_t s[6], q[6];
    UniformBlocks([](int) -> uint8_t { return 77; }, s, q);
    EXPECT_EQ(MacroblockComplexity(s, q), 128);  // overhead only
    UniformBlocks([](int i) -> uint8_t { return i < 32 ? 0 : 255; }, s, q);
    const uint16_t largest = MacroblockComplexity(s, q);
    // The weight used for sharing is the complexity plus one. The largest picture has 65536
    // macroblocks, so the total is at most 65536 * 6199 = 406257664, below 2^32.
    EXPECT_EQ(largest, 6198);
    // Weights of the largest picture still sum within 32 bits.
    EXPECT_LT(65536.0 * (largest + 1), 4294967296.0);

    // More texture never means a smaller weight; luminance outweighs chrominance.
    uint16_t previous = 0;
    // Only block 0 has texture, half its samples 0 and half at the amplitude, so its deviation is
    // half the amplitude. Amplitude 10 gives sum 320 and squares 3200, then 64 * 3200 - 320^2 =
    // 102400, root 320, deviation 5. Rounding can make neighbouring steps equal, hence GE.
    for (int amplitude = 0; amplitude <= 255; amplitude += 5) {
        uint32_t sum[6] = {}, sumSquares[6] = {};
        for (int i = 0; i < 64; ++i) {
            const uint32_t x = (i & 1) ? static_cast<uint32_t>(amplitude) : 0u;
            sum[0] += x;
            sumSquares[0] += x * x;
        }
        const uint16_t c = MacroblockComplexity(sum, sumSquares);
        EXPECT_GE(c, previous) << amplitude;
        previous = c;
        // Moves the same statistics from a luminance block to a chrominance block, so any change
        // in the result comes from the block's position alone. At amplitude 0 both are empty and
        // the strict comparison would fail.
        std::swap(sum[0], sum[4]);
        std::swap(sumSquares[0], sumSquares[4]);
        if (amplitude > 0) {
            EXPECT_LT(MacroblockComplexity(sum, sumSquares), c) << amplitude;
        }
    }
}

// Rough intra bit count of a macroblock at quantiser q: a real DCT, MPEG
// intra quantisation with the default matrix, and code lengths that grow
// with the run and the level size.  Crude, but independent of the model.
double EstimatedIntraBits(const uint8_t* blocks[6], const int32_t strides[6], int q) {
    // Indexed by raster position, row * 8 + column, not by scan order.
    static const int kMatrix[64] = {
        8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37, 19, 22, 26, 27, 29, 34,
        34, 38, 22, 22, 26, 27, 29, 34, 37, 40, 22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32,
        35, 40, 48, 58, 26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};
    // Maps scan order to raster position: entry 2 is 8, the first coefficient of the second row.
    static const int kZigzag[64] = {
        0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};
    // Counts significant bits: 0 gives 0 and 6 gives 3. A negative argument would never shift down
    // to 0 and the loop would not end, so callers pass absolute values.
    auto bitLength = [](int v) {
        int n = 0;
        for (; v; v >>= 1) ++n;
        return n;
    };
    // Computed once, on the first call. With this scaling a flat block of value 100 has a first
    // coefficient of 800, eight times its mean.
    static const auto basis = [] {
        std::array<std::array<double, 8>, 8> c{};  // c[u][x], orthonormal
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                c[u][x] = (u ? 0.5 : std::sqrt(0.125)) * std::cos((2 * x + 1) * u * 3.14159265358979323846 / 16);
        return c;
    }();
    double bits = 2;  // address increment and type
    for (int b = 0; b < 6; ++b) {
        // The transform is split in two: each row is transformed first, then the columns of that
        // result. That takes two passes of 512 multiplications instead of 4096 for the direct
        // form.
        double rows[8][8], coef[64];
        for (int y = 0; y < 8; ++y)
            for (int v = 0; v < 8; ++v) {
                double s = 0;
                for (int x = 0; x < 8; ++x) s += blocks[b][y * strides[b] + x] * basis[v][x];
                rows[y][v] = s;
            }
        for (int u = 0; u < 8; ++u)
            for (int v = 0; v < 8; ++v) {
                double s = 0;
                for (int y = 0; y < 8; ++y) s += rows[y][v] * basis[u][y];
                coef[u * 8 + v] = s;
            }
        bits += 5 + 2;  // DC differential and end of block
        int run = 0;
        // Starts at 1 because coefficient 0 is covered by the fixed 7 bits above. A flat
        // macroblock therefore costs 2 + 6 * 7 = 44 bits.
        for (int k = 1; k < 64; ++k) {
            const int i = kZigzag[k];
            // For q = 8 and matrix entry 16, a coefficient of 100 gives 800 / 128 = 6.25, so level
            // 6. With no zeros before it, that costs 3 + 2 * 3 + 0 = 9 bits.
            const int level = static_cast<int>(std::lround(8 * coef[i] / (q * kMatrix[i])));
            if (level == 0) {
                ++run;
                continue;
            }
            // The cap limits a long run with a large level: level 200 after 5 zeros would come to
            // 3 + 16 + 3 = 22 and counts as 20. Zeros after the last level add nothing.
            bits += std::min(20, 3 + 2 * bitLength(std::abs(level)) + bitLength(run));
            run = 0;
        }
    }
    return bits;
}

// The weights must share a picture's bits out the way a fixed quantiser
// spends them: clearly closer than an even share, on scenes that mix flat,
// textured and edged areas.
TEST(MacroblockComplexity, SharesBitsLikeAFixedQuantiserSpendsThem) {
    // Both dimensions are multiples of 16, so the padded planes have strides w and w / 2. The
    // pointer arithmetic below relies on that; other sizes would need the padded width.
    const int32_t w = 352, h = 288;
    std::vector<uint8_t> yp(w * h), up(w * h / 4), vp(w * h / 4);
    Buffer buf(w, h);
    FrameAnalyser analyser(w, h);
    const int32_t n = analyser.macroblockCount(), cols = w / 16;
    for (PatternKind kind : {PatternKind::kMovingBars, PatternKind::kMovingObject, PatternKind::kDemo}) {
        RenderTestPattern(kind, 7, w, h, yp.data(), up.data(), vp.data());
        // The buffer and analyser are reused for each scene, and this call replaces both planes
        // and weights before they are read.
        analyser.Fill(buf.p, {yp.data(), up.data(), vp.data(), w, w / 2, w / 2}, PictureParams{});
        const FrameInfo* info = FrameInfoOf(buf.p, w, h);
        for (int q : {4, 8, 16}) {
            std::vector<double> bits(n);
            double total = 0, weights = 0;
            for (int32_t mb = 0; mb < n; ++mb) {
                const int32_t x = (mb % cols) * 16, y = (mb / cols) * 16;
                const uint8_t* luma = buf.p + y * w + x;
                // The first chrominance plane follows w * h luminance bytes, and the second lies w
                // * h / 4 bytes after it.
                const uint8_t* cb = buf.p + w * h + (y / 2) * (w / 2) + x / 2;
                const uint8_t* blocks[6] = {luma, luma + 8, luma + 8 * w, luma + 8 * w + 8, cb, cb + w * h / 4};
                const int32_t strides[6] = {w, w, w, w, w / 2, w / 2};
                bits[mb] = EstimatedIntraBits(blocks, strides, q);
                total += bits[mb];
                // Adding one keeps each weight above zero, so the division below is defined.
                weights += info->mbComplexity[mb] + 1;
            }
            // Both predictions hand out the same total and differ only in how it is split. With
            // 1000 bits and weights 129 and 387, the weighted split is 250 and 750, the even one
            // 500 each.
            double weightedError = 0, evenError = 0;
            for (int32_t mb = 0; mb < n; ++mb) {
                weightedError += std::fabs(total * (info->mbComplexity[mb] + 1) / weights - bits[mb]);
                evenError += std::fabs(total / n - bits[mb]);
            }
            // The weighted split has to stay under 70 percent of the even split's summed absolute
            // error, for every scene and quantiser separately.
            EXPECT_LT(weightedError, 0.7 * evenError) << PatternKindName(kind) << " q " << q;
        }
    }
}

}  // namespace
}  // namespace mpeg1enc
