// The fixture of the C-ABI suites: the library started, one handle with the
// recorder's callbacks and a fake talk server; the handle is destroyed and
// the library ended afterwards (a test that destroys the handle itself sets
// it to NULL).
#ifndef KVX_TESTS_API_API_TALK_H
#define KVX_TESTS_API_API_TALK_H

#include <gtest/gtest.h>

#include "fake_talk_server.h"
#include "kvx_client_lib.h"
#include "talk_events.h"

namespace kvxtest {

class ApiTalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(KVXCLN_InitLib(), 0);
        talk = KVXCLN_CreateTalk();
        ASSERT_NE(talk, nullptr);
        ASSERT_EQ(KVXCLN_SetMsgCallBack(talk, &CallbackRecorder::OnMessage, &rec), 0);
        ASSERT_EQ(KVXCLN_SetDataCallBack(talk, &CallbackRecorder::OnData, &rec), 0);
    }
    void TearDown() override {
        if (talk != nullptr) {
            EXPECT_EQ(KVXCLN_DestroyTalk(talk), 0);
        }
        EXPECT_EQ(KVXCLN_FiniLib(), 0);
    }

    FakeTalkServer server;
    CallbackRecorder rec;
    void *talk = nullptr;
};

} // namespace kvxtest

#endif
