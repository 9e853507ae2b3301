/*
 * Divides blocks of 64 DCT coefficients by a scaled matrix to get levels and, on request, also
 * writes the coefficients a decoder rebuilds from them. Scalar loops do the work, thin wrappers
 * fit them to the two signatures in QuantiserTable, and QuantisersFor picks a table by CPU
 * features. The caller first builds the divisors for the current quantiser scale, and must rebuild
 * them when it changes. Two further functions let rate control clear the last coefficients in
 * zigzag order.
 */
#include "transform/quantise.h"

#include <algorithm>

#include "transform/scan_order.h"

namespace mpeg1enc {

// The matrix is not symmetric (26 at row 0, column 4, but 22 at row 4, column 0), so it must be
// indexed in the same row-major order as the coefficients.
const uint8_t kDefaultIntraMatrix[64] = {
    8,  16, 19, 22, 26, 27, 29, 34,  //
    16, 16, 22, 24, 27, 29, 34, 37,  //
    19, 22, 26, 27, 29, 34, 34, 38,  //
    22, 22, 26, 27, 29, 34, 37, 40,  //
    22, 26, 27, 29, 32, 35, 40, 48,  //
    26, 27, 29, 32, 35, 40, 48, 58,  //
    26, 27, 29, 34, 38, 46, 56, 69,  //
    27, 29, 35, 38, 46, 56, 69, 83,
};

namespace {

constexpr int32_t kMaxLevel = 255;

// Also keeps the divisors above zero, since a scale of 0 becomes 1.
int32_t ClampScale(int32_t q) { return std::clamp(q, 1, 31); }

// 16|c| / m plus a rounding term: (m - 1) / 2 rounds to nearest with halves
// toward zero, floor(3m / 8) adds 3/8 exactly (16|c| is an integer).
template <bool kLow>
int32_t IntraAcLevel(int32_t c, int32_t m) {
    // Works on the magnitude in 32 bits, so -32768 has a valid absolute value and both signs round
    // alike.
    const int32_t a = c < 0 ? -c : c;
    // With c = -6 and m = 38, 16|c| is 96. Nearest adds 18 and gives 114 / 38 = 3, kLow adds 14
    // and gives 110 / 38 = 2, so the levels are -3 and -2.
    const int32_t rounding = kLow ? (3 * m) >> 3 : (m - 1) / 2;
    const int32_t l = std::min((16 * a + rounding) / m, kMaxLevel);
    return c < 0 ? -l : l;
}

// DC coefficients of sample blocks are 0..2040; anything else is held to
// the range an intra DC level can be coded in.
int32_t IntraDcLevel(int32_t c) { return std::clamp((c + 4) >> 3, 0, kMaxLevel); }

int32_t InterLevel(int32_t c, int32_t m) {
    if (c == 0) return 0;
    const int32_t a = c < 0 ? -c : c;
    // Subtracting 1 before the division gives the ceiling minus one. With m = 64, a magnitude of 4
    // gives 63 / 64 = 0 and 5 gives 79 / 64 = 1.
    const int32_t l = std::min((16 * a - 1) / m, kMaxLevel);
    return c < 0 ? -l : l;
}

// Level 2 with m = 64 gives 128 / 16 = 8, which is even and becomes 7.
int16_t IntraDequant(int32_t level, int32_t m) { return DequantisedLevel(level, m, true); }

int16_t InterDequant(int32_t level, int32_t m) { return DequantisedLevel(level, m, false); }

// Needs the finished levels. The flag cannot collide with the count, which is at most 64: three
// nonzero levels including the DC return 259.
int32_t FinishCount(int32_t nonzero, const int16_t* levels) {
    const bool low = levels[0] != 0 || levels[1] != 0 || levels[8] != 0;
    return nonzero + (low ? kLowFrequencyLevelFlag : 0);
}

template <bool kLow>
int32_t IntraRef(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    int32_t nonzero = 0;
    // The DC bypasses the matrix, so matrix[0] is not read here, and its reconstruction is a plain
    // 8 * dc without the odd adjustment.
    const int32_t dc = IntraDcLevel(coef[0]);
    levels[0] = static_cast<int16_t>(dc);
    if (dequant) dequant[0] = static_cast<int16_t>(8 * dc);
    nonzero += dc != 0;
    for (int i = 1; i < 64; ++i) {
        // coef[i] is read before levels[i] is written, which is what allows both to be the same
        // block.
        const int32_t l = IntraAcLevel<kLow>(coef[i], matrix[i]);
        levels[i] = static_cast<int16_t>(l);
        if (dequant) dequant[i] = IntraDequant(l, matrix[i]);
        nonzero += l != 0;
    }
    return FinishCount(nonzero, levels);
}

int32_t InterRef(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    int32_t nonzero = 0;
    for (int i = 0; i < 64; ++i) {
        const int32_t l = InterLevel(coef[i], matrix[i]);
        levels[i] = static_cast<int16_t>(l);
        if (dequant) dequant[i] = InterDequant(l, matrix[i]);
        nonzero += l != 0;
    }
    return FinishCount(nonzero, levels);
}

int32_t Inter4x4Ref(int16_t* levels, int16_t* dequant, const int16_t* coef, const uint16_t* matrix) {
    // Clears all 64 values before any coefficient is read, so dequant must not be the coefficient
    // block, although levels may be.
    if (dequant) std::fill(dequant, dequant + 64, int16_t{0});
    int32_t nonzero = 0;
    for (int row = 0; row < 4; ++row) {
        for (int col = 0; col < 4; ++col) {
            const int i = 8 * row + col;
            const int32_t l = InterLevel(coef[i], matrix[i]);
            levels[i] = static_cast<int16_t>(l);
            if (dequant) dequant[i] = InterDequant(l, matrix[i]);
            nonzero += l != 0;
        }
    }
    // Positions 0, 1 and 8 lie inside the 4x4 corner, so the flag depends only on levels written
    // above.
    return FinishCount(nonzero, levels);
}

template <bool kLow>
int32_t QuantiseIntraReconRef(int16_t* l, int16_t* d, const int16_t* c, const uint16_t* m) {
    return IntraRef<kLow>(l, d, c, m);
}
int32_t QuantiseInterReconRef(int16_t* l, int16_t* d, const int16_t* c, const uint16_t* m) { return InterRef(l, d, c, m); }
int32_t QuantiseInter4x4ReconRef(int16_t* l, int16_t* d, const int16_t* c, const uint16_t* m) {
    return Inter4x4Ref(l, d, c, m);
}
// Passing a null dequant makes the shared loop skip the reconstruction.
template <bool kLow>
int32_t QuantiseIntraRef(int16_t* l, const int16_t* c, const uint16_t* m) {
    return IntraRef<kLow>(l, nullptr, c, m);
}
int32_t QuantiseInterRef(int16_t* l, const int16_t* c, const uint16_t* m) { return InterRef(l, nullptr, c, m); }
int32_t QuantiseInter4x4Ref(int16_t* l, const int16_t* c, const uint16_t* m) { return Inter4x4Ref(l, nullptr, c, m); }

}  // namespace

QuantiserTable ReferenceQuantisers(IntraRounding rounding) {
    // The rounding mode is settled once here by choosing a template instance, so the loops carry
    // no test for it.
    const bool low = rounding == IntraRounding::kLow;
    QuantiserTable t;
    t.quantiseIntraRecon = low ? QuantiseIntraReconRef<true> : QuantiseIntraReconRef<false>;
    t.quantiseInterRecon = QuantiseInterReconRef;
    t.quantiseInter4x4Recon = QuantiseInter4x4ReconRef;
    t.quantiseIntra = low ? QuantiseIntraRef<true> : QuantiseIntraRef<false>;
    t.quantiseInter = QuantiseInterRef;
    t.quantiseInter4x4 = QuantiseInter4x4Ref;
    return t;
}

QuantiserTable QuantisersFor(const CpuFeatures& features, IntraRounding rounding) {
    // AVX2 is tested first because a CPU that has it normally reports SSE2 too.
    if (features.avx2) return Avx2Quantisers(rounding);
    if (features.sse2) return Sse2Quantisers(rounding);
    return ReferenceQuantisers(rounding);
}

void InstallQuantisers(QuantiserTable& table, IntraRounding rounding) {
    table = QuantisersFor(UsableCpuFeatures(), rounding);
}

void DequantiseLevels(const int16_t* levels, int16_t* dequant, const uint16_t* scaledMatrix, bool intra) {
    for (int i = 0; i < 64; ++i) {
        if (intra) dequant[i] = i == 0 ? static_cast<int16_t>(8 * levels[0]) : IntraDequant(levels[i], scaledMatrix[i]);
        else dequant[i] = InterDequant(levels[i], scaledMatrix[i]);
    }
}

void RebuildIntraMatrix(uint16_t* scaled64, int32_t quantiserScale) {
    const int32_t twiceQ = 2 * ClampScale(quantiserScale);
    // Fixed at 64 whatever the scale. The largest other entry is 62 * 83 = 5146, well within
    // uint16_t.
    scaled64[0] = static_cast<uint16_t>(8 * kDefaultIntraMatrix[0]);
    for (int i = 1; i < 64; ++i) scaled64[i] = static_cast<uint16_t>(twiceQ * kDefaultIntraMatrix[i]);
}

void RebuildNonIntraMatrix(uint16_t* scaled64, int32_t quantiserScale) {
    // All positions share one divisor, the DC included, from 32 at scale 1 to 992 at scale 31.
    const auto divisor = static_cast<uint16_t>(2 * ClampScale(quantiserScale) * 16);
    std::fill(scaled64, scaled64 + 64, divisor);
}

int32_t TakeTruncationRequest(int32_t q, int32_t* truncationCount) {
    // -1 is not a request and passes through like 0 or a positive value. For q = -11 the count is
    // 10 and the returned scale 28.
    if (q < -1) {
        // -q - 1 without overflow for q = INT32_MIN.
        const int64_t count = -static_cast<int64_t>(q) - 1;
        *truncationCount = static_cast<int32_t>(std::min<int64_t>(count, 64));
        return 28;
    }
    *truncationCount = 0;
    return q;
}

void TruncateBlock(int16_t* coef, int32_t truncationCount) {
    const int32_t n = std::clamp(truncationCount, 0, 64);
    // kZigzag turns a scan position into a row-major index. A count of 0 clears nothing, and 64
    // clears the DC as well.
    for (int k = 64 - n; k < 64; ++k) coef[kZigzag[k]] = 0;
}

}  // namespace mpeg1enc
