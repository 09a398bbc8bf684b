// A running talk: how the receive thread classifies what the server sends
// and which codes it reports, delivery in 320-byte chunks or whole packets,
// the send path's bytes, order and drops, the queues' limits, and the stop
// (never started, twice, from inside a callback, then a second talk).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "session_harness.h"
#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>
#endif

namespace {

using kvxtest::FakeTalkServer;
using kvxtest::Frame;
using kvxtest::Header;
using kvxtest::Hex;
using kvxtest::Millis;
using kvxtest::Pattern;
using kvxtest::Talk;
using kvxtest::WaitUntil;
using kvxtest::WireMessage;

// Threads of this process, or -1 where that cannot be read.
int ThreadCount() {
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 8, "Threads:") == 0) return std::stoi(line.substr(8));
#elif defined(_WIN32)
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    int n = 0;
    THREADENTRY32 te;
    te.dwSize = sizeof(te);
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
#endif
    return -1;
}

// Waits until the receive thread of a talk has ended: the process has one
// thread less than `before`. Where threads cannot be counted, it gives the
// thread a generous moment instead.
bool WaitForReceiveThreadEnd(int before) {
    if (before < 0) {
        std::this_thread::sleep_for(Millis(500));
        return true;
    }
    return WaitUntil([&] { return ThreadCount() == before - 1; });
}

std::string Audio(const std::string &body, uint32_t kind = 3) {
    return Frame(kind, 0x4100, 0, body);
}

// ---- Receive thread

struct RecvRow {
    const char *name;
    std::string bytes;          // sent by the server during the talk
    bool closeAfter;            // the server then closes the connection
    std::vector<int32_t> codes; // reported through the message callback
    bool ends;                  // the receive thread ends
    std::string audio;          // stream audio the bytes carry
};

TEST(TalkReceive, ClassifiesServerMessages) {
    const std::string big = Pattern(11264, 5);
    const std::string small = Pattern(100, 6);
    const std::vector<RecvRow> rows = {
        {"kind 4 with a huge length", Header(4, 1, 9, 1000000), false, {9}, true, ""},
        {"kind 1 with command 3", Header(1, 3, 9, 0), false, {9}, true, ""},
        {"kind 8", Header(8, 7, 5, 0), false, {5}, true, ""},
        {"kind 6 with command 3", Header(6, 3, 4, 0), false, {4}, true, ""},
        {"negative end code", Header(4, 0, 0xFFFFFFF6u, 0), false, {-10}, true, ""},
        {"stop acknowledgement, kind 2", Header(2, 2, 0, 0), false, {}, true, ""},
        {"stop acknowledgement, kind 6", Header(6, 2, 0, 0), false, {}, true, ""},
        {"audio of 11,265 bytes", Header(3, 0x4100, 0, 11265), false, {111}, true, ""},
        {"length with the top bit set", Header(9, 0, 0, 0x80000000u), false, {111}, true, ""},
        {"closed between messages", "", true, {104}, true, ""},
        {"closed inside a header", Header(3, 0x4100, 0, 10).substr(0, 9), true, {104}, true, ""},
        {"closed inside an audio body", Header(3, 0x4100, 0, 100) + "abc", true, {111}, true, ""},
        {"closed inside another body", Header(1, 1, 0, 100) + "abc", true, {104}, true, ""},
        {"kind 1 with 100 bytes", Frame(1, 1, 0, small), false, {}, false, ""},
        {"kind 2 with another command", Frame(2, 5, 0, "abc"), false, {}, false, ""},
        {"kind 5", Frame(5, 4, 0, "x"), false, {}, false, ""},
        {"kind 9 without body", Header(9, 0, 0, 0), false, {}, false, ""},
        {"audio of length 0", Header(3, 0x4100, 0, 0), false, {111}, false, ""},
        {"audio of 11,264 bytes", Audio(big), false, {}, false, big},
        {"audio of kind 7 on a plain talk", Audio(small, 7), false, {}, false, small},
        {"audio's command is not looked at", Frame(3, 77, 0, small), false, {}, false, small},
    };
    const std::string tail = Pattern(320, 9); // audio sent after the row's bytes
    for (const RecvRow &row : rows) {
        SCOPED_TRACE(row.name);
        Talk t;
        ASSERT_EQ(t.StartAccepted(), 0);
        const int before = ThreadCount();
        if (!row.bytes.empty()) t.server.Send(row.bytes);
        if (row.closeAfter)
            t.server.Close();
        else
            t.server.Send(Audio(tail));

        if (row.ends) {
            ASSERT_TRUE(WaitForReceiveThreadEnd(before));
            t.s->StopTalk();
            EXPECT_EQ(t.rec.Codes(), row.codes);
            EXPECT_EQ(t.rec.DeliveredCount(), 0u) << "nothing after the end was read";
        } else {
            const std::string stream = row.audio + tail;
            const size_t whole = stream.size() / 320 * 320;
            ASSERT_TRUE(t.rec.WaitForBytes(whole));
            EXPECT_EQ(t.rec.DeliveredBytes(), stream.substr(0, whole));
            EXPECT_EQ(t.rec.Codes(), row.codes);
        }
        EXPECT_TRUE(t.server.Errors().empty());
    }
}

