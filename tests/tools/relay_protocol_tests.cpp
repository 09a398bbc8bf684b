// kvx-relay's protocol handling, against a relay run in-process and raw
// loopback clients: start replies by policy, echo and pair talks, stop,
// malformed input, isolation of clients from each other, encrypted talks.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base64.h"
#include "codec_table.h"
#include "control_payloads.h"
#include "relay_server.h"
#include "sealed_client.h"
#include "tool_test_util.h"

namespace {

using namespace tooltest;
using kvx_relay::RelayConfig;
using kvx_relay::StartPolicy;
using kvx_relay::TalkMode;

// The host and port in this URL are never dialled: the clients connect to the port the relay
// reports. What matters is the query, whose dev and chann choose the pair in pair mode, and whose
// cln=1 is looked for in the reply with a code.
const std::string kUrl =
    "kvx://127.0.0.1:1/talk?dev=cam1&chann=2&encodetype=1&authssn=s&cln=1&biz=0";

// Gives kUrl with a dev and channel of the test's choosing. In pair mode two clients with equal
// values become partners, while a difference in the channel alone keeps them apart.
std::string UrlFor(const std::string &dev, const std::string &chann) {
    return "kvx://127.0.0.1:1/talk?dev=" + dev + "&chann=" + chann +
           "&encodetype=1&authssn=s&cln=1&biz=0";
}

std::string StartText(const std::string &url, int64_t ts = 42, const std::string &uuid = "u-1") {
    std::string text;
    kvx::FormatStartRequestText(text, url, ts, uuid);
    return text;
}

class RelayTest : public ::testing::Test {
protected:
    // Host, port and log are overwritten whatever the caller set, while the other settings are
    // kept. Port 0 lets the system choose a free port, so it can be read only after Open. Open
    // returns an empty string on success. The thread starts last, so a failed Open leaves no
    // thread to join.
    void StartRelay(RelayConfig cfg = RelayConfig()) {
        cfg.host = "127.0.0.1";
        cfg.port = 0;
        cfg.log = [this](const std::string &line) { log.Add(line); };
        ASSERT_EQ(server.Open(cfg), "");
        port = server.Port();
        ASSERT_GT(port, 0);
        runner = std::thread([this] { server.Run(); });
    }
    // The joinable check lets a test call this early to stop its relay: the framework's own call
    // then finds the thread joined and does nothing. A stop has to be requested before the join,
    // because Run keeps the thread until then.
    void TearDown() override {
        if (runner.joinable()) {
            server.RequestStop();
            runner.join();
        }
    }
    // Connects and sends a plain start request; returns the reply.
    Message Start(RawClient &c, const std::string &url = kUrl) {
        // EXPECT is used here because a function that returns a value cannot use ASSERT. After a
        // failed step the message may still hold its defaults, so callers check what they got.
        Message m;
        EXPECT_TRUE(c.Connect(port));
        EXPECT_TRUE(c.Send(kvx::kKindRequest, kvx::kCmdStart, StartText(url)));
        EXPECT_TRUE(c.Read(m)) << log.All();
        return m;
    }
    // LookupCodec turns the reply text into a number whether it gives the codec by name or by
    // value. The default of 1 is the codec of a relay whose configuration leaves the codec alone.
    void ExpectAccepted(const Message &m, int codec = 1) {
        EXPECT_EQ(m.h.kind, kvx::kKindReply);
        EXPECT_EQ(m.h.command, kvx::kCmdStartReply);
        EXPECT_EQ(m.h.code, 0u);
        EXPECT_EQ(kvx::LookupCodec(m.body), codec) << m.body;
    }
    // Sends one audio message and expects it back on `to`.
    void ExpectRelayed(RawClient &from, RawClient &to, const std::string &audio,
                       uint32_t stream = kvx::kStreamLive) {
        // The very next message on the receiving side has to be this one, so that side must have
        // nothing unread when this is called. For an echo talk the same client is passed twice. A
        // failed ASSERT leaves this helper only, and the calling test goes on.
        ASSERT_TRUE(from.Send(kvx::kKindAudio, stream, audio));
        Message m;
        ASSERT_TRUE(to.Read(m)) << log.All();
        EXPECT_EQ(m.h.kind, kvx::kKindAudio);
        EXPECT_EQ(m.h.command, stream);
        EXPECT_EQ(m.body, audio);
    }

