#include "transform/dct.h"

#include "transform/dct_internal.h"

namespace mpeg1enc {

using dct_detail::kForwardScale;
using dct_detail::kInverseRowTable;

namespace {

struct Scalar {
    using V = float;
    static float Splat(float c) { return c; }
};

// Round to nearest, ties to even (the default rounding mode, which the SIMD
// conversions use too), saturating to int16.  Below 2^22 in magnitude,
// adding and removing 1.5 * 2^23 rounds to an integer in the current mode.
int16_t RoundSaturate(float value) {
    if (value >= 32767.5f) return INT16_MAX;
    if (value <= -32768.5f) return INT16_MIN;
    constexpr float kRounder = 12582912.0f;
    return static_cast<int16_t>((value + kRounder) - kRounder);
}

// Column pass: columns c in lanes, w[8 v + c] = unscaled output v of column c.
void ForwardColumns(const int16_t* spatial, float* w) {
    for (int32_t c = 0; c < 8; ++c) {
        float x[8], y[8];
        for (int32_t r = 0; r < 8; ++r) x[r] = static_cast<float>(spatial[8 * r + c]);
        dct_detail::ForwardFlowgraph<Scalar>(x, y);
        for (int32_t v = 0; v < 8; ++v) w[8 * v + c] = y[v];
    }
}

// Row pass over rows 0..rows-1, keeping outputs u < cols.
void ForwardRows(const float* w, int16_t* coef, int32_t rows, int32_t cols) {
    for (int32_t v = 0; v < rows; ++v) {
        float y[8];
        dct_detail::ForwardFlowgraph<Scalar>(w + 8 * v, y);
        for (int32_t u = 0; u < cols; ++u) coef[8 * v + u] = RoundSaturate(y[u] * kForwardScale[8 * v + u]);
    }
}

}  // namespace

void ForwardDctReference(const int16_t* spatial, int16_t* coef) {
    float w[64];
    ForwardColumns(spatial, w);
    ForwardRows(w, coef, 8, 8);
}

void ForwardDctLowReference(const int16_t* spatial, int16_t* coef) {
    float w[64];
    ForwardColumns(spatial, w);
    for (int32_t i = 0; i < 64; ++i) coef[i] = 0;
    ForwardRows(w, coef, 4, 4);
}

void InverseDctReference(const int16_t* dequant, int16_t* spatial, int32_t count) {
    // Row pass, sparse: R(v, x) accumulates F(j) T(j, x) over the nonzero
    // coefficients of row v, in raster order, up to the count-th one.
    float r[64] = {};
    int32_t left = dct_detail::InverseCoefficientLimit(count);
    for (int32_t j = 0; j < 64; ++j) {
        if (dequant[j] == 0) continue;
        const float f = static_cast<float>(dequant[j]);
        const float* t = &kInverseRowTable[8 * j];
        float* row = &r[8 * (j >> 3)];
        for (int32_t x = 0; x < 8; ++x) row[x] = row[x] + f * t[x];
        if (--left == 0) break;
    }
    // Column pass: columns x in lanes.  All input has been read by now, so
    // spatial may alias dequant.
    for (int32_t x = 0; x < 8; ++x) {
        float in[8], out[8];
        for (int32_t v = 0; v < 8; ++v) in[v] = r[8 * v + x];
        dct_detail::InverseFlowgraph<Scalar>(in, out);
        for (int32_t y = 0; y < 8; ++y) spatial[8 * y + x] = RoundSaturate(out[y]);
    }
}

TransformTable TransformsFor(const CpuFeatures& features) {
    TransformTable table;
    table.forwardDct = ForwardDctReference;
    table.inverseDct = InverseDctReference;
    table.forwardDctLow = ForwardDctLowReference;
    if (features.sse2) {
        table.forwardDct = dct_detail::ForwardDctSse2;
        table.inverseDct = dct_detail::InverseDctSse2;
        table.forwardDctLow = dct_detail::ForwardDctLowSse2;
    }
    if (features.sse2 && features.avx2) {
        table.forwardDct = dct_detail::ForwardDctAvx2;
        table.inverseDct = dct_detail::InverseDctAvx2;
        table.forwardDctLow = dct_detail::ForwardDctLowAvx2;
    }
    return table;
}

void InstallTransforms(TransformTable& table) { table = TransformsFor(UsableCpuFeatures()); }

}  // namespace mpeg1enc
