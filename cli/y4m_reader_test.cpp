/*
 * Exercises the Y4M and raw I420 reader, from single header lines up to whole streams. Table rows
 * go straight to the line parsers; stream tests wrap bytes in a source, call Open on a
 * PictureReader, then Read or ReadInto until the status is no longer kPicture. Two outcomes are
 * kept apart: a stream cut off at its end still counts its whole pictures and leaves a warning,
 * while a malformed one ends in an error. For FileSource, the same bytes are read from memory,
 * from a file and through a pipe, and the memory result is the reference for the other two.
 */
#include "y4m_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace mpeg1enc::cli {
namespace {

// Rows are filled by position, so a new field has to go into each row at the same place. In
// refused rows the zeros and kUnknown are only padding: the loop compares numbers and aspect for
// accepted headers alone.
struct HeaderCase {
    const char* line;
    bool ok;
    // A header without an F tag is accepted and must give a rate of 0:0, not a default rate.
    int32_t width, height, rateNum, rateDen;
    // The expected picture shape, worked out from the size and the A tag together rather than from
    // the tag alone.
    InputAspect aspect;
    const char* errorMentions;  // for refused headers: a word the message must hold
};

TEST(Y4mHeader, ParsesOrRefusesWithAReason) {
    // The aspect column follows from width * pixelNum / (height * pixelDen). 352x288 with A128:117
    // gives 45056 / 33696, about 1.34, hence k4x3; the same size with A4:3 gives 1408 / 864, about
    // 1.63, which is expected to land on k16x9. A1:1 expects kSquare whatever the picture's own
    // shape, and A0:0 or no A tag expects kUnknown.
    const HeaderCase cases[] = {
        {"YUV4MPEG2 W352 H288 F25:1 Ip A128:117 C420jpeg", true, 352, 288, 25, 1, InputAspect::k4x3, nullptr},
        {"YUV4MPEG2 W720 H480 F30000:1001 A40:33 C420mpeg2 XYSCSS=420MPEG2", true, 720, 480, 30000, 1001,
         InputAspect::k16x9, nullptr},
        {"YUV4MPEG2 W1280 H720 F24000:1001 A1:1", true, 1280, 720, 24000, 1001, InputAspect::kSquare, nullptr},
        {"YUV4MPEG2 W352 H288 A4:3", true, 352, 288, 0, 0, InputAspect::k16x9, nullptr},
        {"YUV4MPEG2 W352 H288 A0:0 C420paldv I?", true, 352, 288, 0, 0, InputAspect::kUnknown, nullptr},
        {"YUV4MPEG2  W17 H9  C420 ", true, 17, 9, 0, 0, InputAspect::kUnknown, nullptr},
        {"YUV4MPEG2 W4095 H4095 F50:1", true, 4095, 4095, 50, 1, InputAspect::kUnknown, nullptr},
        {"YUV4MPEG2 H288 F25:1", false, 0, 0, 0, 0, InputAspect::kUnknown, "W and H"},
        {"YUV4MPEG2 W0 H288", false, 0, 0, 0, 0, InputAspect::kUnknown, "1..4095"},
        {"YUV4MPEG2 W4096 H288", false, 0, 0, 0, 0, InputAspect::kUnknown, "1..4095"},
        {"YUV4MPEG2 W99999999999999999999 H288", false, 0, 0, 0, 0, InputAspect::kUnknown, "not a number"},
        {"YUV4MPEG2 W-352 H288", false, 0, 0, 0, 0, InputAspect::kUnknown, "not a number"},
        {"YUV4MPEG2 W352 H288 C422", false, 0, 0, 0, 0, InputAspect::kUnknown, "-pix_fmt yuv420p"},
        {"YUV4MPEG2 W352 H288 C444", false, 0, 0, 0, 0, InputAspect::kUnknown, "4:2:0"},
        {"YUV4MPEG2 W352 H288 Cmono", false, 0, 0, 0, 0, InputAspect::kUnknown, "Cmono"},
        {"YUV4MPEG2 W352 H288 C420p10", false, 0, 0, 0, 0, InputAspect::kUnknown, "-pix_fmt yuv420p"},
        {"YUV4MPEG2 W352 H288 It", false, 0, 0, 0, 0, InputAspect::kUnknown, "yadif"},
        {"YUV4MPEG2 W352 H288 Ib", false, 0, 0, 0, 0, InputAspect::kUnknown, "interlaced"},
        {"YUV4MPEG2 W352 H288 Im", false, 0, 0, 0, 0, InputAspect::kUnknown, "interlaced"},
        {"YUV4MPEG2 W352 H288 Ix", false, 0, 0, 0, 0, InputAspect::kUnknown, "interlacing"},
        {"YUV4MPEG2 W352 H288 F25", false, 0, 0, 0, 0, InputAspect::kUnknown, "picture rate"},
        {"YUV4MPEG2 W352 H288 F25:0", false, 0, 0, 0, 0, InputAspect::kUnknown, "picture rate"},
        {"YUV4MPEG2 W352 H288 Fx:1", false, 0, 0, 0, 0, InputAspect::kUnknown, "picture rate"},
        {"YUV4MPEG2 W352 H288 A1", false, 0, 0, 0, 0, InputAspect::kUnknown, "aspect"},
        {"YUV4MPEG W352 H288", false, 0, 0, 0, 0, InputAspect::kUnknown, "signature"},
        {"YUV4MPEG2W352 H288", false, 0, 0, 0, 0, InputAspect::kUnknown, "signature"},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.line);
        Y4mHeader h;
        std::string error;
        // ASSERT leaves the whole test at the first wrong verdict, so the rows after it are not
        // run; the EXPECTs below let the loop go on.
        ASSERT_EQ(ParseY4mHeader(c.line, &h, &error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(h.width, c.width);
            EXPECT_EQ(h.height, c.height);
            EXPECT_EQ(h.rateNum, c.rateNum);
            EXPECT_EQ(h.rateDen, c.rateDen);
            EXPECT_EQ(AspectFromPixelAspect(h.width, h.height, h.pixelNum, h.pixelDen), c.aspect);
        } else {
            // A refused row needs a non-null errorMentions, because find() on a null pointer is
            // undefined.
            EXPECT_NE(error.find(c.errorMentions), std::string::npos) << error;
        }
    }
}

// Parameters after FRAME are accepted, but the word must end there and is case-sensitive.
TEST(Y4mHeader, FrameLines) {
    std::string error;
    EXPECT_TRUE(ParseY4mFrameHeader("FRAME", &error));
    EXPECT_TRUE(ParseY4mFrameHeader("FRAME Ip XFOO=1", &error));
    EXPECT_FALSE(ParseY4mFrameHeader("FRAMEX", &error));
    EXPECT_FALSE(ParseY4mFrameHeader("frame", &error));
    // Ten bytes: two unprintable ones, a space and seven letters. The next check reads the message
    // this call left in error, so no other call that takes error may come between them.
    EXPECT_FALSE(ParseY4mFrameHeader(std::string("\x01\xff garbage", 10), &error));
    EXPECT_NE(error.find("\\x01\\xff"), std::string::npos) << "control bytes are shown escaped: " << error;
}

// A 3x3 picture: 9 luma bytes and 2x2 bytes for each chroma plane.
std::string Frame(char fill, const char* header = "FRAME\n") { return header + std::string(9 + 4 + 4, fill); }

// mentions is looked for in the error when pictures is -1 and in the reader's warning otherwise;
// null demands that the text is empty.
struct StreamCase {
    std::string bytes;
    int64_t pictures;  // -1: an error
    const char* mentions;
};

// The progress line's count from a file's size: a Y4M file of 10 pictures
// (header, FRAME lines) and raw I420, odd sizes included.
TEST(PicturesInFile, CountsFromTheFileSize) {
    // 352 * 288 * 3 / 2 = 152064 bytes for one picture.
    const int64_t cif = 352 * 288 * 3 / 2;
    // 60 stands in for the length of the stream header and 6 is the length of "FRAME\n". The file
    // size is 60 + 10 * 152070 = 1520760 bytes, which must come out as 10 pictures although the
    // exact header length is not passed in.
    EXPECT_EQ(PicturesInFile(60 + 10 * (6 + cif), 352, 288, true), 10);
    EXPECT_EQ(PicturesInFile(10 * cif, 352, 288, false), 10);
    // Chroma sizes round up: 17x9 has 153 luma bytes and two planes of 9x5 = 45, so 243 bytes a
    // picture and 1701 for seven. Rounding down would give a different picture size.
    EXPECT_EQ(PicturesInFile(7 * (17 * 9 + 2 * 9 * 5), 17, 9, false), 7);
    // An empty file gives -1, for no usable count, rather than 0.
    EXPECT_EQ(PicturesInFile(0, 352, 288, true), -1);
}

// Damage at the tail costs only the last picture: with 'b' cut to its FRAME line and 4 bytes, the
// count stays 1 and a warning appears. A wrong or overlong line where FRAME is due is an error,
// and then the picture already read does not count either.
TEST(Y4mStream, CountsWholePicturesAndReportsDamage) {
    const std::string head = "YUV4MPEG2 W3 H3 F25:1\n";
    const StreamCase cases[] = {
        {head, 0, nullptr},
        {head + Frame('a') + Frame('b'), 2, nullptr},
        {head + Frame('a', "FRAME Ixyz\n"), 1, nullptr},
        {head + Frame('a') + Frame('b').substr(0, 10), 1, "truncated"},
        {head + Frame('a') + "FRAME\n", 1, "truncated"},
        {head + Frame('a') + "FRA", 1, "ends inside"},
        {head + Frame('a') + "JUNK\n" + std::string(17, 'x'), -1, "picture 2: expected a FRAME"},
        {head + Frame('a') + std::string(5000, 'F'), -1, "too long"},
        {"", -1, "empty"},
        {"YUV4MPEG2", -1, "not terminated"},
        {"YUV4MPEG2 W3 H3 " + std::string(5000, 'X'), -1, "too long"},
        {"YUV4MPEG2 W3 H3 C422\n", -1, "yuv420p"},
        {"RIFF....AVI LIST", -1, "--size"},
    };
    for (const StreamCase& c : cases) {
        // Some inputs are over 5000 bytes long, so the trace shows just their beginning.
        SCOPED_TRACE(c.bytes.substr(0, 40));
        std::string error;
        MemorySource source(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size());
        PictureReader reader;
        // Stays -1 when Open fails or when reading stops on kError; only a clean kEnd replaces it
        // with the count.
        int64_t pictures = -1;
        if (reader.Open(&source, "in.y4m", PictureReader::Format::kAuto, 0, 0, &error)) {
            Picture p;
            PictureReader::Status st;
            while ((st = reader.Read(&p, &error)) == PictureReader::Status::kPicture) {
            }
            if (st == PictureReader::Status::kEnd) pictures = reader.picturesRead();
        }
        EXPECT_EQ(pictures, c.pictures) << error;
        // Copied before CountPicturesInBuffer is called below, since that call gets the same error
        // string. The count it returns must agree with the one from PictureReader, errors
        // included.
        const std::string said = pictures < 0 ? error : reader.warning();
        if (c.mentions) EXPECT_NE(said.find(c.mentions), std::string::npos) << said;
        else EXPECT_EQ(said, "");
        EXPECT_EQ(CountPicturesInBuffer(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &error),
                  c.pictures);
    }
}

TEST(Y4mStream, PlanesLandInOrder) {
    // Each plane has its own letter and 3x3 luma goes with 2x2 chroma, so swapped planes or a
    // wrong chroma size show up in the comparisons.
    const std::string bytes = "YUV4MPEG2 W3 H3\nFRAME\n" + std::string(9, 'y') + "uuuu" + "vvvv";
    MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    PictureReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(&source, "in", PictureReader::Format::kAuto, 0, 0, &error)) << error;
    Picture p;
    ASSERT_EQ(reader.Read(&p, &error), PictureReader::Status::kPicture);
    EXPECT_EQ(std::string(p.y.begin(), p.y.end()), std::string(9, 'y'));
    EXPECT_EQ(std::string(p.u.begin(), p.u.end()), "uuuu");
    EXPECT_EQ(std::string(p.v.begin(), p.v.end()), "vvvv");
}

