// How one direction's motion vectors are coded: f_code, its range factor f
// and the full-sample flag, as the picture header carries them.
#pragma once

#include <cstdint>

namespace mpeg1enc {

// Motion vector coding parameters of one direction.
struct VectorCodeParams {
    int32_t fCode = 5;
    int32_t rSize = 4;
    int32_t f = 16;
    int32_t fMinus1 = 15;
    uint8_t fullPel = 1;

    static VectorCodeParams FromFCode(int32_t fCode, uint8_t fullPel) {
        VectorCodeParams p;
        p.fCode = fCode;
        p.rSize = fCode - 1;
        p.f = 1 << p.rSize;
        p.fMinus1 = p.f - 1;
        p.fullPel = fullPel;
        return p;
    }
};

}  // namespace mpeg1enc
