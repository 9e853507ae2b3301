/*
 * Splits an MPEG-1 video elementary stream at its start codes, collects headers, pictures and
 * syntax errors in a report, and replays the decoder's buffer to find underflow and overflow.
 * CheckStream runs Parser over all the data first, which fills the report and returns one Segment
 * per sequence; Model then walks each segment using the offsets and sizes the parser stored. That
 * order is needed because a picture's size is known only when a later start code or the end of
 * data closes it. Errors are recorded without stopping the parse. FormatReport turns the finished
 * report into text.
 */
#include "stream_check.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace m1v {

namespace {

constexpr uint8_t kPictureStart = 0x00;
constexpr uint8_t kSliceFirst = 0x01;
constexpr uint8_t kSliceLast = 0xAF;
constexpr uint8_t kUserData = 0xB2;
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kSequenceError = 0xB4;
constexpr uint8_t kExtension = 0xB5;
constexpr uint8_t kSequenceEnd = 0xB7;
constexpr uint8_t kGroupStart = 0xB8;

// All ones in the 18-bit bit_rate field and, in the next constant, in the 16-bit vbv_delay field.
// Model takes either as variable bit rate and skips the segment.
constexpr uint32_t kVariableBitRate = 0x3FFFF;
constexpr uint32_t kVariableDelay = 0xFFFF;
constexpr size_t kMaxErrors = 100;

// Picture periods in 27 MHz ticks for picture_rate codes 1..8 (all exact).
constexpr int64_t kPeriod27MHz[9] = {0, 1126125, 1125000, 1080000, 900900, 900000, 540000, 450450, 450000};

struct StartCode {
    size_t offset;  // of the 00 00 01 prefix
    uint8_t code;
};

// Offsets come out in ascending order. The byte after the prefix must exist too, so 00 00 01 at
// the very end of the data is not listed.
std::vector<StartCode> FindStartCodes(const uint8_t* d, size_t n) {
    std::vector<StartCode> codes;
    size_t i = 0;
    while (i + 3 < n) {
        if (d[i + 2] > 1) {
            i += 3;  // no prefix can end at i + 2 or before
        } else if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            codes.push_back({i, d[i + 3]});
            // The code byte is skipped as well; otherwise a picture's code 00 could be taken for
            // the first zero of another prefix.
            i += 4;
        } else {
            // For 00 00 00 01 this steps over the extra zero, and the prefix is found at the next
            // i.
            ++i;
        }
    }
    return codes;
}

// MSB-first reader over one header's bytes; reading past the end yields
// zeros and sets overrun.
class BitReader {
public:
    BitReader(const uint8_t* p, size_t bytes) : p_(p), bits_(bytes * 8) {}
    uint32_t Get(int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            uint32_t bit = 0;
            if (pos_ < bits_) {
                // At pos_ 10 this takes byte 1 and shifts it by 5, which yields the third bit from
                // the top.
                bit = (p_[pos_ / 8] >> (7 - pos_ % 8)) & 1u;
            } else {
                overrun_ = true;
            }
            v = (v << 1) | bit;
            ++pos_;
        }
        return v;
    }
    bool overrun() const { return overrun_; }
    // Rounds up to whole bytes: after the 27 bits of a group of pictures header it is 4, so the 5
    // padding bits in the last byte go unexamined.
    size_t bytesUsed() const { return (pos_ + 7) / 8; }

private:
    const uint8_t* p_;
    size_t bits_;
    size_t pos_ = 0;
    bool overrun_ = false;
};

// One run of the VBV model: a sequence from its first byte (the stream's
// first byte for the first one) to its end code or the end of the data.
struct Segment {
    // Both ranges are half-open: end and endPicture lie one past the last byte and picture.
    size_t begin = 0;
    size_t end = 0;
    int32_t sequence = 0;  // its first sequence header
    int32_t firstPicture = 0;
    int32_t endPicture = 0;
};

// Walks the start codes once, in order, and keeps what is open (sequence, group of pictures,
// picture) in its members. Pictures and headers are remembered by index, not by pointer, because
// push_back may move the elements of the report's vectors.
class Parser {
public:
    Parser(const uint8_t* d, size_t n, StreamReport& r) : d_(d), n_(n), r_(r) {}

