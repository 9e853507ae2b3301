// Input pictures for the command-line encoder: YUV4MPEG2 (Y4M) streams and
// raw planar I420, from a file, standard input or a byte buffer.
//
// Everything here depends on the standard library and POSIX reads alone,
// so the fuzz target can compile it with its own instrumentation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace mpeg1enc::cli {

constexpr int32_t kMaxPictureDimension = 4095;  // 12-bit size fields of the sequence header
constexpr std::size_t kMaxY4mLine = 4096;       // longer header lines are refused, not buffered

// Display aspect the header implies, in the encoder's terms.
enum class InputAspect { kUnknown, kSquare, k4x3, k16x9 };

struct Y4mHeader {
    int32_t width = 0, height = 0;
    int32_t rateNum = 0, rateDen = 0;      // 0/0 when the header gives none
    int32_t pixelNum = 0, pixelDen = 0;    // pixel aspect, 0:0 unknown
    char interlace = 'p';                  // 'p', '?', or the refused 't', 'b', 'm'
    std::string chroma = "420jpeg";        // the C tag's value (420jpeg when absent)
};

// Parses a Y4M stream header line, without its newline, e.g.
// "YUV4MPEG2 W352 H288 F25:1 Ip A128:117 C420jpeg".  Refuses what the
// encoder cannot code (non-4:2:0 chroma, interlaced pictures, sizes outside
// 1..4095) with a message that says how to convert.
bool ParseY4mHeader(std::string_view line, Y4mHeader* header, std::string* error);

// Parses a frame header line without its newline: "FRAME", optionally
// followed by parameters.
bool ParseY4mFrameHeader(std::string_view line, std::string* error);

// Nearest of the encoder's aspects for a picture of width x height whose
// pixels have aspect num:den; kUnknown for 0:0.
InputAspect AspectFromPixelAspect(int32_t width, int32_t height, int32_t num, int32_t den);

// rows rows of width bytes, stride bytes apart, from to.
struct RowSpan {
    uint8_t* to;
    std::ptrdiff_t stride;
    std::size_t width, rows;
};

// Where input bytes come from.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to n bytes; fewer only at the end of the input or on error.
    virtual std::size_t Read(uint8_t* to, std::size_t n) = 0;
    // Reads the rows of the spans in order; returns the bytes read, fewer
    // than all only at the end of the input or on error.
    virtual std::size_t ReadRows(const RowSpan* spans, std::size_t count);
    // Non-empty after a read error.
    virtual std::string ReadError() const { return {}; }
};

// A file descriptor (a file, pipe or terminal), read with read(2) and
// readv(2): pictures go straight into their rows, and only the bytes read
// ahead with a header line pass through a small buffer.  Does not close fd.
class FileSource : public ByteSource {
public:
    explicit FileSource(int fd);
    std::size_t Read(uint8_t* to, std::size_t n) override;
    std::size_t ReadRows(const RowSpan* spans, std::size_t count) override;  // one readv a picture
    std::string ReadError() const override;

private:
    std::size_t TakeBuffered(uint8_t* to, std::size_t n);
    struct Piece {
        uint8_t* to;
        std::size_t size;
    };
    std::vector<Piece> pieces_;
    bool Failed(long result);  // true (and the error kept) for a failed read other than EINTR

    int fd_;
    int errno_ = 0;
    bool end_ = false;
    std::vector<uint8_t> buffer_;
    std::size_t at_ = 0, size_ = 0;  // buffered bytes not yet taken: [at_, size_)
};

class MemorySource : public ByteSource {
public:
    MemorySource(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::size_t Read(uint8_t* to, std::size_t n) override;

private:
    const uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// One picture, tightly packed planes; chroma ((w + 1) / 2) x ((h + 1) / 2).
struct Picture {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    void Resize(int32_t w, int32_t h);
};

// Where ReadInto puts a picture: three planes with their own strides.
struct PlaneTargets {
    uint8_t* data[3];
    std::ptrdiff_t stride[3];
};

// How many pictures of width x height an input file of fileBytes holds:
// raw I420 whole pictures, or Y4M pictures each behind a bare FRAME line
// (the stream header is shorter than one picture); -1 when unknown.  For
// the progress line's time left, so an estimate.
int64_t PicturesInFile(int64_t fileBytes, int32_t width, int32_t height, bool y4m);

class PictureReader {
public:
    enum class Format { kAuto, kY4m, kRaw };
    enum class Status { kPicture, kEnd, kError };

    // Reads the stream header.  name is used in messages.  kAuto takes Y4M
    // when the input starts with the Y4M signature, raw otherwise; raw input
    // needs rawWidth x rawHeight.
    bool Open(ByteSource* source, const std::string& name, Format format, int32_t rawWidth, int32_t rawHeight,
              std::string* error);

    // kPicture with the next picture; kEnd at the end of the input (after a
    // truncated last picture, warning() says so); kError with a message.
    Status Read(Picture* picture, std::string* error);
    // The same into planes of the caller's (the header's size, each stride
    // at least its plane's width); after kEnd or kError their contents are
    // undefined.
    Status ReadInto(const PlaneTargets& planes, std::string* error);

    bool isY4m() const { return y4m_; }
    const Y4mHeader& header() const { return header_; }  // raw input: the size only
    int64_t picturesRead() const { return pictures_; }
    const std::string& warning() const { return warning_; }

private:
    std::size_t Fill(uint8_t* to, std::size_t n);
    std::size_t FillRows(const RowSpan* spans, std::size_t count);
    // Reads a line up to its newline: 1 a line, 0 end of input before any
    // byte, -1 an unterminated or over-long line.
    int ReadLine(std::string* line);

    ByteSource* source_ = nullptr;
    std::string name_;
    std::string pending_;  // signature bytes read ahead
    bool y4m_ = false;
    Y4mHeader header_;
    int64_t pictures_ = 0;
    std::string warning_;
};

// Parses a complete input held in memory, as the encoder would read it,
// and returns the number of whole pictures, or -1 on error.  For the fuzz
// target and tests.
int64_t CountPicturesInBuffer(const uint8_t* data, std::size_t size, std::string* error);

}  // namespace mpeg1enc::cli
