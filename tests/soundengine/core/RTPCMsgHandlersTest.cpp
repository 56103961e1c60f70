// The game-parameter messages from the ring into the RTPC manager: the global ID, registered
// objects (held for the call only) and unknown ones, the transitions they carry, and resets.
#include "RegistryFixture.h"
#include "core/AuThreads.h"
#include "core/AuTransitionMgr.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

// The game object ID that routes a message to the global key, AuRTPCKey{}; kObject is registered
// by SetUp and kUnknown never is.
constexpr u32 kGlobal = 0xFFFFFFFF;
constexpr u32 kParam = 700;
constexpr u32 kObject = 10;
constexpr u32 kUnknown = 11;

class RTPCMsgHandlersTest : public RegistryFixture {
public:
    // The Pass lets the registration be processed before the lookup; the reference taken to get
    // the pointer is given back at once, so later RefCount checks of 1 show whether a handler kept
    // one.
    void SetUp() override {
        RegistryFixture::SetUp();
        Register(kObject);
        Pass();
        m_object = m_registry.GetObjAndAddref(kObject);
        ASSERT_NE(m_object, nullptr);
        m_object->Release();
    }
    // The handlers reach the transition manager through the global set here; StopAfterRTPC clears
    // it after Term.
    void StartBeforeRTPC() override {
        AuRegisterRTPCMsgHandlers(m_mgr);
        ASSERT_EQ(m_transitions.Init(0), AuResultSuccess);
        m_transitions.SetOutputTiming(21, 1024);
        g_pTransitionMgr = &m_transitions;
    }
    void StopAfterRTPC() override {
        m_transitions.Term();
        g_pTransitionMgr = nullptr;
    }

    // The messages of one audio frame.
    void Pass() {
        m_mgr.RenderAudio();
        CAuMainLock lock;
        m_mgr.ProcessMsgQueue();
    }
    // Audio frames: the transitions advance.
    void Frames(u32 count) {
        for (u32 i = 0; i < count; ++i)
            m_transitions.ProcessTransitionsList(++m_frame);
    }
    f32 Value(const AuRTPCKey& key) const { return m_rtpc.GetRTPCValue(kParam, key); }
    // playingID 0 keys the object as a whole; any other ID keys one sound of it.
    AuRTPCKey ObjectKey(AuPlayingID playingID = 0) const {
        AuRTPCKey key(m_object);
        key.playingID = playingID;
        return key;
    }

    CAuTransitionMgr m_transitions;
    CAuRegisteredObj* m_object = nullptr;
    u32 m_frame = 0;
};

TEST_F(RTPCMsgHandlersTest, ASetReachesTheGlobalKeyOrTheObjectWithItsPlayingID) {
    // Three keys in one pass: global, object, and the object's playing ID 42.
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 7.0f, kGlobal, 0});
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 3.0f, kObject, 0});
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 5.0f, kObject, 42});
    Pass();
    EXPECT_EQ(Value(AuRTPCKey{}), 7.0f);
    EXPECT_EQ(Value(ObjectKey()), 3.0f);
    EXPECT_EQ(Value(ObjectKey(42)), 5.0f);
    EXPECT_EQ(Value(ObjectKey(43)), 3.0f); // another sound of the object inherits the object's value
    // The object is held for the call only.
    EXPECT_EQ(m_object->RefCount(), 1u);
}

TEST_F(RTPCMsgHandlersTest, AMessageForAnUnknownObjectIsSkipped) {
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 7.0f, kGlobal, 0});
    Pass();
    // The parameter count after a known set is the baseline each unknown message must leave
    // unchanged.
    const u32 params = m_rtpc.ParamCount();
    const std::function<void()> posts[] = {
        [&] {
            Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam + 1, 1.0f, kUnknown, 0});
        },
        [&] {
            Post(AuQueuedMsgType_SetRTPCWithTransition,
                 AuMsgSetRTPCWithTransition{kParam + 1, 1.0f, kUnknown, 0, 100, AuCurveInterpolation_Linear,
                                            false});
        },
        [&] {
            Post(AuQueuedMsgType_ResetRTPC, AuMsgResetRTPC{kParam, kUnknown, 0});
        },
        [&] {
            Post(AuQueuedMsgType_ResetRTPCWithTransition,
                 AuMsgResetRTPCWithTransition{kParam, kUnknown, 0, 100, AuCurveInterpolation_Linear, false});
        },
    };
    // Ten frames after each pass give any transition it started time to show in the value and in
    // the transition count.
    for (const auto& post : posts) {
        post();
        Pass();
        Frames(10);
        // No parameter was made for it, and nothing of the global value moved.
        EXPECT_EQ(m_rtpc.ParamCount(), params);
        EXPECT_EQ(Value(AuRTPCKey{}), 7.0f);
        EXPECT_EQ(m_transitions.Count(0), 0u);
    }
}

