/*
 * Cuts a Layer II byte stream into frames by hopping from header to header, without decoding
 * audio. ParseLayer2 skips a leading tag, then has ReadHeader check four bytes and derive the
 * frame's size, which gives the next header's position. The first frame fixes the stream's
 * parameters, and later ones must agree on sample rate and bit rate. The result is built locally
 * and reaches the caller only on success.
 */
#include "audio_frames.h"

#include <utility>

namespace mpeg1enc::mux {

namespace {
// The zeros at indexes 0 and 15 mark rates that ReadHeader refuses, which also keeps them out of
// the size formula.
constexpr int32_t kLayer2Kbps[16] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
constexpr int32_t kRates[4] = {44100, 48000, 32000, 0};

struct Header {
    int32_t bitRate, sampleRate, channels;
    std::size_t size;
};

// The frame header at p (4 bytes): false when it is not MPEG-1 Layer II.
bool ReadHeader(const uint8_t* p, Header* h) {
    if (p[0] != 0xFF || (p[1] & 0xF0) != 0xF0) return false;  // sync
    if ((p[1] & 0x08) == 0 || ((p[1] >> 1) & 3) != 2) return false;  // MPEG-1, Layer II
    const int32_t kbps = kLayer2Kbps[p[2] >> 4];
    const int32_t rate = kRates[(p[2] >> 2) & 3];
    if (kbps == 0 || rate == 0) return false;  // free format or reserved
    h->bitRate = kbps * 1000;
    h->sampleRate = rate;
    h->channels = (p[3] >> 6) == 3 ? 1 : 2;
    // The division floors and the padding bit adds one byte: 224000 bit/s at 44100 Hz gives 731,
    // or 732 when padded.
    h->size = static_cast<std::size_t>(144 * h->bitRate / rate + ((p[2] >> 1) & 1));
    return true;
}
}  // namespace

bool ParseLayer2(std::vector<uint8_t> bytes, AudioStream* out, std::string* error) {
    AudioStream a;
    std::size_t at = 0;
    // An ID3v2 tag: "ID3", version, flags, then a 28-bit size in 7-bit bytes.
    if (bytes.size() >= 10 && bytes[0] == 'I' && bytes[1] == 'D' && bytes[2] == '3')
        at = 10 + ((bytes[6] & 0x7F) << 21 | (bytes[7] & 0x7F) << 14 | (bytes[8] & 0x7F) << 7 | (bytes[9] & 0x7F));
    while (at + 4 <= bytes.size()) {
        Header h;
        if (!ReadHeader(&bytes[at], &h)) {
            if (a.frames.empty()) {
                *error = "not an MPEG-1 Layer II audio stream (no frame header at its start)";
                return false;
            }
            if (bytes.size() - at >= 128 && bytes[at] == 'T' && bytes[at + 1] == 'A' && bytes[at + 2] == 'G')
                break;  // an ID3v1 tag at the end
            *error = "no frame header at byte " + std::to_string(at) + " (after " + std::to_string(a.frames.size()) +
                     " frames)";
            return false;
        }
        // Channels are taken from the first frame only; a later change is not compared.
        if (a.frames.empty()) {
            a.sampleRate = h.sampleRate;
            a.bitRate = h.bitRate;
            a.channels = h.channels;
        } else if (h.sampleRate != a.sampleRate || h.bitRate != a.bitRate) {
            *error = "frame " + std::to_string(a.frames.size()) + " changes the " +
                     (h.sampleRate != a.sampleRate ? "sample rate" : "bit rate") +
                     "; the audio must keep one of each";
            return false;
        }
        // Checked before the frame is recorded, so every stored offset and size lies inside the
        // bytes that AudioSchedule::Take copies.
        if (at + h.size > bytes.size()) {
            *error = "ends inside frame " + std::to_string(a.frames.size()) + " (" +
                     std::to_string(bytes.size() - at) + " of its " + std::to_string(h.size) +
                     " bytes): the file is truncated";
            return false;
        }
        a.frames.push_back({at, h.size});
        at += h.size;
    }
    if (a.frames.empty()) {
        *error = "not one whole MPEG-1 Layer II audio frame";
        return false;
    }
    // Moved only after the loop has finished reading; frames hold offsets, not pointers, so they
    // stay valid.
    a.bytes = std::move(bytes);
    *out = std::move(a);
    return true;
}

}  // namespace mpeg1enc::mux