    // A metrics sample's value ("name{labels}" as the page writes it).
    uint64_t Metric(const std::string &sample) { return MetricValue(server.MetricsText(), sample); }

    // Before the server: its log's thread may write until the server is gone.
    LogCapture log;
    kvx_relay::RelayServer server;
    // Must be joined before the fixture is destroyed, since destroying a running std::thread ends
    // the process. TearDown sees to that, also after a failed assertion.
    std::thread runner;
    int port = 0;
};

// ---- Start replies

TEST_F(RelayTest, AcceptsWithTheCodecByNameOrByNumber) {
    // Codecs 1, 5 and 99 are announced by name, 21 and 77 by value. 77 has no name, and
    // OpenRefusesUnusableSettings shows that asking for it by name makes Open fail.
    struct Case {
        int codec;
        bool byName;
        std::string text;
    } cases[] = {
        {1, true, "audio_code_type=G711_MU;"}, {5, true, "audio_code_type=MP2L2;"},
        {99, true, "audio_code_type=RAW;"},    {21, false, "audio_code_value=21;"},
        {77, false, "audio_code_value=77;"},
    };
    for (const Case &c : cases) {
        // The configuration is handed over in Open, so each codec needs a relay of its own. These
        // relays do not use the fixture's server, and each stops its own thread at the end of the
        // round.
        kvx_relay::RelayServer relay;
        RelayConfig cfg;
        cfg.port = 0;
        cfg.codec = c.codec;
        cfg.codecByName = c.byName;
        cfg.log = [](const std::string &) {};
        ASSERT_EQ(relay.Open(cfg), "");
        std::thread t([&] { relay.Run(); });
        RawClient client;
        Message m;
        ASSERT_TRUE(client.Connect(relay.Port()));
        ASSERT_TRUE(client.Send(kvx::kKindRequest, kvx::kCmdStart, StartText(kUrl)));
        ASSERT_TRUE(client.Read(m));
        EXPECT_EQ(m.body, c.text);
        // Besides matching the exact text, the reply must read back to the number configured:
        // "audio_code_type=MP2L2;" has to give 5.
        ExpectAccepted(m, c.codec);
        relay.RequestStop();
        t.join();
    }
}

TEST_F(RelayTest, RefusesRepliesWithACodeOrRedirectsByPolicy) {
    RelayConfig refuse;
    refuse.policy = StartPolicy::Refuse;
    // The same field holds the code for both policies. Refuse sends it in a refusal message, while
    // ReplyCode further down sends it in an ordinary start reply, so a client can tell them apart
    // by the message kind.
    refuse.refuseCode = 9;
    StartRelay(refuse);
    RawClient c;
    Message m = Start(c);
    EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
    EXPECT_EQ(m.h.command, kvx::kCmdEnd);
    EXPECT_EQ(m.h.code, 9u);
    EXPECT_TRUE(c.WaitClosed());
    EXPECT_TRUE(log.WaitFor({"refuse #1 code=9"}));
    // Stops the fixture's relay before the next two policies are tried on relays local to this
    // test. The later call by the framework has nothing left to do.
    TearDown();

    // A reply with a code hands back fields a retrying client reads with "&".
    kvx_relay::RelayServer relay2;
    RelayConfig code;
    code.port = 0;
    code.policy = StartPolicy::ReplyCode;
    code.refuseCode = 7;
    code.log = [](const std::string &) {};
    ASSERT_EQ(relay2.Open(code), "");
    std::thread t2([&] { relay2.Run(); });
    RawClient c2;
    ASSERT_TRUE(c2.Connect(relay2.Port()));
    ASSERT_TRUE(c2.Send(kvx::kKindRequest, kvx::kCmdStart, StartText(kUrl)));
    ASSERT_TRUE(c2.Read(m));
    EXPECT_EQ(m.h.kind, kvx::kKindReply);
    EXPECT_EQ(m.h.command, kvx::kCmdStartReply);
    EXPECT_EQ(m.h.code, 7u);
    EXPECT_NE(m.body.find("timestamp="), std::string::npos);
    EXPECT_NE(m.body.find("&uuid="), std::string::npos);
    // This field comes from the query of kUrl, so the relay has to carry it over from the request.
    EXPECT_NE(m.body.find("&cln=1"), std::string::npos);
    EXPECT_TRUE(c2.WaitClosed());
    relay2.RequestStop();
    t2.join();

    // A redirect names the new relay in the head and keeps the query.
    kvx_relay::RelayServer relay3;
    RelayConfig redirect;
    redirect.port = 0;
    redirect.policy = StartPolicy::Redirect;
    redirect.redirectHost = "127.0.0.1";
    redirect.redirectPort = 7301;
    redirect.log = [](const std::string &) {};
    ASSERT_EQ(relay3.Open(redirect), "");
    std::thread t3([&] { relay3.Run(); });
    RawClient c3;
    ASSERT_TRUE(c3.Connect(relay3.Port()));
    ASSERT_TRUE(c3.Send(kvx::kKindRequest, kvx::kCmdStart, StartText(kUrl)));
    ASSERT_TRUE(c3.Read(m));
    EXPECT_EQ(m.h.command, kvx::kCmdStartReply);
    EXPECT_EQ(m.h.code, kvx::kCodeRedirect);
    EXPECT_EQ(m.body, "kvx://127.0.0.1:7301/talk://" + kUrl.substr(kUrl.find('?')));
    EXPECT_TRUE(c3.WaitClosed());
    relay3.RequestStop();
    t3.join();
}

TEST_F(RelayTest, RefusesStartRequestsItCannotServe) {
    StartRelay();
    // One relay takes all the cases in turn, so a refusal must not keep it from answering the next
    // client. The first body has an unusable URL, the second URL lacks dev, and the third is a
    // sealed request to a relay without a key, which gets its own code.
    struct Case {
        uint32_t kind;
        std::string body;
        uint32_t code;
    } cases[] = {
        {kvx::kKindRequest, "{\"url\":\"x\"}", kvx_relay::kRefuseBadRequest},
        {kvx::kKindRequest, StartText("kvx://h:1/talk?chann=1"), kvx_relay::kRefuseBadRequest},
        {kvx::kKindRequestSealed, "not a package", kvx_relay::kRefuseNoEncryption},
    };
    for (const Case &c : cases) {
        RawClient client;
        ASSERT_TRUE(client.Connect(port));
        ASSERT_TRUE(client.Send(c.kind, kvx::kCmdStart, c.body));
        Message m;
        ASSERT_TRUE(client.Read(m));
        EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
        EXPECT_EQ(m.h.code, c.code) << c.body;
        EXPECT_TRUE(client.WaitClosed());
    }
}

// ---- Echo talks and stop

TEST_F(RelayTest, EchoReturnsAudioInOrderAndAcknowledgesTheStop) {
    StartRelay();
    RawClient c;
    ExpectAccepted(Start(c));
    // Blocks are filled with 'a' to 't', one letter per round, so a block that is repeated or out
    // of order differs from the one expected.
    for (int i = 0; i < 20; ++i) ExpectRelayed(c, c, std::string(320, static_cast<char>('a' + i)));
    ExpectRelayed(c, c, "assured", kvx::kStreamAssured);

    // A body larger than the client accepts comes back cut to its limit;
    // an empty one is not echoed.
    std::string big(30000, '\0');
    // The pattern repeats only after 256 bytes, as 7 is odd, so pieces that come back swapped or
    // shortened do not compare equal by chance as a constant fill would.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    ASSERT_TRUE(c.Send(kvx::kKindAudio, kvx::kStreamLive, ""));
    ASSERT_TRUE(c.Send(kvx::kKindAudio, kvx::kStreamLive, big));
    std::string back;
    // The number of pieces is left open: they are joined until 30000 bytes are back. Had the empty
    // message sent before the large one been echoed, it would come first and fail the check for a
    // length above 0.
    while (back.size() < big.size()) {
        Message m;
        ASSERT_TRUE(c.Read(m));
        ASSERT_EQ(m.h.kind, kvx::kKindAudio);
        ASSERT_GT(m.h.length, 0u);
        ASSERT_LE(m.h.length, kvx_relay::kMaxTalkBody);
        back += m.body;
    }
    EXPECT_EQ(back, big);

    ASSERT_TRUE(c.Send(kvx::kKindRequest, kvx::kCmdStop, kUrl));
    Message ack;
    ASSERT_TRUE(c.Read(ack));
    EXPECT_EQ(ack.h.kind, kvx::kKindReply);
    EXPECT_EQ(ack.h.command, kvx::kCmdStop);
    EXPECT_TRUE(c.WaitClosed());
    // The total covers every audio body sent, in bytes: 20 blocks of 320 are 6400, "assured" adds
    // 7, the empty body 0 and the large one 30000, which makes 36407.
    EXPECT_TRUE(log.WaitFor({"stop #1", "in=36407"}));
}

// ---- Malformed input

TEST_F(RelayTest, MalformedMessagesEndOnlyTheirConnection) {
    StartRelay();
    RawClient talker;
    ExpectAccepted(Start(talker));

    // With started set, the client first completes a start, because some messages are judged
    // differently during a talk: a second start request is well formed but no longer expected. The
    // message with the length bytes 0xff sends no body, so the relay has to refuse it from the
    // announced length without waiting for data.
    struct Case {
        bool started;
        std::string bytes;
        std::string logged;
    } cases[] = {
        {false, RawClient::Frame(9, 4, 0, ""), "unknown message kind 9"},
        {false, RawClient::Frame(kvx::kKindRequest, kvx::kCmdStart, 0, std::string(2049, 'x')),
         "oversized message kind 1 length 2049"},
        {false, RawClient::Frame(kvx::kKindAudio, kvx::kStreamLive, 0, "early"), "before a start"},
        {true,
         RawClient::Frame(kvx::kKindAudio, 0, 0, "").substr(0, 12) +
             std::string("\xff\xff\xff\xff"),
         "oversized message kind 3"},
        {true, RawClient::Frame(kvx::kKindAudioSealed, 0, 0, std::string(1501, 'p')),
         "oversized message kind 7 length 1501"},
        {true, RawClient::Frame(kvx::kKindReply, 1, 0, "x"), "unknown message kind 2"},
        {true, RawClient::Frame(kvx::kKindRequest, kvx::kCmdStart, 0, StartText(kUrl)),
         "unexpected message kind 1 command 4 during the talk"},
    };
    for (const Case &c : cases) {
        RawClient bad;
        if (c.started)
            ExpectAccepted(Start(bad));
        else
            ASSERT_TRUE(bad.Connect(port));
        ASSERT_TRUE(bad.SendRaw(c.bytes));
        EXPECT_TRUE(bad.WaitClosed()) << c.logged;
        // The log text tells the cases apart. A closed connection alone would not show that it was
        // closed for the intended reason.
        EXPECT_TRUE(log.WaitFor({c.logged})) << log.All();
        // The talk beside it goes on.
        ExpectRelayed(talker, talker, "still here");
    }
}

TEST_F(RelayTest, ClosesAConnectionThatSendsNoStartInTime) {
    RelayConfig cfg;
    // Shortened so that the test does not sit out the default timeout. It applies to both clients,
    // the silent one and the one that sends something and then stops.
    cfg.startTimeoutMs = 200;
    StartRelay(cfg);
    RawClient idle, partial;
    ASSERT_TRUE(idle.Connect(port));
    ASSERT_TRUE(partial.Connect(port));
    ASSERT_TRUE(
        partial.SendRaw(RawClient::Frame(kvx::kKindRequest, kvx::kCmdStart, 0, "{").substr(0, 20)));
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_TRUE(partial.WaitClosed());
    // Connections are numbered from 1 as they come, and the idle client connects first, so this
    // line is about that one. The other is checked by its close alone.
    EXPECT_TRUE(log.WaitFor({"close #1 (no start request in time)"})) << log.All();
}

TEST_F(RelayTest, AStalledOrNonReadingClientDoesNotHoldUpOthers) {
    RelayConfig cfg;
    // A small bound is reached quickly by a client that does not read. The time limit is switched
    // off with 0, so how fast the machine runs does not decide when audio is dropped.
    cfg.backlogBytes = 64 * 1024;
    cfg.backlogMs = 0; // the backlog in bytes alone, whatever the machine's pace
    StartRelay(cfg);

    // One client stops in the middle of a header, another floods the relay
    // with audio and never reads the echo.
    RawClient stalled;
    ASSERT_TRUE(stalled.Connect(port));
    ASSERT_TRUE(stalled.SendRaw(std::string("\0\0\0", 3)));
    RawClient flooder;
    // Done before Start connects. With little room in the client's own socket the echo piles up in
    // the relay, where the 64 KiB bound applies.
    flooder.ShrinkReceiveBuffer();
    ExpectAccepted(Start(flooder));
    std::atomic<bool> stop{false};
    // The flood must never block for good, or the join below would hang. Waiting at most 50 ms in
    // poll lets the thread notice the stop flag even when the socket takes no more, MSG_DONTWAIT
    // keeps send from waiting, and MSG_NOSIGNAL turns a closed connection into an error instead of
    // a SIGPIPE. EAGAIN just means trying again.
    std::thread flood([&] {
        std::string block =
            RawClient::Frame(kvx::kKindAudio, kvx::kStreamLive, 0, std::string(8000, 'f'));
        pollfd p{flooder.fd(), POLLOUT, 0};
        while (!stop.load())
            if (poll(&p, 1, 50) > 0 &&
                send(flooder.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                errno != EAGAIN)
                break;
    });
    // The flooder is the second connection after the stalled one. Waiting for this line means the
    // third client starts while the relay is already dropping audio for the flooder.
    EXPECT_TRUE(log.WaitFor({"#2 not reading: dropping audio"})) << log.All();

    RawClient talker;
    ExpectAccepted(Start(talker, UrlFor("other", "1")));
    // These round trips run while the flood goes on, and the flag is set only after them. Each one
    // waits for its echo, so a relay held up by either bad client fails here.
    for (int i = 0; i < 50; ++i)
        ExpectRelayed(talker, talker, std::string(320, static_cast<char>(i)));
    stop.store(true);
    flood.join();
}

// ---- Pair talks

TEST_F(RelayTest, PairJoinsTheTwoSidesOfADevAndChannel) {
    RelayConfig cfg;
    cfg.mode = TalkMode::Pair;
    // Four blocks of 300 bytes make 1200, over the bound of 1000. Dropping the oldest leaves 900,
    // so the partner gets blocks 1 to 3, and 300 bytes in one message count as dropped.
    cfg.holdBytes = 1000;
    StartRelay(cfg);
    RawClient a, b, other, third;
    ExpectAccepted(Start(a, UrlFor("door", "1")));
    // Audio of a waiting side is held (the oldest dropped beyond the bound)
    // and reaches the partner when it joins, after its start reply.
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(a.Send(kvx::kKindAudio, kvx::kStreamLive,
                           std::string(300, static_cast<char>('0' + i))));
    // The relay reads a connection's messages in order: once it has logged
    // dropping this one, the audio before it is held.
    ASSERT_TRUE(a.Send(kvx::kKindAudioSealed, kvx::kStreamLive, "x"));
    // The sealed message serves as a marker: it is dropped itself and so adds nothing to the held
    // audio. Without this wait the partner could join before all four blocks were read, and the
    // byte counts would vary.
    ASSERT_TRUE(log.WaitFor({"#1 error: encrypted audio in a plain talk dropped"})) << log.All();
    ExpectAccepted(Start(other, UrlFor("door", "2"))); // another channel: not a partner
    ExpectAccepted(Start(b, UrlFor("door", "1")));
    for (int i = 1; i < 4; ++i) {
        Message m;
        ASSERT_TRUE(b.Read(m));
        EXPECT_EQ(m.body, std::string(300, static_cast<char>('0' + i)));
    }
    ExpectRelayed(a, b, "from a");
    ExpectRelayed(b, a, "from b");
    // By now the pair has exchanged audio in both directions, so anything leaking to the other
    // channel would have had its chance to arrive.
    EXPECT_TRUE(other.QuietFor(200ms));
    // What the hold dropped is counted and logged.
    EXPECT_TRUE(log.WaitFor({"900 held bytes delivered, 300 dropped"})) << log.All();
    EXPECT_EQ(Metric("kvx_relay_audio_hold_dropped_bytes_total"), 300u);
    EXPECT_EQ(Metric("kvx_relay_audio_hold_dropped_messages_total"), 1u);

    // Both places for this dev and channel are taken, so a third client is refused rather than
    // queued or put in place of a side.
    Message busy = Start(third, UrlFor("door", "1"));
    EXPECT_EQ(busy.h.kind, kvx::kKindRefusal);
    EXPECT_EQ(busy.h.code, static_cast<uint32_t>(kvx_relay::kRefuseTalkBusy));

    // When a side leaves, its partner waits for a new one.
    a.Close();
    // Connection 3 is b, as the client on the other channel was the second. The wait is needed
    // before a new partner starts: until the relay has noticed that a left, the pair still counts
    // as full and the newcomer could be refused as busy.
    EXPECT_TRUE(log.WaitFor({"#3 waits for a new partner"})) << log.All();
    RawClient c;
    ExpectAccepted(Start(c, UrlFor("door", "1")));
    ExpectRelayed(c, b, "new partner");
    ExpectRelayed(b, c, "hello");
}

TEST_F(RelayTest, PairCanEndThePartnersTalkWhenOneLeaves) {
    RelayConfig cfg;
    cfg.mode = TalkMode::Pair;
    // A code here makes the relay end the remaining side's talk with that code. The test above
    // leaves it unset, and there the partner stays and waits.
    cfg.peerLeftCode = 9;
    StartRelay(cfg);
    RawClient a, b;
    ExpectAccepted(Start(a));
    ExpectAccepted(Start(b));
    ExpectRelayed(a, b, "last words");
    ASSERT_TRUE(a.Send(kvx::kKindRequest, kvx::kCmdStop, kUrl));
    Message m;
    // The audio was already read by ExpectRelayed, so the next message on b has to be the end of
    // the talk.
    ASSERT_TRUE(b.Read(m));
    EXPECT_EQ(m.h.kind, kvx::kKindEnd);
    EXPECT_EQ(m.h.command, kvx::kCmdEnd);
    EXPECT_EQ(m.h.code, 9u);
    EXPECT_TRUE(b.WaitClosed());
}

TEST_F(RelayTest, ManyPairsAcrossTheLoopsKeepTheirAudioApart) {
    // Each pair's two sides are accepted by different loops in turn; the
    // pair must end up on one, and no block may reach another pair.
    RelayConfig cfg;
    cfg.mode = TalkMode::Pair;
    cfg.workers = 4;
    StartRelay(cfg);
    const int kPairs = 24;
    std::vector<std::unique_ptr<RawClient>> a, b;
    // All first sides are connected and waiting before any second side comes, so the relay has 24
    // open pairs to choose from when it looks for a partner.
    for (int i = 0; i < kPairs; ++i) {
        a.push_back(std::make_unique<RawClient>());
        b.push_back(std::make_unique<RawClient>());
        ExpectAccepted(Start(*a.back(), UrlFor("pair" + std::to_string(i), "1")));
    }
    for (int i = 0; i < kPairs; ++i)
        ExpectAccepted(Start(*b[i], UrlFor("pair" + std::to_string(i), "1")));
    for (int round = 0; round < 3; ++round) {
        // Every client sends before anyone reads, so blocks of all the pairs are under way at
        // once. The tag names pair and round: in round 1 the second side of pair 3 must read
        // "a3/1", and a block from another pair or round does not match.
        for (int i = 0; i < kPairs; ++i) {
            const std::string tag = std::to_string(i) + "/" + std::to_string(round);
            ASSERT_TRUE(a[i]->Send(kvx::kKindAudio, kvx::kStreamLive, "a" + tag));
            ASSERT_TRUE(b[i]->Send(kvx::kKindAudio, kvx::kStreamLive, "b" + tag));
        }
        for (int i = 0; i < kPairs; ++i) {
            const std::string tag = std::to_string(i) + "/" + std::to_string(round);
            Message m;
            ASSERT_TRUE(b[i]->Read(m)) << log.All();
            EXPECT_EQ(m.body, "a" + tag);
            ASSERT_TRUE(a[i]->Read(m)) << log.All();
            EXPECT_EQ(m.body, "b" + tag);
        }
    }
}

// ---- Encrypted talks, against the client side of the crypto library

TEST_F(RelayTest, EncryptedTalkAnswersTheKeyAgreementAndEchoesSealedAudio) {
    RelayConfig cfg;
    cfg.keyMaterial = "shared secret";
    StartRelay(cfg);

    SealedClient client("shared secret");
    RawClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Send(kvx::kKindRequestSealed, kvx::kCmdStart, client.Request(StartText(kUrl))));
    Message reply;
    ASSERT_TRUE(c.Read(reply));
    EXPECT_EQ(reply.h.kind, kvx::kKindReplySealed);
    EXPECT_EQ(reply.h.command, kvx::kCmdStartReply);
    EXPECT_EQ(reply.h.code, 0u);
    std::string text;
    // The sealed reply is opened first, since the key agreement's answer travels inside its text
    // next to the codec.
    ASSERT_TRUE(client.Open(reply.body, text));
    EXPECT_EQ(kvx::LookupCodec(text), 1) << text;
    size_t at = text.find("ecdh=");
    ASSERT_NE(at, std::string::npos) << text;
    // Skips the 5 characters of "ecdh=" and stops before the semicolon. For "ecdh=QUJD;" at
    // position 0 the semicolon is at 9, so 9 - 0 - 5 = 4 characters are taken. Without a semicolon
    // the rest of the text is used.
    std::string b64 = text.substr(at + 5, text.find(';', at) - at - 5);
    // The bound gives the buffer its size before decoding. The length that Base64Decode returns is
    // then used for the package, because the bound may be larger than the data.
    std::vector<unsigned char> answer(kvx::Base64DecodedBound(b64.c_str()));
    int n = kvx::Base64Decode(b64.c_str(), answer.data());
    std::string answerPlain;
    // The decoded answer is a package of its own, and the client must be able to open it as well.
    ASSERT_TRUE(client.Open(
        std::string(reinterpret_cast<char *>(answer.data()), static_cast<size_t>(n)), answerPlain));

    for (int i = 0; i < 5; ++i) {
        std::string audio(320, static_cast<char>(i));
        ASSERT_TRUE(c.Send(kvx::kKindAudioSealed, kvx::kStreamLive, client.Data(audio)));
        Message m;
        ASSERT_TRUE(c.Read(m));
        EXPECT_EQ(m.h.kind, kvx::kKindAudioSealed);
        std::string plain;
        ASSERT_TRUE(client.Open(m.body, plain));
        EXPECT_EQ(plain, audio);
    }
    // Tampered and plain audio are dropped; the talk goes on.
    std::string pkg = client.Data("tampered");
    // Flipping one bit keeps the length and the rest of the package intact, so what fails is the
    // opening and not a check of the size.
    pkg[pkg.size() - 1] ^= 1;
    ASSERT_TRUE(c.Send(kvx::kKindAudioSealed, kvx::kStreamLive, pkg));
    ASSERT_TRUE(c.Send(kvx::kKindAudio, kvx::kStreamLive, "plain"));
    EXPECT_TRUE(log.WaitFor({"audio package does not open"}));
    EXPECT_TRUE(log.WaitFor({"plain audio in an encrypted talk dropped"}));
    ASSERT_TRUE(c.Send(kvx::kKindAudioSealed, kvx::kStreamLive, client.Data("after")));
    // The first message to arrive must be "after". An echo of the tampered or the plain audio
    // would come before it and fail the comparison.
    Message m;
    ASSERT_TRUE(c.Read(m));
    std::string plain;
    ASSERT_TRUE(client.Open(m.body, plain));
    EXPECT_EQ(plain, "after");

    // In an encrypted talk the stop request is sealed too, as the start was.
    ASSERT_TRUE(c.Send(kvx::kKindRequestSealed, kvx::kCmdStop, client.Request(kUrl)));
    ASSERT_TRUE(c.Read(m));
    EXPECT_EQ(m.h.command, kvx::kCmdStop);
    EXPECT_TRUE(c.WaitClosed());
}

TEST_F(RelayTest, EncryptedRelayRefusesPlainStartsAndOtherKeys) {
    RelayConfig cfg;
    cfg.keyMaterial = "shared secret";
    StartRelay(cfg);
    RawClient plain;
    // A relay with a key does not fall back to a plain talk. The code differs from the one for a
    // wrong key below, so a client can tell a missing encryption from a key that does not match.
    Message m = Start(plain);
    EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
    EXPECT_EQ(m.h.code, static_cast<uint32_t>(kvx_relay::kRefuseEncryptionNeeded));

    // The request is properly sealed but with another secret, so the relay cannot open it. It
    // answers with a refusal before closing, rather than just dropping the connection.
    SealedClient stranger("another secret");
    RawClient c;
    ASSERT_TRUE(c.Connect(port));
    ASSERT_TRUE(c.Send(kvx::kKindRequestSealed, kvx::kCmdStart, stranger.Request(StartText(kUrl))));
    ASSERT_TRUE(c.Read(m));
    EXPECT_EQ(m.h.kind, kvx::kKindRefusal);
    EXPECT_EQ(m.h.code, static_cast<uint32_t>(kvx_relay::kRefuseNotOpened));
    EXPECT_TRUE(c.WaitClosed());
}

TEST(RelayConfigTest, OpenRefusesUnusableSettings) {
    struct Case {
        const char *what;
        // A plain function pointer is enough because the lambdas capture nothing. Each changes a
        // fresh configuration, so one case's settings do not reach the next.
        void (*set)(RelayConfig &);
    } cases[] = {
        {"nameless codec by name",
         [](RelayConfig &c) {
             c.codec = 77;
             c.codecByName = true;
         }},
        {"redirect without a host",
         [](RelayConfig &c) {
             c.policy = StartPolicy::Redirect;
             // The port is given so that the host is the one thing missing from the redirect.
             c.redirectPort = 1;
         }},
        {"redirect to an IPv6 host",
         [](RelayConfig &c) {
             c.policy = StartPolicy::Redirect;
             c.redirectHost = "::1";
             c.redirectPort = 1;
         }},
        {"key with a zero byte", [](RelayConfig &c) { c.keyMaterial = std::string("a\0b", 3); }},
        {"bad listen address", [](RelayConfig &c) { c.host = "not-an-address"; }},
    };
    for (const Case &c : cases) {
        RelayConfig cfg;
        cfg.port = 0;
        cfg.log = [](const std::string &) {};
        c.set(cfg);
        kvx_relay::RelayServer relay;
        // An unusable setting shows up as a non-empty text from Open. Run is never called, so
        // there is no thread to stop or join.
        EXPECT_NE(relay.Open(cfg), "") << c.what;
    }
}

} // namespace