    std::vector<Segment> Run() {
        const std::vector<StartCode> codes = FindStartCodes(d_, n_);
        const size_t first = codes.empty() ? n_ : codes[0].offset;
        if (!AllZero(0, first)) Error(0, "non-zero data before the first start code");
        if (codes.empty()) {
            Error(0, "no start code");
            return segments_;
        }
        if (codes[0].code != kSequenceHeader) Error(codes[0].offset, "stream does not begin with a sequence header");
        for (size_t i = 0; i < codes.size(); ++i) {
            // Each unit reaches up to the next start code, or to the end of the data for the last
            // one.
            const size_t next = i + 1 < codes.size() ? codes[i + 1].offset : n_;
            Handle(codes[i], next);
        }
        ClosePicture(n_);
        CloseGop(n_);
        if (inSequence_) {
            Error(n_, "stream does not end with a sequence end code");
            // Even without an end code the segment is kept, so Model covers it too.
            CloseSegment(n_);
        }
        return segments_;
    }

private:
    void Error(size_t offset, const std::string& what) {
        // The list holds at most 101 entries: 100 messages and one line saying that there were
        // more.
        if (r_.errors.size() < kMaxErrors) {
            r_.errors.push_back("byte " + std::to_string(offset) + ": " + what);
        } else if (r_.errors.size() == kMaxErrors) {
            r_.errors.push_back("(further errors not listed)");
        }
    }

    bool AllZero(size_t from, size_t to) const {
        for (size_t i = from; i < to; ++i)
            if (d_[i] != 0) return false;
        return true;
    }

    // After a header's fields only zero stuffing may precede the next start code.
    void CheckHeaderEnd(const BitReader& br, size_t payload, size_t next, const char* name) {
        // Overrun is tested first because bytesUsed may then lie beyond the header. The error is
        // placed at the start code, four bytes before the payload.
        if (br.overrun()) {
            Error(payload - 4, std::string("truncated ") + name);
        } else if (!AllZero(payload + br.bytesUsed(), next)) {
            Error(payload + br.bytesUsed(), std::string("unexpected data after the ") + name);
        }
    }

    void Handle(const StartCode& sc, size_t next) {
        const size_t payload = sc.offset + 4;
        // The reader ends at the next start code, so a short header sets overrun instead of taking
        // bits from the following unit.
        BitReader br(d_ + payload, next - payload);
        const uint8_t c = sc.code;
        if (c >= kSliceFirst && c <= kSliceLast) {
            Slice(sc, br);
            return;
        }
        if (c == kUserData || c == kExtension) {
            if (!inSequence_) Error(sc.offset, c == kUserData ? "user data outside a sequence" : "extension data outside a sequence");
            return;  // contents are free-form
        }
        // Every other start code ends the picture in progress.
        ClosePicture(sc.offset);
        switch (c) {
            case kSequenceHeader: SequenceHeaderCode(sc, br, next); return;
            case kGroupStart: Gop(sc, br, next); return;
            case kPictureStart: PictureHeader(sc, br, next); return;
            case kSequenceEnd: SequenceEnd(sc, next); return;
            case kSequenceError: Error(sc.offset, "sequence_error_code"); return;
            default: break;
        }
        char hex[8];
        std::snprintf(hex, sizeof hex, "0x%02X", c);
        // Below 0xB9 only 0xB0, 0xB1 and 0xB6 get here; the tests and the switch above have taken
        // the rest.
        if (c >= 0xB9) {
            Error(sc.offset, std::string("system start code ") + hex + " in a video elementary stream");
        } else {
            Error(sc.offset, std::string("reserved start code ") + hex);
        }
    }