TEST(RawStream, KeepsTheBytesReadAheadAndWarnsOnATruncatedTail) {
    // Looks nothing like Y4M: the signature bytes read ahead belong to the first picture.
    std::string bytes;
    // Byte i has the value i, so a sample tells its offset in the stream. A 3x3 picture takes 9 +
    // 4 + 4 = 17 bytes: the last V sample of the first is 16, the second begins at 17, and 39
    // bytes leave 5 for a third.
    for (int i = 0; i < 2 * 17 + 5; ++i) bytes.push_back(static_cast<char>(i));
    MemorySource source(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    PictureReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(&source, "in.yuv", PictureReader::Format::kAuto, 3, 3, &error)) << error;
    EXPECT_FALSE(reader.isY4m());
    Picture p;
    ASSERT_EQ(reader.Read(&p, &error), PictureReader::Status::kPicture);
    EXPECT_EQ(p.y[0], 0);
    EXPECT_EQ(p.v[3], 16);
    ASSERT_EQ(reader.Read(&p, &error), PictureReader::Status::kPicture);
    EXPECT_EQ(p.y[0], 17);
    // The incomplete third picture ends the stream as kEnd, not kError; the warning alone reports
    // the missing bytes.
    EXPECT_EQ(reader.Read(&p, &error), PictureReader::Status::kEnd);
    EXPECT_NE(reader.warning().find("picture 3 is truncated (5 of 17 bytes)"), std::string::npos) << reader.warning();
}

