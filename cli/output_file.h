// An output that is either complete or absent: a regular file is written
// under a temporary name in the same folder and renamed over the target
// only when every write and the close succeeded.  The temporary goes away
// on failure and when SIGINT, SIGTERM or SIGHUP end the program; SIGPIPE
// is ignored so a closed pipe shows up as a failed write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace mpeg1enc::cli {

// Installs the signal handlers (once, before any output is opened).
void InstallOutputSignalHandlers();

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile();  // an output never committed is discarded
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // "-" is standard output.  Devices, pipes and other non-regular files
    // are written in place.
    bool Open(const std::string& path, std::string* error);
    // False after the first failed write (later writes are dropped).
    bool Write(const void* data, std::size_t size);
    // Flushes, closes and renames into place; false with a message.
    bool Commit(std::string* error);
    // Removes the temporary (or leaves a device alone).
    void Discard();

    bool failed() const { return errno_ != 0; }
    const std::string& path() const { return path_; }
    std::string Shown() const { return path_ == "-" ? "standard output" : path_; }
    int64_t bytes() const { return bytes_; }

private:
    std::string path_;
    std::string target_;  // the file renamed over
    std::string temp_;
    std::FILE* file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // file_'s, larger than stdio's: fewer, larger writes
    int slot_ = -1;       // signal-handler slot holding temp_
    int errno_ = 0;
    int64_t bytes_ = 0;
    bool open_ = false;
};

}  // namespace mpeg1enc::cli
