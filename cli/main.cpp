// mpeg1enc command-line tool.
//
// Until picture coding lands this writes the stream framing the library can
// already produce (sequence header and sequence end code) and describes it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mpeg1enc/mpeg1enc.h"

namespace {

void Usage() {
    std::fprintf(stderr,
                 "usage: mpeg1enc [-o out.m1v] [-s WIDTHxHEIGHT] [-r RATE] [-b BITRATE]\n"
                 "  writes a sequence header and sequence end code for the given format\n");
}

void Describe(const uint8_t* h, int n) {
    std::printf("sequence header (%d bytes):", n);
    for (int i = 0; i < n; ++i) std::printf(" %02x", h[i]);
    std::printf("\n");
    const int width = (h[4] << 4) | (h[5] >> 4);
    const int height = ((h[5] & 15) << 8) | h[6];
    const int aspect = h[7] >> 4, rate = h[7] & 15;
    const int bitRate = (h[8] << 10) | (h[9] << 2) | (h[10] >> 6);
    const int vbv = ((h[10] & 31) << 5) | (h[11] >> 3);
    const int constrained = (h[11] >> 2) & 1;
    std::printf("  size %dx%d, pel_aspect_ratio %d, picture_rate code %d\n", width, height, aspect, rate);
    std::printf("  bit_rate field %d (%s), vbv_buffer_size %d (%d bits), constrained %d\n", bitRate,
                bitRate == 0x3FFFF ? "variable" : (std::to_string(bitRate * 400) + " bit/s").c_str(), vbv,
                vbv * 16384, constrained);
}

}  // namespace

int main(int argc, char** argv) {
    std::string out = "out.m1v";
    int width = 352, height = 288, bitRate = 1150000;
    float rate = 25.0f;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (!std::strcmp(a, "-o") && hasValue) out = argv[++i];
        else if (!std::strcmp(a, "-s") && hasValue) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2) { Usage(); return 2; }
        } else if (!std::strcmp(a, "-r") && hasValue) rate = std::strtof(argv[++i], nullptr);
        else if (!std::strcmp(a, "-b") && hasValue) bitRate = std::atoi(argv[++i]);
        else { Usage(); return 2; }
    }

    IMpeg1Encoder* enc = CreateTslMPEG1Encoder();
    if (!enc) { std::fprintf(stderr, "mpeg1enc: out of memory\n"); return 1; }
    enc->SetFrameSize(width, height);
    enc->SetFrameRate(rate);
    enc->SetBitRate(bitRate);
    if (enc->Open(0) != 0) {
        std::fprintf(stderr, "mpeg1enc: cannot open a session for %dx%d at %g pictures/s\n", width, height, rate);
        delete enc;
        return 1;
    }
    std::vector<uint8_t> buf(64);
    uint8_t* p = buf.data();
    const int headerBytes = enc->WriteSequenceHeader(&p);
    Describe(buf.data(), headerBytes);
    p = buf.data() + headerBytes;
    const int endBytes = enc->WriteSequenceEnd(&p);
    enc->Close();
    delete enc;

    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (!f || std::fwrite(buf.data(), 1, headerBytes + endBytes, f) != static_cast<size_t>(headerBytes + endBytes)) {
        std::fprintf(stderr, "mpeg1enc: cannot write %s\n", out.c_str());
        if (f) std::fclose(f);
        return 1;
    }
    std::fclose(f);
    std::printf("wrote %s (%d bytes: sequence header and sequence end code)\n", out.c_str(), headerBytes + endBytes);
    return 0;
}
