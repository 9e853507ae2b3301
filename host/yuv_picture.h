// A 4:2:0 picture in three tightly packed planes, as the host's tests,
// test patterns and the tests pass pictures around.
#pragma once

#include <cstdint>
#include <vector>

namespace mpeg1enc {

struct YuvPicture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // chroma ((w + 1) / 2) x ((h + 1) / 2)
    void Resize(int32_t w, int32_t h);
};

}  // namespace mpeg1enc
