// m1v_check: checks an MPEG-1 video elementary stream and its VBV behaviour.
//
//   m1v_check [-p] stream.m1v
//     -p  list every picture
// Exit status: 0 fine, 1 VBV violation, 2 malformed stream, 3 usage or I/O
// error.
#include <cstdio>
#include <cstring>
#include <vector>

#include "stream_check.h"

int main(int argc, char** argv) {
    bool listPictures = false;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-p") == 0) {
            listPictures = true;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            // Clearing path sends both an unknown option and a second file name to the usage
            // message, even after a valid path.
            path = nullptr;
            break;
        } else if (!path) {
            path = argv[i];
        } else {
            path = nullptr;
            break;
        }
    }
    if (!path) {
        std::fprintf(stderr, "usage: m1v_check [-p] stream.m1v\n");
        return 3;
    }
    // A lone "-" passes the option test above because nothing follows the dash; it selects
    // standard input.
    std::FILE* f = std::strcmp(path, "-") == 0 ? stdin : std::fopen(path, "rb");
    if (!f) {
        std::fprintf(stderr, "m1v_check: cannot open %s\n", path);
        return 3;
    }
    std::vector<uint8_t> data;
    uint8_t chunk[65536];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + got);
    // fread returns 0 at the end of the file and on an error alike, and ferror has to be asked
    // before fclose ends the stream.
    const bool readError = std::ferror(f) != 0;
    if (f != stdin) std::fclose(f);
    if (readError) {
        std::fprintf(stderr, "m1v_check: cannot read %s\n", path);
        return 3;
    }
    const m1v::StreamReport report = m1v::CheckStream(data.data(), data.size());
    std::fputs(m1v::FormatReport(report, listPictures).c_str(), stdout);
    // Malformed is tested first, so a stream with both kinds of fault exits with 2.
    if (report.Malformed()) return 2;
    if (report.VbvViolated()) return 1;
    return 0;
}
