/*
 * Allocates with posix_memalign, whose blocks plain free can release.
 */
#include "platform/aligned_alloc.h"

#include <cstdlib>

namespace mpeg1enc {

void* AlignedAlloc(std::size_t size, std::size_t alignment) {
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    void* p = nullptr;
    // A zero size is raised to one alignment unit, so success gives a non-null pointer.
    if (posix_memalign(&p, alignment, size == 0 ? alignment : size) != 0) return nullptr;
    return p;
}

void AlignedFree(void* p) { std::free(p); }

}  // namespace mpeg1enc
