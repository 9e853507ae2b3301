#include "support/motion_content.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace mpeg1enc::testing {

namespace {

uint32_t Hash3(uint32_t a, uint32_t b, uint32_t c) {
    uint32_t h = a * 0x9e3779b1u ^ b * 0x85ebca77u ^ c * 0xc2b2ae3du;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

int32_t Pow2AtLeast(int32_t v) {
    int32_t p = 256;
    while (p < v) p *= 2;
    return p;
}

// A tileable texture on the fine grid (tw x th, powers of two), already
// box-filtered: luma(X, Y) is the rounded mean of the 2x2 fine cell at
// (X, Y), chroma the mean of the 4x4 cell, so one lookup gives a sample.
struct Texture {
    int32_t tw = 0, th = 0;
    std::vector<uint8_t> luma, cb, cr;

    uint8_t At(const std::vector<uint8_t>& plane, int32_t x, int32_t y) const {
        return plane[static_cast<std::size_t>((y & (th - 1)) * tw + (x & (tw - 1)))];
    }
    // Bilinear between fine positions, fx and fy in 1/256 fine steps.
    uint8_t Bilinear(const std::vector<uint8_t>& plane, int32_t fx, int32_t fy) const {
        const int32_t x = fx >> 8, y = fy >> 8, ax = fx & 255, ay = fy & 255;
        const int32_t top = At(plane, x, y) * (256 - ax) + At(plane, x + 1, y) * ax;
        const int32_t bottom = At(plane, x, y + 1) * (256 - ax) + At(plane, x + 1, y + 1) * ax;
        return static_cast<uint8_t>((top * (256 - ay) + bottom * ay + 32768) >> 16);
    }
};

// Tileable value noise: hashed lattice values every `cell` fine steps (cell
// divides the tile), interpolated bilinearly; 0..255.
class ValueNoise {
public:
    ValueNoise(int32_t cell, int32_t tw, int32_t th, uint32_t seed)
        : cell_(cell), cx_(tw / cell), cy_(th / cell), lattice_(static_cast<std::size_t>(cx_) * cy_) {
        for (int32_t j = 0; j < cy_; ++j)
            for (int32_t i = 0; i < cx_; ++i)
                lattice_[static_cast<std::size_t>(j) * cx_ + i] =
                    static_cast<uint8_t>(Hash3(static_cast<uint32_t>(i), static_cast<uint32_t>(j), seed));
    }
    int32_t operator()(int32_t x, int32_t y) const {
        const int32_t gx = x / cell_, gy = y / cell_, fx = x % cell_, fy = y % cell_;
        const int32_t gx1 = (gx + 1) % cx_, gy1 = (gy + 1) % cy_;
        auto at = [&](int32_t i, int32_t j) { return int32_t{lattice_[static_cast<std::size_t>(j) * cx_ + i]}; };
        const int32_t top = at(gx, gy) * (cell_ - fx) + at(gx1, gy) * fx;
        const int32_t bottom = at(gx, gy1) * (cell_ - fx) + at(gx1, gy1) * fx;
        return (top * (cell_ - fy) + bottom * fy) / (cell_ * cell_);
    }

private:
    int32_t cell_, cx_, cy_;
    std::vector<uint8_t> lattice_;
};

// Fractal noise with hard-edged blobs and thin dark lines, 16..235.
std::vector<uint8_t> FinePlane(int32_t tw, int32_t th, uint32_t seed, int32_t contrast, int32_t finest) {
    static constexpr int32_t kCells[] = {256, 128, 64, 32, 16, 8, 4, 2};
    static constexpr int32_t kWeights[] = {60, 44, 32, 22, 14, 9, 6, 4};
    std::vector<ValueNoise> octaves;
    int32_t weights = 0;
    for (int k = 0; k < 8 && kCells[k] >= finest; ++k) {
        octaves.emplace_back(kCells[k], tw, th, seed * 16 + static_cast<uint32_t>(k));
        weights += kWeights[k];
    }
    const ValueNoise blobs(64, tw, th, seed * 16 + 9), lines(128, tw, th, seed * 16 + 10);
    std::vector<uint8_t> out(static_cast<std::size_t>(tw) * th);
    for (int32_t y = 0; y < th; ++y) {
        for (int32_t x = 0; x < tw; ++x) {
            int32_t sum = 0;
            for (std::size_t k = 0; k < octaves.size(); ++k) sum += kWeights[k] * (octaves[k](x, y) - 128);
            int32_t v = 128 + sum * 2 / weights;
            const int32_t blob = blobs(x, y);
            if (blob > 165) v += 50;
            else if (blob < 80) v -= 40;
            // Level lines of a second smooth field: thin, curved dark edges.
            if (lines(x, y) % 32 == 0) v -= 60;
            v = 128 + (v - 128) * contrast / 16;
            out[static_cast<std::size_t>(y) * tw + x] = static_cast<uint8_t>(std::clamp(v, 16, 235));
        }
    }
    return out;
}

// Rounded means of the n x n fine cells starting at every fine position.
std::vector<uint8_t> BoxFilter(const std::vector<uint8_t>& fine, int32_t tw, int32_t th, int32_t n) {
    std::vector<uint8_t> out(fine.size());
    for (int32_t y = 0; y < th; ++y) {
        for (int32_t x = 0; x < tw; ++x) {
            int32_t s = 0;
            for (int32_t j = 0; j < n; ++j)
                for (int32_t i = 0; i < n; ++i)
                    s += fine[static_cast<std::size_t>(((y + j) & (th - 1)) * tw + ((x + i) & (tw - 1)))];
            out[static_cast<std::size_t>(y) * tw + x] = static_cast<uint8_t>((s + n * n / 2) / (n * n));
        }
    }
    return out;
}

Texture BuildTexture(int32_t width, int32_t height, uint32_t seed, int32_t contrast) {
    Texture t;
    t.tw = Pow2AtLeast(2 * width + 64);
    t.th = Pow2AtLeast(2 * height + 64);
    t.luma = BoxFilter(FinePlane(t.tw, t.th, seed, contrast, 2), t.tw, t.th, 2);
    // Chrominance varies more smoothly than luminance, as in real pictures.
    std::vector<uint8_t> u = FinePlane(t.tw, t.th, seed + 101, 5, 8);
    std::vector<uint8_t> v = FinePlane(t.tw, t.th, seed + 202, 5, 8);
    t.cb = BoxFilter(u, t.tw, t.th, 4);
    t.cr = BoxFilter(v, t.tw, t.th, 4);
    return t;
}

// Textures are costly to build and many sequences share one: keep them.
const Texture& MakeTexture(int32_t width, int32_t height, uint32_t seed, int32_t contrast) {
    static std::map<std::tuple<int32_t, int32_t, uint32_t, int32_t>, Texture> cache;
    const auto key = std::make_tuple(Pow2AtLeast(2 * width + 64), Pow2AtLeast(2 * height + 64), seed, contrast);
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, BuildTexture(width, height, seed, contrast)).first;
    return it->second;
}

// Fine-grid offset of the content at picture t.
struct Offset {
    int32_t x = 0, y = 0;
};

Offset PanOffset(Motion m, int32_t speed, int32_t t) {
    const int32_t d = speed * t;
    switch (m) {
    case Motion::kPanLeft: return {d, 0};   // content moves left: we look further right
    case Motion::kPanRight: return {-d, 0};
    case Motion::kPanUp: return {0, d};
    case Motion::kPanDown: return {0, -d};
    case Motion::kPanDiagonal: return {-d, -d};
    default: return {};
    }
}

// Samples a texture translated by `o` into the picture.
void DrawTranslated(const Texture& tex, Offset o, YuvPicture* p) {
    const int32_t w = p->width, h = p->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            p->y[static_cast<std::size_t>(y) * w + x] = tex.At(tex.luma, 2 * x + o.x, 2 * y + o.y);
    for (int32_t y = 0; y < ch; ++y) {
        for (int32_t x = 0; x < cw; ++x) {
            p->u[static_cast<std::size_t>(y) * cw + x] = tex.At(tex.cb, 4 * x + o.x, 4 * y + o.y);
            p->v[static_cast<std::size_t>(y) * cw + x] = tex.At(tex.cr, 4 * x + o.x, 4 * y + o.y);
        }
    }
}

int32_t Bounce(int32_t v, int32_t range) {
    if (range <= 0) return 0;
    const int32_t m = v % (2 * range);
    return m <= range ? m : 2 * range - m;
}

// Scale in 1/256 for picture t: 1.0 up to about 1.6 and back, about 1.5%
// per picture.
int32_t ZoomScale(int32_t t) { return 256 + 4 * Bounce(t, 40); }

void DrawZoomed(const Texture& tex, int32_t t, YuvPicture* p) {
    const int32_t w = p->width, h = p->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    const int32_t s = ZoomScale(t);
    // Fine-grid positions relative to the centre, scaled by 1 / s.
    auto map = [&](int32_t fine, int32_t centre) { return centre * 256 + (fine - centre) * 65536 / s; };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            p->y[static_cast<std::size_t>(y) * w + x] = tex.Bilinear(tex.luma, map(2 * x, w), map(2 * y, h));
    for (int32_t y = 0; y < ch; ++y) {
        for (int32_t x = 0; x < cw; ++x) {
            const int32_t fx = map(4 * x, w), fy = map(4 * y, h);
            p->u[static_cast<std::size_t>(y) * cw + x] = tex.Bilinear(tex.cb, fx, fy);
            p->v[static_cast<std::size_t>(y) * cw + x] = tex.Bilinear(tex.cr, fx, fy);
        }
    }
}

// An ellipse of its own texture moving by whole and half samples over a
// background panning left by speed / 2 half samples per picture.
void DrawObject(const Texture& back, const Texture& object, int32_t speed, int32_t t, YuvPicture* p) {
    DrawTranslated(back, {(speed / 2) * t, 0}, p);
    const int32_t w = p->width, h = p->height, cw = (w + 1) / 2, ch = (h + 1) / 2;
    // Size and path on the fine grid.
    const int32_t ow = std::max(2, 2 * w / 3), oh = std::max(2, 2 * h / 3);
    const int32_t ox = Bounce(5 * t, std::max(0, 2 * w - ow)), oy = Bounce(3 * t, std::max(0, 2 * h - oh));
    auto inside = [&](int32_t fx, int32_t fy) {
        const int64_t dx = 2 * (fx - ox) - ow, dy = 2 * (fy - oy) - oh;
        return dx * dx * oh * oh + dy * dy * ow * ow <= int64_t{ow} * ow * oh * oh;
    };
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (inside(2 * x + 1, 2 * y + 1))
                p->y[static_cast<std::size_t>(y) * w + x] = object.At(object.luma, 2 * x - ox, 2 * y - oy);
    for (int32_t y = 0; y < ch; ++y) {
        for (int32_t x = 0; x < cw; ++x) {
            if (!inside(4 * x + 2, 4 * y + 2)) continue;
            p->u[static_cast<std::size_t>(y) * cw + x] = object.At(object.cb, 4 * x - ox, 4 * y - oy);
            p->v[static_cast<std::size_t>(y) * cw + x] = object.At(object.cr, 4 * x - ox, 4 * y - oy);
        }
    }
}

}  // namespace

