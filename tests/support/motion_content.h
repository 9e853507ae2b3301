// Display-order 4:2:0 picture sequences with known, real motion, for tests
// of motion-compensated coding.
//
// Everything is drawn from a tileable texture defined on a grid twice as
// fine as the luminance samples: a luminance sample is the mean of a 2x2
// cell of that grid and a chrominance sample the mean of a 4x4 cell, so a
// pan by one fine step is an exact half-sample shift of the picture (and two
// steps a whole sample).  The texture is fractal value noise with
// hard-edged blobs and a few lines, so that block matching has both smooth
// areas and edges to lock on.  Pure integer arithmetic and a hash generator:
// the same description gives the same samples on every build and machine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "yuv_picture.h"

namespace mpeg1enc::testing {

enum class Motion {
    kStatic,        // the same picture throughout
    kPanLeft,       // the content moves left by `speed` half samples per picture
    kPanRight,
    kPanUp,
    kPanDown,
    kPanDiagonal,   // right and down, `speed` half samples per picture each
    kZoom,          // zooms in and out around the centre (about 1.5% per picture)
    kMovingObject,  // a textured object crossing a slowly panning background
    kSceneCuts,     // a new scene (texture and pan) every `sceneLength` pictures
};

struct MotionContent {
    Motion motion = Motion::kPanRight;
    int32_t speed = 2;         // half samples per picture (pans, the object's background: speed / 2)
    uint32_t seed = 1;
    int32_t sceneLength = 7;   // kSceneCuts
};

// "static", "pan-left", ..., for test names and messages.
std::string MotionName(const MotionContent& content);

// Pictures 0 .. frames - 1 of the sequence, width x height each (any size
// from 1x1), chrominance ((width + 1) / 2) x ((height + 1) / 2).
std::vector<YuvPicture> MotionSequence(const MotionContent& content, int32_t width, int32_t height,
                                       int32_t frames);

}  // namespace mpeg1enc::testing
