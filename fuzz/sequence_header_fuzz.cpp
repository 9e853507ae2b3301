// Sequence-header inspection with any bytes, any byte count and any format.
// Input: 4 bytes of byte count, 32 bytes of StreamFormat, the header data.
// Both slots must answer 0 or 1, leave the status in 1..4 when they refuse,
// and touch no byte outside the data they are given.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "mpeg1enc/mpeg1enc.h"

namespace {

IMpeg1Encoder* Encoder() {
    static IMpeg1Encoder* encoder = CreateTslMPEG1Encoder();
    return encoder;
}

void Check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
    if (size < 36) return 0;
    int32_t count;
    std::memcpy(&count, input, 4);
    StreamFormat format;
    std::memcpy(&format, input + 4, sizeof format);
    // The data lives in a buffer of exactly its own size so that a read past
    // it is caught; the count may claim less than there is, never more.
    const std::vector<uint8_t> data(input + 36, input + size);
    const int32_t available = static_cast<int32_t>(data.size());
    if (count > available || count < -available - 16) count = count % (available + 1);
    if (count > available) count = available;

    for (int slot = 0; slot < 2; ++slot) {
        SequenceHeaderRequest request{};
        request.byteCountOrStatus = count;
        request.data = data.empty() ? nullptr : data.data();
        request.format = (input[4] & 1) && slot == 1 ? nullptr : &format;  // probe must not read it
        const int32_t result = slot == 0 ? Encoder()->MatchSequenceHeader(&request)
                                         : Encoder()->ProbeSequenceHeader(&request);
        Check(result == 0 || result == 1);
        if (result == 1) Check(request.byteCountOrStatus == count);
        else Check(request.byteCountOrStatus >= 1 && request.byteCountOrStatus <= 4);
        if (slot == 1 && result == 0) Check(request.byteCountOrStatus == 1);
    }
    // A null format for the match is a host error: it must be refused, not read.
    SequenceHeaderRequest request{};
    request.byteCountOrStatus = count;
    request.data = data.empty() ? nullptr : data.data();
    Check(Encoder()->MatchSequenceHeader(&request) == 0);
    return 0;
}