// Whichever worker reads the connection, each callback keeps its thread:
// every delivery on one thread, every report on another, neither on the
// application's. Reports read in the middle of the audio, and the relay's end
// read while a data callback is held up (it comes during that callback).
TEST(TalkReceive, CallbacksKeepTheirThreadsWhoeverReads) {
    for (bool heldUp : {false, true}) {
        SCOPED_TRACE(heldUp ? "data callback held up" : "data callback returns");
        Talk t;
        if (heldUp) t.rec.BlockData();
        ASSERT_EQ(t.StartAccepted(), 0);
        t.server.Send(Audio(Pattern(320, 1)) + Header(3, 0x4100, 0, 0) + Audio(Pattern(320, 2)));
        if (heldUp) {
            ASSERT_TRUE(t.rec.WaitForBlockedData());
        }
        t.server.Send(Header(1, 3, 9, 0));
        ASSERT_TRUE(t.rec.WaitForCode(9));
        t.rec.UnblockData();
        ASSERT_TRUE(t.rec.WaitForDeliveries(2));
        EXPECT_EQ(t.rec.Codes(), (std::vector<int32_t>{111, 9}));
        const std::vector<std::thread::id> reports = t.rec.CodeThreads();
        const std::vector<std::thread::id> data = t.rec.DeliveryThreads();
        ASSERT_EQ(reports.size(), 2u);
        ASSERT_EQ(data.size(), 2u);
        EXPECT_EQ(reports[0], reports[1]);
        EXPECT_EQ(data[0], data[1]);
        EXPECT_NE(reports[0], data[0]);
        EXPECT_NE(reports[0], std::this_thread::get_id());
        EXPECT_NE(data[0], std::this_thread::get_id());
    }
}

// ---- Delivery

TEST(TalkDelivery, StreamCodecDeliversWhole320ByteChunks) {
    Talk t;
    ASSERT_EQ(t.StartAccepted("audio_code_type=G711_A"), 0);
    const std::string audio = Pattern(700, 2);
    t.server.Send(Audio(audio.substr(0, 100)));
    ASSERT_TRUE(WaitUntil([&] { return kvxtest::In(t.s).pcmLen.load() == 100; }));
    EXPECT_EQ(t.rec.DeliveredCount(), 0u) << "100 bytes make no chunk";

    t.server.Send(Audio(audio.substr(100)));
    ASSERT_TRUE(t.rec.WaitForDeliveries(2));
    ASSERT_TRUE(WaitUntil([&] { return kvxtest::In(t.s).pcmLen.load() == 60; }));
    const std::vector<std::string> got = t.rec.Deliveries();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], audio.substr(0, 320));
    EXPECT_EQ(got[1], audio.substr(320, 320));
}

// Packets reach the callback one by one, whole, in order; a packet longer
// than a chunk too.
TEST(TalkDelivery, PacketCodecDeliversWholePackets) {
    for (const char *reply :
         {"audio_code_value=19;", "audio_code_type=OPUS_16", "audio_code_value=21;"}) {
        SCOPED_TRACE(reply);
        Talk t;
        ASSERT_EQ(t.StartAccepted(reply), 0);
        const std::vector<std::string> packets = {Pattern(80, 1), Pattern(160, 2), Pattern(40, 3),
                                                  Pattern(1500, 4)};
        for (const std::string &p : packets) t.server.Send(Audio(p, 7));
        ASSERT_TRUE(t.rec.WaitForDeliveries(packets.size()));
        EXPECT_EQ(t.rec.Deliveries(), packets);
        EXPECT_EQ(kvxtest::In(t.s).pcmLen.load(), 0);
    }
}