    void SequenceHeaderCode(const StartCode& sc, BitReader& br, size_t next) {
        SequenceHeader h;
        h.byteOffset = sc.offset;
        h.width = static_cast<int32_t>(br.Get(12));
        h.height = static_cast<int32_t>(br.Get(12));
        h.aspectCode = static_cast<int32_t>(br.Get(4));
        h.pictureRateCode = static_cast<int32_t>(br.Get(4));
        // Kept in coded units of 400 bit/s, as vbv_buffer_size is in units of 16384 bits; Model
        // and FormatReport multiply them out. A value of 3000 means 1,200,000 bit/s.
        h.bitRate = br.Get(18);
        const uint32_t marker = br.Get(1);
        h.vbvBufferSize = br.Get(10);
        h.constrained = br.Get(1) != 0;
        h.intraMatrix = br.Get(1) != 0;
        // The 64 matrix bytes are read only to bring the reader to the next flag; their values are
        // not checked.
        if (h.intraMatrix)
            for (int i = 0; i < 64; ++i) br.Get(8);
        h.nonIntraMatrix = br.Get(1) != 0;
        if (h.nonIntraMatrix)
            for (int i = 0; i < 64; ++i) br.Get(8);
        CheckHeaderEnd(br, sc.offset + 4, next, "sequence header");
        // An overrun fills fields with zeros, which would set off the checks below, so a truncated
        // header is reported only as truncated.
        if (!br.overrun()) {
            if (h.width == 0 || h.height == 0) Error(sc.offset, "sequence header: zero picture size");
            if (h.aspectCode == 0 || h.aspectCode == 15) Error(sc.offset, "sequence header: pel_aspect_ratio code " + std::to_string(h.aspectCode) + " is forbidden or reserved");
            if (h.pictureRateCode == 0 || h.pictureRateCode > 8) Error(sc.offset, "sequence header: picture_rate code " + std::to_string(h.pictureRateCode) + " is forbidden or reserved");
            if (h.bitRate == 0) Error(sc.offset, "sequence header: bit_rate 0 is forbidden");
            if (marker != 1) Error(sc.offset, "sequence header: marker bit is 0");
            if (h.vbvBufferSize == 0) Error(sc.offset, "sequence header: vbv_buffer_size 0");
        }
        CloseGop(sc.offset);
        if (inSequence_) {
            // A repeated header: everything but the matrices must stay.
            const SequenceHeader& f = r_.sequences[segment_.sequence];
            // The comparison is with the sequence's first header, not the previous one, so two
            // equal repeats that both deviate are both reported.
            if (h.width != f.width || h.height != f.height || h.aspectCode != f.aspectCode ||
                h.pictureRateCode != f.pictureRateCode || h.bitRate != f.bitRate ||
                h.vbvBufferSize != f.vbvBufferSize || h.constrained != f.constrained) {
                Error(sc.offset, "repeated sequence header differs from the first of its sequence");
            }
        } else {
            inSequence_ = true;
            segment_ = Segment{};
            // Zero bytes ahead of the first header take time to arrive like other data, so they
            // count in the first segment.
            segment_.begin = segments_.empty() ? 0 : sc.offset;
            segment_.sequence = static_cast<int32_t>(r_.sequences.size());
            segment_.firstPicture = static_cast<int32_t>(r_.pictures.size());
            // Set only when a sequence starts, so pictures after a repeated header still refer to
            // the first one.
            current_ = static_cast<int32_t>(r_.sequences.size());
        }
        r_.sequences.push_back(h);
        // This holds after a repeated header too: the next picture needs a group of pictures
        // header before it.
        needGop_ = true;
    }

    void Gop(const StartCode& sc, BitReader& br, size_t next) {
        GopHeader g;
        g.byteOffset = sc.offset;
        g.dropFrame = br.Get(1) != 0;
        g.hours = static_cast<int32_t>(br.Get(5));
        g.minutes = static_cast<int32_t>(br.Get(6));
        const uint32_t marker = br.Get(1);
        g.seconds = static_cast<int32_t>(br.Get(6));
        g.pictures = static_cast<int32_t>(br.Get(6));
        g.closedGop = br.Get(1) != 0;
        g.brokenLink = br.Get(1) != 0;
        CheckHeaderEnd(br, sc.offset + 4, next, "group of pictures header");
        if (!inSequence_) Error(sc.offset, "group of pictures header outside a sequence");
        if (!br.overrun()) {
            if (marker != 1) Error(sc.offset, "group of pictures header: marker bit is 0");
            if (g.hours > 23 || g.minutes > 59 || g.seconds > 59 || g.pictures > 59)
                Error(sc.offset, "group of pictures header: time code out of range");
        }
        // This has to come before gopPictures_ is reset, or a previous group without pictures
        // would go unnoticed.
        CloseGop(sc.offset);
        // The index that the next picture will get, since pictures are appended in stream order.
        g.firstPicture = static_cast<int32_t>(r_.pictures.size());
        r_.gops.push_back(g);
        gopOpen_ = true;
        gopPictures_ = 0;
        needGop_ = false;
    }

