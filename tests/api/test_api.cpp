// The exported C interface, through the shared library only: argument checks,
// a plain talk end to end against the fake talk server, the returned fields
// of the retrying start, stop and destroy of running talks, the lock-class
// copy members, and the header compiled as C.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "bek.h"
#include "fake_talk_server.h"
#include "kvx_client_lib.h"
#include "api_talk.h"
#include "talk_events.h"

extern "C" int kvx_header_is_c(void);

namespace {

using kvxtest::CallbackRecorder;
using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Hex;
using kvxtest::Pattern;
using kvxtest::WireMessage;

constexpr int64_t kTs = 1700000000123LL;

class ApiTalk : public kvxtest::ApiTalkTest {};

TEST(ApiLibrary, FiniWithoutInitReturnsZero) { EXPECT_EQ(KVXCLN_FiniLib(), 0); }

TEST(ApiLibrary, HeaderCompilesAndWorksAsC) { EXPECT_EQ(kvx_header_is_c(), 0); }

// Every export refuses each bad argument with -1, and a refused call changes
// nothing: afterwards the handle still carries its first callbacks and
// context, has no key set-up and no queued audio, and the caller's variables
// are untouched.
TEST_F(ApiTalk, ArgumentChecksRefuseAndChangeNothing) {
    CallbackRecorder other;
    const std::string url = server.TalkUrl();
    const char *u = url.c_str();
    const unsigned char key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const unsigned char audio[3] = {0x61, 0x62, 0x63};
    int32_t codec = -7;
    int64_t ts = kTs;
    char uuid[] = "uuid-0001";
    int32_t cln = -7;
    void *h = talk;
    KVXCLN_MsgCallBack msg = &CallbackRecorder::OnMessage;
    KVXCLN_DataCallBack data = &CallbackRecorder::OnData;

    struct Row {
        const char *call;
        std::function<int()> run;
    };
    const std::vector<Row> rows = {
        {"DestroyTalk(null)", [&] { return KVXCLN_DestroyTalk(nullptr); }},
        {"SetTalkEcdhEncry(null handle)",
         [&] { return KVXCLN_SetTalkEcdhEncry(nullptr, key, 16, 1); }},
        {"SetTalkEcdhEncry(null key)", [&] { return KVXCLN_SetTalkEcdhEncry(h, nullptr, 16, 1); }},
        {"SetTalkEcdhEncry(length 0)", [&] { return KVXCLN_SetTalkEcdhEncry(h, key, 0, 1); }},
        {"SetTalkEcdhEncry(option 0)", [&] { return KVXCLN_SetTalkEcdhEncry(h, key, 16, 0); }},
        {"SetTalkEcdhEncry(option 256)", [&] { return KVXCLN_SetTalkEcdhEncry(h, key, 16, 256); }},
        {"StartTalk(null handle)", [&] { return KVXCLN_StartTalk(nullptr, u, kTs, "x"); }},
        {"StartTalk(null url)", [&] { return KVXCLN_StartTalk(h, nullptr, kTs, "x"); }},
        {"StartTalk(timestamp 0)", [&] { return KVXCLN_StartTalk(h, u, 0, "x"); }},
        {"StartTalk(null uuid)", [&] { return KVXCLN_StartTalk(h, u, kTs, nullptr); }},
        {"StartTalkEx(null handle)",
         [&] { return KVXCLN_StartTalkEx(nullptr, u, &codec, kTs, "x"); }},
        {"StartTalkEx(null url)", [&] { return KVXCLN_StartTalkEx(h, nullptr, &codec, kTs, "x"); }},
        {"StartTalkEx(null codec)", [&] { return KVXCLN_StartTalkEx(h, u, nullptr, kTs, "x"); }},
        {"StartTalkEx(timestamp 0)", [&] { return KVXCLN_StartTalkEx(h, u, &codec, 0, "x"); }},
        {"StartTalkEx(null uuid)", [&] { return KVXCLN_StartTalkEx(h, u, &codec, kTs, nullptr); }},
        {"StartTalkExRetry(null handle)",
         [&] { return KVXCLN_StartTalkExRetry(nullptr, u, &codec, &ts, uuid, 1, 1, 1, &cln); }},
        {"StartTalkExRetry(null url)",
         [&] { return KVXCLN_StartTalkExRetry(h, nullptr, &codec, &ts, uuid, 1, 1, 1, &cln); }},
        {"StartTalkExRetry(null codec)",
         [&] { return KVXCLN_StartTalkExRetry(h, u, nullptr, &ts, uuid, 1, 1, 1, &cln); }},
        {"StartTalkExRetry(null timestamp)",
         [&] { return KVXCLN_StartTalkExRetry(h, u, &codec, nullptr, uuid, 1, 1, 1, &cln); }},
        {"StartTalkExRetry(null uuid)",
         [&] { return KVXCLN_StartTalkExRetry(h, u, &codec, &ts, nullptr, 1, 1, 1, &cln); }},
        {"StopTalk(null)", [&] { return KVXCLN_StopTalk(nullptr); }},
        {"SetMsgCallBack(null handle)",
         [&] { return KVXCLN_SetMsgCallBack(nullptr, msg, &other); }},
        {"SetDataCallBack(null handle)",
         [&] { return KVXCLN_SetDataCallBack(nullptr, data, &other); }},
        {"InputAudioData(null handle)", [&] { return KVXCLN_InputAudioData(nullptr, audio, 3); }},
        {"InputAudioData(null data)", [&] { return KVXCLN_InputAudioData(h, nullptr, 3); }},
        {"InputAudioData(count 0)", [&] { return KVXCLN_InputAudioData(h, audio, 0); }},
        {"InputAudioData(count -1)", [&] { return KVXCLN_InputAudioData(h, audio, -1); }},
        {"InputAudioDataEx(null handle)",
         [&] { return KVXCLN_InputAudioDataEx(nullptr, audio, 3, 0x4100); }},
        {"InputAudioDataEx(null data)",
         [&] { return KVXCLN_InputAudioDataEx(h, nullptr, 3, 0x4100); }},
        {"InputAudioDataEx(count 0)", [&] { return KVXCLN_InputAudioDataEx(h, audio, 0, 0x4100); }},
        {"InputAudioDataEx(type 0x4202)",
         [&] { return KVXCLN_InputAudioDataEx(h, audio, 3, 0x4202); }},
        {"InputAudioDataEx(type 0)", [&] { return KVXCLN_InputAudioDataEx(h, audio, 3, 0); }},
    };
    for (const Row &row : rows) EXPECT_EQ(row.run(), -1) << row.call;

    EXPECT_EQ(codec, -7);
    EXPECT_EQ(ts, kTs);
    EXPECT_STREQ(uuid, "uuid-0001");
    EXPECT_EQ(cln, -7);

    // The handle as it was: a refusal reaches the first recorder and the
    // start request is plain. A refused talk gets no stop request: the stop
    // only closes the connection.
    server.Read().Reply(4, 1, 42).ReadUntilClosed();
    EXPECT_EQ(KVXCLN_StartTalk(talk, u, kTs, "uuid-0001"), 42);
    EXPECT_EQ(rec.Codes(), std::vector<int32_t>{42});
    EXPECT_TRUE(other.Codes().empty());
    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
    ASSERT_TRUE(server.WaitForPeerCloses(1));
    const std::vector<WireMessage> got = server.Messages();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, 1u);
    EXPECT_EQ(got[0].command, 4u);
}