std::string MotionName(const MotionContent& c) {
    switch (c.motion) {
    case Motion::kStatic: return "static";
    case Motion::kPanLeft: return "pan-left";
    case Motion::kPanRight: return "pan-right";
    case Motion::kPanUp: return "pan-up";
    case Motion::kPanDown: return "pan-down";
    case Motion::kPanDiagonal: return "pan-diagonal";
    case Motion::kZoom: return "zoom";
    case Motion::kMovingObject: return "object";
    case Motion::kSceneCuts: return "scene-cuts";
    }
    return "?";
}

std::vector<YuvPicture> MotionSequence(const MotionContent& c, int32_t width, int32_t height, int32_t frames) {
    std::vector<YuvPicture> out(static_cast<std::size_t>(std::max(0, frames)));
    if (out.empty() || width < 1 || height < 1) return out;
    const Texture& tex = MakeTexture(width, height, c.seed, 16);
    const bool two = c.motion == Motion::kMovingObject || c.motion == Motion::kSceneCuts;
    const Texture& second = two ? MakeTexture(width, height, c.seed + 7, 22) : tex;
    for (int32_t t = 0; t < frames; ++t) {
        YuvPicture& p = out[static_cast<std::size_t>(t)];
        p.Resize(width, height);
        switch (c.motion) {
        case Motion::kZoom: DrawZoomed(tex, t, &p); break;
        case Motion::kMovingObject: DrawObject(tex, second, c.speed, t, &p); break;
        case Motion::kSceneCuts: {
            // Scenes alternate between the two textures, each at its own
            // place and with its own pan direction.
            const int32_t scene = t / std::max(1, c.sceneLength), k = t % std::max(1, c.sceneLength);
            static constexpr Motion kPans[] = {Motion::kPanRight, Motion::kPanDown, Motion::kPanLeft, Motion::kPanUp};
            Offset o = PanOffset(kPans[scene % 4], c.speed, k);
            o.x += 331 * scene;
            o.y += 197 * scene;
            DrawTranslated(scene % 2 ? second : tex, o, &p);
            break;
        }
        default: DrawTranslated(tex, PanOffset(c.motion, c.speed, t), &p); break;
        }
    }
    return out;
}

}  // namespace mpeg1enc::testing
