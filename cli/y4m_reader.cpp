/*
 * Turns a byte stream, Y4M or headerless raw, into planar 4:2:0 pictures. PictureReader::Open must
 * come first: it reads up to nine bytes to tell the formats apart and keeps them in pending_, from
 * where Fill and FillRows hand them out before asking the source for more. Each later read takes a
 * FRAME line for Y4M, then the plane rows through ByteSource::ReadRows. Sources show the end and
 * errors alike as a short count; ReadError tells them apart. A truncated last picture sets
 * warning_, which also keeps the reader at its end until the next Open.
 */
#include "y4m_reader.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace mpeg1enc::cli {

namespace {

constexpr std::string_view kSignature = "YUV4MPEG2";

// Digits only, no sign, at most max.
bool ParseCount(std::string_view s, int64_t max, int64_t* out) {
    if (s.empty()) return false;
    int64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        // v is at most max before this step, so with the INT32_MAX limits used here v * 10 + 9
        // stays far inside int64_t however long the digit string is. With a max of 255, "300" goes
        // 3, 30, 300 and fails on the last digit.
        v = v * 10 + (c - '0');
        if (v > max) return false;
    }
    *out = v;
    return true;
}

// Splits at the first colon; a second one lands in the denominator and fails as a non-digit, so
// 30000:1001 passes and 1:2:3 does not. Zero is accepted on both sides and left to the caller to
// judge.
bool ParseRatio(std::string_view s, int32_t* num, int32_t* den) {
    const std::size_t colon = s.find(':');
    if (colon == std::string_view::npos) return false;
    int64_t n = 0, d = 0;
    if (!ParseCount(s.substr(0, colon), INT32_MAX, &n) || !ParseCount(s.substr(colon + 1), INT32_MAX, &d))
        return false;
    *num = static_cast<int32_t>(n);
    *den = static_cast<int32_t>(d);
    return true;
}

// The start of a line as it may be shown in a message: printable ASCII only.
std::string WholePictures(int64_t n) {
    return "coded the " + std::to_string(n) + (n == 1 ? " whole picture before it" : " whole pictures before it");
}