// Empty texts pass the export checks and are refused by the start; a
// timestamp whose low 32 bits are 0 is not 0.
TEST_F(ApiTalk, EmptyTextsReachTheStartAndHighWordTimestampsPass) {
    EXPECT_EQ(KVXCLN_StartTalk(talk, "", kTs, "uuid"), 100);
    EXPECT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, ""), 100);
    int32_t codec = -7;
    EXPECT_EQ(KVXCLN_StartTalkEx(talk, "kvx://", &codec, kTs, "uuid"), 113);
    EXPECT_EQ(codec, -7);

    server.Read().Reply(2, 1, 33);
    EXPECT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), int64_t(1) << 32, "u"), 33);
    ASSERT_TRUE(server.WaitForMessages(1));
    EXPECT_NE(server.MessageAt(0).body.find("\"timestamp\":\"4294967296\""), std::string::npos);
}

// A plain talk from start to stop: the codec reaches the caller, audio goes
// out framed and comes back in 320-byte chunks, the stop request ends it.
TEST_F(ApiTalk, PlainTalkEndToEnd) {
    const std::string url = server.TalkUrl();
    const std::string fromServer = Pattern(700, 3);
    server.AcceptTalk("audio_code_type=AAC_32")
        .Read()
        .Reply(3, 0x4100, 0, fromServer)
        .ReadUntilClosed();

    int32_t codec = -7;
    ASSERT_EQ(KVXCLN_StartTalkEx(talk, url.c_str(), &codec, kTs, "uuid-0001"), 0);
    EXPECT_EQ(codec, 17);
    const unsigned char abc[3] = {0x61, 0x62, 0x63};
    ASSERT_EQ(KVXCLN_InputAudioDataEx(talk, abc, 3, KVXCLN_STREAM_ASSURED2), 0);

    ASSERT_TRUE(server.WaitForMessages(2));
    EXPECT_EQ(server.MessageAt(1).header + server.MessageAt(1).body,
              Hex("00000003 00004201 00000000 00000003 616263"));
    ASSERT_TRUE(rec.WaitForDeliveries(2));
    EXPECT_EQ(rec.DeliveredBytes().substr(0, 640), fromServer.substr(0, 640));

    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
    ASSERT_TRUE(server.WaitForPeerCloses(1));
    ASSERT_EQ(server.MessageCount(), 3u);
    const WireMessage stop = server.MessageAt(2);
    EXPECT_EQ(stop.kind, 1u);
    EXPECT_EQ(stop.command, 2u);
    EXPECT_EQ(stop.code, 0u);
    EXPECT_EQ(stop.length, url.size());
    EXPECT_EQ(stop.body, url);
    EXPECT_EQ(rec.DeliveredCount(), 2u);
    EXPECT_TRUE(rec.Codes().empty());
    EXPECT_TRUE(server.Errors().empty());
}

