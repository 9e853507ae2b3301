// Output bit packer: MSB-first into a 32-bit accumulator, stored a whole
// big-endian word at a time straight into the host's buffer.
//
// The host buffer must hold the call's output plus 3 bytes: ByteAlign
// stores a whole word even when only 1..3 of its bytes are stream bytes
// (the rest are zero and are overwritten by the next store).
#pragma once

#include <cstdint>

namespace mpeg1enc {

struct BitWriter {
    int32_t freeBits = 32;        // empty accumulator positions, 1..32
    uint32_t accumulator = 0;     // pending bits from bit 31 down
    uint8_t* base = nullptr;      // current host output buffer
    int32_t bitCount = 0;         // bits put since last cleared by a host-call handler
    int32_t byteCount = 0;        // offset from base of the next word store
    uint64_t byteTotal = 0;       // bytes delivered by completed Flush calls

    void Init() {
        freeBits = 32;
        accumulator = 0;
        base = nullptr;
        byteCount = 0;
        byteTotal = 0;
    }

    // Appends the low n bits of value (0 <= n <= 32).  value must be < 2^n:
    // this is the innermost path of block coding, so nothing is masked.
    void PutBits(uint32_t value, int32_t n) {
        bitCount += n;
        if (n == 0) return;  // a 32-bit shift would be undefined
        if (n < freeBits) {
            freeBits -= n;
            accumulator += value << freeBits;
            return;
        }
        if (n > freeBits) {
            const int32_t k = n - freeBits;
            StoreWord(accumulator + (value >> k));
            freeBits = 32 - k;
            accumulator = value << freeBits;  // freeBits < 32 here since k >= 1
            return;
        }
        StoreWord(accumulator + value);
        accumulator = 0;
        freeBits = 32;
    }

    // Pads to a byte boundary with zero bits, stores the pending word and
    // empties the accumulator.  Returns the padding bits added (0..7).
    int32_t ByteAlign() {
        const int32_t pad = freeBits & 7;
        if (pad > 0) {
            bitCount += pad;
            freeBits -= pad;
        }
        if (freeBits < 32) {
            const int32_t stored = (32 - freeBits) / 8;
            StoreWord(accumulator);
            byteCount += stored - 4;  // StoreWord advanced by 4
        }
        accumulator = 0;
        freeBits = 32;
        return pad;
    }

    // ByteAlign, then account this call's bytes into byteTotal.
    int32_t Flush() {
        const int32_t pad = ByteAlign();
        byteTotal += static_cast<uint32_t>(byteCount);
        byteCount = 0;
        return pad;
    }

    // Zero bits up to the next byte boundary, keeping the word pending
    // (what start-code writers use before a start code).
    void AlignForStartCode() { PutBits(0, freeBits & 7); }

private:
    void StoreWord(uint32_t w) {
        uint8_t* p = base + byteCount;
        p[0] = static_cast<uint8_t>(w >> 24);
        p[1] = static_cast<uint8_t>(w >> 16);
        p[2] = static_cast<uint8_t>(w >> 8);
        p[3] = static_cast<uint8_t>(w);
        byteCount += 4;
    }
};

}  // namespace mpeg1enc