std::string Shown(std::string_view s) {
    std::string out;
    for (const char c : s.substr(0, 24)) {
        if (c >= 0x20 && c < 0x7f) out += c;
        else {
            char hex[8];
            // The cast keeps bytes of 0x80 and above from being sign-extended: 0xe9 prints as
            // \xe9, four characters that fit hex with the terminator.
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    if (s.size() > 24) out += "...";
    return out;
}

constexpr const char* kConvertChroma =
    "convert it to 4:2:0 first, e.g. ffmpeg -i IN -pix_fmt yuv420p -f yuv4mpegpipe -";

}  // namespace

// Starts from default values, then lets each known tag overwrite its field, so the last of a
// repeated tag wins and absent tags keep the defaults. On failure the header may be partly filled,
// so it has meaning only after true.
bool ParseY4mHeader(std::string_view line, Y4mHeader* header, std::string* error) {
    *header = Y4mHeader{};
    if (line.substr(0, kSignature.size()) != kSignature ||
        (line.size() > kSignature.size() && line[kSignature.size()] != ' ')) {
        *error = "not a Y4M stream (no YUV4MPEG2 signature)";
        return false;
    }
    bool haveWidth = false, haveHeight = false;
    std::size_t at = kSignature.size();
    while (at < line.size()) {
        if (line[at] == ' ') {
            ++at;
            continue;
        }
        std::size_t end = line.find(' ', at);
        if (end == std::string_view::npos) end = line.size();
        const std::string_view token = line.substr(at, end - at);
        at = end;
        // The token starts at a non-space, so token[0] exists. A bare tag such as W gives an empty
        // value, which ParseCount refuses.
        const char tag = token[0];
        const std::string_view value = token.substr(1);
        int64_t n = 0;
        switch (tag) {
        case 'W':
        case 'H':
            if (!ParseCount(value, INT32_MAX, &n)) {
                *error = "bad Y4M header: picture " + std::string(tag == 'W' ? "width" : "height") + " '" +
                         Shown(value) + "' is not a number";
                return false;
            }
            if (n < 1 || n > kMaxPictureDimension) {
                *error = "picture size in the Y4M header must be 1..4095 each way (got " +
                         std::string(tag == 'W' ? "width " : "height ") + std::to_string(n) +
                         "); scale it first, e.g. ffmpeg -i IN -vf scale=720:-2 ...";
                return false;
            }
            (tag == 'W' ? header->width : header->height) = static_cast<int32_t>(n);
            (tag == 'W' ? haveWidth : haveHeight) = true;
            break;
        case 'F':
            // 0:0 stands for an unknown rate and passes; a single zero, as in 25:0 or 0:1, is
            // refused.
            if (!ParseRatio(value, &header->rateNum, &header->rateDen) ||
                (header->rateNum == 0) != (header->rateDen == 0)) {
                *error = "bad Y4M header: picture rate 'F" + Shown(value) + "' (want F25:1, F30000:1001 ...)";
                return false;
            }
            break;
        case 'A':
            if (!ParseRatio(value, &header->pixelNum, &header->pixelDen)) {
                *error = "bad Y4M header: pixel aspect 'A" + Shown(value) + "' (want A1:1, A128:117 ...)";
                return false;
            }
            // One zero is enough to make the aspect unknown: 0:5 becomes 0:0, which
            // AspectFromPixelAspect maps to kUnknown.
            if (header->pixelNum == 0 || header->pixelDen == 0) header->pixelNum = header->pixelDen = 0;
            break;
        case 'I':
            if (value == "p" || value == "?") {
                header->interlace = value[0];
            } else if (value == "t" || value == "b" || value == "m") {
                *error = "interlaced Y4M input (I" + std::string(value) +
                         ") is not supported: deinterlace it first, e.g. ffmpeg -i IN -vf yadif -pix_fmt yuv420p "
                         "-f yuv4mpegpipe -";
                return false;
            } else {
                *error = "bad Y4M header: interlacing 'I" + Shown(value) + "' (want Ip, It, Ib, Im or I?)";
                return false;
            }
            break;
        case 'C':
            // The whole value must match, so names that merely begin with 420, such as 420p10, are
            // refused; pictures are sized for one byte a sample.
            if (value == "420" || value == "420jpeg" || value == "420paldv" || value == "420mpeg2") {
                header->chroma = std::string(value);
            } else {
                *error = "Y4M chroma format C" + Shown(value) + " is not supported, only 4:2:0 (C420*): " +
                         kConvertChroma;
                return false;
            }
            break;
        default:
            break;  // X comments and tags of later versions carry nothing we need
        }
    }
    if (!haveWidth || !haveHeight) {
        *error = "bad Y4M header: no picture size (W and H tags)";
        return false;
    }
    return true;
}

bool ParseY4mFrameHeader(std::string_view line, std::string* error) {
    if (line.substr(0, 5) == "FRAME" && (line.size() == 5 || line[5] == ' ')) return true;
    *error = "expected a FRAME header, found '" + Shown(line) + "'";
    return false;
}

// Compares the shape of the displayed picture, not of the pixels. 352 x 288 with 128:117 gives
// 45056 / 33696 = 1.337, nearest to 4:3; the changeover lies at 14/9, about 1.556. Equal terms
// return kSquare before that, whatever the picture's shape.
InputAspect AspectFromPixelAspect(int32_t width, int32_t height, int32_t num, int32_t den) {
    if (num <= 0 || den <= 0 || width <= 0 || height <= 0) return InputAspect::kUnknown;
    if (num == den) return InputAspect::kSquare;
    const double display = (static_cast<double>(width) * num) / (static_cast<double>(height) * den);
    return std::fabs(display - 4.0 / 3.0) <= std::fabs(display - 16.0 / 9.0) ? InputAspect::k4x3
                                                                               : InputAspect::k16x9;
}

// Rows that touch are read in one call, others one at a time, so the padding between rows is left
// untouched. A short read ends the whole transfer, so the count describes an unbroken run from the
// first row.
std::size_t ByteSource::ReadRows(const RowSpan* spans, std::size_t count) {
    std::size_t got = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const RowSpan& span = spans[i];
        if (span.rows == 0 || span.width == 0) continue;
        if (static_cast<std::size_t>(span.stride) == span.width) {
            const std::size_t n = Read(span.to, span.width * span.rows);
            got += n;
            if (n < span.width * span.rows) return got;
            continue;
        }
        for (std::size_t r = 0; r < span.rows; ++r) {
            const std::size_t n = Read(span.to + static_cast<std::ptrdiff_t>(r) * span.stride, span.width);
            got += n;
            if (n < span.width) return got;
        }
    }
    return got;
}