// The retrying start hands the server's fields back only when the server
// refuses with a code of its own; the caller's uuid buffer keeps its length.
TEST_F(ApiTalk, RetryingStartHandsBackFieldsOnlyOnServerCodes) {
    server.Read().Reply(2, 1, 7, "timestamp=-5&uuid=abc&cln=12");
    int32_t codec = -7;
    int64_t ts = kTs;
    char uuid[] = "uuid-0001";
    int32_t cln = -7;
    EXPECT_EQ(
        KVXCLN_StartTalkExRetry(talk, server.TalkUrl().c_str(), &codec, &ts, uuid, 1, 2, 5, &cln),
        7);
    EXPECT_EQ(ts, -5);
    EXPECT_EQ(std::string(uuid, 3), "abc");
    EXPECT_EQ(uuid[9], '\0');
    EXPECT_EQ(cln, 12);
    EXPECT_EQ(codec, -7);

    // A longer uuid is cut to the caller's length; no client-number pointer.
    server.Accept().Read().Reply(2, 1, 8, "uuid=0123456789abcdef");
    char shortUuid[] = "u1234";
    EXPECT_EQ(KVXCLN_StartTalkExRetry(talk, server.TalkUrl().c_str(), &codec, &ts, shortUuid, 1, 2,
                                      5, nullptr),
              8);
    EXPECT_STREQ(shortUuid, "01234");

    // A local failure hands back the caller's own values and a client number 0.
    ts = kTs;
    cln = -7;
    char mine[] = "mine";
    EXPECT_EQ(KVXCLN_StartTalkExRetry(talk, "kvx:/bad", &codec, &ts, mine, 1, 1, 1, &cln), 113);
    EXPECT_EQ(ts, kTs);
    EXPECT_STREQ(mine, "mine");
    EXPECT_EQ(cln, 0);

    // Success writes the codec and nothing else.
    server.Accept().AcceptTalk("audio_code_value=21;");
    cln = -7;
    EXPECT_EQ(
        KVXCLN_StartTalkExRetry(talk, server.TalkUrl().c_str(), &codec, &ts, mine, 0, 0, 0, &cln),
        0);
    EXPECT_EQ(codec, 21);
    EXPECT_EQ(ts, kTs);
    EXPECT_STREQ(mine, "mine");
    EXPECT_EQ(cln, -7);
}