TEST(TalkDelivery, WithoutDataCallbackAudioIsConsumed) {
    Talk t;
    t.s->SetDataCallback(nullptr, nullptr);
    ASSERT_EQ(t.StartAccepted(), 0);
    t.server.Send(Audio(Pattern(3300)));
    // 3,200 bytes are taken in chunks and dropped; the rest waits.
    EXPECT_TRUE(WaitUntil([&] { return kvxtest::In(t.s).pcmLen.load() == 100; }));
}

// A data callback that does not return lets pcmBuffer fill up: the body that
// does not fit is dropped after the waits, without a report, and reception
// goes on.
TEST(TalkDelivery, FullBufferDropsTheNewestBodyAndGoesOn) {
    Talk t;
    t.rec.BlockData();
    ASSERT_EQ(t.StartAccepted(), 0);
    std::string sent;
    for (int i = 0; i < 47; ++i) {
        const std::string body = Pattern(11264, static_cast<unsigned>(i));
        sent += body;
        t.server.Send(Audio(body));
    }
    t.server.Reply(4, 0, 77);
    ASSERT_TRUE(t.rec.WaitForBlockedData());
    // One chunk is in the blocked callback; 46 bodies fit behind it.
    ASSERT_TRUE(t.rec.WaitForCode(77));
    EXPECT_EQ(t.rec.Codes(), std::vector<int32_t>{77});
    EXPECT_EQ(kvxtest::In(t.s).pcmLen.load(), 46 * 11264 - 320);
    t.rec.UnblockData();
    const size_t kept = 46 * 11264;
    ASSERT_TRUE(t.rec.WaitForBytes(kept / 320 * 320));
    ASSERT_TRUE(WaitUntil(
        [&] { return kvxtest::In(t.s).pcmLen.load() == static_cast<int32_t>(kept % 320); }));
    EXPECT_EQ(t.rec.DeliveredBytes(), sent.substr(0, kept / 320 * 320));
}

// A data callback slower than the audio does not leave the audio on the
// connection: what arrives is taken into the receive buffer (where its room
// rule applies) while the callback works on the first chunks.
TEST(TalkDelivery, SlowCallbackStillTakesTheAudioIn) {
    Talk t;
    // Each chunk takes the application 20 ms (a chunk is 40 ms of G.711).
    t.rec.onData = [](const unsigned char *, int32_t) { std::this_thread::sleep_for(Millis(20)); };
    ASSERT_EQ(t.StartAccepted(), 0);
    std::string burst;
    for (int i = 0; i < 24; ++i) burst += Audio(Pattern(11264, static_cast<unsigned>(i)));
    t.server.Send(burst);
    EXPECT_TRUE(WaitUntil([&] { return kvxtest::In(t.s).pcmLen.load() >= 200000; }));
}

// ---- Send path and queues

TEST(TalkSend, InputBeforeTheStartGoesOutInOrderAfterIt) {
    Talk t;
    const unsigned char abc[3] = {0x61, 0x62, 0x63};
    const std::string big = Pattern(1000, 4);
    ASSERT_EQ(t.s->InputAudioData(abc, 3, 0x4201), 0);
    ASSERT_EQ(
        t.s->InputAudioData(reinterpret_cast<const unsigned char *>(big.data()), 1000, 0x4100), 0);
    ASSERT_EQ(t.s->InputAudioData(abc + 2, 1, 0x4200), 0);
    EXPECT_EQ(t.SendQueueSize(), 3u);
    t.server.AcceptTalk().Read(3);
    ASSERT_EQ(t.Start(), 0);
    ASSERT_TRUE(t.server.WaitForMessages(4));
    const std::vector<WireMessage> got = t.server.Messages();
    EXPECT_EQ(got[1].header + got[1].body, Hex("00000003 00004201 00000000 00000003 616263"));
    EXPECT_EQ(got[2].header, Hex("00000003 00004100 00000000 000003e8"));
    EXPECT_EQ(got[2].body, big);
    EXPECT_EQ(got[3].header + got[3].body, Hex("00000003 00004200 00000000 00000001 63"));
}

