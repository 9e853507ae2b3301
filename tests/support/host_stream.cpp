/*
 * Codes whole picture sequences through the host API and gathers packets, bytes and a record per
 * coded picture in one HostStream. EncodeThroughHost opens a context, installs the observer, then
 * alternates sending and draining, flushes, drains again and checks for the end of the stream.
 * PatternPictures and MakeSettings prepare its input.
 */
#include "support/host_stream.h"

#include <cstring>

#include "host_inspect.h"

namespace mpeg1enc::testing {

namespace {

// Stops at any status other than OK without telling them apart; the last receive in
// EncodeThroughHost checks that the stream really ended.
void Drain(Mpeg1encContext* c, HostStream& out) {
    Mpeg1encPacket p;
    while (mpeg1enc_receive_packet(c, &p) == MPEG1ENC_OK) {
        out.bytes.insert(out.bytes.end(), p.data, p.data + p.size);
        // The bytes were copied above, so the stored packet keeps its other fields but no pointer
        // into the encoder's memory.
        p.data = nullptr;
        out.packets.push_back(p);
    }
}

}  // namespace

HostStream EncodeThroughHost(const Mpeg1encSettings& settings, const std::vector<YuvPicture>& shown,
                             int32_t extraStride) {
    HostStream out;
    Mpeg1encContext* c = nullptr;
    char why[256] = {};
    if (mpeg1enc_open(&c, &settings, why, sizeof why) != MPEG1ENC_OK) {
        out.error = why;
        return out;
    }
    // The observer runs on the coding thread; the records are read only
    // after the flush, which waits for it.
    SetCodedPictureObserver(c, [&out](const CodedPictureView& v) {
        CodedPictureRecord r;
        r.type = v.type;
        r.display = v.displayIndex;
        r.repeat = v.repeatCount;
        // Crops into a copy that the record owns, so nothing refers to the view after the callback
        // returns.
        if (v.planes) r.intended = CropFrameBuffer(v.planes, v.width, v.height);
        out.coded.push_back(std::move(r));
    });
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const YuvPicture& p = shown[i];
        const int32_t cw = (p.width + 1) / 2, ch = (p.height + 1) / 2;
        // Strides are in bytes: a width of 352 with extraStride 16 gives 368 for luma and 192 for
        // chroma.
        const int32_t ys = p.width + extraStride, cs = cw + extraStride;
        std::vector<uint8_t> y(static_cast<std::size_t>(ys) * p.height, 0xEE), u(static_cast<std::size_t>(cs) * ch, 0x11),
            v(static_cast<std::size_t>(cs) * ch, 0x77);
        for (int32_t r = 0; r < p.height; ++r)
            std::memcpy(&y[static_cast<std::size_t>(r) * ys], &p.y[static_cast<std::size_t>(r) * p.width],
                        static_cast<std::size_t>(p.width));
        for (int32_t r = 0; r < ch; ++r) {
            std::memcpy(&u[static_cast<std::size_t>(r) * cs], &p.u[static_cast<std::size_t>(r) * cw], static_cast<std::size_t>(cw));
            std::memcpy(&v[static_cast<std::size_t>(r) * cs], &p.v[static_cast<std::size_t>(r) * cw], static_cast<std::size_t>(cw));
        }
        // The planes last only for this iteration, so the call must be done with the pointers when
        // it returns. The final field runs 1000, 1001 and so on, distinct from the display index.
        const Mpeg1encPicture pic{{y.data(), u.data(), v.data()}, {ys, cs, cs}, static_cast<int64_t>(1000 + i)};
        if (mpeg1enc_send_picture(c, &pic) != MPEG1ENC_OK) {
            // The message is copied before the context that supplied it is closed.
            out.error = mpeg1enc_last_error(c);
            mpeg1enc_close(&c);
            return out;
        }
        Drain(c, out);
    }
    // A null picture is the flush: it announces that no more input follows.
    if (mpeg1enc_send_picture(c, nullptr) != MPEG1ENC_OK) {
        out.error = mpeg1enc_last_error(c);
        mpeg1enc_close(&c);
        return out;
    }
    Drain(c, out);
    Mpeg1encPacket p;
    out.ok = mpeg1enc_receive_packet(c, &p) == MPEG1ENC_EOF;
    if (!out.ok) out.error = "the stream did not end";
    mpeg1enc_close(&c);
    return out;
}

// p is reused and copied on each push. With count 3 and copies 2 the result shows patterns 0, 0,
// 1, 1, 2, 2.
std::vector<YuvPicture> PatternPictures(PatternKind kind, int32_t count, int32_t width, int32_t height,
                                        int32_t copies) {
    std::vector<YuvPicture> v;
    YuvPicture p;
    for (int32_t i = 0; i < count; ++i) {
        p.Resize(width, height);
        RenderTestPattern(kind, i, width, height, p.y.data(), p.u.data(), p.v.data());
        for (int32_t k = 0; k < copies; ++k) v.push_back(p);
    }
    return v;
}

bool MakeSettings(std::initializer_list<std::pair<const char*, std::string>> keys, Mpeg1encSettings* s,
                  std::string* error) {
    // Defaults go in first so that the keys override them. The loop stops at the first bad key,
    // and those before it stay applied.
    mpeg1enc_default_settings(s);
    char why[256] = {};
    for (const auto& [k, v] : keys)
        if (mpeg1enc_parse_setting(s, k, v.c_str(), why, sizeof why) != MPEG1ENC_OK) {
            *error = why;
            return false;
        }
    return true;
}

}  // namespace mpeg1enc::testing
