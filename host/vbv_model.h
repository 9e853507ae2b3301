// The decoder buffer a constant-rate stream describes, followed packet by
// packet as the host hands the stream out: bits arrive at the bit rate from
// the start, the first picture leaves the buffer its vbv_delay after its
// start code arrived, and each later one a picture period after the one
// before.  A picture not complete in the buffer when it leaves is an
// underflow; more than the buffer holds before a picture leaves is an
// overflow.  The stream checker (tools/m1v_check) runs the same model over
// a whole stream, so the host says what the checker would.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace mpeg1enc {

enum class VbvFault : int32_t { kNone = 0, kUnderflow = 1, kOverflow = 2 };

class VbvModel {
public:
    // The next packet of the stream, headers and whole pictures (the end
    // code may follow the last); the first packet starts with the sequence
    // header, whose bit rate, buffer size and picture rate the model takes.
    // Returns the first fault among its pictures, kNone without one; *bits
    // (when not null) gets by how many bits the buffer ran short or over.
    // A variable-rate stream (bit_rate 0x3FFFF or vbv_delay 0xFFFF) is not
    // modelled and never faults.
    VbvFault Add(const uint8_t* data, std::size_t size, int64_t* bits = nullptr);

    // Bits of the packets so far.
    int64_t WrittenBits() const { return written_; }
    // How many bits the last picture could still grow by (stuffing after
    // its data) and be whole in the buffer when it is decoded; 0 before a
    // modelled picture.
    int64_t LastPictureSlack() const {
        return modelled_ && pictures_ > 0 ? std::max<int64_t>(0, lastDue_ - removed_) : 0;
    }

private:
    using Wide = __int128;
    bool configured_ = false, modelled_ = false;
    int64_t rate_ = 0, capacity_ = 0;
    int64_t period27_ = 0;  // picture period in 27 MHz ticks
    bool started_ = false;
    Wide start_ = 0;       // the first removal, in 27 MHz ticks x bit/s
    int64_t written_ = 0;  // bits of the packets before this one
    int64_t removed_ = 0;  // bits up to the end of the last picture
    int64_t pictures_ = 0; // pictures removed so far
    int64_t lastDue_ = 0;  // bits arrived when the last picture is decoded
};

}  // namespace mpeg1enc
