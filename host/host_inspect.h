// A look inside the host API's coding, for checks of its streams (tests,
// and tools that link the host library statically).  Not part of the
// public API.
#pragma once

#include <cstdint>
#include <functional>

#include "mpeg1enc/host.h"

namespace mpeg1enc {

struct CodedPictureView {
    char type = 'I';
    int64_t displayIndex = 0;
    int32_t repeatCount = 0;      // skipped pictures coded after it
    // What the picture should decode to, in the frame-buffer layout (planes
    // of the padded size, Y then Cb then Cr): the reconstruction of I and P
    // pictures, the intended picture of B pictures; null for still pictures.
    const uint8_t* planes = nullptr;
    int32_t width = 0, height = 0;  // the stream's picture size
};
using CodedPictureObserver = std::function<void(const CodedPictureView&)>;

// Called after every coded picture, in coded order, on the thread that
// codes (the caller's with one thread).  Set it before the first picture;
// it also makes the encoder form each B picture's intended picture.
void SetCodedPictureObserver(Mpeg1encContext* context, CodedPictureObserver observer);

}  // namespace mpeg1enc
