// Helpers of the tools' tests: a relay run in-process with its log captured,
// a sample read off its metrics page, a raw protocol client over loopback,
// child processes with bounded waits, and temporary folders.
#ifndef KVX_TESTS_TOOLS_TOOL_TEST_UTIL_H
#define KVX_TESTS_TOOLS_TOOL_TEST_UTIL_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framing.h"

namespace tooltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous bound for anything a test waits for.
constexpr auto kWait = 20s;

// ---- Log capture

class LogCapture {
public:
    void Add(const std::string &line) {
        {
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(line);
        }
        cv_.notify_all();
    }
    // Waits until a line contains every one of the parts.
    bool WaitFor(const std::vector<std::string> &parts, std::chrono::milliseconds within = kWait) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, within, [&] {
            for (const std::string &l : lines_) {
                bool all = true;
                for (const std::string &p : parts) all = all && l.find(p) != std::string::npos;
                if (all) return true;
            }
            return false;
        });
    }
    std::string All() {
        std::lock_guard<std::mutex> lock(m_);
        std::string s;
        for (const std::string &l : lines_) s += l + "\n";
        return s;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// ---- Metrics

// A sample's value on a metrics page ("name{labels}" as the page writes
// it); 0 when the page has no such sample.
inline uint64_t MetricValue(const std::string &page, const std::string &sample) {
    const size_t at = page.find("\n" + sample + " ");
    if (at == std::string::npos) return 0;
    return std::stoull(page.substr(at + sample.size() + 2));
}

// ---- Raw protocol client

struct Message {
    kvx::TalkPacketHeader h{};
    std::string body;
};

class RawClient {
public:
    RawClient() = default;
    ~RawClient() { Close(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    // source: another loopback address to connect from (e.g. "127.0.0.2").
    bool Connect(int port, const char *source = nullptr) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (source) {
            sockaddr_in s{};
            s.sin_family = AF_INET;
            inet_pton(AF_INET, source, &s.sin_addr);
            if (bind(fd_, reinterpret_cast<sockaddr *>(&s), sizeof(s)) != 0) return false;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0) return false;
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
    }
    void Close() {
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
    }
    // A small receive buffer makes a client that stops reading fill up quickly.
    void ShrinkReceiveBuffer() {
        int n = 4096;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &n, sizeof(n));
    }

    bool SendRaw(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    bool Send(uint32_t kind, uint32_t command, const std::string &body, uint32_t code = 0) {
        return SendRaw(Frame(kind, command, code, body));
    }
    static std::string Frame(uint32_t kind, uint32_t command, uint32_t code,
                             const std::string &body) {
        return kvx::FrameMessage(kind, command, code, body);
    }

    // Reads one whole message within the bound.
    bool Read(Message &m, std::chrono::milliseconds within = kWait) {
        unsigned char hdr[kvx::kHeaderSize];
        auto deadline = Clock::now() + within;
        if (!ReadExact(hdr, sizeof(hdr), deadline)) return false;
        m.h = kvx::DecodeHeader(hdr);
        m.body.assign(m.h.length, '\0');
        return m.h.length == 0 ||
               ReadExact(reinterpret_cast<unsigned char *>(&m.body[0]), m.h.length, deadline);
    }
    // True when the relay closes the connection (end of stream or reset)
    // within the bound; whatever arrives before is skipped.
    bool WaitClosed(std::chrono::milliseconds within = kWait) {
        auto deadline = Clock::now() + within;
        char buf[4096];
        for (;;) {
            if (!WaitReadable(deadline)) return false;
            ssize_t n = recv(fd_, buf, sizeof(buf), 0);
            if (n <= 0) return true;
        }
    }
    // True when nothing arrives within the bound (and the connection is open).
    bool QuietFor(std::chrono::milliseconds span) {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(span.count())) == 0;
    }
    int fd() const { return fd_; }

private:
    bool WaitReadable(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(left.count())) > 0;
    }
    bool ReadExact(unsigned char *buf, size_t n, Clock::time_point deadline) {
        size_t have = 0;
        while (have < n) {
            if (!WaitReadable(deadline)) return false;
            ssize_t r = recv(fd_, buf + have, n - have, 0);
            if (r <= 0) return false;
            have += static_cast<size_t>(r);
        }
        return true;
    }
    int fd_ = -1;
};