// Destroying a running talk stops it first: the server sees the stop request
// and the close, and the workers are gone before the memory is.
TEST_F(ApiTalk, DestroyOfRunningTalkStopsIt) {
    const std::string url = server.TalkUrl();
    server.AcceptTalk().ReadUntilClosed();
    ASSERT_EQ(KVXCLN_StartTalk(talk, url.c_str(), kTs, "uuid-0001"), 0);
    const unsigned char block[320] = {0};
    EXPECT_EQ(KVXCLN_InputAudioData(talk, block, sizeof(block)), 0);
    EXPECT_EQ(KVXCLN_DestroyTalk(talk), 0);
    talk = nullptr;
    ASSERT_TRUE(server.WaitForPeerCloses(1));
    const std::vector<WireMessage> got = server.Messages();
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got.back().kind, 1u);
    EXPECT_EQ(got.back().command, 2u);
    EXPECT_EQ(got.back().body, url);
}

// A stop made from inside a callback returns without waiting for its own
// thread; the destroy that follows waits for it.
TEST_F(ApiTalk, StopFromInsideCallbackThenDestroy) {
    std::atomic<int> stopResult{-100};
    rec.onMessage = [&](int32_t) { stopResult = KVXCLN_StopTalk(talk); };
    server.AcceptTalk().Reply(4, 0, 9).ReadUntilClosed();
    ASSERT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0001"), 0);
    ASSERT_TRUE(rec.WaitForCode(9));
    ASSERT_TRUE(server.WaitForPeerCloses(1));
    ASSERT_TRUE(kvxtest::WaitUntil([&] { return stopResult.load() != -100; }));
    EXPECT_EQ(stopResult.load(), 0);
    EXPECT_EQ(KVXCLN_DestroyTalk(talk), 0);
    talk = nullptr;
}

// The destroy from a callback of the same talk is refused: the handle is in
// use below the callback (its worker threads, or the start that runs the
// refusal callback). Nothing is freed, the talk goes on, and the destroy
// from the application works afterwards.
TEST_F(ApiTalk, DestroyFromACallbackOfTheTalkIsRefused) {
    std::vector<int> inside;
    std::mutex lock;
    auto destroy = [&] {
        const int r = KVXCLN_DestroyTalk(talk);
        std::lock_guard<std::mutex> g(lock);
        inside.push_back(r);
    };
    rec.onMessage = [&](int32_t) { destroy(); };
    rec.onData = [&](const unsigned char *, int32_t) { destroy(); };
    server.Read().Reply(4, 1, 9);
    EXPECT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0001"), 9);

    server.Accept().AcceptTalk().Reply(3, 0x4100, 0, Pattern(320)).Reply(4, 0, 7).ReadUntilClosed();
    ASSERT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0002"), 0);
    // The refusal, the delivery and the relay's end notice each tried.
    ASSERT_TRUE(kvxtest::WaitUntil([&] {
        std::lock_guard<std::mutex> g(lock);
        return inside.size() == 3;
    }));
    {
        std::lock_guard<std::mutex> g(lock);
        EXPECT_EQ(inside, (std::vector<int>{-1, -1, -1}));
    }
    KVXCLN_TalkStats st;
    st.size = sizeof st;
    ASSERT_EQ(KVXCLN_GetTalkStats(talk, &st), 0);
    EXPECT_EQ(st.state, KVXCLN_TALK_RUNNING);
    EXPECT_EQ(KVXCLN_StopTalk(talk), 0);
}

// ---- Lock-class copy members: plain copies of the state words; the copy
// constructors set the class's virtual table pointer, operator= leaves it.
// The sources are live objects whose state words are swapped for a pattern
// during the copy and given back before they are destroyed.

template <typename T> struct alignas(T) Raw {
    unsigned char bytes[sizeof(T)];
    T &As() { return *reinterpret_cast<T *>(bytes); }
};

template <typename T> void FillWords(Raw<T> &raw, size_t offset, size_t words, uint32_t base) {
    for (size_t i = 0; i < words; ++i) {
        uint32_t v = base + static_cast<uint32_t>(i);
        std::memcpy(raw.bytes + offset + 4 * i, &v, 4);
    }
}

template <typename T> void *VtablePointer(const T &obj) {
    void *p;
    std::memcpy(&p, static_cast<const void *>(&obj), sizeof(p));
    return p;
}

