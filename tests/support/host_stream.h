// Streams coded through the public host API (mpeg1enc/host.h), with what
// every coded picture should decode to, for tests that judge them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mpeg1enc/host.h"
#include "support/decoders.h"
#include "test_pattern.h"
#include "yuv_picture.h"

namespace mpeg1enc::testing {

struct CodedPictureRecord {
    char type = 'I';
    int64_t display = 0;    // index of the picture sent
    int32_t repeat = 0;     // skipped pictures after it
    DecodedPicture intended;  // what it should decode to; empty (width 0) for still pictures
};

struct HostStream {
    bool ok = false;
    std::string error;
    std::vector<uint8_t> bytes;
    std::vector<Mpeg1encPacket> packets;   // coded order, data pointers cleared
    std::vector<CodedPictureRecord> coded; // coded order
};

// Sends the pictures in display order, flushes and takes every packet.
// extraStride > 0 sends rows that many bytes wider than the picture, with
// garbage past its width.
HostStream EncodeThroughHost(const Mpeg1encSettings& settings, const std::vector<YuvPicture>& shown,
                             int32_t extraStride = 0);

// count pictures of a built-in pattern, each sent `copies` times in a row.
std::vector<YuvPicture> PatternPictures(PatternKind kind, int32_t count, int32_t width, int32_t height,
                                        int32_t copies = 1);

// Settings from key/value pairs as the tool takes them; *error names a bad one.
bool MakeSettings(std::initializer_list<std::pair<const char*, std::string>> keys, Mpeg1encSettings* settings,
                  std::string* error);

}  // namespace mpeg1enc::testing
