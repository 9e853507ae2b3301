/*
 * Keeps a mean and a variance for each 8x8 block of the picture and weighs them when choosing
 * between intra and predicted coding. Entries are first loaded from the host's figures and may
 * later be overwritten with those of the residual, so the intra decision has to be taken before
 * that. The measuring itself goes through a set of function pointers chosen once by processor
 * features, with plain C++ versions as the fallback.
 */
#include "picture/mb_stats.h"

#include <climits>
#include <cstddef>
#include <cstring>

#include "platform/aligned_alloc.h"

namespace mpeg1enc {

// SIMD versions (mb_stats_sse2.cpp, mb_stats_avx2.cpp).
BlockStats BlockMeanVarianceSse2(const int16_t* block64);
uint32_t Sse16x16Sse2(const uint8_t* cur256, const uint8_t* pred256);
uint32_t Sse16x16Avx2(const uint8_t* cur256, const uint8_t* pred256);
uint32_t CoefficientError64Sse2(const int16_t* a64, const int16_t* b64);
uint32_t CoefficientError64Avx2(const int16_t* a64, const int16_t* b64);

namespace {

// With 32 samples of 0 and 32 of 2, s is 64 and q is 128, so the mean is 1 and the variance (128 -
// 4096 / 64) >> 6 = 1. The shift rounds down, so a lone -1 among zeros gives a mean of -1.
BlockStats BlockMeanVariance(const int16_t* x) {
    int32_t s = 0;
    uint32_t q = 0;
    for (int i = 0; i < 64; ++i) {
        s += x[i];
        q += static_cast<uint32_t>(x[i] * x[i]);
    }
    // Squared as unsigned so that large inputs wrap in a defined way. Residuals stay exact: 64 *
    // 255 = 16320, whose square fits 32 bits.
    const uint32_t s2 = static_cast<uint32_t>(s) * static_cast<uint32_t>(s);
    return {s >> 6, (q - s2 / 64) >> 6};
}

// Sum of squared differences of n values each: samples or coefficients.
template <class T, int n>
uint32_t SquaredDifferences(const T* a, const T* b) {
    // Cannot overflow for the intended inputs: 256 * 255^2 is about 16.6 million, and 64 * 4095^2
    // about 1.07 billion.
    uint32_t sum = 0;
    for (int i = 0; i < n; ++i) {
        const int32_t d = a[i] - b[i];
        sum += static_cast<uint32_t>(d * d);
    }
    return sum;
}

// A deviation of 65535 squares to 4294836225, which as a plain signed value would be negative and
// pass every flat-block test.
inline int32_t AsSignedVariance(uint32_t v) { return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v); }

}  // namespace

MbStatsOps ReferenceMbStatsOps() {
    return {BlockMeanVariance, SquaredDifferences<uint8_t, 256>, SquaredDifferences<int16_t, 64>};
}

MbStatsOps MbStatsOpsFor(const CpuFeatures& features) {
    MbStatsOps ops = ReferenceMbStatsOps();
    if (features.sse2) ops = {BlockMeanVarianceSse2, Sse16x16Sse2, CoefficientError64Sse2};
    // Replaces just the two error sums; the mean and variance keep the version chosen before.
    if (features.avx2) {
        ops.sse16x16 = Sse16x16Avx2;
        ops.coefficientError64 = CoefficientError64Avx2;
    }
    return ops;
}

MbStatsTable::MbStatsTable() : ops_(MbStatsOpsFor(UsableCpuFeatures())) {}

MbStatsTable::~MbStatsTable() { FreeMbStats(); }

bool MbStatsTable::AllocMbStats(int32_t paddedWidth, int32_t paddedHeight) {
    FreeMbStats();
    const int32_t columns = paddedWidth / 16;
    const int32_t rows = paddedHeight / 16;
    if (columns <= 0 || rows <= 0) return false;
    const size_t bytes = static_cast<size_t>(columns) * static_cast<size_t>(rows) * sizeof(MbStatsEntry);
    void* p = AlignedAlloc(bytes, 16);
    if (!p) return false;
    std::memset(p, 0, bytes);
    // The members are set only after everything has succeeded, so each failure above leaves the
    // table empty.
    entries_ = static_cast<MbStatsEntry*>(p);
    columns_ = columns;
    rows_ = rows;
    return true;
}

