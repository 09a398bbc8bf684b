#include "key_source.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kvx_tools {

namespace {
constexpr size_t kMaxKeyBytes = 4096;
}

std::string LoadKeyMaterial(const std::string &source, std::string &key) {
    std::string material;
    if (source.compare(0, 4, "env:") == 0) {
        std::string name = source.substr(4);
        const char *v = name.empty() ? nullptr : std::getenv(name.c_str());
        if (!v) return "environment variable " + name + " is not set";
        material = v;
    } else {
        std::string path = source.compare(0, 5, "file:") == 0 ? source.substr(5) : source;
        std::ifstream in(path, std::ios::binary);
        if (!in) return "cannot read key file " + path + ": " + std::strerror(errno);
        material.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return "cannot read key file " + path;
    }
    if (!material.empty() && material.back() == '\n') {
        material.pop_back();
        if (!material.empty() && material.back() == '\r') material.pop_back();
    }
    if (material.empty()) return "the key material is empty";
    if (material.size() > kMaxKeyBytes) return "the key material is longer than 4096 bytes";
    if (material.find('\0') != std::string::npos) return "the key material holds a zero byte";
    key.swap(material);
    return "";
}

} // namespace kvx_tools
