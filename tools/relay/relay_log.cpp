// The log on spdlog's asynchronous logger: a bounded queue, one writer
// thread, and the oldest waiting line dropped (and counted) when the queue is
// full, so a loop never waits for standard error.
#include "relay_log.h"

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace kvx_relay {

std::string Esc(const std::string &value, size_t cap) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    const size_t n = value.size() < cap ? value.size() : cap;
    out.reserve(n + 8);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            out += "\\x";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (value.size() > cap) out += "...";
    return out;
}

namespace {

// Hands each line, without time or line end, to the configured function.
class FunctionSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit FunctionSink(RelayLog::Sink fn) : fn_(std::move(fn)) {}

protected:
    void sink_it_(const spdlog::details::log_msg &msg) override {
        fn_(std::string(msg.payload.data(), msg.payload.size()));
    }
    void flush_() override {}

private:
    RelayLog::Sink fn_;
};

} // namespace

struct RelayLog::Impl {
    LogLimits limits;
    std::shared_ptr<spdlog::details::thread_pool> pool;
    std::shared_ptr<spdlog::async_logger> logger;

    std::mutex rateLock;
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;
    uint64_t leftOutSinceLine = 0;
    std::atomic<uint64_t> suppressed{0};

    void Write(const char *fmt, va_list ap) {
        char small[1024];
        std::string large;
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(small, sizeof(small), fmt, ap);
        char *msg = small;
        if (n >= static_cast<int>(sizeof(small))) {
            large.resize(static_cast<size_t>(n) + 1);
            vsnprintf(&large[0], large.size(), fmt, again);
            msg = &large[0];
        }
        va_end(again);
        if (n < 0) return;
        // A line end can only come from a value that skipped Esc: never split.
        for (char *p = msg; *p; ++p)
            if (*p == '\n' || *p == '\r') *p = ' ';
        logger->log(spdlog::level::info, spdlog::string_view_t(msg));
    }

    // True when a connection line may be written now; *leftOut then tells
    // how many were left out before it.
    bool Take(uint64_t &leftOut) {
        if (limits.linesPerSecond <= 0) return true;
        std::lock_guard<std::mutex> g(rateLock);
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - refilled).count();
        refilled = now;
        tokens = std::min<double>(limits.burstLines, tokens + seconds * limits.linesPerSecond);
        if (tokens < 1) {
            ++leftOutSinceLine;
            suppressed.fetch_add(1, std::memory_order_relaxed);
            return false;
        }
        tokens -= 1;
        leftOut = leftOutSinceLine;
        leftOutSinceLine = 0;
        return true;
    }
};

RelayLog::RelayLog(Sink sink, LogLimits limits) : impl_(new Impl) {
    impl_->limits = limits;
    impl_->tokens = limits.burstLines;
    impl_->refilled = std::chrono::steady_clock::now();
    impl_->pool =
        std::make_shared<spdlog::details::thread_pool>(std::max<size_t>(limits.queueLines, 16), 1);
    spdlog::sink_ptr target;
    if (sink) {
        target = std::make_shared<FunctionSink>(std::move(sink));
    } else {
        target = std::make_shared<spdlog::sinks::stderr_sink_mt>();
        target->set_pattern("%Y-%m-%d %H:%M:%S.%e kvx-relay: %v");
    }
    impl_->logger = std::make_shared<spdlog::async_logger>(
        "kvx-relay", target, impl_->pool, spdlog::async_overflow_policy::overrun_oldest);
    impl_->logger->set_level(spdlog::level::info);
}

RelayLog::~RelayLog() {
    // The pool's thread writes out what is queued and ends (it is joined)
    // before the logger and its sink go.
    impl_->pool.reset();
    impl_->logger.reset();
}

void RelayLog::Line(const char *fmt, ...) const {
    uint64_t leftOut = 0;
    if (!impl_->Take(leftOut)) return;
    if (leftOut > 0)
        Notice("log %llu lines about connections left out (more than %d a second)",
               static_cast<unsigned long long>(leftOut), impl_->limits.linesPerSecond);
    va_list ap;
    va_start(ap, fmt);
    impl_->Write(fmt, ap);
    va_end(ap);
}

void RelayLog::Notice(const char *fmt, ...) const {
    va_list ap;
    va_start(ap, fmt);
    impl_->Write(fmt, ap);
    va_end(ap);
}

uint64_t RelayLog::Dropped() const { return impl_->pool->overrun_counter(); }
uint64_t RelayLog::Suppressed() const { return impl_->suppressed.load(std::memory_order_relaxed); }

} // namespace kvx_relay
