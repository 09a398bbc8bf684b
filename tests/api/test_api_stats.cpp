// KVXCLN_GetTalkStats through the shared library: the counters and state of
// a talk against the fake talk server, read also from inside a callback, and
// the size field that lets older and newer callers share the structure.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <string>

#include "fake_talk_server.h"
#include "kvx_client_lib.h"
#include "api_talk.h"
#include "talk_events.h"

namespace {

using kvxtest::CallbackRecorder;
using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Pattern;

constexpr int64_t kTs = 1700000000123LL;

KVXCLN_TalkStats Stats(void *talk) {
    KVXCLN_TalkStats st;
    std::memset(&st, 0xEE, sizeof st);
    st.size = sizeof st;
    EXPECT_EQ(KVXCLN_GetTalkStats(talk, &st), 0);
    return st;
}

class ApiStats : public kvxtest::ApiTalkTest {};

// Counters each way, the buffered remainder, refusals, the state through
// the talk's life and the relay's end code.
TEST_F(ApiStats, CountsATalkFromStartToStop) {
    KVXCLN_TalkStats st = Stats(talk);
    EXPECT_EQ(st.state, KVXCLN_TALK_IDLE);
    EXPECT_EQ(st.messages_sent, 0u);
    EXPECT_EQ(st.last_message_code, 0);

    // The callback reads the statistics of its own talk while it runs.
    std::atomic<int> calls{0}, runningInCallback{0};
    rec.onData = [&](const unsigned char *, int32_t) {
        if (Stats(talk).state == KVXCLN_TALK_RUNNING) ++runningInCallback;
        ++calls;
    };
    server.AcceptTalk()
        .Read(2)
        .Send(Frame(3, 0x4100, 0, Pattern(300, 1)) + Frame(3, 0x4100, 0, Pattern(400, 2)))
        .Read()
        .Reply(4, 1, 9);
    ASSERT_EQ(KVXCLN_StartTalk(talk, server.TalkUrl().c_str(), kTs, "uuid-0001"), 0);
    const std::string a = Pattern(160, 3), b = Pattern(3, 4);
    ASSERT_EQ(KVXCLN_InputAudioData(talk, a.data(), 160), 0);
    ASSERT_EQ(KVXCLN_InputAudioDataEx(talk, b.data(), 3, KVXCLN_STREAM_ASSURED), 0);
    EXPECT_EQ(KVXCLN_InputAudioData(talk, a.data(), 1048577), -1);
    ASSERT_TRUE(server.WaitForMessages(3));
    ASSERT_TRUE(kvxtest::WaitUntil([&] { return calls.load() == 2; }));

    st = Stats(talk);
    EXPECT_EQ(st.state, KVXCLN_TALK_RUNNING);
    EXPECT_EQ(st.messages_received, 2u);
    EXPECT_EQ(st.bytes_received, 16u + 300 + 16 + 400);
    EXPECT_EQ(st.recv_buffer_fill, 60u);
    EXPECT_EQ(st.recv_queue_depth, 0u);
    EXPECT_EQ(st.input_refused, 1u);
    EXPECT_EQ(st.recv_dropped, 0u);
    EXPECT_EQ(st.decrypt_failed, 0u);
    EXPECT_EQ(runningInCallback.load(), 2);

    // One more block, then the relay ends the talk with its code.
    ASSERT_EQ(KVXCLN_InputAudioData(talk, a.data(), 160), 0);
    ASSERT_TRUE(rec.WaitForCode(9));
    EXPECT_EQ(Stats(talk).last_message_code, 9);

    ASSERT_EQ(KVXCLN_StopTalk(talk), 0);
    st = Stats(talk);
    EXPECT_EQ(st.state, KVXCLN_TALK_IDLE);
    EXPECT_EQ(st.messages_sent, 3u);
    EXPECT_EQ(st.bytes_sent, 3u * 16 + 160 + 3 + 160);
    EXPECT_EQ(st.live_dropped + st.send_failed, 0u);
    EXPECT_EQ(st.send_queue_depth, 0u);
    EXPECT_EQ(st.last_message_code, 9);
}

// A caller's structure may be shorter (an older header) or longer (a newer
// one) than the library's: no byte beyond the smaller of the two is written,
// and size says how many were.
TEST_F(ApiStats, SizeFieldBoundsWhatIsWritten) {
    struct Longer {
        KVXCLN_TalkStats st;
        unsigned char tail[16];
    };
    Longer longer;
    std::memset(&longer, 0xEE, sizeof longer);
    longer.st.size = sizeof longer;
    ASSERT_EQ(KVXCLN_GetTalkStats(talk, &longer.st), 0);
    EXPECT_EQ(longer.st.size, sizeof(KVXCLN_TalkStats));
    EXPECT_EQ(longer.st.state, KVXCLN_TALK_IDLE);
    for (unsigned char c : longer.tail) EXPECT_EQ(c, 0xEE);

    KVXCLN_TalkStats shorter;
    std::memset(&shorter, 0xEE, sizeof shorter);
    const uint32_t prefix = offsetof(KVXCLN_TalkStats, bytes_sent);
    shorter.size = prefix;
    ASSERT_EQ(KVXCLN_GetTalkStats(talk, &shorter), 0);
    EXPECT_EQ(shorter.size, prefix);
    EXPECT_EQ(shorter.messages_sent, 0u);
    const unsigned char *raw = reinterpret_cast<const unsigned char *>(&shorter);
    for (size_t i = prefix; i < sizeof shorter; ++i) ASSERT_EQ(raw[i], 0xEE) << i;

    shorter.size = 7;
    EXPECT_EQ(KVXCLN_GetTalkStats(talk, &shorter), -1);
    EXPECT_EQ(KVXCLN_GetTalkStats(talk, nullptr), -1);
    shorter.size = sizeof shorter;
    EXPECT_EQ(KVXCLN_GetTalkStats(nullptr, &shorter), -1);
}

} // namespace
