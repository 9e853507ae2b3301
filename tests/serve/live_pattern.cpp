// live_pattern W H N OUT.y4m: the first N pictures of the live test pattern
// (mpeg1enc --live without input) at 25 pictures/s, the sources its viewers'
// pictures are judged against.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "test_pattern.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: live_pattern WIDTH HEIGHT PICTURES OUT.y4m\n");
        return 2;
    }
    const int w = std::atoi(argv[1]), h = std::atoi(argv[2]), n = std::atoi(argv[3]);
    if (w < 1 || h < 1 || n < 0) return 2;
    std::FILE* f = std::fopen(argv[4], "wb");
    if (!f) return 1;
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    std::vector<uint8_t> y(static_cast<size_t>(w) * h), u(static_cast<size_t>(cw) * ch), v(u.size());
    std::fprintf(f, "YUV4MPEG2 W%d H%d F25:1 Ip A1:1 C420jpeg\n", w, h);
    for (int i = 0; i < n; ++i) {
        mpeg1enc::RenderTestPattern(mpeg1enc::PatternKind::kDemo, i, w, h, y.data(), u.data(), v.data());
        mpeg1enc::DrawPictureCounter(i, w, h, y.data(), u.data(), v.data());
        std::fputs("FRAME\n", f);
        std::fwrite(y.data(), 1, y.size(), f);
        std::fwrite(u.data(), 1, u.size(), f);
        std::fwrite(v.data(), 1, v.size(), f);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
