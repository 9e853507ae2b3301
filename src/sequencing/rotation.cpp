/*
 * Each rotation only reassigns pointers among the three slots and the spare, so no buffer is lost
 * or shared; the frame to be coded must already be in spareBuffer.
 */
#include "sequencing/rotation.h"

#include <utility>

#include "interface/encoder.h"

namespace mpeg1enc {

void RotateAdvance(Mpeg1Encoder& e) {
    uint8_t* oldForward = e.forwardSlot.buffer;
    e.forwardSlot.buffer = e.currentSlot.buffer;
    e.currentSlot.buffer = e.spareBuffer;
    e.spareBuffer = oldForward;
    std::swap(e.forwardSlot.vectors, e.currentSlot.vectors);
}

void RotateForB(Mpeg1Encoder& e) {
    uint8_t* oldBackward = e.backwardSlot.buffer;
    e.backwardSlot.buffer = e.currentSlot.buffer;
    e.currentSlot.buffer = e.spareBuffer;
    e.spareBuffer = oldBackward;
    std::swap(e.backwardSlot.vectors, e.currentSlot.vectors);
}

// The vectors stay put, since the finished B picture's buffer simply becomes the spare.
void RotateBAfterB(Mpeg1Encoder& e) { std::swap(e.currentSlot.buffer, e.spareBuffer); }

void RotatePAfterB(Mpeg1Encoder& e) {
    std::swap(e.currentSlot.buffer, e.spareBuffer);
    // Before P6 in I0 P3 B1 B2 P6, this makes P3 the forward reference.
    std::swap(e.forwardSlot, e.backwardSlot);
}

void RotateIAfterB(Mpeg1Encoder& e) { RotatePAfterB(e); }

}  // namespace mpeg1enc
