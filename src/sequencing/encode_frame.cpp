// Per-picture entry.  Picture coding is not wired in yet: every frame is
// refused with 0 until the picture coders land.
#include "interface/encoder.h"

namespace mpeg1enc {

int32_t Mpeg1Encoder::EncodeFrame(uint8_t** frame, uint8_t* output, int32_t, float) {
    if (!SessionOpen() || !frame || !*frame || !output) return 0;
    return 0;
}

}  // namespace mpeg1enc
