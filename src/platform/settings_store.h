// Per-user settings store standing in for a registry hive.
//
// All keys live in one human-editable text file, <root>/settings.conf:
//
//   [SoftWare\Tessaline\Quorvane\Settings]
//   Enable = dword:1
//   DumpFilePath = string:/home/me/mpeg1enc-report.txt
//   Total Frame = dword:150
//
// <root> is $MPEG1ENC_SETTINGS_ROOT when set (tests point it at a scratch
// directory), else $XDG_CONFIG_HOME/mpeg1enc, else $HOME/.config/mpeg1enc.
// Writes go to a temporary file that is then renamed over the original, so a
// reader never sees a half-written file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mpeg1enc {

class SettingsStore {
public:
    // Environment variable that relocates the store's root directory.
    static constexpr const char* kRootVariable = "MPEG1ENC_SETTINGS_ROOT";

    static std::string DefaultRoot();
    explicit SettingsStore(std::string root = DefaultRoot());

    const std::string& FilePath() const { return path_; }

    // A dword value; nullopt when the key, the value or the file is missing
    // or the value is not a dword.
    std::optional<uint32_t> QueryDword(const std::string& key, const std::string& name) const;
    // A string value that fits maxBytes including its terminating zero;
    // nullopt when missing, not a string, or too long.
    std::optional<std::string> QueryString(const std::string& key, const std::string& name,
                                           std::size_t maxBytes) const;
    // Create the key (and file) as needed and store the value; false on I/O failure.
    bool SetDword(const std::string& key, const std::string& name, uint32_t value) const;
    bool SetString(const std::string& key, const std::string& name, const std::string& value) const;

private:
    bool SetRaw(const std::string& key, const std::string& name, const std::string& typedValue) const;
    std::optional<std::string> QueryRaw(const std::string& key, const std::string& name) const;

    std::string root_;
    std::string path_;
};

}  // namespace mpeg1enc
