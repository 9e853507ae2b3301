// Fuzz target: the Y4M and raw I420 reader of the command-line tool, fed
// whole inputs from a byte buffer exactly as it reads files.
//
// The reader is compiled into this target directly, so it carries the
// fuzzer's instrumentation whatever the libraries were built with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../cli/y4m_reader.cpp"

using namespace mpeg1enc::cli;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The stream as the tool reads it: header, then whole pictures.
    std::string error;
    MemorySource source(data, size);
    PictureReader reader;
    if (reader.Open(&source, "input", PictureReader::Format::kAuto, 0, 0, &error)) {
        const Y4mHeader& h = reader.header();
        if (h.width < 1 || h.height < 1 || h.width > kMaxPictureDimension || h.height > kMaxPictureDimension)
            std::abort();
        // Every whole picture came out of the buffer: at least its planes' bytes.
        const size_t pictureBytes = static_cast<size_t>(h.width) * static_cast<size_t>(h.height) +
                                    2 * static_cast<size_t>((h.width + 1) / 2) * static_cast<size_t>((h.height + 1) / 2);
        Picture picture;
        int64_t pictures = 0;
        // Large pictures cost time, not coverage: read at most a few.
        const int64_t limit = pictureBytes > (1u << 20) ? 2 : 1 << 20;
        while (pictures < limit && reader.Read(&picture, &error) == PictureReader::Status::kPicture) {
            ++pictures;
            if (picture.y.size() + picture.u.size() + picture.v.size() != pictureBytes) std::abort();
        }
        if (static_cast<size_t>(pictures) * pictureBytes > size) std::abort();
    }

    // The same bytes as raw pictures of a size taken from the first two bytes.
    if (size >= 2) {
        MemorySource raw(data + 2, size - 2);
        PictureReader rawReader;
        const int32_t w = 1 + data[0] % 64, h = 1 + data[1] % 64;
        if (!rawReader.Open(&raw, "raw", PictureReader::Format::kRaw, w, h, &error)) return 0;
        Picture picture;
        while (rawReader.Read(&picture, &error) == PictureReader::Status::kPicture) {
        }
    }

    // The line parsers on their own.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Y4mHeader header;
    if (ParseY4mHeader(text.substr(0, text.find('\n')), &header, &error))
        (void)AspectFromPixelAspect(header.width, header.height, header.pixelNum, header.pixelDen);
    (void)ParseY4mFrameHeader(text, &error);
    return 0;
}