// A block goes out at once from the caller's thread only when nothing is
// queued or being sent: small blocks behind a large queued one, and those
// handed in once the queue is empty again, reach the server in call order.
TEST(TalkSend, BlocksKeepTheirOrderWhetherQueuedOrSentAtOnce) {
    Talk t;
    t.server.AcceptTalk().ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    std::vector<std::string> blocks;
    auto input = [&](size_t n, int32_t type) {
        blocks.push_back(Pattern(n, static_cast<unsigned>(blocks.size())));
        return t.s->InputAudioData(reinterpret_cast<const unsigned char *>(blocks.back().data()),
                                   static_cast<int32_t>(n), type);
    };
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(input(65536, 0x4200), 0);
        for (size_t i = 0; i < 5; ++i) ASSERT_EQ(input(100 + i, 0x4201), 0);
        ASSERT_TRUE(WaitUntil([&] { return t.SendQueueSize() == 0; }));
        for (size_t i = 0; i < 5; ++i) ASSERT_EQ(input(50 + i, 0x4201), 0);
    }
    ASSERT_TRUE(t.server.WaitForMessages(blocks.size() + 1));
    const std::vector<WireMessage> got = t.server.Messages();
    ASSERT_EQ(got.size(), blocks.size() + 1);
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_EQ(got[i + 1].body, blocks[i]) << i;
}

TEST(TalkSend, InputCountLimits) {
    Talk t;
    std::vector<unsigned char> block(1048577, 0x5A);
    EXPECT_EQ(t.s->InputAudioData(block.data(), 1048576, 0x4200), 0);
    EXPECT_EQ(t.s->InputAudioData(block.data(), 1048577, 0x4200), -1);
    EXPECT_EQ(t.s->InputAudioData(block.data(), 0, 0x4200), -1);
    EXPECT_EQ(t.s->InputAudioData(block.data(), -1, 0x4200), -1);
    EXPECT_EQ(t.s->InputAudioData(nullptr, 3, 0x4200), -1);
    ASSERT_EQ(t.SendQueueSize(), 1u);
    kvx::PacketItem *item = nullptr;
    ASSERT_EQ(kvxtest::In(t.s).PopSendItem(&item), 0);
    EXPECT_EQ(item->len, 1048576 + 16);
    EXPECT_EQ(item->streamType, 0x4200);
    kvx::FreePacketItem(item);
}

// More than 200 queued items refuse live audio; the other stream types are
// always taken.
TEST(TalkSend, QueueLimitRefusesOnlyLiveAudio) {
    Talk t;
    auto make = [](int32_t type) {
        kvx::PacketItem *item = new kvx::PacketItem;
        item->buf = new unsigned char[4]();
        item->len = 4;
        item->streamType = type;
        return item;
    };
    EXPECT_EQ(kvxtest::In(t.s).PushSendItem(nullptr), -1);
    for (int i = 1; i <= 201; ++i) ASSERT_EQ(kvxtest::In(t.s).PushSendItem(make(0x4100)), i);
    kvx::PacketItem *refused = make(0x4100);
    EXPECT_EQ(kvxtest::In(t.s).PushSendItem(refused), -1);
    kvx::FreePacketItem(refused);
    EXPECT_EQ(kvxtest::In(t.s).PushSendItem(make(0x4200)), 202);
    EXPECT_EQ(kvxtest::In(t.s).PushSendItem(make(0x4201)), 203);

    const unsigned char b = 1;
    EXPECT_EQ(t.s->InputAudioData(&b, 1, 0x4100), -1);
    EXPECT_EQ(t.s->InputAudioData(&b, 1, 0x4200), 0);
    EXPECT_EQ(t.SendQueueSize(), 204u);

    // Popping: the oldest first, the count left, and an empty queue refuses
    // without writing the out-value.
    kvx::PacketItem *item = nullptr;
    EXPECT_EQ(kvxtest::In(t.s).PopSendItem(&item), 203);
    EXPECT_EQ(item->streamType, 0x4100);
    kvx::FreePacketItem(item);
    EXPECT_EQ(kvxtest::In(t.s).PopSendItem(nullptr), -1);
    EXPECT_EQ(kvxtest::In(t.s).ClearQueues(), 0);
    kvx::PacketItem *marker = reinterpret_cast<kvx::PacketItem *>(&item);
    item = marker;
    EXPECT_EQ(kvxtest::In(t.s).PopSendItem(&item), -1);
    EXPECT_EQ(kvxtest::In(t.s).PopRecvItem(&item), -1);
    EXPECT_EQ(item, marker);
}

// A socket that stays unwritable: an assured item waits 1 s and is reported
// with 110; a live item is dropped silently after 1 ms. Neither reaches the
// server later.
// Starts a talk whose server accepts and then stops reading (until
// Release()), with small fixed buffers on both ends: the kernel would
// otherwise grow the send buffer now and then, and the connection would
// become writable again.
void StartWithStalledServer(Talk &t) {
    t.server.LimitReceiveBuffer(8192);
    t.server.AcceptTalk().Hold().ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    kvxtest::LimitSendBuffer(kvxtest::In(t.s).sock.Get(), 32768);
}

