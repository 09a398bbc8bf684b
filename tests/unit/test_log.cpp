// The log facility: line format, switch and sink, message and name limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kvx_log.h"

namespace {

// Held around every access to gLines, because a sink may be called from a thread other than the
// test's.
std::mutex gLinesLock;
std::vector<std::string> gLines;

// Copies the text, so the recorded line does not depend on the writer's buffer after the call
// returns.
int KVXLOG_CALL RecordLine(const char *line) {
    std::lock_guard<std::mutex> g(gLinesLock);
    gLines.emplace_back(line);
    return 0;
}

// Gives a fixed date with single-digit parts, which makes the zero padding visible: 9:05:04 must
// come out as 09:05:04. The last field, the milliseconds, is 0 but is not what the tests compare
// with.
bool FixedLocalTime(int64_t, kvx::LogTime *out) {
    *out = kvx::LogTime{2026, 3, 7, 9, 5, 4, 0};
    return true;
}

bool FailingLocalTime(int64_t, kvx::LogTime *out) {
    // Garbage that the writer must not use once the conversion failed.
    *out = kvx::LogTime{1999, 12, 31, 23, 59, 59, 999};
    return false;
}

// "%03u" of the system clock's milliseconds at pos, then rest.
void ExpectMillisThen(const std::string &line, size_t pos, const std::string &rest) {
    // Protects the indexing and substr below. A failed ASSERT leaves only this helper, not the
    // calling test. With the head "2026-03-07 09:05:04," pos is 20, the digits are at 20 to 22 and
    // rest starts at 23.
    ASSERT_GE(line.size(), pos + 3 + rest.size()) << line;
    for (size_t i = pos; i < pos + 3; ++i) EXPECT_TRUE(line[i] >= '0' && line[i] <= '9') << line;
    // Compares up to the end of the line, so extra text such as a trailing newline would fail.
    EXPECT_EQ(line.substr(pos + 3), rest);
}

// Fixture for tests that go through the process-wide switch, sink and time hook. The LogFormat
// tests do without it, because FormatLogLine takes all its input as arguments.
class LogTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::lock_guard<std::mutex> g(gLinesLock);
        gLines.clear();
    }
    // These settings outlast a test, so each is put back here. GoogleTest also runs TearDown after
    // a failed ASSERT, which keeps one failure from leaking into the next test.
    void TearDown() override {
        SetKVXLogSwitch(0);
        InitKVXLogCallback(nullptr);
        kvx::SetLocalTimeHookForTesting(nullptr);
    }
    // Returns a copy, so the lock is not held while a test examines the lines.
    static std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> g(gLinesLock);
        return gLines;
    }
};

TEST(LogFormat, LevelsGiveExactLinesOrNothing) {
    const kvx::LogTime t{2026, 3, 7, 9, 5, 4, 42};
    struct Case {
        int level;
        const char *expected;
    } cases[] = {
        {0, "2026-03-07 09:05:04,042 INFO I/kvx_client_proxy <CTalkClnSession::ConnetKVX>|<123>\t"
            "paras.relay.7300, isipv6.0, isipv4.1"},
        {1, "2026-03-07 09:05:04,042 ERROR I/kvx_client_proxy <CTalkClnSession::ConnetKVX>|<123>\t"
            "paras.relay.7300, isipv6.0, isipv4.1"},
        {2, ""},
        {-1, ""},
    };
    for (const Case &c : cases) {
        char line[kvx::kLogLineSize];
        // For levels 2 and -1 the formatter must write the terminator itself. Without this fill, a
        // buffer that happened to start with zero would pass as an empty line.
        std::memset(line, 'Z', sizeof(line));
        kvx::FormatLogLine(line, c.level, "CTalkClnSession::ConnetKVX", 123,
                           "paras.relay.7300, isipv6.0, isipv4.1", t);
        EXPECT_STREQ(line, c.expected) << "level " << c.level;
    }
}

TEST(LogFormat, OverlongFunctionNameIsCutAndMessageKeptWhole) {
    const kvx::LogTime t{2026, 12, 31, 23, 59, 59, 999};
    const std::string func(2000, 'f');
    const std::string message(kvx::kLogMessageMax, 'm');
    char line[kvx::kLogLineSize];
    // The line number is the smallest int, written as a subtraction because 2147483648 does not
    // fit in an int. Its eleven characters and the full-length message leave the function name as
    // the part that has to give way.
    kvx::FormatLogLine(line, 1, func.c_str(), -2147483647 - 1, message.c_str(), t);

    const std::string s(line);
    const std::string head = "2026-12-31 23:59:59,999 ERROR I/kvx_client_proxy <";
    const std::string tail = ">|<-2147483648>\t" + message;
    // The line fills the buffer exactly, with one byte left for the terminator.
    ASSERT_EQ(s.size(), kvx::kLogLineSize - 1);
    EXPECT_EQ(s.compare(0, head.size(), head), 0);
    // Keeps the unsigned subtractions below from wrapping round.
    ASSERT_GE(s.size(), head.size() + tail.size());
    EXPECT_EQ(s.substr(s.size() - tail.size()), tail);
    // Everything between head and tail must be the shortened name, with no cut marker or stray
    // byte.
    EXPECT_EQ(s.substr(head.size(), s.size() - head.size() - tail.size()),
              std::string(s.size() - head.size() - tail.size(), 'f'));
}

