// The fixture the music unit tests share: the playing manager, the audio manager and the transition
// manager (1024-sample frames) installed as the engine's globals, the music engine and the test's
// trigger registry; with `indexed`, also the object index, the RTPC manager, 48 kHz output and the
// core hierarchy loaders, for tests that load nodes. At the end the music engine's last frame lets
// every root go, the managers are ended in reverse and the default pool must be as it was.
#pragma once

#include "MusicFakes.h"

#include "core/AuAudioMgr.h"
#include "core/AuMsgPayloads.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPlayingMgr.h"
#include "core/AuTransitionMgr.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "music/AuMusicEngine.h"
#include "music/AuMusicTriggers.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/MusicEngine.h>
#include <AuDefaultPoolTest.h>

#include <vector>

namespace au_test {

class MusicManagersFixture : public AuDefaultPoolTest {
protected:
    explicit MusicManagersFixture(bool indexed) : m_bIndexed(indexed) {}

    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        if (m_bIndexed) {
            g_pIndex = &m_index;
            m_index.Init();
            g_pRTPCMgr = &m_rtpc;
            ASSERT_EQ(m_rtpc.Init(), AuResultSuccess);
        }
        ASSERT_EQ(m_playing.Init(), AuResultSuccess);
        g_pPlayingMgr = &m_playing;
        ASSERT_EQ(m_audio.Init(1u << 16), AuResultSuccess);
        g_pAudioMgr = &m_audio;
        ASSERT_EQ(m_transitions.Init(16), AuResultSuccess);
        m_transitions.SetOutputTiming(21, 1024);
        g_pTransitionMgr = &m_transitions;
        g_uNumSamplesPerFrame = 1024;
        AuMusicSettings settings{1.0f};
        if (m_bIndexed) {
            SetOutputSampleRate(48000);
            AuInstallCoreHierarchyLoaders();
        }
        ASSERT_NE(MusicEngineCreate(m_bIndexed ? &settings : nullptr), nullptr);
        m_engine = g_pMusicEngine.load();
        AuSetTriggerRegistry(&m_triggers);
    }
    void TearDown() override {
        BeforeMusicEnds();
        // The sound engine's last call of its callbacks: every root is let go and the engine freed.
        MusicFrameCallback(true);
        AfterMusicEnds();
        AuSetTriggerRegistry(nullptr);
        if (m_bIndexed) {
            EXPECT_EQ(m_index.Table(AuIndexNodes).Count(), 0u);
            m_index.Term();
            g_pIndex = nullptr;
        }
        g_pTransitionMgr = nullptr;
        m_transitions.Term();
        g_pAudioMgr = nullptr;
        m_audio.Term();
        g_pPlayingMgr = nullptr;
        m_playing.Term();
        if (m_bIndexed) {
            m_rtpc.Term();
            g_pRTPCMgr = nullptr;
        }
        EXPECT_EQ(Used(), m_usedAtStart);
        AuDefaultPoolTest::TearDown();
    }
    // What the test holds that the engine's end must not find still playing.
    virtual void BeforeMusicEnds() {}
    // What the test loaded or changed, given back once no root plays it.
    virtual void AfterMusicEnds() {}

    // One audio pass: the transitions, then the music.
    void Frame() {
        m_transitions.ProcessTransitionsList(++m_frame);
        MusicFrameCallback(false);
    }
    // The messages posted so far, in order.
    std::vector<const AuQueuedMsg*> Posted() {
        std::vector<const AuQueuedMsg*> found;
        m_audio.VisitQueuedMsgs(
            [](void* context, const AuQueuedMsg& msg) {
                static_cast<std::vector<const AuQueuedMsg*>*>(context)->push_back(&msg);
            },
            &found);
        return found;
    }
    std::vector<AuMsgSetState> StateMessages() {
        std::vector<AuMsgSetState> found;
        for (const AuQueuedMsg* msg : Posted())
            if (msg->type == AuQueuedMsgType_SetState) found.push_back(msg->As<AuMsgSetState>());
        return found;
    }

    CAuObjectIndex m_index;
    CAuRTPCMgr m_rtpc;
    CAuPlayingMgr m_playing;
    CAuAudioMgr m_audio;
    CAuTransitionMgr m_transitions;
    CAuMusicEngine* m_engine = nullptr;
    RecordingTriggers m_triggers;
    u32 m_frame = 0;

private:
    bool m_bIndexed;
};

} // namespace au_test