    void PictureHeader(const StartCode& sc, BitReader& br, size_t next) {
        Picture p;
        p.byteOffset = sc.offset;
        p.sequence = current_;
        p.temporalReference = static_cast<int32_t>(br.Get(10));
        const uint32_t type = br.Get(3);
        p.vbvDelay = br.Get(16);
        // The type has three bits, so it cannot index past these eight entries.
        static const char kTypes[8] = {'?', 'I', 'P', 'B', 'D', '?', '?', '?'};
        p.type = kTypes[type];
        // The vector fields exist only in P and B pictures, and the backward ones only in B
        // pictures. Reading them for another type would shift the extra-information flags that
        // follow.
        if (type == 2 || type == 3) {
            p.fullPelForward = br.Get(1) != 0;
            p.forwardFCode = static_cast<int32_t>(br.Get(3));
        }
        if (type == 3) {
            p.fullPelBackward = br.Get(1) != 0;
            p.backwardFCode = static_cast<int32_t>(br.Get(3));
        }
        while (br.Get(1) == 1 && !br.overrun()) br.Get(8);  // extra_information_picture
        CheckHeaderEnd(br, sc.offset + 4, next, "picture header");
        if (!inSequence_) {
            Error(sc.offset, "picture outside a sequence");
        } else if (needGop_) {
            // Only a group of pictures header clears needGop_, so each picture before it reports
            // this again.
            Error(sc.offset, "picture without a group of pictures header after the sequence header");
        }
        if (!br.overrun()) {
            if (p.type == '?') Error(sc.offset, "picture_coding_type " + std::to_string(type) + " is forbidden or reserved");
            if ((type == 2 || type == 3) && p.forwardFCode == 0) Error(sc.offset, "forward_f_code 0 is forbidden");
            if (type == 3 && p.backwardFCode == 0) Error(sc.offset, "backward_f_code 0 is forbidden");
        }
        if (gopOpen_ && gopPictures_ == 0 && p.type != 'I' && p.type != 'D')
            Error(sc.offset, "first picture of a group of pictures is not an I picture");
        switch (p.type) {
            case 'I': ++r_.countI; break;
            case 'P': ++r_.countP; break;
            case 'B': ++r_.countB; break;
            case 'D': ++r_.countD; break;
            default: break;
        }
        ++gopPictures_;
        r_.pictures.push_back(p);
        open_ = static_cast<int32_t>(r_.pictures.size()) - 1;
        // Without this reset the first slice would be compared with the last row of the previous
        // picture.
        lastSlice_ = 0;
    }

    void Slice(const StartCode& sc, BitReader& br) {
        if (open_ < 0) {
            Error(sc.offset, "slice outside a picture");
            return;
        }
        const int32_t position = sc.code;
        // Rows of 16 lines, rounded up: a height of 240 gives 15 and 242 gives 16. Before the
        // first sequence header there are 0 rows, so each slice counts as below the picture.
        const int32_t rows = current_ >= 0 ? (r_.sequences[current_].height + 15) / 16 : 0;
        if (position > rows) Error(sc.offset, "slice_vertical_position " + std::to_string(position) + " below the picture");
        // An equal position is accepted, since several slices may share a row.
        if (position < lastSlice_) Error(sc.offset, "slice_vertical_position " + std::to_string(position) + " after a slice further down");
        lastSlice_ = position;
        // The scale is the only slice field examined; macroblock data are not decoded.
        const uint32_t quantiser = br.Get(5);
        if (br.overrun()) {
            Error(sc.offset, "truncated slice header");
        } else if (quantiser == 0) {
            Error(sc.offset, "slice quantiser_scale 0 is forbidden");
        }
        ++r_.pictures[static_cast<size_t>(open_)].slices;
    }

