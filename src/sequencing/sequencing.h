// Frame sequencing internals shared by EncodeFrame and its helpers.
#pragma once

#include <cstdint>

#include "mpeg1enc/mpeg1enc.h"

namespace mpeg1enc {

class Mpeg1Encoder;

// Codes the host's frame through the still-picture path; returns the bytes
// of the last attempt.
int32_t EncodeStillPicture(Mpeg1Encoder& e, uint8_t** frame, uint8_t* output);
// At a GOP start with the automatic level on: move between presets by the
// host's load measure.
void AdaptSearchLevel(Mpeg1Encoder& e, int32_t loadMeasure);
// The picture header of the picture being coded (type 1 I, 2 P, 3 B), its
// vbv_delay from the rate controller's model (0xFFFF without rate
// control), counting the headers written ahead of it in this call.
void WritePictureHeader(Mpeg1Encoder& e, int32_t type);
// A frame the encoder can code: statistics arrays present.
bool FrameInfoValid(const FrameInfo* info);

}  // namespace mpeg1enc
