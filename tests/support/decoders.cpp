/*
 * Runs external decoders through the shell and cuts their raw output into pictures of the size the
 * caller names. Both decode functions collect stdout, stderr and exit code through Run, then parse
 * the bytes by their own layout. CropFrameBuffer brings an encoder frame buffer to the same packed
 * form, so that PictureDifference can compare the two sample by sample and accumulate over several
 * pictures.
 */
#include "support/decoders.h"

#include "interface/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace mpeg1enc::testing {

namespace {

// Single quotes stop the shell from expanding anything. A quote inside closes the string, adds an
// escaped quote and reopens it: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command, returning its stdout; stderr goes to a file.
bool Run(const std::string& command, std::vector<uint8_t>* out, std::string* errors, int* exitCode) {
    // mkstemp writes the final name over the X's, so this must be a writable array.
    char errPath[] = "/tmp/mpeg1enc-stderr-XXXXXX";
    const int fd = mkstemp(errPath);
    if (fd < 0) return false;
    // Only the name is needed from here on; the shell opens the file itself for the redirection.
    close(fd);
    FILE* p = popen((command + " 2>" + errPath).c_str(), "r");
    if (!p) return false;
    uint8_t buf[1 << 16];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->insert(out->end(), buf, buf + n);
    // pclose waits for the shell to exit, so it has to come before the error file is read. A shell
    // ended by a signal has no exit code and reports -1.
    const int status = pclose(p);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errPath);
    std::stringstream ss;
    ss << in.rdbuf();
    *errors = ss.str();
    std::remove(errPath);
    // True says only that the shell was started: a program it cannot find also ends here, with
    // exit code 127.
    return true;
}

}  // namespace

std::string CommandOutput(const std::string& command) {
    std::vector<uint8_t> out;
    std::string errors;
    int exitCode = -1;
    if (!Run(command, &out, &errors, &exitCode)) return {};
    return std::string(out.begin(), out.end()) + errors;
}

void PictureDifference::Add(const DecodedPicture& a, const DecodedPicture& b) {
    for (auto [x, y] : {std::pair{&a.y, &b.y}, std::pair{&a.u, &b.u}, std::pair{&a.v, &b.v}}) {
        // Planes of unequal size are compared over their common length only, and total counts just
        // those samples.
        const std::size_t n = std::min(x->size(), y->size());
        for (std::size_t i = 0; i < n; ++i) {
            const int d = std::abs(int((*x)[i]) - int((*y)[i]));
            maxAbs = std::max(maxAbs, d);
            differing += d != 0;
            sse += double(d) * d;
        }
        total += static_cast<int64_t>(n);
    }
}

// Pools the samples of all three planes. A mean squared error of 1 (sse equal to total) gives
// about 48.13 dB; 99 stands for no difference, which includes nothing added yet.
double PictureDifference::Psnr() const {
    return sse > 0 ? 10 * std::log10(255.0 * 255.0 * static_cast<double>(total) / sse) : 99;
}

DecodedPicture CropFrameBuffer(const uint8_t* buffer, int32_t width, int32_t height) {
    const FrameGeometry g = FrameGeometry::ForSize(width, height);
    DecodedPicture p;
    p.width = width;
    p.height = height;
    // Odd sizes round up: a width of 5 has 3 chroma samples per row.
    const int32_t cw = (width + 1) / 2, ch = (height + 1) / 2;
    for (int32_t y = 0; y < height; ++y)
        p.y.insert(p.y.end(), buffer + y * g.paddedWidth, buffer + y * g.paddedWidth + width);
    // The planes lie back to back, U after the whole padded luma and V a quarter of lumaSize
    // later. Rows are stepped by the padded widths but copied only up to the cropped ones.
    const uint8_t* u = buffer + g.lumaSize;
    const uint8_t* v = u + g.lumaSize / 4;
    for (int32_t y = 0; y < ch; ++y) {
        p.u.insert(p.u.end(), u + y * g.chromaWidth, u + y * g.chromaWidth + cw);
        p.v.insert(p.v.end(), v + y * g.chromaWidth, v + y * g.chromaWidth + cw);
    }
    return p;
}

