// Checker for MPEG-1 video elementary streams (ISO/IEC 11172-2).
//
// CheckStream parses the header layers (sequence, group of pictures,
// picture, slice start codes, sequence end), records every picture's
// position and size, reports syntax faults, and for constant-bit-rate
// streams runs the VBV model:
//   - bits enter the buffer at bit_rate * 400 bit/s from the first byte of
//     the sequence on;
//   - the first picture is decoded vbv_delay / 90000 s after the last byte of
//     its picture start code has entered, every later picture (coded order)
//     one picture period after the one before;
//   - at a picture's decoding instant everything up to the end of that
//     picture must have arrived (else underflow) and is then removed: the
//     picture's own bits and the sequence and GOP headers ahead of it;
//   - the occupancy just before a removal must not exceed
//     vbv_buffer_size * 16384 bits (else overflow).
// A picture's bits run from its picture start code to the next picture,
// group or sequence start code (trailing zero stuffing included).  A
// sequence that follows a sequence_end_code starts the model afresh.  A
// bit_rate of 0x3FFFF or a vbv_delay of 0xFFFF marks variable rate: the
// model is skipped for that sequence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace m1v {

struct SequenceHeader {
    size_t byteOffset = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t aspectCode = 0;
    int32_t pictureRateCode = 0;
    uint32_t bitRate = 0;        // field value: 400 bit/s units, 0x3FFFF variable
    uint32_t vbvBufferSize = 0;  // field value: 16384-bit units
    bool constrained = false;
    bool intraMatrix = false;
    bool nonIntraMatrix = false;
};

struct GopHeader {
    size_t byteOffset = 0;
    bool dropFrame = false;
    int32_t hours = 0, minutes = 0, seconds = 0, pictures = 0;
    bool closedGop = false;
    bool brokenLink = false;
    int32_t firstPicture = 0;  // index of its first picture
};

struct Picture {
    size_t byteOffset = 0;  // first byte of the picture start code
    int64_t bits = 0;
    int32_t temporalReference = 0;
    char type = '?';        // 'I', 'P', 'B', 'D'
    uint32_t vbvDelay = 0;
    int32_t forwardFCode = 0;   // 0 when absent
    int32_t backwardFCode = 0;
    bool fullPelForward = false;
    bool fullPelBackward = false;
    int32_t slices = 0;
    int32_t sequence = 0;   // index of the sequence header in force
    // VBV model, when it ran for this picture's sequence:
    bool modelled = false;
    int64_t occupancyBefore = 0;  // just before removal
    int64_t occupancyAfter = 0;   // just after removal (negative: underflow)
    double impliedDelay = 0.0;    // decoding time minus start-code arrival, 90 kHz ticks
};

enum class VbvFault { kUnderflow, kOverflow };

struct VbvViolation {
    VbvFault fault;
    int32_t picture;  // coded-order index
    int64_t bits;     // missing bits (underflow) or excess bits (overflow)
};

struct StreamReport {
    size_t bytes = 0;
    std::vector<SequenceHeader> sequences;  // every sequence header, repeats included
    std::vector<GopHeader> gops;
    std::vector<Picture> pictures;
    int32_t sequenceEnds = 0;
    int32_t countI = 0, countP = 0, countB = 0, countD = 0;
    // Malformed-stream findings, each "byte N: what".
    std::vector<std::string> errors;

    // Total bits / (pictures / picture rate), bit/s; 0 without pictures.
    double averageBitRate = 0.0;

    // VBV model.
    bool vbvModelled = false;  // ran for at least one sequence
    std::string vbvNote;       // why it did not run, when it did not
    std::vector<VbvViolation> violations;
    int64_t maxOccupancy = 0;  // largest occupancy before a removal
    int64_t minOccupancy = 0;  // smallest occupancy after a removal
    // Largest |coded vbv_delay - implied delay| over the pictures after the
    // first of each modelled sequence, in 90 kHz ticks, and where.
    double maxDelayDiscrepancy = 0.0;
    int32_t maxDelayDiscrepancyPicture = -1;

    bool Malformed() const { return !errors.empty(); }
    bool VbvViolated() const { return !violations.empty(); }
};

StreamReport CheckStream(const uint8_t* data, size_t size);

// Picture rate of a picture_rate code (1..8), 0 for any other code.
double PictureRate(int32_t code);

// Human-readable report; with listPictures, one line per picture.
std::string FormatReport(const StreamReport& report, bool listPictures);

}  // namespace m1v
