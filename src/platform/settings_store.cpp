/*
 * Keeps typed values in a sectioned text file that is read again from disk on each query, so no
 * contents are cached between calls. Queries go through QueryRaw, which finds the text after the
 * equals sign, and the typed readers then check its prefix and convert it. Setters add the prefix
 * and hand over to SetRaw, which edits the list of lines, creates the directories and replaces the
 * file by renaming a finished temporary over it.
 */
#include "platform/settings_store.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mpeg1enc {

namespace {

std::string Trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    // Blank input has no first character to keep, and substr with npos as its start would throw.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Key and value names compare without regard to ASCII case, as registry names do.
bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    // A file that cannot be opened gives no lines, so queries find nothing and a first write
    // starts from an empty list.
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

bool IsSection(const std::string& t) { return t.size() >= 2 && t.front() == '[' && t.back() == ']'; }

bool MakeDirectories(const std::string& dir) {
    if (dir.empty()) return false;
    std::string partial;
    std::stringstream ss(dir);
    std::string part;
    if (dir[0] == '/') partial = "/";
    while (std::getline(ss, part, '/')) {
        // Leading and doubled slashes give empty parts; "/a//b" creates "/a" and then "/a/b".
        if (part.empty()) continue;
        partial += part;
        // A component that already exists is not a failure, so the whole path can be walked on
        // every write.
        if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
        partial += "/";
    }
    return true;
}

}  // namespace

std::string SettingsStore::DefaultRoot() {
    if (const char* r = std::getenv(kRootVariable); r && *r) return r;
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/mpeg1enc";
    if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/mpeg1enc";
    return ".mpeg1enc";
}

// path_ is built from root_, which works because root_ is declared first and so is initialised
// first.
SettingsStore::SettingsStore(std::string root) : root_(std::move(root)), path_(root_ + "/settings.conf") {}

std::optional<std::string> SettingsStore::QueryRaw(const std::string& key, const std::string& name) const {
    bool inKey = false;
    for (const std::string& line : ReadLines(path_)) {
        const std::string t = Trim(line);
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (IsSection(t)) {
            // Any section header ends the previous key; a later section of the same name is
            // searched too, and the first match wins.
            inKey = SameName(t.substr(1, t.size() - 2), key);
            continue;
        }
        if (!inKey) continue;
        // Only the first equals sign splits the line, so a value may itself contain one.
        const auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        if (SameName(Trim(t.substr(0, eq)), name)) return Trim(t.substr(eq + 1));
    }
    return std::nullopt;
}

std::optional<uint32_t> SettingsStore::QueryDword(const std::string& key, const std::string& name) const {
    const auto raw = QueryRaw(key, name);
    if (!raw || raw->rfind("dword:", 0) != 0) return std::nullopt;
    const std::string digits = Trim(raw->substr(6));
    if (digits.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    // Base 0 takes the radix from the digits: "0x10" gives 16 and "010" gives 8.
    const unsigned long long v = std::strtoull(digits.c_str(), &end, 0);
    // The sign needs its own test because strtoull accepts a minus and negates modulo 2^64, which
    // can land back in range. Trailing text leaves end short of the terminator.
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || digits[0] == '-') return std::nullopt;
    return static_cast<uint32_t>(v);
}

std::optional<std::string> SettingsStore::QueryString(const std::string& key, const std::string& name,
                                                      std::size_t maxBytes) const {
    const auto raw = QueryRaw(key, name);
    if (!raw || raw->rfind("string:", 0) != 0) return std::nullopt;
    // Text after the prefix is kept as it stands, so "string: x" yields a leading space.
    std::string value = raw->substr(7);
    if (value.size() + 1 > maxBytes) return std::nullopt;
    return value;
}

bool SettingsStore::SetDword(const std::string& key, const std::string& name, uint32_t value) const {
    return SetRaw(key, name, "dword:" + std::to_string(value));
}

bool SettingsStore::SetString(const std::string& key, const std::string& name, const std::string& value) const {
    // The file holds one entry per line, so a newline would spill the rest of the value onto a
    // line of its own.
    if (value.find('\n') != std::string::npos) return false;
    return SetRaw(key, name, "string:" + value);
}

bool SettingsStore::SetRaw(const std::string& key, const std::string& name, const std::string& typedValue) const {
    std::vector<std::string> lines = ReadLines(path_);
    const std::string entry = name + " = " + typedValue;
    bool inKey = false, keyFound = false, done = false;
    std::size_t insertAt = lines.size();
    for (std::size_t i = 0; i < lines.size() && !done; ++i) {
        const std::string t = Trim(lines[i]);
        if (IsSection(t)) {
            // The new entry goes directly before the next header, which keeps it inside this key.
            if (inKey) { insertAt = i; break; }  // end of our key without the value
            inKey = SameName(t.substr(1, t.size() - 2), key);
            if (inKey) { keyFound = true; insertAt = i + 1; }
            continue;
        }
        if (!inKey || t.empty() || t[0] == '#' || t[0] == ';') continue;
        const auto eq = t.find('=');
        if (eq != std::string::npos && SameName(Trim(t.substr(0, eq)), name)) {
            lines[i] = entry;
            done = true;
        } else {
            // Takes effect when this key is the last section: the entry then follows its last
            // value line, ahead of any trailing blanks or comments.
            insertAt = i + 1;
        }
    }
    if (!done) {
        if (!keyFound) {
            // Separates the new section from earlier text with one blank line, unless the file is
            // empty or already ends in one.
            if (!lines.empty() && !Trim(lines.back()).empty()) lines.push_back("");
            lines.push_back("[" + key + "]");
            insertAt = lines.size();
        }
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insertAt), entry);
    }

    if (!MakeDirectories(root_)) return false;
    // The temporary sits beside the target because rename cannot cross file systems, and the
    // process id keeps two processes from writing the same one.
    const std::string tmp = path_ + ".tmp." + std::to_string(getpid());
    {
        std::FILE* f = std::fopen(tmp.c_str(), "w");
        if (!f) return false;
        bool ok = true;
        for (const std::string& l : lines) ok = ok && std::fprintf(f, "%s\n", l.c_str()) >= 0;
        // fflush hands the stdio buffer to the kernel before fsync pushes it to disk; both precede
        // the rename, so the new name does not refer to unwritten data.
        ok = ok && std::fflush(f) == 0 && fsync(fileno(f)) == 0;
        // fclose stands first so that it runs even after an earlier error.
        ok = (std::fclose(f) == 0) && ok;
        if (!ok) { std::remove(tmp.c_str()); return false; }
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0) { std::remove(tmp.c_str()); return false; }
    return true;
}

}  // namespace mpeg1enc
