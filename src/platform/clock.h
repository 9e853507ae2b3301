// Millisecond clocks.  Both wrap at 2^32 ms like the 32-bit tick counters
// the timing code was designed around; callers subtract as unsigned.
#pragma once

#include <cstdint>

namespace mpeg1enc {

// Coarse system tick (milliseconds since an arbitrary start, never 0 in
// practice); used by the automatic search level between GOP starts.
uint32_t SystemTickMs();
// Fine timer for per-picture timing of the performance statistics.
uint32_t PrecisionTimeMs();

}  // namespace mpeg1enc
