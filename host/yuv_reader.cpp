/*
 * Turns a file or standard input into successive 4:2:0 pictures. Open has to succeed first: it
 * tells y4m from raw by the first nine bytes and settles the frame size, from which Read sizes the
 * planes and knows how many bytes to take. Both advance the same stream, so pictures come strictly
 * in file order.
 */
#include "yuv_reader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace mpeg1enc {

namespace {
constexpr int32_t kMaxDimension = 4095;

// A line counts only once its newline arrives: the end of the input, or more than limit bytes
// before it, gives false with the partial text left in line.
bool ReadLine(std::FILE* f, std::string* line, std::size_t limit) {
    line->clear();
    for (int c; (c = std::fgetc(f)) != EOF;) {
        if (c == '\n') return true;
        if (line->size() >= limit) return false;
        line->push_back(static_cast<char>(c));
    }
    return false;
}
}  // namespace

void YuvPicture::Resize(int32_t w, int32_t h) {
    width = w;
    height = h;
    // Halves round up: a 3x3 picture has 2x2 chroma planes, 4 bytes each.
    const std::size_t c = static_cast<std::size_t>((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
    y.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    u.resize(c);
    v.resize(c);
}

YuvReader::~YuvReader() {
    // Standard input is only borrowed, so it stays open for the rest of the process.
    if (file_ && ownsFile_) std::fclose(file_);
}

bool YuvReader::ParseY4mHeader(const std::string& line) {
    std::istringstream in(line);
    std::string token;
    in >> token;  // YUV4MPEG2
    while (in >> token) {
        const char tag = token[0];
        const std::string value = token.substr(1);
        if (tag == 'W') width_ = std::atoi(value.c_str());
        else if (tag == 'H') height_ = std::atoi(value.c_str());
        else if (tag == 'F') {
            long num = 0, den = 0;
            // 30000:1001 gives about 29.97; 0:0 leaves rate_ at 0, which callers read as unknown.
            if (std::sscanf(value.c_str(), "%ld:%ld", &num, &den) == 2 && num > 0 && den > 0)
                rate_ = static_cast<float>(static_cast<double>(num) / static_cast<double>(den));
        } else if (tag == 'C') {
            // Only the prefix is compared, so 420jpeg passes; a header without a C tag is taken as
            // 4:2:0.
            if (value.rfind("420", 0) != 0) {
                error_ = "only 4:2:0 input is supported (y4m colour space " + value + ")";
                return false;
            }
        } else if (tag == 'I' && value != "p" && value != "?") {
            // Interlaced input is coded as progressive frames; nothing to do.
        }
    }
    return true;
}

bool YuvReader::Open(const std::string& path, int32_t width, int32_t height) {
    if (path == "-") {
        file_ = stdin;
        ownsFile_ = false;
    } else {
        file_ = std::fopen(path.c_str(), "rb");
        ownsFile_ = true;
    }
    if (!file_) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // Peek at the signature.
    char sig[10] = {};
    const std::size_t got = std::fread(sig, 1, 9, file_);
    if (got == 9 && std::memcmp(sig, "YUV4MPEG2", 9) == 0) {
        y4m_ = true;
        std::string rest;
        if (!ReadLine(file_, &rest, 4096)) {
            error_ = "malformed y4m header";
            return false;
        }
        // The signature goes back in front because the parser discards its first token.
        if (!ParseY4mHeader(std::string("YUV4MPEG2") + rest)) return false;
    } else {
        y4m_ = false;
        width_ = width;
        height_ = height;
        // Put the peeked bytes back by reopening the stream position.
        if (path == "-") {
            error_ = "raw input from standard input is not supported; use y4m";
            return false;
        }
        std::rewind(file_);
    }
    // atoi gives 0 for text that is no number, so a missing or unreadable W or H is caught here
    // too.
    if (width_ < 1 || height_ < 1 || width_ > kMaxDimension || height_ > kMaxDimension) {
        error_ = y4m_ ? "y4m header has no usable size" : "raw input needs a frame size (1..4095 each way)";
        return false;
    }
    return true;
}

bool YuvReader::Read(YuvPicture* p) {
    if (!file_) return false;
    if (y4m_) {
        std::string line;
        // The normal end of a y4m input also leaves here, without setting a message.
        if (!ReadLine(file_, &line, 4096)) return false;
        // Parameters after FRAME are accepted and ignored.
        if (line.rfind("FRAME", 0) != 0) {
            error_ = "malformed y4m frame header";
            return false;
        }
    }
    p->Resize(width_, height_);
    // A short read leaves the picture resized but partly filled, so its samples count only when
    // Read returns true.
    if (std::fread(p->y.data(), 1, p->y.size(), file_) != p->y.size()) return false;
    if (std::fread(p->u.data(), 1, p->u.size(), file_) != p->u.size()) return false;
    if (std::fread(p->v.data(), 1, p->v.size(), file_) != p->v.size()) return false;
    return true;
}

}  // namespace mpeg1enc
