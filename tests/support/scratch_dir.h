// A fresh directory under the system temp dir, removed with its files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

namespace mpeg1enc::testing {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "mpeg1enc-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points the settings store at a scratch directory for one test.
class ScopedSettingsRoot {
public:
    explicit ScopedSettingsRoot(const std::string& root) { setenv("MPEG1ENC_SETTINGS_ROOT", root.c_str(), 1); }
    ~ScopedSettingsRoot() { unsetenv("MPEG1ENC_SETTINGS_ROOT"); }
};

}  // namespace mpeg1enc::testing
