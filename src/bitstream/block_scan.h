// Where the nonzero levels of a block fall in zigzag scan order, as one
// 64-bit mask: the block writers walk the set bits instead of all 64
// positions.
#pragma once

#include <cstdint>

#include "platform/cpu.h"

namespace mpeg1enc {

// Bit k is set when levels[kZigzag[k]] (natural order) is nonzero.
using ZigzagMaskFn = uint64_t (*)(const int16_t* levels);

uint64_t ZigzagNonzeroMaskReference(const int16_t* levels);
// levels 16-byte aligned; only when the CPU has SSSE3.
uint64_t ZigzagNonzeroMaskSsse3(const int16_t* levels);
// Only when the CPU has AVX2.
uint64_t ZigzagNonzeroMaskAvx2(const int16_t* levels);

ZigzagMaskFn ZigzagMaskFor(const CpuFeatures& features);

}  // namespace mpeg1enc
