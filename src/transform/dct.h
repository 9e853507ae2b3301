// The encoder's three 8x8 transforms: the orthonormal forward DCT, a reduced
// forward DCT for the low-frequency 4x4 corner, and the inverse DCT that
// consumes a known number of nonzero coefficients.
//
// All three work in single precision on the AAN flowgraph, scaled so that
// the forward transform yields true DCT coefficients (DC = 8 x block mean)
// and the inverse accepts plain dequantised coefficients.  Results are
// rounded to nearest (ties to even) and saturated to int16.  Every SIMD
// version performs the same float operations in the same order as the plain
// C++ one, so all versions give the same bits.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace mpeg1enc {

// Blocks are 64 int16_t in natural (row-major) order, 16-byte aligned.  In a
// coefficient block element 8 * v + u is vertical frequency v, horizontal u.
// The transforms keep their scratch on the stack and are reentrant.

// Reads the spatial block (left unchanged) and writes 64 coefficients.
using ForwardTransformFn = void (*)(const int16_t* spatial, int16_t* coef);
// count: number of nonzero coefficients as the quantiser reported them; only
// the low 8 bits are used (bit 8 is the quantiser's low-frequency flag) and
// 0 acts as 1.  Coefficients after the count-th nonzero one in raster order
// are ignored.  dequant and spatial may be the same block: all input is read
// before any output is written.
using InverseTransformFn = void (*)(const int16_t* dequant, int16_t* spatial, int32_t count);

struct TransformTable {
    ForwardTransformFn forwardDct = nullptr;
    InverseTransformFn inverseDct = nullptr;
    // Only the 16 coefficients with u < 4 and v < 4 are computed (bit for bit
    // as forwardDct gives them); the other 48 are written as zero.
    ForwardTransformFn forwardDctLow = nullptr;
};

// Fills the table with the best versions for UsableCpuFeatures().  Idempotent.
void InstallTransforms(TransformTable& table);
// The versions chosen for a given feature set (for tests and benchmarks).
TransformTable TransformsFor(const CpuFeatures& features);

// Plain C++ versions.
void ForwardDctReference(const int16_t* spatial, int16_t* coef);
void ForwardDctLowReference(const int16_t* spatial, int16_t* coef);
void InverseDctReference(const int16_t* dequant, int16_t* spatial, int32_t count);

}  // namespace mpeg1enc
