// Frame geometry derived from the frame size: padded sizes, plane sizes and
// macroblock counts that every subsystem reads.
#pragma once

#include <cstdint>

namespace mpeg1enc {

struct FrameGeometry {
    int32_t activeWidth = 352;
    int32_t activeHeight = 288;
    int32_t paddedWidth = 352;       // W
    int32_t paddedHeight = 288;      // H
    int32_t lumaSize = 101376;       // L = W * H
    int32_t chromaWidth = 176;
    int32_t chromaHeight = 144;
    int32_t mbColumns = 22;
    int32_t mbRows = 18;
    int32_t mbCount = 396;           // N
    int32_t lastBlockColumn = 336;   // W - 16
    int32_t lastBlockRow = 272;      // H - 16

    static FrameGeometry ForSize(int32_t width, int32_t height) {
        FrameGeometry g;
        g.activeWidth = width;
        g.activeHeight = height;
        g.paddedWidth = (width + 15) & ~15;
        g.paddedHeight = (height + 15) & ~15;
        g.lumaSize = g.paddedWidth * g.paddedHeight;
        g.chromaWidth = g.paddedWidth / 2;
        g.chromaHeight = g.paddedHeight / 2;
        g.mbColumns = g.paddedWidth / 16;
        g.mbRows = g.paddedHeight / 16;
        g.mbCount = g.mbColumns * g.mbRows;
        g.lastBlockColumn = g.paddedWidth - 16;
        g.lastBlockRow = g.paddedHeight - 16;
        return g;
    }

    // Bytes of the trailer that follows the planes of a frame buffer.
    int32_t TrailerSize() const { return ((21 * mbCount + 295) / 16) * 16; }
    int32_t FrameBufferBytes() const { return 3 * lumaSize / 2 + TrailerSize(); }
};

}  // namespace mpeg1enc
