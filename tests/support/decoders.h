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

bool HaveProgram(const std::string& name);
// ffmpeg with -xerror -err_detect explode: any damage is an error.
DecodeResult DecodeWithFfmpeg(const std::string& path, int32_t width, int32_t height);
// libmpeg2's mpeg2dec, PGM frames on a pipe.
DecodeResult DecodeWithMpeg2dec(const std::string& path, int32_t width, int32_t height);

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace mpeg1enc::testing
