// A small strict JSON reader for the start request: one object of string
// members. The client writes url and uuid escaped, so every byte of the
// application's text comes back out of the escapes exactly.
#include "start_request.h"

#include <cerrno>
#include <cstdlib>

namespace kvx_relay {

namespace {

class Reader {
public:
    explicit Reader(const std::string &s) : s_(s) {}

    void SkipSpace() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\r' || s_[pos_] == '\n'))
            ++pos_;
    }
    bool AtEnd() const { return pos_ >= s_.size(); }
    bool Take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    size_t Pos() const { return pos_; }

    // Reads a JSON string starting at the opening quote. Empty error on success.
    std::string ReadString(std::string &out) {
        out.clear();
        if (!Take('"')) return "expected a string";
        while (pos_ < s_.size()) {
            unsigned char c = static_cast<unsigned char>(s_[pos_++]);
            if (c == '"') return "";
            if (c < 0x20) return "raw control character in a string";
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                continue;
            }
            if (pos_ >= s_.size()) break;
            char e = s_[pos_++];
            switch (e) {
            case '"':
                out.push_back('"');
                break;
            case '\\':
                out.push_back('\\');
                break;
            case '/':
                out.push_back('/');
                break;
            case 'b':
                out.push_back('\b');
                break;
            case 'f':
                out.push_back('\f');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'u': {
                uint32_t cp = 0;
                if (!ReadHex4(cp)) return "bad \\u escape";
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t low = 0;
                    if (!Take('\\') || !Take('u') || !ReadHex4(low) || low < 0xDC00 || low > 0xDFFF)
                        return "unpaired surrogate in \\u escape";
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    return "unpaired surrogate in \\u escape";
                }
                AppendUtf8(out, cp);
                break;
            }
            default:
                return "bad escape in a string";
            }
        }
        return "unterminated string";
    }

private:
    bool ReadHex4(uint32_t &v) {
        if (s_.size() - pos_ < 4) return false;
        v = 0;
        for (int i = 0; i < 4; ++i) {
            char c = s_[pos_++];
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                return false;
        }
        return true;
    }
    static void AppendUtf8(std::string &out, uint32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    const std::string &s_;
    size_t pos_ = 0;
};

bool ParseInt64(const std::string &text, int64_t &v) {
    if (text.empty() || text.size() > 20) return false;
    size_t i = text[0] == '-' ? 1 : 0;
    if (i == text.size()) return false;
    for (size_t k = i; k < text.size(); ++k)
        if (text[k] < '0' || text[k] > '9') return false;
    errno = 0;
    char *end = nullptr;
    long long n = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || end != text.c_str() + text.size()) return false;
    v = static_cast<int64_t>(n);
    return true;
}

} // namespace

std::string ParseStartRequest(const std::string &body, StartRequest &out) {
    Reader r(body);
    std::map<std::string, std::string> members;
    r.SkipSpace();
    if (!r.Take('{')) return "not a JSON object";
    r.SkipSpace();
    if (!r.Take('}')) {
        for (;;) {
            r.SkipSpace();
            std::string key, value;
            std::string err = r.ReadString(key);
            if (!err.empty()) return err;
            r.SkipSpace();
            if (!r.Take(':')) return "expected ':' after a member name";
            r.SkipSpace();
            if (r.Peek() != '"') return "member \"" + key + "\" is not a string";
            err = r.ReadString(value);
            if (!err.empty()) return err;
            if (!members.emplace(key, value).second) return "member \"" + key + "\" given twice";
            r.SkipSpace();
            if (r.Take(',')) continue;
            if (r.Take('}')) break;
            return "expected ',' or '}'";
        }
    }
    r.SkipSpace();
    if (!r.AtEnd()) return "text after the closing brace";

    auto url = members.find("url");
    auto ts = members.find("timestamp");
    auto uuid = members.find("uuid");
    if (url == members.end() || url->second.empty()) return "missing or empty \"url\"";
    if (ts == members.end()) return "missing \"timestamp\"";
    if (uuid == members.end() || uuid->second.empty()) return "missing or empty \"uuid\"";
    int64_t tsValue = 0;
    if (!ParseInt64(ts->second, tsValue) || tsValue == 0)
        return "\"timestamp\" is not a non-zero decimal integer";
    out.url = url->second;
    out.timestamp = ts->second;
    out.timestampValue = tsValue;
    out.uuid = uuid->second;
    return "";
}

QueryMap ParseTalkQuery(const std::string &url) {
    QueryMap q;
    size_t pos = url.find('?');
    if (pos == std::string::npos) return q;
    ++pos;
    while (pos <= url.size()) {
        size_t amp = url.find('&', pos);
        if (amp == std::string::npos) amp = url.size();
        std::string pair = url.substr(pos, amp - pos);
        if (!pair.empty()) {
            size_t eq = pair.find('=');
            std::string key = eq == std::string::npos ? pair : pair.substr(0, eq);
            std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
            if (!key.empty()) q.emplace(key, value);
        }
        pos = amp + 1;
    }
    return q;
}

} // namespace kvx_relay
