// Runs the reference decoders on a stream file and returns the decoded
// pictures in display order as tightly packed 4:2:0 planes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mpeg1enc::testing {

struct DecodedPicture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;  // chroma ((w + 1) / 2) x ((h + 1) / 2)
};

struct DecodeResult {
    bool ran = false;        // the decoder could be started
    int exitCode = -1;
    std::string errors;      // what the decoder printed on stderr
    std::vector<DecodedPicture> pictures;
};

// Sample differences accumulated over pictures of equal size.
struct PictureDifference {
    int maxAbs = 0;
    int64_t differing = 0;  // samples that differ at all
    int64_t total = 0;
    double sse = 0;
    void Add(const DecodedPicture& a, const DecodedPicture& b);
    double Share() const { return total ? 100.0 * static_cast<double>(differing) / static_cast<double>(total) : 0; }
    double Psnr() const;
};

// The planes of a frame buffer (padded layout) cropped to width x height.
DecodedPicture CropFrameBuffer(const uint8_t* buffer, int32_t width, int32_t height);

bool HaveProgram(const std::string& name);
// ffmpeg with -xerror -err_detect explode: any damage is an error.  idct,
// when given, names ffmpeg's inverse transform ("faani", "simple", ...).
DecodeResult DecodeWithFfmpeg(const std::string& path, int32_t width, int32_t height, const char* idct = nullptr);
// libmpeg2's mpeg2dec, PGM frames on a pipe.
DecodeResult DecodeWithMpeg2dec(const std::string& path, int32_t width, int32_t height);

// Standard output and standard error of a shell command, together; empty
// when it could not run.
std::string CommandOutput(const std::string& command);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace mpeg1enc::testing
