#include "test_pattern.h"

#include <bit>
#include <cstring>

namespace mpeg1enc {

namespace {

// A well-mixed 32-bit hash of three coordinates: the generator behind every
// textured and noisy pattern (stateless, so any sample can be computed on
// its own and frames do not depend on rendering order).
uint32_t Hash3(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x8da6b343u ^ b * 0xd8163841u ^ c * 0xcb1ab31fu;
    h ^= h >> 16;
    h *= 0x7feb352du;
    h ^= h >> 15;
    h *= 0x846ca68bu;
    h ^= h >> 16;
    return h;
}

int32_t FloorDiv(int32_t a, int32_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int32_t FloorMod(int32_t a, int32_t b) { return a - FloorDiv(a, b) * b; }

uint8_t Clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Triangle wave 0..range..0 with period 2 * range.
int32_t Bounce(int32_t v, int32_t range) {
    if (range <= 0) return 0;
    const int32_t m = FloorMod(v, 2 * range);
    return m <= range ? m : 2 * range - m;
}

// Smooth value noise 0..255: hashed lattice values every cell samples,
// interpolated bilinearly.  Neighbouring samples share their lattice cell,
// so the four corner values are kept per seed and hashed again only when the
// cell changes (the values are the same either way).
int32_t ValueNoise(int32_t x, int32_t y, int32_t cell, uint32_t seed) {
    // Every cell in use is a power of two: floor division is then an
    // arithmetic shift, and the non-negative weighted sum divides exactly so.
    const bool pow2 = (cell & (cell - 1)) == 0;
    const int32_t shift = pow2 ? std::countr_zero(static_cast<uint32_t>(cell)) : 0;
    const int32_t gx = pow2 ? x >> shift : FloorDiv(x, cell), gy = pow2 ? y >> shift : FloorDiv(y, cell);
    const int32_t fx = x - gx * cell, fy = y - gy * cell;
    struct Corners {
        int32_t gx = 0, gy = 0, cell = 0;
        uint32_t seed = 0;
        int32_t c00 = 0, c10 = 0, c01 = 0, c11 = 0;
    };
    thread_local Corners cache[8];
    Corners& c = cache[seed & 7];
    if (c.cell != cell || c.gx != gx || c.gy != gy || c.seed != seed) {
        auto at = [&](int32_t i, int32_t j) {
            return static_cast<int32_t>(Hash3(static_cast<uint32_t>(gx + i), static_cast<uint32_t>(gy + j), seed) & 255);
        };
        c = {gx, gy, cell, seed, at(0, 0), at(1, 0), at(0, 1), at(1, 1)};
    }
    const int32_t top = c.c00 * (cell - fx) + c.c10 * fx;
    const int32_t bottom = c.c01 * (cell - fx) + c.c11 * fx;
    const int32_t sum = top * (cell - fy) + bottom * fy;
    return pow2 ? sum >> (2 * shift) : sum / (cell * cell);
}

struct Yuv {
    uint8_t y, u, v;
};

struct Frame {
    int32_t t, width, height;
};

// Each scene gives the colour at a luminance position; chrominance samples
// are taken at the position of their top-left luminance sample.  Without
// `chroma` only the luminance is needed (u and v are left unspecified).

Yuv Gradient(const Frame& f, int32_t x, int32_t y, bool) {
    const int32_t w = f.width, h = f.height;
    const int32_t luma = Bounce(x * 160 / w + y * 80 / h + 2 * f.t, 255);
    const int32_t u = 16 + Bounce(x * 200 / w + f.t, 255) * 224 / 255;
    const int32_t v = 16 + Bounce(y * 200 / h + 2 * f.t, 255) * 224 / 255;
    return {Clamp255(luma), Clamp255(u), Clamp255(v)};
}

Yuv MovingBars(const Frame& f, int32_t x, int32_t y, bool) {
    const int32_t bar = FloorDiv(x - 3 * f.t, 16);
    const int32_t band = FloorDiv(y - f.t, 32);
    int32_t luma = (bar & 1) ? 200 : 50;
    if (band & 1) luma -= 30;
    const int32_t u = 128 + 60 * (FloorMod(bar, 3) - 1);
    const int32_t v = (band & 1) ? 178 : 78;
    return {Clamp255(luma), Clamp255(u), Clamp255(v)};
}

Yuv MovingObject(const Frame& f, int32_t x, int32_t y, bool chroma) {
    const int32_t ow = f.width / 4 > 0 ? f.width / 4 : 1;
    const int32_t oh = f.height / 4 > 0 ? f.height / 4 : 1;
    const int32_t ox = Bounce(3 * f.t, f.width - ow);
    const int32_t oy = Bounce(2 * f.t, f.height - oh);
    if (x >= ox && x < ox + ow && y >= oy && y < oy + oh) {
        // The object's texture moves with it.
        const int32_t rx = x - ox, ry = y - oy;
        const bool light = ((rx >> 2) + (ry >> 2)) & 1;
        const int32_t detail = ValueNoise(rx, ry, 2, 7) / 6 - 21;
        return {Clamp255((light ? 200 : 60) + detail), Clamp255(light ? 90 : 110),
                Clamp255(light ? 200 : 170)};
    }
    // Background content pans by (kPatternPanX, kPatternPanY) per frame.
    const int32_t bx = x + kPatternPanX * f.t, by = y + kPatternPanY * f.t;
    const int32_t n = (ValueNoise(bx, by, 16, 1) * 3 + ValueNoise(bx, by, 4, 2) * 2) / 5;
    const uint8_t luma = Clamp255(30 + n * 195 / 255);
    if (!chroma) return {luma, 128, 128};
    const int32_t u = 128 + (ValueNoise(bx, by, 32, 3) - 128) / 4;
    const int32_t v = 128 + (ValueNoise(bx, by, 32, 4) - 128) / 4;
    return {luma, Clamp255(u), Clamp255(v)};
}

Yuv Noise(const Frame& f, int32_t x, int32_t y, bool) {
    const uint32_t t = static_cast<uint32_t>(f.t);
    const uint32_t h = Hash3(static_cast<uint32_t>(x), static_cast<uint32_t>(y), t * 2654435761u + 5);
    return {static_cast<uint8_t>(h), static_cast<uint8_t>(h >> 8), static_cast<uint8_t>(h >> 16)};
}

Yuv Demo(const Frame& f, int32_t x, int32_t y, bool chroma) {
    const int32_t strip = f.height / 8;
    if (y < strip) return MovingBars(f, x, y, chroma);
    if (y >= f.height - strip) return Gradient(f, x, y, chroma);
    if (x >= f.width - f.width / 8 && y < f.height / 3) return Noise(f, x, y, chroma);
    return MovingObject(f, x, y, chroma);
}

using SceneFn = Yuv (*)(const Frame&, int32_t, int32_t, bool);

SceneFn SceneOf(PatternKind kind) {
    switch (kind) {
        case PatternKind::kGradient: return &Gradient;
        case PatternKind::kMovingBars: return &MovingBars;
        case PatternKind::kMovingObject: return &MovingObject;
        case PatternKind::kNoise: return &Noise;
        case PatternKind::kDemo: break;
    }
    return &Demo;
}

struct NamedKind {
    PatternKind kind;
    const char* name;
};
constexpr NamedKind kNames[] = {
    {PatternKind::kGradient, "gradient"}, {PatternKind::kMovingBars, "bars"},
    {PatternKind::kMovingObject, "object"}, {PatternKind::kNoise, "noise"},
    {PatternKind::kDemo, "demo"},
};

}  // namespace

const char* PatternKindName(PatternKind kind) {
    for (const NamedKind& n : kNames)
        if (n.kind == kind) return n.name;
    return "demo";
}

bool ParsePatternKind(const char* name, PatternKind* kind) {
    for (const NamedKind& n : kNames) {
        if (std::strcmp(n.name, name) == 0) {
            *kind = n.kind;
            return true;
        }
    }
    return false;
}

void RenderTestPattern(PatternKind kind, int32_t frameIndex, int32_t width, int32_t height,
                       uint8_t* y, uint8_t* u, uint8_t* v) {
    RenderTestPatternRows(kind, frameIndex, width, height, 0, height, y, u, v);
}

void RenderTestPatternRows(PatternKind kind, int32_t frameIndex, int32_t width, int32_t height, int32_t rowBegin,
                           int32_t rowEnd, uint8_t* y, uint8_t* u, uint8_t* v) {
    const SceneFn scene = SceneOf(kind);
    const Frame f{frameIndex, width, height};
    // A chrominance sample is the colour at its top-left luminance sample, so
    // one evaluation serves both there.
    const int32_t cw = (width + 1) / 2;
    for (int32_t row = rowBegin; row < rowEnd && row < height; ++row) {
        for (int32_t col = 0; col < width; ++col) {
            const bool chroma = ((row | col) & 1) == 0;
            const Yuv c = scene(f, col, row, chroma);
            y[static_cast<size_t>(row) * width + col] = c.y;
            if (chroma) {
                const size_t at = static_cast<size_t>(row / 2) * cw + col / 2;
                u[at] = c.u;
                v[at] = c.v;
            }
        }
    }
}

namespace {
constexpr int32_t kCounterX = 16, kCounterY = 16, kCell = 8;
constexpr int32_t kDigitScale = 3, kDigits = 7;
// 3x5 digits, a row of three bits per line, top line first.
constexpr uint16_t kFont[10] = {075557, 022222, 071747, 071717, 055711, 074717, 074757, 071111, 075757, 075717};
}  // namespace

void DrawPictureCounter(int64_t number, int32_t width, int32_t height, uint8_t* y, uint8_t* u, uint8_t* v) {
    const int32_t boxW = kCounterBits * kCell, boxH = kCell + 8 + 5 * kDigitScale + 8;
    if (width < kCounterX + boxW || height < kCounterY + boxH) return;
    const int32_t cw = (width + 1) / 2;
    for (int32_t r = kCounterY - 4; r < kCounterY + boxH; ++r)
        for (int32_t c = kCounterX - 4; c < kCounterX + boxW + 4 && c < width; ++c) {
            y[static_cast<std::size_t>(r) * width + c] = 16;
            u[static_cast<std::size_t>(r / 2) * cw + c / 2] = 128;
            v[static_cast<std::size_t>(r / 2) * cw + c / 2] = 128;
        }
    for (int32_t bit = 0; bit < kCounterBits; ++bit) {
        const uint8_t level = (number >> bit) & 1 ? 235 : 16;
        for (int32_t r = 0; r < kCell; ++r)
            for (int32_t c = 0; c < kCell; ++c)
                y[static_cast<std::size_t>(kCounterY + r) * width + kCounterX + bit * kCell + c] = level;
    }
    // The decimal number, most significant digit first.
    int64_t rest = number < 0 ? 0 : number;
    for (int32_t d = kDigits - 1; d >= 0; --d, rest /= 10) {
        const uint16_t glyph = kFont[rest % 10];
        const int32_t x0 = kCounterX + d * 4 * kDigitScale, y0 = kCounterY + kCell + 8;
        for (int32_t line = 0; line < 5; ++line)
            for (int32_t col = 0; col < 3; ++col) {
                if (!((glyph >> ((4 - line) * 3 + (2 - col))) & 1)) continue;
                for (int32_t r = 0; r < kDigitScale; ++r)
                    for (int32_t c = 0; c < kDigitScale; ++c)
                        y[static_cast<std::size_t>(y0 + line * kDigitScale + r) * width + x0 + col * kDigitScale + c] = 235;
            }
    }
}

int64_t ReadPictureCounter(const uint8_t* y, int32_t width, int32_t height, std::ptrdiff_t stride) {
    if (width < kCounterX + kCounterBits * kCell || height < kCounterY + kCell) return -1;
    int64_t number = 0;
    for (int32_t bit = 0; bit < kCounterBits; ++bit) {
        int32_t sum = 0;
        for (int32_t r = 2; r < 6; ++r)
            for (int32_t c = 2; c < 6; ++c) sum += y[(kCounterY + r) * stride + kCounterX + bit * kCell + c];
        const int32_t mean = sum / 16;
        if (mean > 80 && mean < 170) return -1;  // neither black nor white: no counter here
        if (mean >= 170) number |= int64_t{1} << bit;
    }
    return number;
}

}  // namespace mpeg1enc