TEST(RawStream, ForcedFormats) {
    const std::string y4m = "YUV4MPEG2 W3 H3\n";
    std::string error;
    {
        // A .yuv name takes the bytes as raw pictures even when they start like Y4M.
        MemorySource source(reinterpret_cast<const uint8_t*>(y4m.data()), y4m.size());
        PictureReader reader;
        // Format::kRaw comes with a 2x2 size because raw bytes carry none. Only Open is checked
        // here, no picture is read.
        ASSERT_TRUE(reader.Open(&source, "in.yuv", PictureReader::Format::kRaw, 2, 2, &error));
        EXPECT_FALSE(reader.isY4m());
    }
    {
        const std::string raw(100, 'x');
        MemorySource source(reinterpret_cast<const uint8_t*>(raw.data()), raw.size());
        PictureReader reader;
        // With kY4m forced, a missing signature is refused; there is no falling back to raw.
        EXPECT_FALSE(reader.Open(&source, "in.y4m", PictureReader::Format::kY4m, 0, 0, &error));
        EXPECT_NE(error.find("not a Y4M file"), std::string::npos) << error;
    }
}

// A Y4M stream of count pictures of w x h whose every byte depends on its
// position, cut short by cut bytes.
std::string NumberedStream(int32_t w, int32_t h, int count, std::size_t cut) {
    std::string bytes = "YUV4MPEG2 W" + std::to_string(w) + " H" + std::to_string(h) + " F25:1\n";
    // Chroma sides round up, as in the reader: 37x11 gives 407 + 2 * 19 * 6 = 635 bytes.
    const std::size_t picture = static_cast<std::size_t>(w) * h + 2 * static_cast<std::size_t>((w + 1) / 2) * ((h + 1) / 2);
    for (int i = 0; i < count; ++i) {
        // Odd pictures get a longer FRAME line, 11 bytes instead of 6, so a reader that assumes a
        // fixed line length loses its place.
        bytes += i % 2 ? "FRAME Ixyz\n" : "FRAME\n";
        // Neighbouring bytes differ and the pattern repeats only after 251 bytes; i * 13 shifts it
        // from one picture to the next. Data that lands a few bytes off therefore compares
        // unequal.
        for (std::size_t k = 0; k < picture; ++k) bytes.push_back(static_cast<char>((k * 7 + i * 13) % 251));
    }
    // cut must not exceed the stream's length, as the subtraction is unsigned and would wrap.
    return bytes.substr(0, bytes.size() - cut);
}