// The shell's own lookup decides, so builtins and functions count as well as files on the PATH.
bool HaveProgram(const std::string& name) {
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

DecodeResult DecodeWithFfmpeg(const std::string& path, int32_t width, int32_t height, const char* idct) {
    DecodeResult r;
    std::vector<uint8_t> raw;
    // The option stands before -i in the command, which makes it apply to the decoder of the
    // input.
    const std::string idctOption = idct ? std::string("-idct ") + Quote(idct) + " " : std::string();
    const std::string cmd = "ffmpeg -nostdin -v error -xerror -err_detect explode " + idctOption + "-f mpegvideo -i " + Quote(path) +
                            " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p -";
    r.ran = Run(cmd, &raw, &r.errors, &r.exitCode);
    // Raw video has no headers, so the frame size comes from the arguments alone: 5x3 gives 15
    // luma bytes and two chroma planes of 3x2, 27 bytes in all.
    const std::size_t cw = static_cast<std::size_t>((width + 1) / 2), ch = static_cast<std::size_t>((height + 1) / 2);
    const std::size_t ySize = static_cast<std::size_t>(width) * height, frame = ySize + 2 * cw * ch;
    // An incomplete frame at the end is dropped.
    for (std::size_t off = 0; off + frame <= raw.size(); off += frame) {
        DecodedPicture p;
        p.width = width;
        p.height = height;
        p.y.assign(raw.begin() + off, raw.begin() + off + ySize);
        p.u.assign(raw.begin() + off + ySize, raw.begin() + off + ySize + cw * ch);
        p.v.assign(raw.begin() + off + ySize + cw * ch, raw.begin() + off + frame);
        r.pictures.push_back(std::move(p));
    }
    return r;
}

DecodeResult DecodeWithMpeg2dec(const std::string& path, int32_t width, int32_t height) {
    DecodeResult r;
    std::vector<uint8_t> raw;
    r.ran = Run("mpeg2dec -o pgmpipe " + Quote(path), &raw, &r.errors, &r.exitCode);
    // Each frame: "P5\n<w> <h*3/2>\n255\n", the Y rows, then rows holding a
    // U row followed by a V row.  The decoder may write the coded (padded) size.
    std::size_t pos = 0;
    while (pos < raw.size()) {
        int pw = 0, ph = 0, maxval = 0, consumed = 0;
        // sscanf needs a terminated string and the pixel data has no terminator, so a short,
        // bounded copy of the header is parsed.
        const std::string head(reinterpret_cast<const char*>(raw.data() + pos),
                               std::min<std::size_t>(32, raw.size() - pos));
        // %n does not count towards the result, so 3 means all three numbers were read. A space in
        // the format also matches the newlines.
        if (std::sscanf(head.c_str(), "P5 %d %d %d%n", &pw, &ph, &maxval, &consumed) != 3) break;
        // Skips the single whitespace byte after maxval: for a 352x288 picture the header text
        // takes 14 bytes and the samples start at offset 15.
        pos += static_cast<std::size_t>(consumed) + 1;
        const std::size_t bytes = static_cast<std::size_t>(pw) * ph;
        if (pos + bytes > raw.size()) break;
        const uint8_t* img = raw.data() + pos;
        pos += bytes;
        // Undoes the h*3/2 of the header: 432 rows hold 288 luma rows and 144 chroma rows.
        const int lumaRows = ph * 2 / 3;
        const int cwFull = pw / 2;
        DecodedPicture p;
        p.width = width;
        p.height = height;
        const int cw = (width + 1) / 2, ch = (height + 1) / 2;
        for (int y = 0; y < height && y < lumaRows; ++y)
            p.y.insert(p.y.end(), img + y * pw, img + y * pw + std::min(width, pw));
        for (int y = 0; y < ch; ++y) {
            // Each chroma row is as wide as a luma row, U in the left half and V in the right:
            // with pw 352, V starts at byte 176.
            const uint8_t* row = img + (lumaRows + y) * pw;
            p.u.insert(p.u.end(), row, row + std::min(cw, cwFull));
            p.v.insert(p.v.end(), row + cwFull, row + cwFull + std::min(cw, cwFull));
        }
        r.pictures.push_back(std::move(p));
    }
    return r;
}

}  // namespace mpeg1enc::testing
