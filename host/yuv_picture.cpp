/*
 * Sizes the planes of a 4:2:0 picture, rounding chroma up so odd sizes keep their last column and
 * row.
 */
#include "yuv_picture.h"

namespace mpeg1enc {

void YuvPicture::Resize(int32_t w, int32_t h) {
    width = w;
    height = h;
    const std::size_t c = static_cast<std::size_t>((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
    y.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    u.resize(c);
    v.resize(c);
}

}  // namespace mpeg1enc
