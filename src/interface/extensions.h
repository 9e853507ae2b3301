// Internal, non-exported extras for hosts that link the static library:
// values that IMpeg1Encoder's setters cannot reach.  Each override is read
// by the next Open; 0 restores the value the encoder derives itself.  The
// functions do nothing for an object that is not this library's encoder.
#pragma once

#include <cstdint>

#include "mpeg1enc/mpeg1enc.h"
#include "picture/picture_coders.h"

namespace mpeg1enc {

// vbv_buffer_size code (units of 16384 bits), 1..1023; 0: derived from the
// picture size and the bit rate.  Also sizes the rate controller's buffer.
void SetVbvSizeCodeOverride(IMpeg1Encoder* encoder, int32_t sizeCode);

// The largest vbv_buffer_size code (at least 1) whose fill time at bitRate
// (bits per second, above 0) the first picture's vbv_delay can describe:
// 90 kHz ticks up to 65534, 0xFFFF being reserved.  The encoder cuts the
// buffer it derives to this; a host should refuse a larger override.
int32_t LargestDescribableVbvSizeCode(int32_t bitRate);

// pel_aspect_ratio code, 1..14 (1: square pixels); 0: derived from the
// picture size and the display aspect ratio.
void SetPelAspectCodeOverride(IMpeg1Encoder* encoder, int32_t code);

// picture_rate code, 1..8; 0: from the frame rate, which signals 23.976,
// 24, 25, 29.97 and 30 only.  Codes 6, 7 and 8 (50, 59.94, 60) label a
// session whose frame rate is set to that rate; such a stream is never
// constrained (the constrained parameters stop at 30 pictures/s).
void SetPictureRateCodeOverride(IMpeg1Encoder* encoder, int32_t code);

// The pictures of each type in a GOP, for rate control, where the GOP is
// longer than a pattern can say (the host then starts the GOPs itself and
// the pattern's counts are replaced).  Each 0..kMaxRateControlGop, not all
// 0; anything else (or all 0) restores the pattern's counts.  Read by the
// next Open.
constexpr int32_t kMaxRateControlGop = 4096;
void SetRateControlGopCounts(IMpeg1Encoder* encoder, int32_t i, int32_t p, int32_t b);

// refused: the constrained_parameter_flag stays 0 whatever the settings.
// Hosts use it where the encoder's own test falls short: a bit rate above
// 1856000 bit/s or variable rate (it does not look at the bit rate), and the
// automatic search level (moving between f_codes 4 and 5 would change the
// flag between the sequence headers of one sequence).
void RefuseConstrainedFlag(IMpeg1Encoder* encoder, bool refused);

// The decisions that code the pictures (picture/picture_coders.h): classic
// (what the interface does by default) or enhanced.  Read by the next Open.
void SetCodingProfile(IMpeg1Encoder* encoder, CodingProfile profile);
// Enhanced profile: P and B macroblocks choose their prediction (and intra
// coding) by coding each candidate and weighing its bits against its error,
// rather than by matching costs, and the trellis weighs levels at scale 1
// too.  Slower.  Takes effect at the next picture.
void SetRateDistortionDecisions(IMpeg1Encoder* encoder, bool on);

// Web players (JSMpeg) end a slice as soon as the next byte boundary holds
// a start code, and so miss a picture's last macroblock when it starts and
// ends inside one byte (a 6-bit "not coded, zero vector" P macroblock).
// On: such a macroblock gets macroblock stuffing ahead of it.  Read at
// every picture; off by default (the interface's bytes).
void SetLastMacroblockGuard(IMpeg1Encoder* encoder, bool on);

// Enhanced profile: levels chosen by rate and distortion (on by default;
// off codes every level as the quantiser gives it).  Read by the next Open.
void SetTrellisQuantisation(IMpeg1Encoder* encoder, bool on);

// Picture periods from the next picture's start to the stream's end (the
// next picture's included, skipped pictures counted), as far as the host
// knows it; 0 or less: unknown (the default).  Under the enhanced profile's
// rate control the pictures planned near the end then bring the decoder
// buffer back to where the stream started, so that the stream holds its
// rate over its length.  Read at every picture.
void SetStreamPeriodsLeft(IMpeg1Encoder* encoder, int64_t periods);

// Worker threads that search a P or B picture's motion ahead of its coding
// (0: none, the default).  The stream is the same for any number.  Takes
// effect at the next picture.
void SetMotionSearchThreads(IMpeg1Encoder* encoder, int32_t threads);

// After an EncodeFrame under rate control: the average macroblock quantiser
// of the last picture of a type ('I', 'P', 'B'), and the modelled decoder
// buffer.  Zeros when rate control is off or for another object.
struct RateReport {
    float averageQuantiser = 0.f;
    int32_t vbvOccupancy = 0;  // bits
    int32_t vbvSize = 0;       // bits
    int32_t bitsPerPicture = 0;
    // The enhanced coding's estimate of the least an I picture needs (its
    // DC coefficients), from the last picture coded; 0: none.
    int32_t intraLeastBits = 0;
};
RateReport GetRateReport(IMpeg1Encoder* encoder, char type);
// A scene cut's I picture is planned: the enhanced coding's rate control
// keeps what it needs from the next picture on (RateController::ExpectIntraSoon).
void ExpectIntraSoon(IMpeg1Encoder* encoder);

// Checks of the stream: B pictures are never reconstructed, so what one
// should decode to is formed only on request, beside the coding (the stream
// is the same either way).  After a B picture, IntendedBPicture gives its
// three planes in the frame-buffer layout (padded sizes): the encoder's
// predictions plus its dequantised, inverse-transformed residuals, as
// coded.  Null when not kept, before the first B picture, or for another object.
void KeepIntendedBPictures(IMpeg1Encoder* encoder, bool keep);
const uint8_t* IntendedBPicture(IMpeg1Encoder* encoder);
// The planes the last coded picture should decode to, in the frame-buffer
// layout: an I or P picture's reconstruction, a B picture's intended
// picture when kept; null after a still picture (never reconstructed) or
// a B picture not kept.
const uint8_t* DecodedPicturePlanes(IMpeg1Encoder* encoder);

}  // namespace mpeg1enc
