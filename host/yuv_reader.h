// Reads 4:2:0 pictures from a YUV4MPEG2 (.y4m) file or from raw planar
// I420 (the size must then be given).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace mpeg1enc {

struct YuvPicture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // tightly packed; chroma ((w + 1) / 2) x ((h + 1) / 2)
    void Resize(int32_t w, int32_t h);
};

class YuvReader {
public:
    YuvReader() = default;
    ~YuvReader();
    YuvReader(const YuvReader&) = delete;
    YuvReader& operator=(const YuvReader&) = delete;

    // Opens path ("-" for standard input).  A .y4m file (detected by its
    // signature) carries its own size and rate; raw input needs width and
    // height.  Returns false with a message in error().
    bool Open(const std::string& path, int32_t width = 0, int32_t height = 0);
    // Reads the next picture; false at the end of the input or on error.
    bool Read(YuvPicture* picture);

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // Picture rate from the y4m header, 0 when unknown.
    float pictureRate() const { return rate_; }
    const std::string& error() const { return error_; }

private:
    bool ParseY4mHeader(const std::string& line);

    std::FILE* file_ = nullptr;
    bool ownsFile_ = false;
    bool y4m_ = false;
    int32_t width_ = 0, height_ = 0;
    float rate_ = 0.f;
    std::string error_;
};

}  // namespace mpeg1enc