    void SequenceEnd(const StartCode& sc, size_t next) {
        CloseGop(sc.offset);
        ++r_.sequenceEnds;
        if (!inSequence_) {
            Error(sc.offset, "sequence_end_code outside a sequence");
        } else {
            // The four bytes of the end code belong to the segment, so they count among the bits
            // that arrive.
            CloseSegment(sc.offset + 4);
            inSequence_ = false;
        }
        if (!AllZero(sc.offset + 4, next)) Error(sc.offset + 4, "non-zero data after the sequence end code");
    }

    void ClosePicture(size_t at) {
        // Run and Handle call this without knowing whether a picture is open.
        if (open_ < 0) return;
        Picture& p = r_.pictures[static_cast<size_t>(open_)];
        // The size runs from the picture's start code to the code that closes it, so user data,
        // extension data and zero stuffing in between are included.
        p.bits = 8 * static_cast<int64_t>(at - p.byteOffset);
        if (p.slices == 0) Error(p.byteOffset, "picture without slices");
        open_ = -1;
    }

    void CloseGop(size_t at) {
        if (gopOpen_ && gopPictures_ == 0) Error(at, "group of pictures without pictures");
        gopOpen_ = false;
    }

    void CloseSegment(size_t end) {
        segment_.end = end;
        // Pictures between an end code and the next sequence header fall into no segment, because
        // that header sets firstPicture anew.
        segment_.endPicture = static_cast<int32_t>(r_.pictures.size());
        segments_.push_back(segment_);
    }

    const uint8_t* d_;
    size_t n_;
    StreamReport& r_;
    std::vector<Segment> segments_;
    Segment segment_;
    bool inSequence_ = false;
    bool needGop_ = false;
    bool gopOpen_ = false;
    int32_t gopPictures_ = 0;
    int32_t current_ = -1;  // sequence header in force
    int32_t open_ = -1;     // picture in progress
    int32_t lastSlice_ = 0;
};

// Exact arithmetic for the model: times are counted in units of
// 1 / (27 MHz * R) seconds, which makes every instant an integer; the
// products exceed 64 bits for long streams.
using Wide = __int128;
// With R as the bit rate, one bit takes kClock units to arrive and one 27 MHz tick lasts R units.
// Dividing a time by kClock therefore gives the number of bits that have arrived.
constexpr int64_t kClock = 27000000;