// planes holds three entries for each picture, in the order Y, U, V, with the row padding removed
// so that results can be compared directly.
struct Read {
    std::vector<std::vector<uint8_t>> planes;  // one picture after another
    int64_t pictures = 0;
    std::string warning;
};

// Every picture through ReadInto, into planes 3 bytes wider than their rows
// whose extra bytes must stay as they were.
Read ReadAll(ByteSource* source, int32_t w, int32_t h) {
    Read out;
    PictureReader reader;
    std::string error;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void.
    EXPECT_TRUE(reader.Open(source, "in", PictureReader::Format::kAuto, 0, 0, &error)) << error;
    const int32_t widths[3] = {w, (w + 1) / 2, (w + 1) / 2}, heights[3] = {h, (h + 1) / 2, (h + 1) / 2};
    for (;;) {
        std::vector<uint8_t> planes[3];
        PlaneTargets t{};
        for (int k = 0; k < 3; ++k) {
            // Fresh planes for each picture, filled with 0xEE so that the three spare bytes of a
            // row have a known value. For w = 37 the rows are 37, 19 and 19 bytes wide and the
            // strides 40, 22 and 22.
            planes[k].assign(static_cast<std::size_t>(widths[k] + 3) * heights[k], 0xEE);
            t.data[k] = planes[k].data();
            t.stride[k] = widths[k] + 3;
        }
        const PictureReader::Status st = reader.ReadInto(t, &error);
        EXPECT_NE(st, PictureReader::Status::kError) << error;
        // Leaves on kEnd and on kError alike, before anything is stored, so a partly filled last
        // picture never gets into the result.
        if (st != PictureReader::Status::kPicture) break;
        for (int k = 0; k < 3; ++k) {
            std::vector<uint8_t> tight;
            for (int32_t r = 0; r < heights[k]; ++r) {
                const uint8_t* row = planes[k].data() + static_cast<std::size_t>(r) * (widths[k] + 3);
                tight.insert(tight.end(), row, row + widths[k]);
                EXPECT_EQ(std::vector<uint8_t>(row + widths[k], row + widths[k] + 3), std::vector<uint8_t>(3, 0xEE))
                    << "plane " << k << " row " << r << ": written past its width";
            }
            out.planes.push_back(std::move(tight));
        }
    }
    out.pictures = reader.picturesRead();
    out.warning = reader.warning();
    return out;
}