// Also reached with no table held, from the first allocation and from the destructor, so
// AlignedFree has to accept null.
void MbStatsTable::FreeMbStats() {
    AlignedFree(entries_);
    entries_ = nullptr;
    columns_ = 0;
    rows_ = 0;
}

void MbStatsTable::LoadMbStats(const uint16_t* deviations, const uint8_t* means) {
    const size_t count = static_cast<size_t>(columns_) * static_cast<size_t>(rows_);
    for (size_t mb = 0; mb < count; ++mb) {
        MbStatsEntry& e = entries_[mb];
        for (int b = 0; b < 6; ++b) {
            // Widened to unsigned 32 bits before squaring, which holds even 65535 squared. A
            // deviation of 12 becomes a variance of 144.
            const uint32_t d = deviations[6 * mb + b];
            e.blockMean[b] = means[6 * mb + b];
            e.blockVariance[b] = d * d;
        }
    }
}

void MbStatsTable::FetchMbStats(int32_t column, int32_t row, CurrentMbStats& current) const {
    const MbStatsEntry& e = Entry(column, row);
    for (int b = 0; b < 6; ++b) {
        current.mbBlockMean[b] = static_cast<int16_t>(e.blockMean[b]);
        current.mbBlockVariance[b] = AsSignedVariance(e.blockVariance[b]);
    }
}

void MbStatsTable::MeasureMbStats(int32_t column, int32_t row, const int16_t* blocks6x64, CurrentMbStats& current) {
    BlockStats stats[6];
    for (int b = 0; b < 6; ++b) stats[b] = ops_.blockMeanVariance(blocks6x64 + 64 * b);
    StoreMbStats(column, row, stats, current);
}

// Overwrites the loaded figures, after which IntraEnergy would measure the residual and no longer
// the source.
void MbStatsTable::StoreMbStats(int32_t column, int32_t row, const BlockStats stats[6], CurrentMbStats& current) {
    MbStatsEntry& e = entries_[row * columns_ + column];
    for (int b = 0; b < 6; ++b) {
        const BlockStats s = stats[b];
        e.blockMean[b] = s.mean;
        e.blockVariance[b] = s.variance;
        current.mbBlockMean[b] = static_cast<int16_t>(s.mean);
        current.mbBlockVariance[b] = AsSignedVariance(s.variance);
    }
}

int32_t MbStatsTable::PreferIntra(int32_t column, int32_t row, const uint8_t* cur256, const uint8_t* pred256,
                                  int32_t quantiserScale) const {
    return PreferIntraGivenError(column, row, ops_.sse16x16(cur256, pred256), quantiserScale);
}

int32_t MbStatsTable::PreferIntraGivenError(int32_t column, int32_t row, uint32_t predictionError,
                                            int32_t quantiserScale) const {
    const int64_t sse = predictionError;
    // At scale 8 the error must exceed 4096: exactly 4096 stays predicted, while 4097 goes intra
    // if the energy is 4097 or less.
    return sse > 512 * static_cast<int64_t>(quantiserScale) && sse >= IntraEnergy(column, row) ? 1 : 0;
}

int64_t MbStatsTable::IntraEnergy(int32_t column, int32_t row) const {
    const MbStatsEntry& e = Entry(column, row);
    // 64-bit: four host variances can reach 4 * 65535^2, and 64 times that
    // must not wrap into a small threshold.
    int64_t variance = 0;
    for (int b = 0; b < 4; ++b) variance += e.blockVariance[b];
    // Variances are per sample, so multiplying by the 64 samples of a block puts the energy on the
    // same footing as a sum of squared errors.
    return 64 * variance;
}

}  // namespace mpeg1enc