// Replays one segment: bits arrive at a constant rate, and each picture leaves the buffer whole at
// its decoding instant. The caller passes the same anyOccupancy for all segments, so the report's
// extremes cover the whole stream.
void Model(const Segment& s, StreamReport& r, bool& anyOccupancy) {
    if (s.firstPicture == s.endPicture) return;
    const SequenceHeader& h = r.sequences[static_cast<size_t>(s.sequence)];
    if (h.bitRate == kVariableBitRate) {
        r.vbvNote = "variable bit rate (bit_rate 0x3FFFF)";
        return;
    }
    // The delays are checked before anything is modelled, so one variable value excludes the whole
    // segment and leaves no picture half treated.
    for (int32_t i = s.firstPicture; i < s.endPicture; ++i) {
        if (r.pictures[static_cast<size_t>(i)].vbvDelay == kVariableDelay) {
            r.vbvNote = "variable bit rate (vbv_delay 0xFFFF)";
            return;
        }
    }
    // The parser reports such values but keeps the header. The period table ends at code 8, and a
    // rate of 0 would become a divisor below.
    if (h.bitRate == 0 || h.pictureRateCode < 1 || h.pictureRateCode > 8) {
        r.vbvNote = "no valid bit rate or picture rate";
        return;
    }
    r.vbvModelled = true;
    const Wide rate = static_cast<Wide>(h.bitRate) * 400;
    const int64_t capacity = static_cast<int64_t>(h.vbvBufferSize) * 16384;
    const Wide period = kPeriod27MHz[h.pictureRateCode];
    const int64_t total = 8 * static_cast<int64_t>(s.end - s.begin);
    auto bitsTo = [&](size_t byteOffset) { return 8 * static_cast<int64_t>(byteOffset - s.begin); };

    const Picture& first = r.pictures[static_cast<size_t>(s.firstPicture)];
    // The first picture is decoded vbv_delay after its start code has arrived. The delay counts 90
    // kHz ticks, each 300 ticks of 27 MHz: 9000 is 0.1 s, in which 1,200,000 bit/s deliver 120,000
    // bits.
    const Wide start = static_cast<Wide>(bitsTo(first.byteOffset + 4)) * kClock +
                       static_cast<Wide>(first.vbvDelay) * 300 * rate;
    int64_t removed = 0;  // everything up to the end of the previous picture
    for (int32_t i = s.firstPicture; i < s.endPicture; ++i) {
        Picture& p = r.pictures[static_cast<size_t>(i)];
        // Each instant is derived from the first one, one period per coded picture of whatever
        // type. Code 3 has a period of 1,080,000 ticks, or 40 ms.
        const Wide decode = start + static_cast<Wide>(i - s.firstPicture) * period * rate;
        // Only whole bits count, and never more than the segment holds, since its data may run out
        // before the last decoding instants.
        const int64_t arrived = static_cast<int64_t>(std::min<Wide>(decode / kClock, total));
        // Headers between two pictures lie after the earlier one's end, so they stay in the buffer
        // until the later one is removed.
        const int64_t end = bitsTo(p.byteOffset) + p.bits;
        p.modelled = true;
        // With 120,000 bits arrived, 8,000 removed earlier and a picture ending at bit 100,000,
        // occupancy goes from 112,000 to 20,000.
        p.occupancyBefore = arrived - removed;
        p.occupancyAfter = arrived - end;
        // The time from the arrival of this picture's start code to its decoding, converted below
        // to 90 kHz ticks: the vbv_delay that would agree with the model.
        const Wide sinceStartCode = decode - static_cast<Wide>(bitsTo(p.byteOffset + 4)) * kClock;
        p.impliedDelay = static_cast<double>(static_cast<long double>(sinceStartCode) / (300.0L * static_cast<long double>(rate)));
        // A negative occupancy means that the picture's last bits had not arrived in time. The two
        // tests are independent, so one picture can report both faults.
        if (p.occupancyAfter < 0) r.violations.push_back({VbvFault::kUnderflow, i, -p.occupancyAfter});
        if (p.occupancyBefore > capacity) r.violations.push_back({VbvFault::kOverflow, i, p.occupancyBefore - capacity});
        // The first modelled picture sets both extremes, so neither can stay at a starting value
        // that no picture had.
        if (!anyOccupancy) {
            r.maxOccupancy = p.occupancyBefore;
            r.minOccupancy = p.occupancyAfter;
            anyOccupancy = true;
        }
        r.maxOccupancy = std::max(r.maxOccupancy, p.occupancyBefore);
        r.minOccupancy = std::min(r.minOccupancy, p.occupancyAfter);
        // The first picture's delay defines start, so it agrees with the model by construction and
        // proves nothing.
        if (i > s.firstPicture) {
            const double discrepancy = std::fabs(static_cast<double>(p.vbvDelay) - p.impliedDelay);
            // A negative index means none recorded yet, so even a discrepancy of 0 is noted the
            // first time.
            if (r.maxDelayDiscrepancyPicture < 0 || discrepancy > r.maxDelayDiscrepancy) {
                r.maxDelayDiscrepancy = discrepancy;
                r.maxDelayDiscrepancyPicture = i;
            }
        }
        removed = end;
    }
}

}  // namespace

// Code 1 gives 27,000,000 / 1,126,125, about 23.976; a code outside 1 to 8 gives 0, which
// CheckStream takes as unknown.
double PictureRate(int32_t code) {
    if (code < 1 || code > 8) return 0.0;
    return static_cast<double>(kClock) / static_cast<double>(kPeriod27MHz[code]);
}