TEST(TalkSend, UnwritableSocketDropsItems) {
    Talk t;
    ASSERT_NO_FATAL_FAILURE(StartWithStalledServer(t));

    // Writable within 200 ms: a connection whose data loopback has not taken
    // by then is stuck at a closed receive window.
    auto writable = [&] {
        BEK_FdSet set;
        BEK_FdZero(&set);
        BEK_FdSetAdd(kvxtest::In(t.s).sock.Get(), &set);
        BEK_TimeVal wait = {0, 200000};
        return BEK_Select(kvxtest::In(t.s).sock.Get() + 1, nullptr, &set, nullptr, &wait) > 0;
    };
    // Fill the connection with whole messages the server does not read,
    // written here while the send thread has nothing to send: each goes
    // into a writable socket, which takes a small message whole. (Small
    // blocks are sent one by one without delay, so the session's own sends
    // no longer pile them up into a few large segments that fill the
    // connection fast.) The connection counts as full once it stays
    // unwritable across two waits: data still on its way when it first
    // turned unwritable may make the server's side free some room.
    const std::string filler = Frame(3, 0x4200, 0, Pattern(200, 8));
    const BEK_SOCKET fd = kvxtest::In(t.s).sock.Get();
    for (int i = 0; i < 100000 && (writable() || writable()); ++i)
        ASSERT_EQ(BEK_Send(fd, filler.data(), static_cast<int>(filler.size())),
                  static_cast<int>(filler.size()));
    ASSERT_FALSE(writable()) << "the connection never filled up";

    const std::string assured = "ASSURED-BLOCK";
    const std::string live = "LIVE-BLOCK";
    auto input = [&](const std::string &s, int32_t type) {
        return t.s->InputAudioData(reinterpret_cast<const unsigned char *>(s.data()),
                                   static_cast<int32_t>(s.size()), type);
    };
    ASSERT_EQ(input(assured, 0x4200), 0);
    ASSERT_TRUE(t.rec.WaitForCodes(1));
    for (int i = 0; i < 5; ++i) ASSERT_EQ(input(live, 0x4100), 0);
    // Items go out one by one in order: the next assured item's report comes
    // after whatever the live ones caused.
    ASSERT_EQ(input(assured, 0x4201), 0);
    ASSERT_TRUE(t.rec.WaitForCodes(2));
    EXPECT_EQ(t.rec.Codes(), (std::vector<int32_t>{110, 110}));

    t.server.Release();
    t.s->StopTalk();
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));
    for (const WireMessage &m : t.server.Messages()) {
        EXPECT_EQ(m.body.find(assured), std::string::npos);
        EXPECT_EQ(m.body.find(live), std::string::npos);
    }
}

// ---- Stop

TEST(TalkStop, NeverStartedSessionStopsAndFreesItsInput) {
    Talk t;
    const unsigned char b[2] = {1, 2};
    ASSERT_EQ(t.s->InputAudioData(b, 2, 0x4100), 0);
    EXPECT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.SendQueueSize(), 0u);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    EXPECT_EQ(kvxtest::In(t.s).stopFlag.load(), 1);

    ASSERT_EQ(t.s->InputAudioData(b, 2, 0x4200), 0);
    EXPECT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.SendQueueSize(), 0u);
}

// The stop request is the last thing the server reads, then the close; the
// session is left with no socket, no workers and empty queues. A second stop
// sends nothing.
TEST(TalkStop, StopSendsTheRequestClosesAndClears) {
    Talk t;
    const std::string url = t.server.TalkUrl();
    t.server.AcceptTalk("audio_code_value=20;").ReadUntilClosed();
    ASSERT_EQ(t.Start(), 0);
    const unsigned char b[3] = {1, 2, 3};
    ASSERT_EQ(t.s->InputAudioData(b, 3, 0x4200), 0);
    ASSERT_TRUE(t.server.WaitForMessages(2));
    t.server.Send(Audio("x"));

    EXPECT_EQ(t.s->StopTalk(), 0);
    ASSERT_TRUE(t.server.WaitForPeerCloses(1));
    const std::vector<WireMessage> got = t.server.Messages();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].header, Header(1, 2, 0, static_cast<uint32_t>(url.size())));
    EXPECT_EQ(got[2].body, url);
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    EXPECT_FALSE(t.s->WorkersRunning());
    EXPECT_EQ(t.SendQueueSize(), 0u);
    EXPECT_EQ(t.RecvQueueSize(), 0u);
    EXPECT_EQ(kvxtest::In(t.s).stopFlag.load(), 1);

    EXPECT_EQ(t.s->StopTalk(), 0);
    EXPECT_EQ(t.server.MessageCount(), 3u);
}

