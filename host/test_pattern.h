// Synthetic YUV 4:2:0 test pictures for driving and judging the encoder.
//
// Every pattern is a pure function of (kind, frame index, size): integer
// arithmetic and a hash-based generator only, so the same call gives the
// same samples on every build and machine.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mpeg1enc {

enum class PatternKind {
    kGradient,      // smooth gradients drifting slowly
    kMovingBars,    // vertical bars moving right, horizontal bars moving down
    kMovingObject,  // textured object bouncing over a panning textured background
    kNoise,         // independent noise in every sample and frame
    kDemo,          // the moving object scene with bars, gradient and noise strips
};

// "gradient", "bars", "object", "noise", "demo".
const char* PatternKindName(PatternKind kind);
// Accepts the names above; false for anything else.
bool ParsePatternKind(const char* name, PatternKind* kind);

// Renders frame frameIndex (>= 0) of width x height (>= 1) into tightly
// packed planes: y of width * height bytes, u and v of
// ((width + 1) / 2) * ((height + 1) / 2) bytes each.
void RenderTestPattern(PatternKind kind, int32_t frameIndex, int32_t width, int32_t height,
                       uint8_t* y, uint8_t* u, uint8_t* v);
// The same for the luminance rows rowBegin .. rowEnd - 1 only (rowBegin even,
// so that a band of rows owns its chrominance rows), into the same planes;
// bands can be rendered on different threads.
void RenderTestPatternRows(PatternKind kind, int32_t frameIndex, int32_t width, int32_t height, int32_t rowBegin,
                           int32_t rowEnd, uint8_t* y, uint8_t* u, uint8_t* v);

// A picture counter for live streams, over the top left corner of a
// picture of tightly packed planes: kCounterBits cells of 8x8 samples, black
// for 0 and white for 1, least significant bit first, from (16, 16); below
// them the number in decimal digits people can read.  Grey chrominance under
// it.  Needs a picture of at least 176x56 (smaller ones are left alone).
constexpr int32_t kCounterBits = 20;
void DrawPictureCounter(int64_t number, int32_t width, int32_t height, uint8_t* y, uint8_t* u, uint8_t* v);
// The number DrawPictureCounter drew modulo 2^kCounterBits, read from the
// cells' centres of a (decoded) luminance plane; -1 when it cannot be read.
int64_t ReadPictureCounter(const uint8_t* y, int32_t width, int32_t height, std::ptrdiff_t stride);

// Motion of the moving-object scene, in luminance samples: the background
// content at frame t is the content of frame 0 shifted by -t * kPan, so the
// block at (x, y) of frame t + 1 matches (x + kPanX, y + kPanY) of frame t.
constexpr int32_t kPatternPanX = 2;
constexpr int32_t kPatternPanY = 1;

}  // namespace mpeg1enc