StreamReport CheckStream(const uint8_t* data, size_t size) {
    StreamReport r;
    r.bytes = size;
    Parser parser(data, size, r);
    const std::vector<Segment> segments = parser.Run();
    bool anyOccupancy = false;
    for (const Segment& s : segments) Model(s, r, anyOccupancy);
    // One modelled segment is enough to drop a note left by another, because the note stands for a
    // stream that was not checked at all.
    if (r.vbvModelled) r.vbvNote.clear();
    if (!r.pictures.empty() && !r.sequences.empty()) {
        // Duration is the picture count over the first header's rate: 125,000 bytes in 25 pictures
        // at 25/s make 1,000,000 bit/s.
        const double rate = PictureRate(r.sequences[0].pictureRateCode);
        if (rate > 0) r.averageBitRate = 8.0 * static_cast<double>(size) * rate / static_cast<double>(r.pictures.size());
    }
    if (r.pictures.empty() && r.vbvNote.empty()) r.vbvNote = "no pictures";
    return r;
}

std::string FormatReport(const StreamReport& r, bool listPictures) {
    std::string out;
    char line[256];
    auto add = [&](const char* fmt, auto... args) {
        std::snprintf(line, sizeof line, fmt, args...);
        out += line;
    };
    add("stream: %zu bytes, %zu sequence header(s), %zu GOP(s), %zu picture(s) (I %d, P %d, B %d, D %d), %d sequence end code(s)\n",
        r.bytes, r.sequences.size(), r.gops.size(), r.pictures.size(), r.countI, r.countP, r.countB, r.countD, r.sequenceEnds);
    if (!r.sequences.empty()) {
        const SequenceHeader& h = r.sequences[0];
        if (h.bitRate == kVariableBitRate) {
            add("sequence: %dx%d, picture_rate code %d (%.3f/s), bit_rate variable (0x3FFFF), vbv_buffer_size %u (%u bits), constrained %d\n",
                h.width, h.height, h.pictureRateCode, PictureRate(h.pictureRateCode), h.vbvBufferSize,
                h.vbvBufferSize * 16384u, h.constrained ? 1 : 0);
        } else {
            // The product fits in 32 bits: the largest value reaching this branch is 262142,
            // giving 104,856,800.
            add("sequence: %dx%d, picture_rate code %d (%.3f/s), bit_rate %u bit/s, vbv_buffer_size %u (%u bits), constrained %d\n",
                h.width, h.height, h.pictureRateCode, PictureRate(h.pictureRateCode), h.bitRate * 400u,
                h.vbvBufferSize, h.vbvBufferSize * 16384u, h.constrained ? 1 : 0);
        }
    }
    add("average bit rate: %.0f bit/s\n", r.averageBitRate);
    if (listPictures) {
        for (size_t i = 0; i < r.pictures.size(); ++i) {
            const Picture& p = r.pictures[i];
            add("  picture %zu: %c tr %d at byte %zu, %" PRId64 " bits, vbv_delay %u", i, p.type,
                p.temporalReference, p.byteOffset, p.bits, p.vbvDelay);
            if (p.modelled) {
                add(", occupancy %" PRId64 " -> %" PRId64 ", implied delay %.1f", p.occupancyBefore,
                    p.occupancyAfter, p.impliedDelay);
            }
            out += "\n";
        }
    }
    if (r.vbvModelled) {
        add("VBV: occupancy max %" PRId64 " bits, min %" PRId64 " bits\n", r.maxOccupancy, r.minOccupancy);
        if (r.maxDelayDiscrepancyPicture >= 0) {
            add("VBV: largest vbv_delay discrepancy %.2f ticks (picture %d)\n", r.maxDelayDiscrepancy,
                r.maxDelayDiscrepancyPicture);
        }
        for (const VbvViolation& v : r.violations) {
            add("VBV %s: picture %d by %" PRId64 " bits\n",
                v.fault == VbvFault::kUnderflow ? "underflow" : "overflow", v.picture, v.bits);
        }
    } else {
        add("VBV: not checked (%s)\n", r.vbvNote.c_str());
    }
    // Appended directly and not through the 256-byte line buffer, which would cut a long message.
    for (const std::string& e : r.errors) out += "error: " + e + "\n";
    out += r.Malformed() ? "result: MALFORMED\n" : r.VbvViolated() ? "result: VBV VIOLATION\n" : "result: OK\n";
    return out;
}

}  // namespace m1v