namespace {
// Header lines are read a byte at a time from here; a read this large or
// larger skips it.
constexpr std::size_t kReadAhead = 4096;
}  // namespace

FileSource::FileSource(int fd) : fd_(fd), buffer_(kReadAhead) {
    // Files are read once from start to end: ask for more read-ahead.
    struct stat st;
    if (fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// Callers ignore the result and simply loop: after EINTR errno_ stays 0, so the read is tried
// again, while other errors set errno_ and end their loops. EIO replaces an errno of 0, which
// would otherwise look like no error.
bool FileSource::Failed(long result) {
    if (result >= 0 || errno == EINTR) return false;
    errno_ = errno ? errno : EIO;
    return true;
}

std::size_t FileSource::TakeBuffered(uint8_t* to, std::size_t n) {
    const std::size_t got = std::min(n, size_ - at_);
    if (got) std::memcpy(to, buffer_.data() + at_, got);
    at_ += got;
    return got;
}

std::size_t FileSource::Read(uint8_t* to, std::size_t n) {
    std::size_t got = TakeBuffered(to, n);
    // TakeBuffered came up short, so the buffer is drained here and reading on from the descriptor
    // keeps the bytes in order. end_ is remembered so that a terminal is not asked again after its
    // end of input.
    while (got < n && !end_ && !errno_) {
        // Large remainders bypass the buffer. Small ones refill it, so the single-byte reads of a
        // header line share one system call for up to 4096 bytes.
        if (n - got >= kReadAhead) {
            const ssize_t r = ::read(fd_, to + got, n - got);
            if (r == 0) end_ = true;
            else if (r > 0) got += static_cast<std::size_t>(r);
            else Failed(r);
            continue;
        }
        const ssize_t r = ::read(fd_, buffer_.data(), buffer_.size());
        if (r == 0) end_ = true;
        else if (r > 0) {
            at_ = 0;
            size_ = static_cast<std::size_t>(r);
            got += TakeBuffered(to + got, n - got);
        } else {
            Failed(r);
        }
    }
    return got;
}

std::size_t FileSource::ReadRows(const RowSpan* spans, std::size_t count) {
    // The destination as pieces of memory: a span whose rows touch is one.
    pieces_.clear();
    for (std::size_t i = 0; i < count; ++i) {
        const RowSpan& span = spans[i];
        if (span.rows == 0 || span.width == 0) continue;
        if (static_cast<std::size_t>(span.stride) == span.width) {
            pieces_.push_back({span.to, span.width * span.rows});
            continue;
        }
        for (std::size_t r = 0; r < span.rows; ++r)
            pieces_.push_back({span.to + static_cast<std::ptrdiff_t>(r) * span.stride, span.width});
    }
    // next is the first piece not yet full. Pieces shrink from the front as bytes arrive, so a
    // short readv, common on pipes, resumes in the middle of a row.
    std::size_t got = 0, next = 0;
    // First what the last header line read ahead, then straight from the
    // descriptor into the pieces, as many as readv takes at a time.
    while (next < pieces_.size() && at_ < size_) {
        Piece& p = pieces_[next];
        const std::size_t n = TakeBuffered(p.to, p.size);
        got += n;
        p.to += n;
        p.size -= n;
        if (p.size == 0) ++next;
    }
    std::vector<iovec> batch;
    while (next < pieces_.size() && !end_ && !errno_) {
        batch.clear();
        // One entry is held back from IOV_MAX for the read-ahead buffer, so the batch stays within
        // what readv accepts.
        std::size_t k = next;
        for (; k < pieces_.size() && batch.size() < IOV_MAX - 1; ++k) batch.push_back({pieces_[k].to, pieces_[k].size});
        // With the last piece, the read-ahead buffer (empty now) takes what
        // follows, the next header line: one system call a picture.
        if (k == pieces_.size()) batch.push_back({buffer_.data(), buffer_.size()});
        const ssize_t r = ::readv(fd_, batch.data(), static_cast<int>(batch.size()));
        if (r <= 0) {
            if (r == 0) end_ = true;
            else Failed(r);
            continue;
        }
        // Past the pieces now full; the next one may be partly full.
        std::size_t left = static_cast<std::size_t>(r);
        while (left > 0 && next < pieces_.size()) {
            Piece& p = pieces_[next];
            const std::size_t used = std::min(left, p.size);
            p.to += used;
            p.size -= used;
            left -= used;
            got += used;
            if (p.size == 0) ++next;
        }
        // left is above 0 only when all pieces are full, and those bytes then sit at the start of
        // buffer_. Otherwise this marks the buffer empty.
        at_ = 0;
        size_ = left;  // read ahead
    }
    return got;
}

std::string FileSource::ReadError() const { return errno_ ? std::strerror(errno_) : std::string(); }

std::size_t MemorySource::Read(uint8_t* to, std::size_t n) {
    const std::size_t got = n < size_ - at_ ? n : size_ - at_;
    if (got) std::memcpy(to, data_ + at_, got);
    at_ += got;
    return got;
}

void Picture::Resize(int32_t w, int32_t h) {
    width = w;
    height = h;
    // Odd sizes round up: a 5 x 3 picture has 3 x 2 samples in each chroma plane.
    const std::size_t c = static_cast<std::size_t>((w + 1) / 2) * static_cast<std::size_t>((h + 1) / 2);
    y.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
    u.resize(c);
    v.resize(c);
}

std::size_t PictureReader::FillRows(const RowSpan* spans, std::size_t count) {
    if (pending_.empty()) return source_->ReadRows(spans, count);
    // The signature bytes read ahead belong to the first rows of raw input.
    std::size_t got = 0;
    for (std::size_t i = 0; i < count; ++i) {
        RowSpan span = spans[i];
        // Goes row by row only while pending_ lasts. With width 4, nine bytes fill rows one and
        // two and the first byte of row three, whose other three come from the source; the
        // remaining rows then go to ReadRows in one call.
        for (; !pending_.empty() && span.rows > 0; --span.rows, span.to += span.stride) {
            const std::size_t n = Fill(span.to, span.width);
            got += n;
            if (n < span.width) return got;
        }
        const std::size_t want = span.width * span.rows;
        const std::size_t n = source_->ReadRows(&span, 1);
        got += n;
        if (n < want) return got;
    }
    return got;
}

std::size_t PictureReader::Fill(uint8_t* to, std::size_t n) {
    std::size_t got = 0;
    if (!pending_.empty()) {
        got = pending_.size() < n ? pending_.size() : n;
        std::memcpy(to, pending_.data(), got);
        pending_.erase(0, got);
    }
    while (got < n) {
        const std::size_t more = source_->Read(to + got, n - got);
        if (more == 0) break;
        got += more;
    }
    return got;
}

// Returns -2 for a line longer than kMaxY4mLine bytes and -1 for one cut off before its newline.
// An empty line still gives 1, which keeps it apart from the 0 for no bytes at all.
int PictureReader::ReadLine(std::string* line) {
    line->clear();
    uint8_t c;
    while (Fill(&c, 1) == 1) {
        if (c == '\n') return 1;
        if (line->size() >= kMaxY4mLine) return -2;
        line->push_back(static_cast<char>(c));
    }
    return line->empty() ? 0 : -1;
}

bool PictureReader::Open(ByteSource* source, const std::string& name, Format format, int32_t rawWidth,
                         int32_t rawHeight, std::string* error) {
    source_ = source;
    name_ = name;
    pictures_ = 0;
    warning_.clear();
    pending_.assign(kSignature.size(), '\0');
    pending_.resize(source_->Read(reinterpret_cast<uint8_t*>(pending_.data()), pending_.size()));
    if (!source_->ReadError().empty()) {
        *error = "cannot read " + name + ": " + source_->ReadError();
        return false;
    }
    if (pending_.empty()) {
        *error = name + " is empty";
        return false;
    }
    const bool signature = pending_ == kSignature;
    if (format == Format::kY4m && !signature) {
        *error = name + " is not a Y4M file (it does not start with YUV4MPEG2)";
        return false;
    }
    // An explicit kRaw wins over a signature, whose bytes are then picture data. In raw mode
    // pending_ keeps its bytes for the first picture; for Y4M, ReadLine below consumes them as the
    // start of the header line.
    y4m_ = format != Format::kRaw && signature;
    if (y4m_) {
        std::string line;
        const int got = ReadLine(&line);
        if (got != 1) {
            *error = name + ": bad Y4M header: " +
                     (got == -2 ? std::string("header line too long") : std::string("header line not terminated"));
            return false;
        }
        std::string why;
        if (!ParseY4mHeader(line, &header_, &why)) {
            *error = name + ": " + why;
            return false;
        }
        return true;
    }
    header_ = Y4mHeader{};
    if (rawWidth < 1 || rawHeight < 1) {
        *error = name + " has no Y4M header; raw I420 input needs --size WxH (and --fps R)";
        return false;
    }
    if (rawWidth > kMaxPictureDimension || rawHeight > kMaxPictureDimension) {
        *error = "--size must be 1..4095 each way";
        return false;
    }
    header_.width = rawWidth;
    header_.height = rawHeight;
    return true;
}

PictureReader::Status PictureReader::Read(Picture* picture, std::string* error) {
    if (!source_ || !warning_.empty()) return Status::kEnd;
    picture->Resize(header_.width, header_.height);
    const std::ptrdiff_t cw = (header_.width + 1) / 2;
    return ReadInto({{picture->y.data(), picture->u.data(), picture->v.data()}, {header_.width, cw, cw}}, error);
}

PictureReader::Status PictureReader::ReadInto(const PlaneTargets& planes, std::string* error) {
    if (!source_ || !warning_.empty()) return Status::kEnd;
    const std::string where = name_ + ": picture " + std::to_string(pictures_ + 1);
    if (y4m_) {
        std::string line;
        const int got = ReadLine(&line);
        if (got == 0) return Status::kEnd;
        // An input cut off inside the frame line, such as FRA or FRAME with no newline, counts as
        // a truncated end with a warning. Unfinished text that does not match FRAME falls through
        // to the error below.
        if (got == -1 && std::string_view("FRAME").substr(0, line.size()) == std::string_view(line).substr(0, 5)) {
            warning_ = name_ + " ends inside the header of picture " + std::to_string(pictures_ + 1) +
                       "; " + WholePictures(pictures_);
            return Status::kEnd;
        }
        std::string why;
        if (got == -2) why = "frame header line too long";
        if (got == -2 || !ParseY4mFrameHeader(line, &why)) {
            *error = where + ": " + why;
            return Status::kError;
        }
    }
    const std::size_t w = static_cast<std::size_t>(header_.width), h = static_cast<std::size_t>(header_.height);
    const std::size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
    const std::size_t want = w * h + 2 * cw * ch;
    const RowSpan spans[3] = {{planes.data[0], planes.stride[0], w, h},
                              {planes.data[1], planes.stride[1], cw, ch},
                              {planes.data[2], planes.stride[2], cw, ch}};
    const std::size_t got = FillRows(spans, 3);
    // Checked before the count, because a read error also gives a short count and would otherwise
    // be reported as a truncated picture.
    if (!source_->ReadError().empty()) {
        *error = "cannot read " + name_ + ": " + source_->ReadError();
        return Status::kError;
    }
    if (got == want) {
        ++pictures_;
        return Status::kPicture;
    }
    // Raw input has no frame lines, so zero bytes here is its ordinary end. For Y4M a FRAME line
    // was already read, so zero bytes means a truncated picture.
    if (got == 0 && !y4m_) return Status::kEnd;
    warning_ = where + " is truncated (" + std::to_string(got) + " of " + std::to_string(want) +
               " bytes); " + WholePictures(pictures_);
    return Status::kEnd;
}

// The 0 x 0 raw size makes Open refuse input without the signature, so only Y4M is counted. A
// truncated last picture is left out of the count without being an error. The loop ends because
// each picture consumes input.
int64_t CountPicturesInBuffer(const uint8_t* data, std::size_t size, std::string* error) {
    MemorySource source(data, size);
    PictureReader reader;
    if (!reader.Open(&source, "input", PictureReader::Format::kAuto, 0, 0, error)) return -1;
    Picture picture;
    for (;;) {
        switch (reader.Read(&picture, error)) {
        case PictureReader::Status::kPicture: break;
        case PictureReader::Status::kEnd: return reader.picturesRead();
        case PictureReader::Status::kError: return -1;
        }
    }
}

// The stream header is not subtracted and the division rounds down: 1000000 bytes of 352 x 288 Y4M
// give 1000000 / (152064 + 6) = 6. The widening casts keep the products in 64 bits.
int64_t PicturesInFile(int64_t fileBytes, int32_t width, int32_t height, bool y4m) {
    if (fileBytes <= 0 || width <= 0 || height <= 0) return -1;
    const int64_t picture = static_cast<int64_t>(width) * height + 2 * (static_cast<int64_t>((width + 1) / 2) *
                                                                         ((height + 1) / 2));
    return fileBytes / (picture + (y4m ? 6 : 0));  // "FRAME\n"
}

}  // namespace mpeg1enc::cli