TEST_F(LogTest, SwitchOnWithSinkDeliversOneFormattedLine) {
    kvx::SetLocalTimeHookForTesting(FixedLocalTime);
    EXPECT_EQ(InitKVXLogCallback(RecordLine), 0);
    SetKVXLogSwitch(7); // any non-zero value is on
    KVXWriteLog(0, "Caller", 42, "paras.%s.%d", "relay", 7300);

    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string head = "2026-03-07 09:05:04,";
    ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    ExpectMillisThen(lines[0], head.size(),
                     " INFO I/kvx_client_proxy <Caller>|<42>\tparas.relay.7300");
}

TEST_F(LogTest, NothingDeliveredWhenSwitchOffOrNoSink) {
    InitKVXLogCallback(RecordLine);
    // The sink is already set, so the silence checked below can only come from the switch.
    SetKVXLogSwitch(0);
    KVXWriteLog(0, "f", 1, "off");
    EXPECT_TRUE(Lines().empty());

    // Delivery with the same sink shows that the setup works, and gives the count of 1 that must
    // not grow once the sink is removed.
    SetKVXLogSwitch(1);
    KVXWriteLog(0, "f", 2, "on");
    EXPECT_EQ(Lines().size(), 1u);

    // Removing the sink stops delivery; the call still answers 0.
    EXPECT_EQ(InitKVXLogCallback(nullptr), 0);
    KVXWriteLog(0, "f", 3, "no sink");
    KVXWriteLog(1, "f", 4, "no sink");
    EXPECT_EQ(Lines().size(), 1u);
}

TEST_F(LogTest, OtherLevelDeliversEmptyLine) {
    InitKVXLogCallback(RecordLine);
    SetKVXLogSwitch(1);
    // An unknown level still reaches the sink, with an empty line, unlike a switched-off log,
    // which does not call it at all.
    KVXWriteLog(2, "f", 1, "ignored %d", 5);
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "");
}

TEST_F(LogTest, LongMessageKeepsFirst1023Characters) {
    InitKVXLogCallback(RecordLine);
    SetKVXLogSwitch(1);
    const std::string longText = std::string(1023, 'a') + std::string(500, 'b');
    // The format is only two characters long, so the limit is seen to apply to the expanded
    // message.
    KVXWriteLog(0, "f", 1, "%s", longText.c_str());
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string expectedEnd = "<f>|<1>\t" + std::string(1023, 'a');
    ASSERT_GE(lines[0].size(), expectedEnd.size());
    // The line must end in the 1023 letters a, so keeping even one b would fail.
    EXPECT_EQ(lines[0].substr(lines[0].size() - expectedEnd.size()), expectedEnd);
}

TEST_F(LogTest, FailedLocalTimeGivesZeroDateWithClockMillis) {
    kvx::SetLocalTimeHookForTesting(FailingLocalTime);
    InitKVXLogCallback(RecordLine);
    SetKVXLogSwitch(1);
    KVXWriteLog(1, "f", 9, "x");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // The year is printed without padding, so zero gives one digit while the other parts keep two.
    // The milliseconds still come from the clock.
    const std::string head = "0-00-00 00:00:00,";
    ASSERT_EQ(lines[0].compare(0, head.size(), head), 0) << lines[0];
    ExpectMillisThen(lines[0], head.size(), " ERROR I/kvx_client_proxy <f>|<9>\tx");
}

TEST_F(LogTest, RealLocalTimeGivesPlausibleDate) {
    InitKVXLogCallback(RecordLine);
    SetKVXLogSwitch(1);
    KVXWriteLog(0, "f", 1, "now");
    auto lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Starting values are outside the ranges checked below, so a field that was never filled in
    // cannot pass.
    unsigned y = 0, mo = 0, d = 0, h = 99, mi = 99, s = 99, ms = 9999;
    ASSERT_EQ(std::sscanf(lines[0].c_str(), "%u-%u-%u %u:%u:%u,%u", &y, &mo, &d, &h, &mi, &s, &ms),
              7)
        << lines[0];
    EXPECT_GE(y, 2024u);
    // Second 60 is let through because local time may report a leap second.
    EXPECT_TRUE(mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h < 24 && mi < 60 && s <= 60 &&
                ms < 1000)
        << lines[0];
}

// The sink may be entered from several threads at once; run under
// ThreadSanitizer this also shows the switch and sink reads race-free.
TEST_F(LogTest, ConcurrentWritersEachDeliverTheirLines) {
    std::atomic<int> count{0};
    // A lambda converts to a plain function pointer only if it captures nothing, so the sink
    // reaches the local count through this static. The count must therefore outlive every writer.
    static std::atomic<int> *counter;
    counter = &count;
    InitKVXLogCallback([](const char *line) -> int {
        if (std::strstr(line, "worker") != nullptr)
            counter->fetch_add(1, std::memory_order_relaxed);
        return 0;
    });
    SetKVXLogSwitch(1);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // i is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([i] {
            for (int n = 0; n < 200; ++n)
                KVXWriteLog(n % 2, "worker", n, "worker %d line %d", i, n);
        });
    }
    SetKVXLogSwitch(1); // a concurrent store of the same value
    // Joining makes the relaxed increments visible to the load below: 4 threads times 200 lines
    // gives 800.
    for (auto &t : threads) t.join();
    EXPECT_EQ(count.load(), 800);
}

} // namespace
