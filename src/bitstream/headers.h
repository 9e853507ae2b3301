// Header layers of the stream: sequence, GOP, picture and slice headers,
// the sequence end code and the zero stuffing after a picture.
#pragma once

#include <cstdint>

#include "bitstream/bit_writer.h"
#include "bitstream/vector_code.h"

namespace mpeg1enc {

class Mpeg1Encoder;

constexpr uint32_t kPictureStartCode = 0x00000100;
constexpr uint32_t kSliceStartCode = 0x00000101;
constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
constexpr uint32_t kSequenceEndCode = 0x000001B7;
constexpr uint32_t kGroupStartCode = 0x000001B8;
constexpr int32_t kVariableBitRateField = 0x3FFFF;

// picture_rate code for a picture rate (1 = 23.976, 2 = 24, 3 = 25, 5 = 30, else 4).
int32_t PictureRateCode(float rate);
// The 25 time-code bits of a GOP header: t >= 0 is milliseconds, t < 0 a
// negated picture count, at integerRate (1..64) pictures per second, those
// above 60 counted as 60 (time_code_pictures stops at 59).
uint32_t GopTimeCode(int32_t t, int32_t integerRate);

void PutSequenceHeader(Mpeg1Encoder& e);
void PutGopHeader(Mpeg1Encoder& e, int32_t time, uint8_t closedGop);
void PutSequenceEndCode(Mpeg1Encoder& e);
// What a picture header carries.  type: 1 (I), 2 (P), 3 (B); the vector
// fields are written for P and B pictures (backward for B only).
struct PictureHeaderFields {
    int32_t temporalReference = 0;  // reduced to its 10 bits here
    int32_t type = 1;
    int32_t vbvDelay = 0xFFFF;
    VectorCodeParams forward, backward;
};
void PutPictureHeader(BitWriter& b, const PictureHeaderFields& fields);
void PutSliceHeader(Mpeg1Encoder& e, int32_t row, int32_t quantiserScale);
void StuffPictureEnd(Mpeg1Encoder& e);

}  // namespace mpeg1enc
