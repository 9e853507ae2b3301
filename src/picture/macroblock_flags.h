// The macroblock flag word of the P and B coders: the macroblock type bits
// as the syntax carries them, the zero-vector candidate bit and one bit per
// coded block (0x800 >> b for block b).
#pragma once

#include <cstdint>

namespace mpeg1enc {

constexpr uint32_t kIntra = 0x001, kForward = 0x002, kBackward = 0x004, kCoded = 0x008, kQuant = 0x010,
                   kZeroVector = 0x020;
constexpr uint32_t kBlockBits = 0xFC0;
constexpr uint32_t BlockBit(int b) { return 0x800u >> b; }
constexpr uint32_t kNoCost = 65535;

}  // namespace mpeg1enc
