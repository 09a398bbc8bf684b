#include "talk_start.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cmath>
#include <system_error>
#include <thread>
#include <vector>

#include "kvx_client_lib.h"
#include "talk_console.h"
#include "talk_words.h"

namespace kvx_talk {

namespace {

// A stop that comes before the start call has made the handle's start
// begin finds the handle idle and cancels nothing, so the watch stops the
// handle again at this interval until the start call has returned.
constexpr int kStopRepeatMs = 50;

// The thread that cancels a start on an interrupt. It ends (and is joined)
// when the watch goes out of scope, right after the start call returned.
class StartWatch {
public:
    StartWatch(void *talk, int interruptFd, const std::function<bool()> &interrupted) :
        talk_(talk), interruptFd_(interruptFd), interrupted_(interrupted) {
        if (pipe2(wake_, O_CLOEXEC) != 0) {
            wake_[0] = wake_[1] = -1;
            return;
        }
        try {
            thread_ = std::thread([this] { Run(); });
        } catch (const std::system_error &) {
            // No watch: an interrupt then takes effect when the start returns.
        }
    }
    ~StartWatch() {
        if (thread_.joinable()) {
            char c = 1;
            if (write(wake_[1], &c, 1) < 0) {
            }
            thread_.join();
        }
        for (int fd : wake_)
            if (fd >= 0) close(fd);
    }
    StartWatch(const StartWatch &) = delete;
    StartWatch &operator=(const StartWatch &) = delete;

private:
    void Run() {
        for (;;) {
            if (interrupted_()) {
                // Returns once a start under way has ended.
                KVXCLN_StopTalk(talk_);
                pollfd p{wake_[0], POLLIN, 0};
                if (poll(&p, 1, kStopRepeatMs) > 0) return;
                continue;
            }
            // The interrupt pipe stays readable once written, so it is
            // watched only until the interrupt is seen; without it the
            // flag is looked at every 100 ms.
            pollfd p[2] = {{wake_[0], POLLIN, 0}, {interruptFd_, POLLIN, 0}};
            const bool pipe = interruptFd_ >= 0;
            if (poll(p, pipe ? 2 : 1, pipe ? -1 : 100) > 0 && p[0].revents) return;
        }
    }

    void *talk_;
    int interruptFd_;
    std::function<bool()> interrupted_;
    int wake_[2] = {-1, -1};
    std::thread thread_;
};

// Seconds of an option in the library's milliseconds; 0 keeps the default,
// and a positive bound is at least 1 ms.
int32_t Millis(double seconds) {
    if (seconds <= 0) return 0;
    const long long ms = std::llround(seconds * 1000);
    return ms < 1 ? 1 : static_cast<int32_t>(ms);
}

} // namespace

int ApplyTimeouts(void *talk, const Options &o) {
    return KVXCLN_SetTalkTimeouts(talk, Millis(o.connectTimeout), Millis(o.replyTimeout),
                                  Millis(o.deadLinkTimeout));
}

int RunStart(void *talk, const Options &o, const std::string &uuid, int64_t timestamp,
             int32_t &codec, int interruptFd, const std::function<bool()> &interrupted) {
    StartWatch watch(talk, interruptFd, interrupted);
    if (!o.useRetry)
        return KVXCLN_StartTalkEx(talk, o.url.c_str(), &codec, timestamp, uuid.c_str());
    std::vector<char> uuidBuf(uuid.begin(), uuid.end());
    uuidBuf.push_back('\0');
    int32_t cln = 0;
    // The call's own time-outs are left at 0, so the handle's bounds apply
    // (or the retrying start's defaults where none was given).
    const int rc = KVXCLN_StartTalkExRetry(talk, o.url.c_str(), &codec, &timestamp, uuidBuf.data(),
                                           o.retry, 0, 0, &cln);
    // A refusal with the relay's own code hands back the relay's values for
    // a new attempt.
    if (rc > 0 && kvx_tools::ReasonFor(talk, rc).fromRelay)
        PrintLine("kvx-talk: the relay handed back timestamp " + std::to_string(timestamp) +
                  ", uuid " + uuidBuf.data() + ", cln " + std::to_string(cln));
    return rc;
}

} // namespace kvx_talk
