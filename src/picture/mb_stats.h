// Per-block means and variances of the picture being coded, and the
// intra/inter decision of predicted macroblocks.
//
// The table starts each picture from the host's statistics (deviation and
// mean of every 8x8 block); a predicted macroblock replaces its entry with
// the statistics of its residual blocks once they are formed.  The picture
// coders' flat-block test reads the current macroblock's copy.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace mpeg1enc {

struct BlockStats {
    int32_t mean;       // sum >> 6, rounded toward minus infinity
    uint32_t variance;  // per-sample population variance, truncated
};

// Blocks 0..3 luminance (top-left, top-right, bottom-left, bottom-right),
// then Cb, Cr.
struct MbStatsEntry {
    int32_t blockMean[6];
    uint32_t blockVariance[6];
};

// The macroblock being coded.  Variances are compared as signed values, so
// one that does not fit is held as INT32_MAX.
struct CurrentMbStats {
    int16_t mbBlockMean[6];
    int32_t mbBlockVariance[6];
};

struct MbStatsOps {
    // Over 64 int16 values x: S = sum x, Q = sum x*x (modulo 2^32),
    // mean = S >> 6, variance = (Q - floor(S*S / 64)) >> 6 with S*S taken
    // modulo 2^32.  Exact for sample and residual blocks (|x| <= 255); on
    // other inputs every version wraps alike.
    BlockStats (*blockMeanVariance)(const int16_t* block64);
    // Sum of squared differences over a macroblock's luminance, both
    // operands as four packed 8x8 blocks (256 bytes).
    uint32_t (*sse16x16)(const uint8_t* cur256, const uint8_t* pred256);
    // Sum of squared differences of two blocks of 64 coefficients, each
    // within -2048..2047 (a transform's output and its reconstruction):
    // the distortion the rate-distortion choices weigh.
    uint32_t (*coefficientError64)(const int16_t* a64, const int16_t* b64);
};

MbStatsOps MbStatsOpsFor(const CpuFeatures& features);
MbStatsOps ReferenceMbStatsOps();

// One per encoder object.  Entries are stored row by row; column and row
// arguments are not checked.
class MbStatsTable {
public:
    MbStatsTable();
    ~MbStatsTable();
    MbStatsTable(const MbStatsTable&) = delete;
    MbStatsTable& operator=(const MbStatsTable&) = delete;

    // Releases any previous table, then allocates a zero-filled, 16-byte
    // aligned one of (paddedWidth / 16) x (paddedHeight / 16) entries.
    // Returns false (and holds no table) when that is empty or the
    // allocation fails.
    bool AllocMbStats(int32_t paddedWidth, int32_t paddedHeight);
    void FreeMbStats();

    // The host's arrays, six values per macroblock in table order:
    // variance = deviation squared, mean as given.
    void LoadMbStats(const uint16_t* deviations, const uint8_t* means);
    // Current statistics from the table entry (intra macroblocks).
    void FetchMbStats(int32_t column, int32_t row, CurrentMbStats& current) const;
    // Statistics of six residual blocks, into the entry and the current
    // statistics (predicted macroblocks).
    void MeasureMbStats(int32_t column, int32_t row, const int16_t* blocks6x64, CurrentMbStats& current);
    // 1 when the macroblock is better coded intra: its prediction error
    // exceeds 512 * quantiserScale and is at least the luminance energy about
    // the block means (64 times the sum of the entry's four luminance
    // variances).  Uses the entry as loaded, so call it before MeasureMbStats.
    int32_t PreferIntra(int32_t column, int32_t row, const uint8_t* cur256, const uint8_t* pred256,
                        int32_t quantiserScale) const;
    // The same from the prediction error already measured.
    int32_t PreferIntraGivenError(int32_t column, int32_t row, uint32_t predictionError, int32_t quantiserScale) const;
    // The luminance energy about the block means that the intra decision
    // weighs the prediction error against (as loaded, like PreferIntra).
    int64_t IntraEnergy(int32_t column, int32_t row) const;
    // MeasureMbStats from statistics already measured.
    void StoreMbStats(int32_t column, int32_t row, const BlockStats stats[6], CurrentMbStats& current);
    const MbStatsOps& Ops() const { return ops_; }

    const MbStatsEntry& Entry(int32_t column, int32_t row) const { return entries_[row * columns_ + column]; }
    bool Allocated() const { return entries_ != nullptr; }
    int32_t Columns() const { return columns_; }
    int32_t Rows() const { return rows_; }
    void SetOps(const MbStatsOps& ops) { ops_ = ops; }

private:
    MbStatsEntry* entries_ = nullptr;
    int32_t columns_ = 0;
    int32_t rows_ = 0;
    MbStatsOps ops_;
};

}  // namespace mpeg1enc
