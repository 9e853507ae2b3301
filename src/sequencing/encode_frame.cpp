// Per-picture entry: headers that fall due, the buffer exchange with the
// host, reference rotation, the picture coder and repeated pictures.
#include <utility>

#include "bitstream/headers.h"
#include "interface/encoder.h"
#include "picture/picture_coders.h"
#include "sequencing/rotation.h"
#include "sequencing/sequencing.h"

namespace mpeg1enc {

bool FrameInfoValid(const FrameInfo* info) {
    // Every picture coder reads all three arrays, so a frame missing any of
    // them is refused rather than dereferenced.
    return info->blockDeviations && info->mbComplexity && info->blockMeans;
}

int32_t Mpeg1Encoder::EncodeFrame(uint8_t** frame, uint8_t* output, int32_t loadMeasure, float gopRateArgument) {
    if (!SessionOpen() || !frame || !*frame || !output) return 0;
    FrameInfo* f = Info(*frame);
    if (!FrameInfoValid(f)) return 0;
    if (codingMode == 2 || (f->flags & kFrameInfoStillFlag)) return EncodeStillPicture(*this, frame, output);
    lastPictureStill = false;

    const int32_t t = static_cast<int32_t>(f->presentationTime / 10000);
    const uint32_t start = static_cast<uint32_t>(bits.byteTotal);
    bits.base = output;
    ++framesSinceGopStart;

    if (f->gopStart > 0) {
        if (f->gopStart == 1) {
            if (automaticLevel) AdaptSearchLevel(*this, loadMeasure);
            framesSinceGopStart = 0;
            if (gopCount > 0) PutSequenceHeader(*this);
            ++gopCount;
        }
        ctx.rate.GopStart(gopRateArgument, gopPictureCount);
        if (f->gopStart == 1) PutGopHeader(*this, t, f->closedGop);
    }
    // After a still picture's sequence end code a picture needs a new
    // sequence and GOP ahead of it, whatever the host asked for.
    if (sequenceEnded && f->gopStart != 1) {
        PutSequenceHeader(*this);
        PutGopHeader(*this, t, f->closedGop);
    }
    sequenceEnded = false;

    std::swap(*frame, spareBuffer);  // the host's buffer becomes the spare
    previousType = currentType;
    currentType = f->pictureType;
    RebuildMatricesFor(currentType);
    if (statisticsSwitch) ctx.statistics.StartPicture();
    temporalReference = f->temporalReference;

    switch (currentType) {
    case 'I':
        if (f->keepInputFlag == 0 || !FrameInfoValid(Info(currentSlot.buffer))) {
            if (previousType == 'B') RotateIAfterB(*this);
            else RotateAdvance(*this);
        }
        coders.codeI(*this);
        break;
    case 'P':
        if (previousType == 'I' || previousType == 'P') RotateAdvance(*this);
        else if (previousType == 'B') RotatePAfterB(*this);
        // After a picture of no known type nothing rotates, and the picture
        // slot may hold a buffer that never carried a frame: nothing to code.
        if (!FrameInfoValid(Info(currentSlot.buffer))) break;
        coders.codeP(*this);
        ctx.motion.ClearSadArrays();
        break;
    case 'B':
        if (previousType == 'B') RotateBAfterB(*this);
        else RotateForB(*this);
        coders.codeB(*this);
        ctx.motion.ClearSadArrays();
        break;
    default: break;
    }

    // The FrameInfo travels with its buffer: f is still the host's frame.
    pictureStartMark = bits.bitCount;
    for (uint32_t k = 0; k < f->repeatCount; ++k) {
        ++temporalReference;
        CodeSkippedPicture(*this);
        pictureStartMark = bits.bitCount;
    }
    f->repeatCount = 0;

    if (f->keepInputFlag) std::swap(*frame, spareBuffer);
    if (statisticsSwitch) ctx.statistics.StopPicture(currentType);
    bits.Flush();
    bits.bitCount = 0;
    pictureStartMark = 0;
    return static_cast<int32_t>(static_cast<uint32_t>(bits.byteTotal) - start);
}

void WritePictureHeader(Mpeg1Encoder& e, int32_t type) {
    // The sequence and GOP headers of this call sit between the previous
    // picture and this one in the decoder's buffer.
    const int32_t headerBits = e.bits.bitCount - e.pictureStartMark;
    const char typeChar = type == 1 ? 'I' : type == 2 ? 'P' : 'B';
    e.vbvDelay = e.bitRateField == kVariableBitRateField
                     ? 0xFFFF
                     : e.ctx.rate.VbvDelay(typeChar, e.ctx.rate.StreamBitPosition(), headerBits);
    PictureHeaderFields f;
    f.temporalReference = e.temporalReference;
    f.type = type;
    f.vbvDelay = e.vbvDelay;
    f.forward = e.forward;
    f.backward = e.backward;
    PutPictureHeader(e.bits, f);
}

}  // namespace mpeg1enc
