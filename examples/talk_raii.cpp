// talk_raii: a small C++ wrapper over the C interface, and an echo talk
// through it. The wrapper owns the handle (move-only), stops and destroys the
// talk in its destructor, takes callbacks as std::function, and keeps
// exceptions inside the callbacks, where the library cannot take them.
//
//     talk_raii 'kvx://127.0.0.1:7300/talk?dev=door1&chann=1&encodetype=1&authssn=x&cln=1&biz=0'
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "kvx_client_lib.h"

namespace kvx {

// The library's runtime for the life of the object: one per program.
class Library {
public:
    Library() {
        if (KVXCLN_InitLib() != 0) throw std::runtime_error("kvx_client_lib did not start");
    }
    ~Library() { KVXCLN_FiniLib(); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
};

// A start, stop or input that failed, with the library's words for it.
class TalkError : public std::runtime_error {
public:
    explicit TalkError(int code) : std::runtime_error(KVXCLN_GetResultText(code)), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class Talk {
public:
    using MessageFn = std::function<void(int32_t code)>;
    using AudioFn = std::function<void(const unsigned char *data, size_t len)>;

    // The callbacks run on the talk's worker threads (the message callback
    // also on the thread of Start() when the relay refuses the talk).
    Talk(MessageFn onMessage, AudioFn onAudio) :
        callbacks_(new Callbacks{std::move(onMessage), std::move(onAudio)}) {
        handle_ = KVXCLN_CreateTalk();
        if (handle_ == nullptr) throw std::bad_alloc();
        KVXCLN_SetMsgCallBack(handle_, &Talk::MessageTrampoline, callbacks_.get());
        KVXCLN_SetDataCallBack(handle_, &Talk::AudioTrampoline, callbacks_.get());
    }
    ~Talk() {
        // Destroy stops a talk that still runs, and waits for its threads,
        // before the callbacks they use are freed below.
        if (handle_ != nullptr) KVXCLN_DestroyTalk(handle_);
    }
    Talk(Talk &&other) noexcept :
        handle_(std::exchange(other.handle_, nullptr)), callbacks_(std::move(other.callbacks_)) {}
    Talk &operator=(Talk &&other) noexcept {
        if (this != &other) {
            if (handle_ != nullptr) KVXCLN_DestroyTalk(handle_);
            handle_ = std::exchange(other.handle_, nullptr);
            callbacks_ = std::move(other.callbacks_);
        }
        return *this;
    }
    Talk(const Talk &) = delete;
    Talk &operator=(const Talk &) = delete;

    // Key material shared with the relay; before Start().
    void Encrypt(const std::string &key, int32_t cipher = KVXCLN_ECDH_CHACHA20) {
        int rc =
            KVXCLN_SetTalkEcdhEncry(handle_, key.data(), static_cast<uint32_t>(key.size()), cipher);
        if (rc != 0) throw TalkError(rc);
    }

    // Starts the talk; returns its codec. The timestamp is milliseconds since
    // 1970 unless the relay asks for something else.
    int32_t Start(const std::string &url, const std::string &uuid) {
        const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        int32_t codec = 0;
        int rc = KVXCLN_StartTalkEx(handle_, url.c_str(), &codec, now, uuid.c_str());
        if (rc != KVXCLN_OK) throw TalkError(rc);
        return codec;
    }

    // Queues one block; false when the library refused it (a full queue
    // refuses live audio: the block is simply not sent).
    bool Send(const unsigned char *data, size_t len) {
        return KVXCLN_InputAudioData(handle_, data, static_cast<int32_t>(len)) == 0;
    }

    void Stop() { KVXCLN_StopTalk(handle_); }

private:
    struct Callbacks {
        MessageFn onMessage;
        AudioFn onAudio;
    };

    static int KVXCLN_CALL MessageTrampoline(int32_t code, void *user) {
        try {
            auto *cb = static_cast<Callbacks *>(user);
            if (cb->onMessage) cb->onMessage(code);
        } catch (...) {
            // An exception must not unwind into the library's thread.
        }
        return 0;
    }
    static int KVXCLN_CALL AudioTrampoline(const unsigned char *data, int32_t len, void *user) {
        try {
            auto *cb = static_cast<Callbacks *>(user);
            if (cb->onAudio) cb->onAudio(data, static_cast<size_t>(len));
        } catch (...) {
        }
        return 0;
    }

    void *handle_ = nullptr;
    // On the heap, so that the pointer the library holds survives a move.
    std::unique_ptr<Callbacks> callbacks_;
};

} // namespace kvx

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s TALK_URL\n", argv[0]);
        return 1;
    }
    try {
        kvx::Library library;

        std::mutex m;
        std::condition_variable changed;
        size_t received = 0;
        int32_t lastMessage = 0;

        kvx::Talk talk(
            [&](int32_t code) {
                std::lock_guard<std::mutex> lock(m);
                lastMessage = code;
                changed.notify_all();
            },
            [&](const unsigned char *, size_t len) {
                std::lock_guard<std::mutex> lock(m);
                received += len;
                changed.notify_all();
            });

        const int32_t codec = talk.Start(argv[1], "talk-raii-example-0001");
        const char *name = KVXCLN_GetCodecName(codec);
        std::printf("talk running, codec %s (%d)\n", name ? name : "unknown", codec);

        // One second of silence in 320-byte blocks, 40 ms apart.
        std::vector<unsigned char> block(320, 0xFF);
        size_t sent = 0;
        for (int i = 0; i < 25; ++i) {
            if (talk.Send(block.data(), block.size())) sent += block.size();
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }

        std::unique_lock<std::mutex> lock(m);
        changed.wait_for(lock, std::chrono::seconds(5),
                         [&] { return received >= sent || lastMessage != 0; });
        std::printf("sent %zu bytes, received %zu\n", sent, received);
        if (lastMessage != 0) std::printf("message: %s\n", KVXCLN_GetResultText(lastMessage));
        const bool ok = received == sent;
        lock.unlock();
        // The talk's destructor stops it and frees the handle.
        return ok ? 0 : 1;
    } catch (const kvx::TalkError &e) {
        std::fprintf(stderr, "talk failed: %s\n", e.what());
    } catch (const std::exception &e) {
        std::fprintf(stderr, "error: %s\n", e.what());
    }
    return 1;
}
