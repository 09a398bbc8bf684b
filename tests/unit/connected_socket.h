// A test base: a runtime socket connected to the fake talk server, which
// accepts it and then leaves it alone (sends nothing, reads nothing unless
// the test scripts it).
#ifndef KVX_TESTS_CONNECTED_SOCKET_H
#define KVX_TESTS_CONNECTED_SOCKET_H

#include <gtest/gtest.h>

#include "bek.h"
#include "fake_talk_server.h"

class ConnectedSocketTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(BEK_Init(), 0);
        sock = BEK_CreateSocket(BEK_AF_INET, BEK_SOCK_STREAM, BEK_IPPROTO_TCP);
        ASSERT_GE(sock, 0);
        BEK_SockAddr addr;
        ASSERT_EQ(BEK_MakeAddrByString(BEK_AF_INET, "127.0.0.1", server.port(), &addr), 0);
        server.Accept();
        ASSERT_EQ(BEK_ConnectWithTimeOut(sock, &addr, 10000), 0);
        ASSERT_TRUE(server.WaitIdle());
    }
    void TearDown() override {
        if (sock >= 0) BEK_CloseSocket(sock, 0);
        BEK_Fini();
    }

    kvxtest::FakeTalkServer server;
    BEK_SOCKET sock = -1;
};

#endif
