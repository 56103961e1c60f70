// The fixture the hierarchy's unit tests share: the object index, the RTPC manager and the
// pending-action queue installed as the engine's globals (with the registry, the switch manager
// and the state manager when asked), 1024-sample frames at 48 kHz, the test's recording instance manager, and
// the nodes and game objects a test makes. At the end everything is released and checked: no index entry, no
// game-parameter subscription and no test node left, the default pool as it was.
#pragma once

#include "TestNodes.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuContainer.h"
#include "hierarchy/AuContinuation.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "hierarchy/AuSound.h"
#include "parameters/AuRTPCMgr.h"
#include "parameters/AuStateMgr.h"
#include "parameters/AuSwitchMgr.h"

#include <AuDefaultPoolTest.h>
#include <bankgen/Records.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <new>
#include <vector>

namespace hierarchytest {

class HierarchyFixture : public AuDefaultPoolTest {
protected:
    // `gameSyncs`: the registry, the switch manager and the state manager are installed too.
    explicit HierarchyFixture(bool gameSyncs = false) : m_bGameSyncs(gameSyncs) {}

    // The instance manager that the plays reach.
    virtual IAuNodeInstances& Instances() = 0;

    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        nodetest::g_live = 0;
        nodetest::g_trace.clear();
        g_pIndex = &m_index;
        m_index.Init();
        g_pRTPCMgr = &m_rtpc;
        ASSERT_EQ(m_rtpc.Init(), AuResultSuccess);
        if (m_bGameSyncs) {
            g_pRegistryMgr = &m_registry;
            ASSERT_EQ(m_registry.Init(), AuResultSuccess);
            g_pSwitchMgr = &m_switches;
            ASSERT_EQ(m_switches.Init(), AuResultSuccess);
            g_pStateMgr = &m_states;
            ASSERT_EQ(m_states.Init(), AuResultSuccess);
        }
        g_pNodeInstances = &Instances();
        ASSERT_EQ(m_audio.Init(4096), AuResultSuccess);
        g_pAudioMgr = &m_audio;
        SetOutputTiming(1024);
        SetOutputSampleRate(48000);
        win32test::ResetRandScript();
    }
    void TearDown() override {
        m_audio.Term();
        g_pAudioMgr = nullptr;
        // Containers before the children they hold.
        for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it)
            (*it)->Release();
        m_objects.clear();
        for (CAuRegisteredObj* object : m_gameObjects)
            object->Release();
        m_gameObjects.clear();
        g_pNodeInstances = nullptr;
        win32test::ResetRandScript();
        EXPECT_EQ(nodetest::g_live.load(), 0);
        if (m_bGameSyncs) {
            m_states.Term();
            g_pStateMgr = nullptr;
            m_switches.Term();
            g_pSwitchMgr = nullptr;
            m_registry.Term();
            g_pRegistryMgr = nullptr;
        }
        EXPECT_EQ(m_rtpc.SubscriptionCount(), 0u) << "a node or a layer left a subscription";
        m_rtpc.Term();
        g_pRTPCMgr = nullptr;
        for (u32 table = 0; table < AuIndexTableCount; ++table)
            EXPECT_EQ(m_index.Table(AuIndexTableId(table)).Count(), 0u) << table;
        m_index.Term();
        g_pIndex = nullptr;
        EXPECT_EQ(Used(), m_usedAtStart);
        AuDefaultPoolTest::TearDown();
    }

    static bankgen::Bytes Encode(const bankgen::Record& record, u32 bankID = 0) {
        bankgen::EncodeContext ctx;
        if (bankID) ctx.bankId = bankID;
        bankgen::Bytes out = bankgen::EncodePayload(record, ctx);
        EXPECT_TRUE(ctx.errors.empty()) << ctx.errors.front();
        return out;
    }
    // Sounds with an in-memory source, kept until the end of the test.
    void Sounds(std::initializer_list<u32> ids) {
        for (u32 id : ids) {
            bankgen::SoundRecord record;
            record.id = id;
            record.source.sourceId = id + 1;
            record.source.inMemorySize = 64;
            const bankgen::Bytes payload = Encode(record);
            CAuSound* sound = CAuSound::Create(id);
            ASSERT_EQ(sound->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
                      AuResultSuccess);
            m_objects.push_back(sound);
        }
    }
    // Read as the loader reads it: a refused record leaves no object behind.
    template <class T>
    T* Load(const bankgen::Bytes& payload, const AuHierarchyLoaderEntry& entry, AURESULT* result = nullptr) {
        const u32 id = payload[0] | payload[1] << 8 | payload[2] << 16 | u32(payload[3]) << 24;
        CAuIndexable* object = entry.create(id, payload.data(), static_cast<u32>(payload.size()));
        const AURESULT read = entry.read(*object, payload.data(), static_cast<u32>(payload.size()), false);
        if (result) *result = read;
        if (read != AuResultSuccess) {
            object->Release();
            return nullptr;
        }
        m_objects.push_back(object);
        return static_cast<T*>(object);
    }
    template <class T>
    T* Load(const bankgen::Record& record, const AuHierarchyLoaderEntry& entry, AURESULT* result = nullptr) {
        return Load<T>(Encode(record), entry, result);
    }
    // The walk of `walking` as it stands once it picked its first item, whose play `params` becomes
    // (its path); the caller releases the list. Null when the walk cannot be made.
    static CAuContinuationList* WalkAtItsFirstItem(CAuRandomSequenceContainer& walking,
                                                   AuNodePlayParams& params) {
        CAuContinuationList* list = CAuContinuationList::Create();
        auto* position =
            list && list->Append(walking, AuLoopRecord{}, 0) ? CAuSequencePlaylistState::Create() : nullptr;
        if (!position) {
            if (list) list->Release();
            return nullptr;
        }
        position->current = 0;
        list->At(0).pState = position;
        list->At(0).bPicked = true;
        params.path.Push(0, true);
        return list;
    }
    // A game object of the test's own, released at the end.
    CAuRegisteredObj* GameObject(u32 id) {
        auto* object =
            new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(id);
        m_gameObjects.push_back(object);
        return object;
    }

    CAuObjectIndex m_index;
    CAuRTPCMgr m_rtpc;
    CAuRegistryMgr m_registry;
    CAuSwitchMgr m_switches;
    CAuStateMgr m_states;
    CAuAudioMgr m_audio;
    std::vector<CAuIndexable*> m_objects;
    std::vector<CAuRegisteredObj*> m_gameObjects;

private:
    bool m_bGameSyncs;
};

} // namespace hierarchytest
