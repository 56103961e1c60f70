// The ring, the listeners, the RTPC manager and the game-object registry with the object
// message handlers: what the registry's and the game parameters' message tests stand on.
#pragma once

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuListener.h"
#include "core/AuMsgPayloads.h"
#include "core/AuRegistryMgr.h"
#include "core/AuRegistryMsgHandlers.h"
#include "parameters/AuRTPCMgr.h"

#include <AuDefaultPoolTest.h>

#include <gtest/gtest.h>

class RegistryFixture : public AuDefaultPoolTest {
public:
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        g_LEngineDefaultPoolId = AU::MemoryMgr::CreatePool(nullptr, 1u << 16, 64, AuPoolAttrMalloc, 16);
        ASSERT_NE(g_LEngineDefaultPoolId, AU_INVALID_POOL_ID);
        m_liveAtStart = CAuRegisteredObj::LiveCount();
        ASSERT_EQ(m_mgr.Init(8192), AuResultSuccess);
        AuRegisterObjectMsgHandlers(m_mgr);
        CAuListener::Instance().Init();
        StartBeforeRTPC();
        g_pRTPCMgr = &m_rtpc;
        ASSERT_EQ(m_rtpc.Init(), AuResultSuccess);
        StartBeforeRegistry();
        g_pRegistryMgr = &m_registry;
        ASSERT_EQ(m_registry.Init(), AuResultSuccess);
    }
    void TearDown() override {
        m_registry.Term();
        g_pRegistryMgr = nullptr;
        EXPECT_EQ(CAuRegisteredObj::LiveCount(), m_liveAtStart);
        m_rtpc.Term();
        g_pRTPCMgr = nullptr;
        StopAfterRTPC();
        CAuListener::Instance().Term();
        m_mgr.Term();
        AU::MemoryMgr::DestroyPool(g_LEngineDefaultPoolId);
        g_LEngineDefaultPoolId = AU_INVALID_POOL_ID;
        EXPECT_EQ(Used(), m_usedAtStart);
        AuDefaultPoolTest::TearDown();
    }

    template <class Payload> void Post(u16 type, const Payload& payload) {
        AuQueuedMsg* msg = m_mgr.ReserveQueue(type, AuQueuedMsgSize<Payload>());
        ASSERT_NE(msg, nullptr);
        msg->As<Payload>() = payload;
        m_mgr.PublishMsg(msg);
    }
    void Register(u32 id, u32 mask = 1) {
        Post(AuQueuedMsgType_RegisterGameObj, AuMsgRegisterGameObj{id, mask, 0});
    }

protected:
    // What a test adds to the managers it stands on, in the order the engine starts them.
    virtual void StartBeforeRTPC() {}
    virtual void StartBeforeRegistry() {}
    virtual void StopAfterRTPC() {}

    CAuAudioMgr m_mgr;
    CAuRTPCMgr m_rtpc;
    CAuRegistryMgr m_registry;
    u32 m_liveAtStart = 0;
};
