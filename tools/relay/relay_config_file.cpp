// The configuration file on inih. inih reads a line through a buffer of
// INI_MAX_LINE bytes fixed when the library was built, cuts a longer line
// into pieces it takes as lines of their own, and (as Debian builds it)
// takes an indented line as the continuation of the value above. So the file
// is read and checked here first, and inih is handed one checked line at a
// time: it splits the name from the value and strips comments and spaces.
#include "relay_config_file.h"

#include <fcntl.h>
#include <ini.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kvx_relay {

// inih's buffer holds the line and its terminating zero.
const size_t kMaxConfigLineBytes = INI_MAX_LINE - 1;

namespace {

std::string ReadWhole(const std::string &path, std::string &text) {
    // O_NONBLOCK: a FIFO is not waited on before it is refused. O_NOCTTY: a
    // terminal named as the file does not become the controlling one.
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        int e = errno;
        close(fd);
        return std::strerror(e);
    }
    if (!S_ISREG(st.st_mode)) {
        close(fd);
        return std::string("it is ") +
               (S_ISDIR(st.st_mode)    ? "a directory"
                : S_ISFIFO(st.st_mode) ? "a FIFO"
                : S_ISSOCK(st.st_mode) ? "a socket"
                                       : "a device") +
               ", not a regular file";
    }
    // One byte past the most tells a file that is too large, whatever its
    // size said when it was opened.
    text.assign(kMaxConfigFileBytes + 1, '\0');
    size_t have = 0;
    while (have < text.size()) {
        ssize_t n = read(fd, &text[have], text.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            close(fd);
            return std::strerror(e);
        }
        if (n == 0) break;
        have += static_cast<size_t>(n);
    }
    close(fd);
    if (have > kMaxConfigFileBytes)
        return "it is larger than " + std::to_string(kMaxConfigFileBytes) + " bytes";
    text.resize(have);
    return "";
}

struct LineParse {
    ConfigEntry entry;
    bool named = false;
};

int OnLine(void *user, const char *, const char *name, const char *value) {
    LineParse &p = *static_cast<LineParse *>(user);
    p.entry.name = name ? name : "";
    p.entry.value = value ? value : "";
    p.named = true;
    return 1;
}

// Empty when the line is one inih takes whole and as a line of its own.
std::string CheckLine(const std::string &line) {
    if (line.find('\0') != std::string::npos) return "holds a zero byte";
    if (line.size() > kMaxConfigLineBytes)
        return "is longer than " + std::to_string(kMaxConfigLineBytes) + " bytes";
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#' || line[first] == ';') return "";
    if (first > 0) return "is indented (a line never continues the one above)";
    if (line[0] == '[') return "is a section header; sections are not used";
    return "";
}

} // namespace

ConfigReading ReadConfigFile(const std::string &path) {
    ConfigReading r;
    std::string text;
    std::string err = ReadWhole(path, text);
    if (!err.empty()) {
        r.error = "cannot read the configuration file " + path + ": " + err;
        r.cannotRead = true;
        return r;
    }
    size_t pos = 0;
    for (int number = 1; pos < text.size(); ++number) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const std::string where = path + " line " + std::to_string(number);
        err = CheckLine(line);
        if (!err.empty()) {
            r.error = where + " " + err;
            return r;
        }
        LineParse p;
        p.entry.line = number;
        if (ini_parse_string(line.c_str(), OnLine, &p) != 0) {
            r.error = where + " is not \"name = value\"";
            return r;
        }
        if (p.named) r.entries.push_back(p.entry);
    }
    return r;
}

} // namespace kvx_relay
