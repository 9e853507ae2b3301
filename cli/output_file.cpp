/*
 * Writes an output so that its final name appears only once the data is complete. Open creates a
 * temporary beside the target, Write appends through a large stdio buffer, and Commit closes the
 * temporary and renames it over the target. Standard output, devices and pipes are written
 * directly, which an empty temp_ marks. Discard drops an unfinished temporary, and a small global
 * table lets the signal handler do the same.
 */
#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace mpeg1enc::cli {

namespace {

// Temporaries the signal handler removes: fixed storage, since the handler
// may only call async-signal-safe functions.
constexpr int kSlots = 4;
char g_tempPaths[kSlots][PATH_MAX];
volatile sig_atomic_t g_tempUsed[kSlots];

// The signal stays blocked while its handler runs, so the raised one is delivered on return. With
// the default action restored it then ends the process, and the parent sees a death by that
// signal.
void RemoveTemporariesAndDie(int sig) {
    for (int i = 0; i < kSlots; ++i)
        if (g_tempUsed[i]) unlink(g_tempPaths[i]);
    signal(sig, SIG_DFL);
    raise(sig);
}

// Returns -1 when the path does not fit or all slots are taken. The output still works then, but a
// signal leaves its temporary behind.
int TakeSlot(const std::string& path) {
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        if (!g_tempUsed[i]) {
            // The path goes in before the flag, because the handler unlinks whatever a flagged
            // slot holds.
            std::memcpy(g_tempPaths[i], path.c_str(), path.size() + 1);
            g_tempUsed[i] = 1;
            return i;
        }
    }
    return -1;
}

void ReleaseSlot(int* slot) {
    if (*slot >= 0) g_tempUsed[*slot] = 0;
    *slot = -1;
}

// umask can only be read by setting it, so the old value is put back at once.
mode_t CurrentUmask() {
    const mode_t m = umask(0);
    umask(m);
    return m;
}

}  // namespace

void InstallOutputSignalHandlers() {
    struct sigaction sa {};
    sa.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&sa.sa_mask);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
    // Writing to a closed pipe now fails with EPIPE, which Write and Commit report, instead of
    // killing the process.
    signal(SIGPIPE, SIG_IGN);
}

OutputFile::~OutputFile() {
    if (open_) Discard();
}

bool OutputFile::Open(const std::string& path, std::string* error) {
    path_ = path;
    errno_ = 0;
    bytes_ = 0;
    if (path == "-") {
        file_ = stdout;
        open_ = true;
        return true;
    }
    // A symbolic link keeps pointing where it did: the file it names is replaced.
    target_ = path;
    char resolved[PATH_MAX];
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it.
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && realpath(path.c_str(), resolved))
        target_ = resolved;
    if (stat(target_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode)) {
            *error = "cannot write " + path + ": it is a directory";
            return false;
        }
        file_ = std::fopen(target_.c_str(), "wb");  // a device or a pipe: no rename possible
        if (!file_) {
            *error = "cannot write " + path + ": " + std::strerror(errno);
            return false;
        }
        open_ = true;
        return true;
    }
    // The temporary shares the target's directory because rename cannot cross file systems:
    // out/x.m1v is written as out/.x.m1v.XXXXXX.part, with the X's replaced.
    const std::size_t slash = target_.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target_ : target_.substr(slash + 1);
    std::string temp = dir + "." + base + ".XXXXXX.part";
    // 5 is the length of ".part", the suffix mkstemps must leave alone.
    const int fd = mkstemps(temp.data(), 5);
    if (fd < 0) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        return false;
    }
    slot_ = TakeSlot(temp);
    temp_ = temp;
    file_ = fdopen(fd, "wb");
    if (!file_) {
        *error = "cannot create " + path + ": " + std::strerror(errno);
        // No stream owns the descriptor yet, so Discard would not close it.
        close(fd);
        Discard();
        return false;
    }
    // Large writes cost the file system less per byte than stdio's 4 KiB.
    constexpr std::size_t kBufferSize = 256 * 1024;
    buffer_ = std::make_unique<char[]>(kBufferSize);
    // Must come before the first write. The buffer is a member because the stream uses it until
    // fclose.
    setvbuf(file_, buffer_.get(), _IOFBF, kBufferSize);
    // mkstemp makes the file private; the result gets the usual permissions.
    fchmod(fd, 0666 & ~CurrentUmask());
    open_ = true;
    return true;
}

// The first error sticks: later calls fail at once and Commit reports it. bytes_ counts what stdio
// accepted, which may not have reached the file yet.
bool OutputFile::Write(const void* data, std::size_t size) {
    if (errno_) return false;
    if (size && std::fwrite(data, 1, size, file_) != size) {
        errno_ = errno ? errno : EIO;
        return false;
    }
    bytes_ += static_cast<int64_t>(size);
    return true;
}

bool OutputFile::Commit(std::string* error) {
    if (!open_) {
        *error = "internal error: " + Shown() + " is not open";
        return false;
    }
    if (!errno_ && std::fflush(file_) != 0) errno_ = errno ? errno : EIO;
    if (file_ != stdout) {
        // Closing can bring up a late write error, so it precedes the rename. file_ is cleared
        // afterwards to keep Discard from closing it twice.
        if (std::fclose(file_) != 0 && !errno_) errno_ = errno ? errno : EIO;
        file_ = nullptr;
    }
    if (!errno_ && !temp_.empty() && std::rename(temp_.c_str(), target_.c_str()) != 0)
        errno_ = errno ? errno : EIO;
    if (errno_) {
        *error = "writing " + Shown() + " failed: " + std::strerror(errno_);
        // Removes the temporary; a file already at the target keeps its old content.
        Discard();
        return false;
    }
    ReleaseSlot(&slot_);
    temp_.clear();
    open_ = false;
    return true;
}

// Can be called again, as each step checks or resets its own state. Data already sent to standard
// output or a device stays there.
void OutputFile::Discard() {
    if (file_ && file_ != stdout) std::fclose(file_);
    if (file_ == stdout) std::fflush(stdout);
    file_ = nullptr;
    if (!temp_.empty()) unlink(temp_.c_str());
    ReleaseSlot(&slot_);
    temp_.clear();
    open_ = false;
}

}  // namespace mpeg1enc::cli
