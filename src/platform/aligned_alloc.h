// 16-byte-aligned allocation for frame buffers and work areas.
#pragma once

#include <cstddef>

namespace mpeg1enc {

// Returns null on failure (never throws).  alignment must be a power of two.
void* AlignedAlloc(std::size_t size, std::size_t alignment = 16);
void AlignedFree(void* p);

}  // namespace mpeg1enc
