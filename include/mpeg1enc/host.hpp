// C++ wrapper of the host API (mpeg1enc/host.h): settings by key and value
// with std::string messages, and an encoder that closes itself.
//
//     mpeg1enc::Settings s;                       // the defaults
//     std::string error;
//     if (!s.Set("preset", "vcd-pal", &error) || !s.Set("bitrate", "1150k", &error)) fail(error);
//     mpeg1enc::Encoder enc;
//     if (!enc.Open(s, &error)) fail(error);
//     for each picture: enc.Send(&picture); while (enc.Receive(&packet)) write(packet);
//     enc.Flush(); while (enc.Receive(&packet)) write(packet);
#ifndef MPEG1ENC_HOST_HPP
#define MPEG1ENC_HOST_HPP

#include <string>
#include <utility>

#include "mpeg1enc/host.h"

namespace mpeg1enc {

class Settings {
public:
    Settings() { mpeg1enc_default_settings(&raw_); }
    explicit Settings(const Mpeg1encSettings& raw) : raw_(raw) {}

    // One key/value setting (see mpeg1enc_parse_setting).
    bool Set(const std::string& key, const std::string& value, std::string* error = nullptr) {
        char why[256];
        if (mpeg1enc_parse_setting(&raw_, key.c_str(), value.c_str(), why, sizeof why) == MPEG1ENC_OK) return true;
        if (error) *error = why;
        return false;
    }
    bool ApplyPreset(const std::string& name, std::string* error = nullptr) {
        if (mpeg1enc_apply_preset(&raw_, name.c_str()) == MPEG1ENC_OK) return true;
        if (error) *error = "preset: \"" + name + "\" is not a preset (vcd-pal, vcd-ntsc, jsmpeg, fast)";
        return false;
    }

    Mpeg1encSettings& raw() { return raw_; }
    const Mpeg1encSettings& raw() const { return raw_; }

private:
    Mpeg1encSettings raw_;
};

class Encoder {
public:
    Encoder() = default;
    ~Encoder() { mpeg1enc_close(&context_); }
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;
    Encoder(Encoder&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}
    Encoder& operator=(Encoder&& other) noexcept {
        if (this != &other) {
            mpeg1enc_close(&context_);
            context_ = std::exchange(other.context_, nullptr);
        }
        return *this;
    }

    // Closes any open stream first.
    bool Open(const Settings& settings, std::string* error = nullptr) {
        mpeg1enc_close(&context_);
        char why[320];
        if (mpeg1enc_open(&context_, &settings.raw(), why, sizeof why) == MPEG1ENC_OK) return true;
        if (error) *error = why;
        return false;
    }
    bool IsOpen() const { return context_ != nullptr; }

    // The next picture in display order.
    bool Send(const Mpeg1encPicture& picture) { return Check(mpeg1enc_send_picture(context_, &picture)); }
    // Zero-copy input (see mpeg1enc_get_picture_buffer): the planes to
    // write the next picture into, then SendBuffer to send them.
    bool GetBuffer(Mpeg1encPictureBuffer* buffer) {
        return Check(mpeg1enc_get_picture_buffer(context_, buffer));
    }
    bool SendBuffer(int64_t pts) {
        return Check(mpeg1enc_send_picture_buffer(context_, pts));
    }
    // No more pictures: what is pending gets coded.
    bool Flush() { return Check(mpeg1enc_send_picture(context_, nullptr)); }
    // True with a packet; false when none is ready (or after the last one:
    // see Finished).  The packet's data stays valid until the next call.
    bool Receive(Mpeg1encPacket* packet) {
        const int r = context_ ? mpeg1enc_receive_packet(context_, packet) : MPEG1ENC_ERROR_STATE;
        finished_ = r == MPEG1ENC_EOF;
        return r == MPEG1ENC_OK;
    }
    bool Finished() const { return finished_; }

    std::string LastError() const { return context_ ? mpeg1enc_last_error(context_) : "not open"; }
    Mpeg1encContext* context() { return context_; }

private:
    bool Check(int r) { return context_ && r == MPEG1ENC_OK; }

    Mpeg1encContext* context_ = nullptr;
    bool finished_ = false;
};

}  // namespace mpeg1enc

#endif
