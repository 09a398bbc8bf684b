/*
 * Turns a key source text into key bytes: one branch reads an environment variable, the other a
 * file, and both then lose one line end and pass the same checks. A failure is returned as text,
 * empty on success, while findings that are not fatal are appended to the caller's list. The
 * caller's key is replaced only when every check has passed, so a failed load leaves its earlier
 * value in place.
 */
#include "key_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kvx_tools {

namespace {

// The material and its optional "\r\n".
constexpr size_t kMaxFileBytes = kMaxKeyBytes + 2;

// The mask drops the file type bits and keeps permissions, set-id and sticky bits: 0100644 becomes
// "0644".
std::string ModeText(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof(buf), "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Writing through a volatile pointer keeps the compiler from dropping these stores as dead. Only
// the current size() bytes are overwritten, so wipe before shrinking a string that held key bytes.
void Wipe(std::string &s) {
    volatile char *p = s.empty() ? nullptr : &s[0];
    for (size_t i = 0; i < s.size(); ++i) p[i] = '\0';
    s.clear();
}

// Reads the key file at path into material. explicitPath is false for a
// bare PATH, whose text is not repeated when no file has that name.
std::string ReadKeyFile(const std::string &path, bool explicitPath, std::string &material,
                        std::vector<std::string> &warnings) {
    // lstat describes the link itself, which the open below follows; stat would hide it and the
    // warning would never appear.
    struct stat link {};
    if (lstat(path.c_str(), &link) != 0) {
        int e = errno;
        // These errors mean the text names no reachable file, so it may be the key. Others, such
        // as EACCES, point to a real path, which is shown.
        if (!explicitPath && (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == ELOOP))
            return "the key source is no file:PATH, env:NAME or existing file (its text is not "
                   "shown, in case it is the key itself)";
        return "cannot read key file " + path + ": " + std::strerror(e);
    }
    if (S_ISLNK(link.st_mode))
        warnings.push_back("key file " + path +
                           " is a symbolic link; keep key material in a regular file");
    // O_NONBLOCK: opening a FIFO must not wait for a writer. O_NOCTTY: a
    // terminal named as key file does not become the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return "cannot read key file " + path + ": " + std::strerror(errno);
    // Checked on the open descriptor, so type and mode belong to the file being read even if the
    // path was replaced since lstat.
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        // Saved first, since close may change errno.
        int e = errno;
        close(fd);
        return "cannot read key file " + path + ": " + std::strerror(e);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        const char *what = S_ISDIR(st.st_mode)    ? "a directory"
                           : S_ISFIFO(st.st_mode) ? "a FIFO"
                           : S_ISSOCK(st.st_mode) ? "a socket"
                                                  : "a device";
        return "key file " + path + " is " + what + ", not a regular file";
    }
    // Mode 0640 leaves 040 here and warns; 0600 leaves 0.
    if (st.st_mode & 077)
        warnings.push_back("key file " + path + " may be read or changed by others (mode " +
                           ModeText(st.st_mode) + "); make it private to its owner: chmod 600 " +
                           path);
    // One byte beyond the limit, 4099 in all, so a full buffer proves the file too long without
    // reading the rest.
    material.assign(kMaxFileBytes + 1, '\0');
    size_t have = 0;
    // read may return less than asked, so it repeats until end of file or a full buffer.
    while (have < material.size()) {
        ssize_t n = read(fd, &material[have], material.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            Wipe(material);
            return "cannot read key file " + path + ": " + std::strerror(e);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    if (have > kMaxFileBytes) {
        Wipe(material);
        return "key file " + path + " holds more than " + std::to_string(kMaxKeyBytes) +
               " bytes of key material";
    }
    // Drops the unused zero fill, which the caller's search for a zero byte would otherwise find.
    material.resize(have);
    return "";
}

} // namespace

std::string LoadKeyMaterial(const std::string &source, std::string &key,
                            std::vector<std::string> &warnings) {
    std::string material;
    std::string err;
    // What the material came from, as the messages below name it.
    std::string from;
    if (source.compare(0, 4, "env:") == 0) {
        std::string name = source.substr(4);
        const char *v = name.empty() ? nullptr : std::getenv(name.c_str());
        if (!v)
            return "environment variable " + (name.empty() ? std::string("(no name)") : name) +
                   " is not set";
        from = "environment variable " + name;
        // Measured before the copy, so an oversized value never enters material.
        if (std::strlen(v) > kMaxFileBytes)
            return from + " holds more than " + std::to_string(kMaxKeyBytes) +
                   " bytes of key material";
        material = v;
    } else {
        const bool explicitPath = source.compare(0, 5, "file:") == 0;
        const std::string path = explicitPath ? source.substr(5) : source;
        err = ReadKeyFile(path, explicitPath, material, warnings);
        from = "key file " + path;
    }
    if (!err.empty()) return err;
    // Only one line end goes: "abc\r\n" gives "abc", "abc\n\n" keeps one "\n", and a "\r" without
    // "\n" stays.
    if (!material.empty() && material.back() == '\n') {
        material.pop_back();
        if (!material.empty() && material.back() == '\r') material.pop_back();
    }
    // The length is tested again because the read limit leaves room for a line end: 4098 bytes
    // without one get this far and are refused here.
    if (material.empty())
        err = from + " holds no key material (it is empty, or holds only a line end)";
    else if (material.size() > kMaxKeyBytes)
        err = from + " holds more than " + std::to_string(kMaxKeyBytes) + " bytes of key material";
    else if (material.find('\0') != std::string::npos)
        err = from + " holds a zero byte, which key material must not hold";
    if (!err.empty()) {
        Wipe(material);
        return err;
    }
    // Every recorded start request lets its recorder test guesses of the
    // material offline, so short material is worth a word.
    if (material.size() < kMinKeyBytes)
        warnings.push_back(from + " holds only " + std::to_string(material.size()) +
                           " bytes of key material; whoever records a talk can test guesses of "
                           "it offline: use 32 random bytes, e.g. head -c 32 /dev/urandom | "
                           "base64 > talk.key");
    // Wiped before the swap, or the earlier key's bytes would be freed unerased with material.
    Wipe(key);
    key.swap(material);
    return "";
}

std::string LoadKeyMaterial(const std::string &source, std::string &key) {
    std::vector<std::string> warnings;
    std::string err = LoadKeyMaterial(source, key, warnings);
    // Printed whether or not the load succeeded.
    for (const std::string &w : warnings) std::fprintf(stderr, "warning: %s\n", w.c_str());
    return err;
}

} // namespace kvx_tools