// A class of its own behind the base, so that the target of operator= has a
// virtual table pointer that differs from the base's.
struct RecursiveMutexChild : bek::bek_recursive_mutex {};
struct SemChild : bek::bek_sem {};

TEST(ApiLockClasses, RecursiveMutexCopiesStateAndSetsVtableOnlyOnConstruction) {
    bek::bek_recursive_mutex src;
    const std::vector<uint32_t> live(src.state, src.state + 6);
    for (int i = 0; i < 6; ++i) src.state[i] = 0xA0A0A000u + static_cast<uint32_t>(i);

    Raw<bek::bek_recursive_mutex> byCtor;
    std::memset(&byCtor, 0xEE, sizeof(byCtor));
    bek::bek_recursive_mutex *copy = new (byCtor.bytes) bek::bek_recursive_mutex(src);
    EXPECT_EQ(VtablePointer(*copy), VtablePointer(src));
    EXPECT_EQ(std::vector<uint32_t>(copy->state, copy->state + 6),
              std::vector<uint32_t>(src.state, src.state + 6));
    // The copy is not destroyed: its words are not a live mutex.

    RecursiveMutexChild target;
    const std::vector<uint32_t> targetLive(target.state, target.state + 6);
    void *childVtable = VtablePointer(target);
    ASSERT_NE(childVtable, VtablePointer(src));
    bek::bek_recursive_mutex &base = target;
    bek::bek_recursive_mutex &ret = (base = src);
    EXPECT_EQ(&ret, &base);
    EXPECT_EQ(VtablePointer(target), childVtable);
    EXPECT_EQ(std::vector<uint32_t>(target.state, target.state + 6),
              std::vector<uint32_t>(src.state, src.state + 6));

    std::copy(targetLive.begin(), targetLive.end(), target.state);
    std::copy(live.begin(), live.end(), src.state);
}

TEST(ApiLockClasses, SemaphoreCopiesItsWordAndSetsVtableOnlyOnConstruction) {
    bek::bek_sem src(3);
    const uint32_t live = src.state;
    src.state = 0x12345678u;

    Raw<bek::bek_sem> byCtor;
    std::memset(&byCtor, 0xEE, sizeof(byCtor));
    bek::bek_sem *copy = new (byCtor.bytes) bek::bek_sem(src);
    EXPECT_EQ(VtablePointer(*copy), VtablePointer(src));
    EXPECT_EQ(copy->state, 0x12345678u);

    SemChild target;
    void *childVtable = VtablePointer(target);
    ASSERT_NE(childVtable, VtablePointer(src));
    const uint32_t targetLive = target.state;
    bek::bek_sem &base = target;
    bek::bek_sem &ret = (base = src);
    EXPECT_EQ(&ret, &base);
    EXPECT_EQ(VtablePointer(target), childVtable);
    EXPECT_EQ(target.state, 0x12345678u);

    target.state = targetLive;
    src.state = live;
}

TEST(ApiLockClasses, PlainLockObjectsCopyTheirWholeState) {
    Raw<BEK_Mutex> m1, m2;
    FillWords(m1, 0, 6, 0xB0B0B000u);
    std::memset(&m2, 0xEE, sizeof(m2));
    BEK_Mutex &r1 = (m2.As() = m1.As());
    EXPECT_EQ(&r1, &m2.As());
    EXPECT_EQ(std::memcmp(m1.bytes, m2.bytes, sizeof(BEK_Mutex)), 0);

    Raw<bek::bek_mutex> b1, b2;
    static_assert(sizeof(bek::bek_mutex) == 24, "six words, no virtual table");
    FillWords(b1, 0, 6, 0xC0C0C000u);
    std::memset(&b2, 0xEE, sizeof(b2));
    bek::bek_mutex &r2 = (b2.As() = b1.As());
    EXPECT_EQ(&r2, &b2.As());
    EXPECT_EQ(std::memcmp(b1.bytes, b2.bytes, sizeof(bek::bek_mutex)), 0);

    Raw<BEK_Sema> s1, s2;
    FillWords(s1, 0, 1, 0xD00D0001u);
    std::memset(&s2, 0xEE, sizeof(s2));
    BEK_Sema &r3 = (s2.As() = s1.As());
    EXPECT_EQ(&r3, &s2.As());
    EXPECT_EQ(s2.As().value, 0xD00D0001u);
}

} // namespace