// ---- Files

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void WriteFile(const std::string &path, const std::string &data) {
    std::ofstream out(path, std::ios::binary);
    out << data;
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/kvx_tools_test_XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::string cmd = "rm -rf '" + path_ + "'";
        if (std::system(cmd.c_str()) != 0) {
        }
    }
    std::string File(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// ---- Child processes

class Child {
public:
    Child() = default;
    ~Child() { Kill(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    // Starts argv[0] with the arguments; its stdout goes to a pipe (see
    // ReadLine, ReadBytes) or to outPath, its stderr to errPath (or to errFd
    // when that is set), and its stdin comes from a pipe (see WriteStdin) or
    // from /dev/null.
    bool Start(const std::vector<std::string> &argv, const std::string &outPath,
               const std::string &errPath, bool pipeStdout = false, bool pipeStdin = false,
               int errFd = -1) {
        int pfd[2] = {-1, -1}, ifd[2] = {-1, -1};
        if (pipeStdout && pipe2(pfd, O_CLOEXEC) != 0) return false;
        if (pipeStdin && pipe2(ifd, O_CLOEXEC) != 0) return false;
        // A child that is gone makes a write to its stdin fail, not kill the test.
        if (pipeStdin) signal(SIGPIPE, SIG_IGN);
        // Everything the child needs is made before the fork: after it, the
        // child of this multi-threaded process only opens, dups and execs.
        std::vector<char *> args;
        for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            int out =
                pipeStdout ? pfd[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int err =
                errFd >= 0 ? errFd : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = pipeStdin ? ifd[0] : open("/dev/null", O_RDONLY);
            dup2(in, 0);
            dup2(out, 1);
            dup2(err, 2);
            execv(args[0], args.data());
            _exit(127);
        }
        if (pipeStdout) {
            close(pfd[1]);
            out_ = pfd[0];
        }
        if (pipeStdin) {
            close(ifd[0]);
            in_ = ifd[1];
        }
        pid_t pid = pid_;
        exit_ = std::async(std::launch::async, [pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        });
        return true;
    }

    bool WriteStdin(const std::string &bytes) {
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t n = write(in_, bytes.data() + off, bytes.size() - off);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }
    void CloseStdin() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }

    // Waits until the child's piped stdout has bytes (or its end) to read;
    // false when the deadline passes first.
    bool StdoutReadable(Clock::time_point deadline) const {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0) return false;
        pollfd p{out_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(left.count())) > 0;
    }

    // Appends exactly n bytes of the child's piped stdout to out, within the
    // bound; false when they did not come.
    bool ReadBytes(size_t n, std::string &out, std::chrono::milliseconds within = kWait) {
        auto deadline = Clock::now() + within;
        char buf[4096];
        while (n > 0) {
            if (!StdoutReadable(deadline)) return false;
            ssize_t r = read(out_, buf, std::min(n, sizeof(buf)));
            if (r <= 0) return false;
            out.append(buf, static_cast<size_t>(r));
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    // Appends the child's piped stdout up to its end to out, within the bound.
    bool ReadToEnd(std::string &out, std::chrono::milliseconds within = kWait) {
        auto deadline = Clock::now() + within;
        char buf[4096];
        for (;;) {
            if (!StdoutReadable(deadline)) return false;
            ssize_t r = read(out_, buf, sizeof(buf));
            if (r < 0) return false;
            if (r == 0) return true;
            out.append(buf, static_cast<size_t>(r));
        }
    }

    // One line of the child's piped stdout, within the bound.
    bool ReadLine(std::string &line, std::chrono::milliseconds within = kWait) {
        line.clear();
        auto deadline = Clock::now() + within;
        for (;;) {
            if (!StdoutReadable(deadline)) return false;
            char c;
            if (read(out_, &c, 1) != 1) return false;
            if (c == '\n') return true;
            line.push_back(c);
        }
    }

    // The exit code (128 + signal when killed), or -1 when it did not end in time.
    int Wait(std::chrono::milliseconds within = kWait) {
        if (!exit_.valid()) return code_;
        if (exit_.wait_for(within) != std::future_status::ready) return -1;
        code_ = exit_.get();
        pid_ = -1;
        return code_;
    }
    void Signal(int sig) {
        if (pid_ > 0) kill(pid_, sig);
    }
    pid_t pid() const { return pid_; }
    void Kill() {
        if (pid_ > 0 && exit_.valid()) {
            kill(pid_, SIGKILL);
            Wait(kWait);
        }
        if (out_ >= 0) close(out_);
        out_ = -1;
        CloseStdin();
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    std::future<int> exit_;
    int code_ = -1;
};

} // namespace tooltest

#endif
