/*
 * Reads monotonic clocks as whole milliseconds cut to 32 bits.
 */
#include "platform/clock.h"

#include <ctime>

namespace mpeg1enc {

namespace {
uint32_t MonotonicMs(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    // Widened to 64 bits before multiplying; 2 s and 5999999 ns give 2005, the fraction being
    // dropped.
    const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // Keeps the low 32 bits, so 4294967296 ms reads as 0.
    return static_cast<uint32_t>(ms);
}
}  // namespace

uint32_t SystemTickMs() {
#ifdef CLOCK_MONOTONIC_COARSE
    uint32_t t = MonotonicMs(CLOCK_MONOTONIC_COARSE);
#else
    uint32_t t = MonotonicMs(CLOCK_MONOTONIC);
#endif
    // 0 means "no tick recorded" to the callers.
    return t == 0 ? 1 : t;
}

uint32_t PrecisionTimeMs() { return MonotonicMs(CLOCK_MONOTONIC); }

}  // namespace mpeg1enc