// A server that stops reading leaves the send thread blocked in the middle
// of a large message: the stop still returns, and leaves nothing running.
TEST(TalkStop, PeerThatStopsReadingDoesNotHangTheStop) {
    Talk t;
    ASSERT_NO_FATAL_FAILURE(StartWithStalledServer(t));
    const std::string big = Pattern(1 << 20, 5);
    ASSERT_EQ(t.s->InputAudioData(reinterpret_cast<const unsigned char *>(big.data()),
                                  static_cast<int32_t>(big.size()), 0x4200),
              0);
    ASSERT_TRUE(WaitUntil([&] { return t.SendQueueSize() == 0; }));

    std::future<int> stopped = std::async(std::launch::async, [&] { return t.s->StopTalk(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_FALSE(t.s->WorkersRunning());
    EXPECT_EQ(kvxtest::In(t.s).sock.Get(), -1);
    t.server.Release();
}

TEST(TalkStop, StartWhileTheTalkRunsIsRefused) {
    Talk t;
    ASSERT_EQ(t.StartAccepted(), 0);
    const std::string url = kvxtest::In(t.s).url;
    EXPECT_EQ(t.s->StartTalk(kvxtest::TalkUrlFor(1), 9, "other"), -1);
    int64_t ts = 9;
    std::string uuid = "other";
    int cln = 0;
    EXPECT_EQ(t.s->StartTalkExRetry(kvxtest::TalkUrlFor(1), &ts, uuid, 1, 1, 1, &cln), -1);
    EXPECT_EQ(kvxtest::In(t.s).url, url);
    EXPECT_EQ(kvxtest::In(t.s).uuid, kvxtest::kUuid);
    EXPECT_TRUE(t.s->WorkersRunning());
}

// A stopped session carries a second talk: its workers run and its audio is
// not mixed with what the first talk left in the buffer.
TEST(TalkStop, SecondTalkOnAStoppedSession) {
    Talk t;
    ASSERT_EQ(t.StartAccepted(), 0);
    t.server.Send(Audio(Pattern(380, 1)));
    ASSERT_TRUE(t.rec.WaitForDeliveries(1));
    ASSERT_TRUE(WaitUntil([&] { return kvxtest::In(t.s).pcmLen.load() == 60; }));
    ASSERT_EQ(t.s->StopTalk(), 0);

    FakeTalkServer second;
    second.AcceptTalk().Send(Audio(Pattern(320, 2))).Read();
    ASSERT_EQ(t.Start(second.TalkUrl()), 0);
    EXPECT_EQ(kvxtest::In(t.s).stopFlag.load(), 0);
    ASSERT_TRUE(t.rec.WaitForDeliveries(2));
    EXPECT_EQ(t.rec.Deliveries()[1], Pattern(320, 2));
    const unsigned char b = 7;
    ASSERT_EQ(t.s->InputAudioData(&b, 1, 0x4200), 0);
    ASSERT_TRUE(second.WaitForMessages(2));
    EXPECT_EQ(second.MessageAt(1).body, "\x07");
}

// The stop may be called from a callback: it does not wait for the thread it
// runs on, which ends when the callback returns; a later stop waits for it.
TEST(TalkStop, StopFromInsideCallbacks) {
    for (bool fromData : {false, true}) {
        SCOPED_TRACE(fromData ? "data callback" : "message callback");
        kvxtest::StopFromCallback script;
        Talk t;
        script.Script(t, fromData);
        ASSERT_EQ(t.Start(), 0);
        std::future<int> result = script.inside.get_future();
        ASSERT_EQ(result.wait_for(kvxtest::kGenerous), std::future_status::ready);
        EXPECT_EQ(result.get(), 0);
        ASSERT_TRUE(t.server.WaitForPeerCloses(1));
        EXPECT_EQ(t.s->StopTalk(), 0);
        EXPECT_FALSE(t.s->WorkersRunning());
        const std::vector<WireMessage> got = t.server.Messages();
        ASSERT_EQ(got.size(), 2u) << "one start and one stop request";
        EXPECT_EQ(got[1].command, 2u);
    }
}

} // namespace