TEST(FileSource, ReadsPicturesStraightIntoStridedPlanesFromFilesAndPipes) {
    struct Case {
        int32_t w, h;
        int count;
        std::size_t cut;      // bytes missing at the end
        std::size_t chunk;    // pipe writes of this many bytes
    };
    // The cut must be shorter than one picture, because the check below expects exactly one
    // picture to be lost. In the truncated row 100 of the last 635 bytes are missing, which leaves
    // two whole pictures out of three.
    const Case cases[] = {
        {3, 3, 3, 0, 1},         // tiny: everything comes through the read-ahead buffer
        {37, 11, 4, 0, 5},       // odd size, writes that split rows
        {5, 1500, 2, 0, 4096},   // more rows than one readv takes
        {720, 16, 2, 0, 65536},  // rows wider than the read-ahead
        {37, 11, 3, 100, 7},     // truncated inside the last picture
        {352, 288, 2, 0, 100000},
    };
    // If the read end closes early, write() then returns -1 and the writer loop breaks; by default
    // the signal would kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " cut " + std::to_string(c.cut));
        const std::string bytes = NumberedStream(c.w, c.h, c.count, c.cut);
        MemorySource memory(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
        const Read expected = ReadAll(&memory, c.w, c.h);
        EXPECT_EQ(expected.pictures, c.cut ? c.count - 1 : c.count);

        // A writable array, since mkstemp replaces the X characters in place.
        char path[] = "/tmp/mpeg1enc-filesource-XXXXXX";
        const int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        // The open descriptor keeps the file alive, so the name can go at once and nothing is left
        // behind if a later ASSERT returns.
        unlink(path);
        ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        // Writing moved the offset to the end; without going back the source would find no bytes.
        ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
        FileSource file(fd);
        const Read fromFile = ReadAll(&file, c.w, c.h);
        close(fd);
        EXPECT_EQ(fromFile.planes, expected.planes);
        EXPECT_EQ(fromFile.warning, expected.warning);

        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // Writing needs its own thread because a pipe holds a limited amount: the 352x288 stream
        // is over 300000 bytes and would block before anyone reads. Keep ASSERTs out of the code
        // from here to join(), as returning with a joinable thread calls std::terminate.
        std::thread writer([&] {
            for (std::size_t at = 0; at < bytes.size(); at += c.chunk) {
                const std::size_t n = std::min(c.chunk, bytes.size() - at);
                if (write(ends[1], bytes.data() + at, n) != static_cast<ssize_t>(n)) break;
            }
            // Closing the write end is what gives the reader its end of stream; otherwise ReadAll
            // would wait forever.
            close(ends[1]);
        });
        FileSource pipeSource(ends[0]);
        const Read fromPipe = ReadAll(&pipeSource, c.w, c.h);
        close(ends[0]);  // a reader that stopped early must not leave the writer blocked
        writer.join();
        EXPECT_EQ(fromPipe.planes, expected.planes);
        EXPECT_EQ(fromPipe.warning, expected.warning);
        // Reaching the end of the pipe must not be recorded as a read error.
        EXPECT_EQ(pipeSource.ReadError(), "");
    }
}

TEST(FileSource, NamesTheReadError) {
    char path[] = "/tmp/mpeg1enc-filesource-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    close(fd);
    FileSource closed(fd);  // reading a closed descriptor fails
    uint8_t b[8];
    // A failed read returns 0 bytes, as the end of input does, so ReadError() is what tells the
    // two apart.
    EXPECT_EQ(closed.Read(b, sizeof b), 0u);
    EXPECT_NE(closed.ReadError(), "");
}

}  // namespace
}  // namespace mpeg1enc::cli
