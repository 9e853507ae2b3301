// Quantisation of DCT coefficient blocks into MPEG-1 levels, and the inverse
// quantisation that rebuilds the coefficients exactly as a decoder will.
//
// Blocks are 64 int16_t in natural (row-major) order, 16-byte aligned, with
// coefficients in -2048..2047.  Every quantiser divides by a scaled matrix of
// 64 divisors built by RebuildIntraMatrix / RebuildNonIntraMatrix for the
// quantiser_scale that the stream carries for the block, and returns the
// level count: the number of nonzero levels, plus kLowFrequencyLevelFlag when
// level 0, 1 or 8 is nonzero.  `levels` may be the coefficient block itself.
//
// Rounding: intra AC levels round 8|c| / (q W) to nearest with halves toward
// zero, or with IntraRounding::kLow floor(8|c| / (q W) + 3/8), which trades a
// little error for fewer and smaller levels; the intra DC level is floor((c + 4) / 8) kept in 0..255; non-intra
// levels are ceil(|c| / 2q) - 1 (a dead zone of 2q).  Levels are capped at
// 255 in magnitude, the escape code's range.  Dequantised values follow the
// decoder's reconstruction: the standard products, even results made odd
// toward zero, then clipped to -2048..2047.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace mpeg1enc {

// Added to the level count when L[0], L[1] or L[8] is nonzero.
constexpr int32_t kLowFrequencyLevelFlag = 256;

// The standard default intra quantiser matrix, natural order (W[0] = 8, W[63] = 83).
extern const uint8_t kDefaultIntraMatrix[64];

using QuantiseReconFn = int32_t (*)(int16_t* levels, int16_t* dequant, const int16_t* coef,
                                    const uint16_t* scaledMatrix);
using QuantiseFn = int32_t (*)(int16_t* levels, const int16_t* coef, const uint16_t* scaledMatrix);

// Intra members take the scaled intra matrix, the others the non-intra one.
// The 4x4 members work on rows 0..3, columns 0..3 only (blocks transformed
// with the low-frequency forward DCT): they write levels only there, since
// the caller's block already holds zeros elsewhere, count only there, and the
// Recon variant writes the 16 dequantised values and zeros for the other 48.
struct QuantiserTable {
    QuantiseReconFn quantiseIntraRecon = nullptr;
    QuantiseReconFn quantiseInterRecon = nullptr;
    QuantiseReconFn quantiseInter4x4Recon = nullptr;
    QuantiseFn quantiseIntra = nullptr;
    QuantiseFn quantiseInter = nullptr;
    QuantiseFn quantiseInter4x4 = nullptr;
};

// How intra AC levels round (see above); the other members do not depend on it.
enum class IntraRounding : int32_t { kNearest = 0, kLow = 1 };

// Fills `table` with the fastest members for UsableCpuFeatures().
void InstallQuantisers(QuantiserTable& table, IntraRounding rounding = IntraRounding::kNearest);
// The fastest members that `features` allows (for tests and benchmarks).
QuantiserTable QuantisersFor(const CpuFeatures& features, IntraRounding rounding = IntraRounding::kNearest);
// The plain C++ members.
QuantiserTable ReferenceQuantisers(IntraRounding rounding = IntraRounding::kNearest);
// The SSE2 and AVX2 members; call only when the CPU has the feature.
QuantiserTable Sse2Quantisers(IntraRounding rounding = IntraRounding::kNearest);
QuantiserTable Avx2Quantisers(IntraRounding rounding = IntraRounding::kNearest);

// Scaled divisors for quantiser_scale q (1..31; values outside are clamped
// into that range): intra S[0] = 64 and S[i] = 2q W[i]; non-intra 32q.
void RebuildIntraMatrix(uint16_t* scaled64, int32_t quantiserScale);
void RebuildNonIntraMatrix(uint16_t* scaled64, int32_t quantiserScale);

// The decoder's coefficient for one AC or non-intra level coded with
// scaled divisor `scaled` (2qW intra, 32q non-intra): |L| s / 16 intra,
// (2|L| + 1) s / 32 non-intra, even values made odd toward zero (mismatch
// control), then clipped to -2048..2047.
inline int16_t DequantisedLevel(int32_t level, int32_t scaled, bool intra) {
    if (level == 0) return 0;
    const int32_t a = level < 0 ? -level : level;
    int32_t magnitude = intra ? a * scaled / 16 : (2 * a + 1) * scaled / 32;
    if (magnitude != 0 && (magnitude & 1) == 0) --magnitude;
    const int32_t d = level < 0 ? -magnitude : magnitude;
    return static_cast<int16_t>(d < -2048 ? -2048 : d > 2047 ? 2047 : d);
}

// The decoder's coefficients for a block of levels (natural order) coded
// with this scaled matrix: what the Recon quantisers write beside the levels.
// Plain C++; for checks, not the coding loops.
void DequantiseLevels(const int16_t* levels, int16_t* dequant, const uint16_t* scaledMatrix, bool intra);

// Interprets a macroblock quantiser from rate control: q < -1 asks for the
// last -q - 1 zigzag positions of every block to be cleared (at most 64) and
// quantiser_scale 28, which is returned; any other q is returned unchanged
// with a count of 0.
int32_t TakeTruncationRequest(int32_t q, int32_t* truncationCount);
// Zeroes the coefficients at the last `truncationCount` zigzag scan positions
// (64 - truncationCount .. 63); counts outside 0..64 are clamped.
void TruncateBlock(int16_t* coef, int32_t truncationCount);

}  // namespace mpeg1enc