TEST_F(RTPCMsgHandlersTest, ASetWithATransitionMovesFrameByFrame) {
    // 500 ms from the default 0 to 48.
    Post(AuQueuedMsgType_SetRTPCWithTransition,
         AuMsgSetRTPCWithTransition{kParam, 48.0f, kObject, 0, 500, AuCurveInterpolation_Linear, false});
    Pass();
    EXPECT_EQ(Value(ObjectKey()), 0.0f); // from the default, at the next frame
    Frames(12);
    // 500 ms spans 24 frames here, so after 12 frames the linear ramp is at 48 * 12 / 24 = 24; the
    // global key stays untouched.
    EXPECT_FLOAT_EQ(Value(ObjectKey()), 24.0f); // half of 24 buffers
    EXPECT_EQ(Value(AuRTPCKey{}), 0.0f);
    // After 23 frames the value is still short of 48; the 24th lands it and ends the transition.
    Frames(11);
    EXPECT_LT(Value(ObjectKey()), 48.0f);
    Frames(1);
    EXPECT_EQ(Value(ObjectKey()), 48.0f);
    EXPECT_EQ(m_transitions.Count(0), 0u);
    EXPECT_EQ(m_object->RefCount(), 1u);
}

TEST_F(RTPCMsgHandlersTest, ANegativeTimeSetsAtOnce) {
    // A time of -100 skips the transition entirely.
    Post(AuQueuedMsgType_SetRTPCWithTransition,
         AuMsgSetRTPCWithTransition{kParam, 9.0f, kGlobal, 0, -100, AuCurveInterpolation_Linear, false});
    Pass();
    EXPECT_EQ(Value(AuRTPCKey{}), 9.0f);
    EXPECT_EQ(m_transitions.Count(0), 0u);
}

TEST_F(RTPCMsgHandlersTest, TheBypassFlagSkipsTheParametersOwnRamp) {
    // 10 units per second: 0 to 10 takes a second of its own.
    ASSERT_EQ(m_rtpc.SetRampingParams(kParam, AuRTPCRampKind_Rate, 10.0f, 10.0f), AuResultSuccess);
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 10.0f, kGlobal, 0});
    // Time 0 with the bypass flag true: the object jumps to 10, while the plain global set rises
    // at the ramp rate.
    Post(AuQueuedMsgType_SetRTPCWithTransition,
         AuMsgSetRTPCWithTransition{kParam, 10.0f, kObject, 0, 0, AuCurveInterpolation_Linear, true});
    Pass();
    EXPECT_EQ(Value(ObjectKey()), 10.0f);
    EXPECT_EQ(Value(AuRTPCKey{}), 0.0f);
    // 24 frames are half a second, so the global value is near 10 * 0.5 = 5.
    Frames(24);
    EXPECT_GT(Value(AuRTPCKey{}), 4.0f);
    EXPECT_LT(Value(AuRTPCKey{}), 6.0f);
}

TEST_F(RTPCMsgHandlersTest, AResetMovesToTheInheritedValueAndDropsTheObjectsOwn) {
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 20.0f, kGlobal, 0});
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 68.0f, kObject, 0});
    Pass();
    // Moves the object from its 68 to the inherited global 20 over 500 ms, 24 frames.
    Post(AuQueuedMsgType_ResetRTPCWithTransition,
         AuMsgResetRTPCWithTransition{kParam, kObject, 0, 500, AuCurveInterpolation_Linear, false});
    Pass();
    Frames(12);
    // Halfway: 68 - (68 - 20) * 12 / 24 = 44.
    EXPECT_FLOAT_EQ(Value(ObjectKey()), 44.0f);
    Frames(12);
    EXPECT_EQ(Value(ObjectKey()), 20.0f);
    // Gone: the object follows the global value again.
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 30.0f, kGlobal, 0});
    Pass();
    EXPECT_EQ(Value(ObjectKey()), 30.0f);

    Post(AuQueuedMsgType_ResetRTPC, AuMsgResetRTPC{kParam, kGlobal, 0});
    Pass();
    // Resetting the global key returns it to the default 0, and the object, with no value of its
    // own, follows.
    EXPECT_EQ(Value(AuRTPCKey{}), 0.0f);
    EXPECT_EQ(Value(ObjectKey()), 0.0f);
    EXPECT_EQ(m_object->RefCount(), 1u);
}

TEST_F(RTPCMsgHandlersTest, AnImmediateResetOfAnObjectLeavesTheGlobalValue) {
    // All three messages are handled in post order in one pass: the object's 68 is set, then
    // dropped, leaving the global 20.
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 20.0f, kGlobal, 0});
    Post(AuQueuedMsgType_SetRTPC, AuMsgSetRTPC{kParam, 68.0f, kObject, 0});
    Post(AuQueuedMsgType_ResetRTPC, AuMsgResetRTPC{kParam, kObject, 0});
    Pass();
    EXPECT_EQ(Value(ObjectKey()), 20.0f);
    EXPECT_EQ(Value(AuRTPCKey{}), 20.0f);
}

} // namespace
