/*
 * Tests of the RTPC manager, the fixture's `mgr`, through small recording subscribers that log
 * every value, curve output, filter and refresh the manager pushes to them. The fixture helpers
 * `Set`, `Get` and `Subscribe` wrap `SetRTPCInternal`, `GetRTPCValue` and `SubscribeRTPC` with
 * defaults: the global key, kParam, the identity curve and single mode. Values are set globally or
 * at object keys, `Frame()` advances the transition list so ramps and fades move, and each test
 * compares the recorded deliveries, the read values, `ParamCount` and pool usage from `Used()`.
 * Frames are about 21 ms, so a 500 ms ramp takes 24 frames.
 */
#include "RTPCMgrFixture.h"
#include "core/AuTransitionMgr.h"
#include "parameters/AuKeyedParamIds.h"
#include "parameters/AuRTPCMgr.h"

#include <AuDefaultPoolTest.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

// Two bytes whose distinct addresses serve as game-object keys; these tests only pass them in keys
// and compare them.
char g_objects[2];
CAuRegisteredObj* const kA = reinterpret_cast<CAuRegisteredObj*>(&g_objects[0]);
CAuRegisteredObj* const kB = reinterpret_cast<CAuRegisteredObj*>(&g_objects[1]);
// Two game parameter IDs; kOther gives a second parameter, independent of kParam, for
// combined-curve, binding and memory tests.
constexpr u32 kParam = 1000;
constexpr u32 kOther = 2000;

// y = x from 0 to 100.
const AuCurvePoint kIdentity[] = {{0, 0, AuCurveInterpolation_Linear},
                                  {100, 100, AuCurveInterpolation_Linear}};
// y = 2x.
const AuCurvePoint kDouble[] = {{0, 0, AuCurveInterpolation_Linear}, {100, 200, AuCurveInterpolation_Linear}};

// One recorded delivery; subscriber kinds without a param ID, key or filter fill those fields with
// 0, an empty key and nullptr.
struct Call {
    u32 propertyID;
    u32 paramID;
    f32 value;
    AuRTPCKey key;
    const CAuRTPCFilter* filter;
};

// Node subscriber whose `active` flag answers HasActivity, so tests can make it idle and see which
// properties still arrive.
class RecordingNode : public IAuNodeSubscriber {
public:
    bool HasActivity() noexcept override { return active; }
    void SetParamFromRTPC(const AuRTPCSubscription&, u32 propertyID, u32 paramID, f32 value,
                          const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override {
        calls.push_back({propertyID, paramID, value, key, filter});
        // The filter lives for the call only: ask it now.
        skips.clear();
        for (const AuRTPCKey& probe : probes)
            skips.push_back(filter && filter->SkipKey(probe));
    }
    void RecalcProps(u32 propertyID) noexcept override { recalcs.push_back(propertyID); }
    bool active = true;
    std::vector<Call> calls;
    std::vector<AuRTPCKey> probes;
    std::vector<bool> skips;
    std::vector<u32> recalcs;
};

// Plugin-param subscriber: GetBaseValue returns `base`, which the manager adds to the converted
// value it pushes through SetParam.
class RecordingHolder : public IAuPluginParamSubscriber {
public:
    f32 GetBaseValue(u32) noexcept override { return base; }
    void SetParam(u32 propertyID, const void* value, u32 size) noexcept override {
        // The pushed value is read as one f32, so the size must be 4 bytes.
        EXPECT_EQ(size, 4u);
        calls.push_back({propertyID, 0, *static_cast<const f32*>(value), {}, nullptr});
    }
    f32 base = 0;
    std::vector<Call> calls;
};

// Layer subscriber: `active` answers IsActiveForRTPC, positions log crossfade values, and
// refreshes log RefreshActiveChildren calls.
class RecordingLayer : public IAuLayerSubscriber {
public:
    bool IsActiveForRTPC() noexcept override { return active; }
    void SetCrossfadePosition(f32 value, const AuRTPCKey&, const CAuRTPCFilter*) noexcept override {
        positions.push_back(value);
    }
    void SetParamFromRTPC(u32 propertyID, u32 paramID, f32 value, const AuRTPCKey& key,
                          const CAuRTPCFilter* filter) noexcept override {
        calls.push_back({propertyID, paramID, value, key, filter});
    }
    void RefreshActiveChildren(u32 propertyID) noexcept override { refreshes.push_back(propertyID); }
    bool active = true;
    std::vector<f32> positions;
    std::vector<Call> calls;
    std::vector<u32> refreshes;
};

// Switch-group subscriber; it records property 64, the ID under which the switch-group test finds
// the group's subscription.
class RecordingSwitch : public IAuSwitchGroupSubscriber {
public:
    void SetSwitchFromRTPC(f32 value, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override {
        calls.push_back({64, 0, value, key, filter});
    }
    std::vector<Call> calls;
};

class RTPCMgrTest : public RTPCMgrFixture {
protected:
    // Asserts success, so a refused set stops the test; defaults give an immediate (0 ms) linear
    // change on the global key with no ramp bypass.
    void Set(f32 value, CAuRegisteredObj* object = nullptr, i32 ms = 0, u32 param = kParam,
             AuValueMeaning meaning = AuValueMeaning_Independent) {
        ASSERT_EQ(mgr.SetRTPCInternal(param, value, object, 0,
                                      TransParamsBase{ms, AuCurveInterpolation_Linear, false}, meaning),
                  AuResultSuccess);
    }
    // A null object gives the global key.
    f32 Get(CAuRegisteredObj* object = nullptr, u32 param = kParam) {
        return mgr.GetRTPCValue(param, AuRTPCKey(object));
    }
    // Every curve here has two points, so the count is 2, or 0 when points is null, which the
    // refusal test expects to be rejected.
    AURESULT Subscribe(IAuRTPCSubscriber* subscriber, u32 kind, u32 propertyID, const AuRTPCKey& key = {},
                       const AuCurvePoint* points = kIdentity, u32 param = kParam,
                       u32 mode = AuRTPCMode_Single, u32 curveID = 1) {
        return mgr.SubscribeRTPC(subscriber, param, AuRTPCDrivingType_GameParameter, mode, propertyID,
                                 curveID, AuCurveScaling_None, points, points ? 2 : 0, key, kind);
    }
};

// After Init only parameter 131 exists, with default 64, which it gives to any key; unknown IDs
// read 0, report not found and create no parameter.
TEST_F(RTPCMgrTest, Parameter131ReadsItsDefaultAfterInitAndUnknownsReadZero) {
    bool found = false;
    EXPECT_EQ(mgr.GetDefaultValue(AU_RTPC_PARAM_131, &found), 64.0f);
    EXPECT_TRUE(found);
    EXPECT_EQ(mgr.GetRTPCValue(AU_RTPC_PARAM_131, AuRTPCKey(kA)), 64.0f);
    EXPECT_EQ(mgr.GetDefaultValue(42, &found), 0.0f);
    EXPECT_FALSE(found);
    EXPECT_EQ(mgr.GetRTPCValue(42, AuRTPCKey{}), 0.0f);
    EXPECT_EQ(mgr.ParamCount(), 1u);
}

// A parameter a bank only names for its curves goes with its last subscriber; what the game or
// the Init bank gave it keeps it.
TEST_F(RTPCMgrTest, AParameterOnlySubscribedToGoesWithItsLastSubscriber) {
    // Each case gives the parameter something besides its two subscriptions; `kept` says whether
    // that alone keeps it once both leave.
    const struct {
        const char* name;
        void (*give)(CAuRTPCMgr& mgr);
        bool kept;
    } cases[] = {
        {"nothing", [](CAuRTPCMgr&) {}, false},
        {"a default", [](CAuRTPCMgr& mgr) { mgr.SetDefaultParamValue(kParam, 0.0f); }, true},
        {"ramps", [](CAuRTPCMgr& mgr) { mgr.SetRampingParams(kParam, AuRTPCRampKind_Rate, 1, 1); }, true},
        {"a built-in binding", [](CAuRTPCMgr& mgr) { mgr.AddBuiltInParamBinding(1, kParam); }, true},
        {"a game value",
         [](CAuRTPCMgr& mgr) { mgr.SetRTPCInternal(kParam, 5.0f, AuRTPCKey(kA), TransParamsBase{}); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Term and Init per case starts from the one built-in parameter, so counts and
        // pool usage compare alike.
        mgr.Term();
        ASSERT_EQ(mgr.Init(), AuResultSuccess);
        const u32 before = Used();
        RecordingNode first, second;
        ASSERT_EQ(Subscribe(&first, AuRTPCSubscriberKind_Node, 3), AuResultSuccess);
        ASSERT_EQ(Subscribe(&second, AuRTPCSubscriberKind_Node, 3), AuResultSuccess);
        c.give(mgr);
        // Two parameters: 131 and kParam.
        EXPECT_EQ(mgr.ParamCount(), 2u);
        mgr.UnSubscribeRTPC(&first);
        EXPECT_EQ(mgr.ParamCount(), 2u) << "a subscriber remains";
        mgr.UnSubscribeRTPC(&second);
        bool found = false;
        mgr.GetDefaultValue(kParam, &found);
        EXPECT_EQ(found, c.kept);
        EXPECT_EQ(mgr.ParamCount(), c.kept ? 2u : 1u);
        if (!c.kept) {
            // A dropped parameter must give back every block it took.
            EXPECT_EQ(Used(), before);
        }
    }
    // A key owner's end takes its values, and with the last of them the parameter.
    RecordingNode node;
    // The last case left a value at kA's key, so removing this keyed subscriber does not drop the
    // parameter.
    ASSERT_EQ(Subscribe(&node, AuRTPCSubscriberKind_Node, 3, AuRTPCKey(kA)), AuResultSuccess);
    mgr.UnSubscribeRTPC(&node);
    EXPECT_EQ(mgr.ParamCount(), 2u) << "the last case's value keeps it";
    mgr.RemoveKeyValues(kParam, AuRTPCKey(kA));
    EXPECT_EQ(mgr.ParamCount(), 1u);
}

// Default 10, global 50. A has no own value, so its offset of 5 applies to the default, giving 15;
// a second offset adds to A's own 15, giving 20; the global offset of -1 applies to 50, giving 49.
TEST_F(RTPCMgrTest, AnOffsetWithoutAnOwnValueAddsToTheDefault) {
    mgr.SetDefaultParamValue(kParam, 10);
    Set(50);
    Set(5, kA, 0, kParam, AuValueMeaning_Offset);
    EXPECT_EQ(Get(kA), 15.0f); // not 55
    Set(5, kA, 0, kParam, AuValueMeaning_Offset);
    EXPECT_EQ(Get(kA), 20.0f);
    Set(-1, nullptr, 0, kParam, AuValueMeaning_Offset);
    EXPECT_EQ(Get(), 49.0f);
}

TEST_F(RTPCMgrTest, TheSameValueAgainNotifiesNobodyUnlessItIsAReset) {
    RecordingNode node;
    ASSERT_EQ(Subscribe(&node, AuRTPCSubscriberKind_Node, 3), AuResultSuccess);
    // The first 30 delivers once; the second is equal and delivers nothing.
    Set(30);
    Set(30);
    ASSERT_EQ(node.calls.size(), 1u);
    EXPECT_FLOAT_EQ(node.calls[0].value, 30.0f);
    EXPECT_EQ(node.calls[0].paramID, kParam);
    // NaN never equals itself: each set is a change.
    Set(std::numeric_limits<f32>::quiet_NaN());
    Set(std::numeric_limits<f32>::quiet_NaN());
    // One call for 30 and one for each NaN: 3.
    EXPECT_EQ(node.calls.size(), 3u);
    Set(0);
    // A reset to the inherited value (the default, 0) with the value already there still tells.
    mgr.ResetRTPCValue(kParam, AuRTPCKey{}, TransParamsBase{});
    // Set(0) makes 4 and the reset a fifth, although the value is already 0.
    EXPECT_EQ(node.calls.size(), 5u);
}

TEST_F(RTPCMgrTest, RateRampsAndTimeRamps) {
    RecordingNode node;
    Subscribe(&node, AuRTPCSubscriberKind_Node, 3);
    // Rate ramps: the first number is the rising rate and the second the falling rate, in units
    // per second.
    mgr.SetRampingParams(kParam, AuRTPCRampKind_Rate, 0, 10); // rising at once, falling 10 per second
    Set(50);
    EXPECT_EQ(Get(), 50.0f);
    // 500 ms at about 21.3 ms a frame is 23.4 frames, so the target is reached on the 24th.
    Set(45); // 5 down at 10/s: 500 ms, 24 buffers
    EXPECT_EQ(Get(), 50.0f);
    u32 frames = 0;
    while (Get() != 45.0f && frames < 100)
        Frame(), ++frames;
    EXPECT_EQ(frames, 24u);
    // Negative and NaN rates give no ramp time.
    mgr.SetRampingParams(kParam, AuRTPCRampKind_Rate, -1, std::numeric_limits<f32>::quiet_NaN());
    // With no ramp time both the rise to 60 and the fall to 10 are immediate.
    Set(60);
    Set(10);
    EXPECT_EQ(Get(), 10.0f);

    // Fixed time: one second whatever the distance, approached exponentially.
    mgr.SetRampingParams(kParam, AuRTPCRampKind_Time, 1, 2);
    // The frame count comes from the one-second ramp time, not from the 0.001 distance.
    Set(10.001f);
    frames = 0;
    while (Get() != 10.001f && frames < 200)
        Frame(), ++frames;
    EXPECT_EQ(frames, 48u);
    // Bypassing the ramp: at once.
    ASSERT_EQ(
        mgr.SetRTPCInternal(kParam, 3, AuRTPCKey{}, TransParamsBase{0, AuCurveInterpolation_Linear, true}),
        AuResultSuccess);
    EXPECT_EQ(Get(), 3.0f);
}

// However far the target, a rate ramp moves at its rate, both ways, and a set that follows starts
// from where the ramp got to. NaN is nowhere a rate leads: the value holds.
TEST_F(RTPCMgrTest, ARateRampKeepsItsRateWhateverItsTarget) {
    // kStep bounds the move per frame; `bypass` sets the third TransParamsBase field, which skips
    // the parameter's ramp and is used to restart each case from 50.
    constexpr f32 kMax = std::numeric_limits<f32>::max();
    constexpr f32 kInf = std::numeric_limits<f32>::infinity();
    constexpr f32 kStep = 100 * 0.021f; // 100 units a second, 21 ms a frame
    mgr.SetRampingParams(kParam, AuRTPCRampKind_Rate, 100, 100);
    const TransParamsBase bypass{0, AuCurveInterpolation_Linear, true};
    // Frames until the value is `target`, each step within the rate.
    const auto rampTo = [&](f32 target) {
        u32 frames = 0;
        for (f32 before = Get(); Get() != target && frames < 100; before = Get()) {
            Frame(), ++frames;
            EXPECT_LE(std::fabs(Get() - before), kStep * 1.001f) << "frame " << frames;
        }
        return frames;
    };
    // From 50, ten frames at 2.1 units each move 21 units toward the target, giving 71 or 29
    // whether the target is huge, max or infinite. From 71, 1 unit takes 1 frame; from 29, 41
    // units take 41 / 2.1 = 19.5, so 20 frames.
    for (const f32 far : {1e30f, -1e30f, kMax, -kMax, kInf, -kInf}) {
        SCOPED_TRACE(far);
        ASSERT_EQ(mgr.SetRTPCInternal(kParam, 50, AuRTPCKey{}, bypass), AuResultSuccess);
        Set(far);
        for (int i = 0; i < 10; ++i)
            Frame();
        const f32 reached = Get();
        EXPECT_NEAR(reached, far > 0 ? 71.0f : 29.0f, 0.01f);
        // The way to 70 starts there: 1 or 41 units, at 100 a second.
        Set(70);
        EXPECT_EQ(rampTo(70), far > 0 ? 1u : 20u);
    }
    Set(0);
    // One frame down from 70 leaves 67.9.
    Frame();
    const f32 moving = Get();
    EXPECT_EQ(
        mgr.SetRTPCInternal(kParam, std::numeric_limits<f32>::quiet_NaN(), AuRTPCKey{}, TransParamsBase{}),
        AuResultInvalidParameter);
    EXPECT_EQ(Get(), moving);
    // 70 / 2.1 = 33.3, so the ramp to 0 takes 34 frames, one already run.
    EXPECT_EQ(rampTo(0), 33u) << "the ramp to 0 goes on: 34 frames in all";
    // Nowhere to go: an object that only inherited the value takes it as its own, at once.
    Set(0, kA);
    // The global value ramps to 50, but A now holds its own 0.
    Set(50);
    Frame();
    EXPECT_EQ(Get(kA), 0.0f);
}

// A rate ramp longer than the longest transition moves on past it, at its rate.
TEST_F(RTPCMgrTest, ARampLongerThanTheLongestTransitionMovesOn) {
    // At rate 1 per second each 1000-second frame allows at most 1000 units; the lower bound of
    // 990 holds only if the ramp keeps moving after the longest transition's frame count has
    // passed, checked here for three times that count.
    transitions.SetOutputTiming(1000000, 1024); // frames of 1000 s: the longest transition is 2148
    mgr.SetRampingParams(kParam, AuRTPCRampKind_Rate, 1, 1);
    Set(1e30f);
    f32 before = Get();
    for (u32 i = 1; i <= 3 * 2148; ++i) {
        Frame();
        const f32 step = Get() - before;
        ASSERT_GT(step, 990.0f) << "frame " << i;
        ASSERT_LE(step, 1000.0f) << "frame " << i;
        before = Get();
    }
}

TEST_F(RTPCMgrTest, AFadeDeliversTheCurveFrameByFrame) {
    RecordingNode bus;
    // A bus on the doubling curve: each delivery is twice the parameter's value.
    Subscribe(&bus, AuRTPCSubscriberKind_Bus, 5, {}, kDouble);
    Set(0);
    bus.calls.clear();
    // A 500 ms fade: the set delivers nothing itself; each of the 24 frames delivers the curve of
    // the linearly interpolated value, clamped at the end.
    Set(50, nullptr, 500);
    EXPECT_TRUE(bus.calls.empty());
    for (u32 i = 1; i <= 24; ++i) {
        Frame();
        ASSERT_EQ(bus.calls.size(), i);
        EXPECT_FLOAT_EQ(bus.calls.back().value, 2 * AuInterpolateCurve(std::min(1.0f, f32(i) / 24), 0, 50,
                                                                       AuCurveInterpolation_Linear));
    }
    EXPECT_EQ(Get(), 50.0f);
    // Once the fade is done, a further frame delivers nothing.
    Frame();
    EXPECT_EQ(bus.calls.size(), 24u);
    // Retargeted midway: one ramp, moving on from where it is.
    Set(0, nullptr, 210);
    Frame();
    Set(100, nullptr, 210);
    for (int i = 0; i < 10; ++i)
        Frame();
    EXPECT_EQ(Get(), 100.0f);
    EXPECT_EQ(transitions.Count(0), 0u);
}

TEST_F(RTPCMgrTest, SettingTheValueARampIsPassingStopsTheRamp) {
    Set(0);
    Set(100, nullptr, 1000);
    Frame();
    Frame();
    const f32 now = Get();
    ASSERT_GT(now, 0.0f);
    // Setting the value the ramp has reached cancels it; its record stays in the list until the
    // next frame processes it.
    Set(now);
    EXPECT_EQ(transitions.Count(0), 1u); // cancelled: dropped at the next frame
    // Sixty frames outlast the one-second ramp: the value stays where it was stopped.
    for (int i = 0; i < 60; ++i)
        Frame();
    EXPECT_EQ(Get(), now);
    EXPECT_EQ(transitions.Count(0), 0u);
}

TEST_F(RTPCMgrTest, IdleNodesAndBussesGetOnlyTheirIdleProperties) {
    RecordingNode node, bus;
    node.active = bus.active = false;
    // Idle subscribers on each listed property: an idle node receives only 41, an idle bus all but
    // 29 and 3.
    const std::vector<u32> properties{0, 5, 11, 20, 21, 24, 28, 29, 41, 3};
    for (u32 property : properties) {
        Subscribe(&node, AuRTPCSubscriberKind_Node, property);
        Subscribe(&bus, AuRTPCSubscriberKind_Bus, property);
    }
    Set(7);
    std::vector<u32> nodeGot, busGot;
    for (const Call& call : node.calls)
        nodeGot.push_back(call.propertyID);
    for (const Call& call : bus.calls)
        busGot.push_back(call.propertyID);
    std::sort(nodeGot.begin(), nodeGot.end());
    std::sort(busGot.begin(), busGot.end());
    EXPECT_EQ(nodeGot, std::vector<u32>{41});
    EXPECT_EQ(busGot, (std::vector<u32>{0, 5, 11, 20, 21, 24, 28, 41}));
    // Busses take values without a game object only.
    bus.active = true;
    bus.calls.clear();
    // Even an active bus receives nothing for a value at an object key.
    Set(8, kA);
    EXPECT_TRUE(bus.calls.empty());
}

TEST_F(RTPCMgrTest, ObjectFiltersAndTheGlobalValueForAScopedHolder) {
    RecordingNode onB;
    // A node keyed on B ignores A's values and receives B's with B's key.
    Subscribe(&onB, AuRTPCSubscriberKind_Node, 3, AuRTPCKey(kB));
    Set(1, kA);
    EXPECT_TRUE(onB.calls.empty());
    Set(2, kB);
    ASSERT_EQ(onB.calls.size(), 1u);
    EXPECT_EQ(onB.calls[0].key, AuRTPCKey(kB));

    RecordingHolder holder;
    // Subscribing pushes at once the value at B's key through the identity curve.
    ASSERT_EQ(Subscribe(&holder, AuRTPCSubscriberKind_PluginParams, 9, AuRTPCKey(kB)), AuResultSuccess);
    ASSERT_EQ(holder.calls.size(), 1u); // the first push: B's value through the curve
    EXPECT_EQ(holder.calls[0].value, 2.0f);
    holder.calls.clear();
    Set(5); // B has a value of its own: the global one does not reach the holder
    EXPECT_TRUE(holder.calls.empty());
    mgr.ResetRTPCValue(kParam, AuRTPCKey(kB), TransParamsBase{});
    ASSERT_EQ(holder.calls.size(), 1u); // the reset itself, to the inherited global value
    EXPECT_EQ(holder.calls[0].value, 5.0f);
    Set(6); // now B inherits
    ASSERT_EQ(holder.calls.size(), 2u);
    EXPECT_EQ(holder.calls[1].value, 6.0f);
    Set(7, kA);
    EXPECT_EQ(holder.calls.size(), 2u);
}

// The first global set carries no filter because no narrower value exists yet; once A holds a
// value, a global delivery comes with a filter that skips A's key but neither B's nor the global
// key.
TEST_F(RTPCMgrTest, NodesGetAFilterWhileNarrowerValuesExist) {
    RecordingNode node;
    node.probes = {AuRTPCKey(kA), AuRTPCKey(kB), AuRTPCKey{}};
    Subscribe(&node, AuRTPCSubscriberKind_Node, 3);
    Set(1);
    ASSERT_EQ(node.calls.size(), 1u);
    EXPECT_EQ(node.calls[0].filter, nullptr);
    Set(2, kA);
    Set(3);
    ASSERT_EQ(node.calls.size(), 3u);
    EXPECT_NE(node.calls[2].filter, nullptr);
    EXPECT_EQ(node.skips, (std::vector<bool>{true, false, false})); // A keeps its own value
}

TEST_F(RTPCMgrTest, AResetMovesToTheInheritedValueThenRemovesIt) {
    RecordingNode node;
    Subscribe(&node, AuRTPCSubscriberKind_Node, 3);
    // Global 10, A 30; the 210 ms reset runs about 10 frames, so after 9 frames A is at 30 - 20 ×
    // 0.9 = 12.
    Set(10);
    Set(30, kA);
    node.calls.clear();
    mgr.ResetRTPCValue(kParam, AuRTPCKey(kA), TransParamsBase{210, AuCurveInterpolation_Linear, false});
    for (int i = 0; i < 9; ++i)
        Frame();
    EXPECT_FLOAT_EQ(Get(kA), 12.0f); // on its way, still A's own
    // The tenth frame ends the reset at 10 and delivers it at A's key: 10 calls in all.
    Frame();
    ASSERT_EQ(node.calls.size(), 10u);
    EXPECT_EQ(node.calls.back().value, 10.0f);
    EXPECT_EQ(node.calls.back().key, AuRTPCKey(kA));
    Set(11);
    EXPECT_EQ(Get(kA), 11.0f);                                    // A's own value is gone
    mgr.ResetRTPCValue(kParam, AuRTPCKey(kB), TransParamsBase{}); // no own value: nothing
    mgr.ResetRTPCValue(77, AuRTPCKey{}, TransParamsBase{});       // unknown: nothing
    // Only Set(11) added a call: 11.
    EXPECT_EQ(node.calls.size(), 11u);
}

// What an object hears is the value it inherits: a ramp on its key starts there, a value equal to
// it becomes the object's own, and a reset ends where the wider value is when the reset ends.
TEST_F(RTPCMgrTest, AnObjectsRampsAndSetsStartFromTheValueItInherits) {
    RecordingNode node;
    Subscribe(&node, AuRTPCSubscriberKind_Node, 3);
    Set(80);
    node.calls.clear();
    // From the inherited 80, the first of 10 frames moves a tenth of the way down, to 72.
    Set(0, kA, 210); // 10 frames of 21.3 ms
    Frame();
    ASSERT_EQ(node.calls.size(), 1u);
    EXPECT_FLOAT_EQ(node.calls[0].value, 72.0f) << "a tenth of the way down from the inherited 80";
    for (int i = 0; i < 10; ++i)
        Frame();
    EXPECT_EQ(Get(kA), 0.0f);

    // B set to 80 while the global value is 80 becomes B's own, so the global 20 does not move it.
    Set(80, kB);
    Set(20);
    EXPECT_EQ(Get(kB), 80.0f) << "set to what it inherited, it is B's own";

    // A resets toward the global value over 210 ms, one frame in, and the global value then moves
    // to 50.
    mgr.ResetRTPCValue(kParam, AuRTPCKey(kA), TransParamsBase{210, AuCurveInterpolation_Linear, false});
    Frame();
    Set(50);
    node.calls.clear();
    for (int i = 0; i < 10; ++i)
        Frame();
    ASSERT_FALSE(node.calls.empty());
    EXPECT_EQ(node.calls.back().value, 50.0f) << "the reset ends at the wider value of its end";
    EXPECT_EQ(node.calls.back().key, AuRTPCKey(kA));
    EXPECT_EQ(Get(kA), 50.0f);
}

TEST_F(RTPCMgrTest, RemoveKeyValuesDropsMatchingValuesRampsAndExactSubscriptions) {
    RecordingNode exact, wider;
    // Two keys on object A with playing IDs 7 and 8; values 5 and 6 at them, 4 at A and 9 at B,
    // then a 1000 ms ramp on the playing-ID-8 key.
    AuRTPCKey playing(kA);
    playing.playingID = 7;
    Subscribe(&exact, AuRTPCSubscriberKind_Node, 3, playing);
    Subscribe(&wider, AuRTPCSubscriberKind_Node, 3, AuRTPCKey(kA));
    ASSERT_EQ(mgr.SetRTPCInternal(kParam, 5, playing, TransParamsBase{}), AuResultSuccess);
    AuRTPCKey other = playing;
    other.playingID = 8;
    ASSERT_EQ(mgr.SetRTPCInternal(kParam, 6, other, TransParamsBase{}), AuResultSuccess);
    Set(4, kA);
    Set(9, kB);
    ASSERT_EQ(mgr.SetRTPCInternal(kParam, 50, other, TransParamsBase{1000}), AuResultSuccess); // a ramp
    exact.calls.clear();
    wider.calls.clear();
    const u32 subscriptions = mgr.SubscriptionCount();

    // Removing the playing-ID-7 key drops its value and the subscription with that exact key, not
    // the one on plain A.
    mgr.RemoveKeyValues(kParam, playing);
    EXPECT_EQ(mgr.SubscriptionCount(), subscriptions - 1);
    EXPECT_EQ(mgr.FindSubscription(&exact, 3), nullptr);
    EXPECT_NE(mgr.FindSubscription(&wider, 3), nullptr);
    EXPECT_EQ(mgr.GetRTPCValue(kParam, playing), 4.0f); // falls back to A's value
    EXPECT_EQ(mgr.GetRTPCValue(kParam, other), 6.0f);

    AuRTPCKey anyPlaying(kA); // object A, every playing ID
    anyPlaying.midiChannel = 3;
    // Removing A's key also drops the value and ramp at A's playing-ID-8 key, which then reads the
    // default 0, and the subscription keyed on A; B keeps 9.
    mgr.RemoveKeyValues(kParam, AuRTPCKey(kA));
    EXPECT_EQ(mgr.GetRTPCValue(kParam, other), 0.0f);
    EXPECT_EQ(Get(kB), 9.0f);
    EXPECT_EQ(mgr.FindSubscription(&wider, 3), nullptr); // its key equals A's
    for (int i = 0; i < 60; ++i)
        Frame();
    EXPECT_EQ(mgr.GetRTPCValue(kParam, other), 0.0f); // the ramp went with the values
    // Neither removal nor the frames after it delivered anything.
    EXPECT_TRUE(exact.calls.empty());
    EXPECT_TRUE(wider.calls.empty());
}

TEST_F(RTPCMgrTest, CombinedValuesOfSeveralCurves) {
    RecordingHolder holder;
    // Base 1, kParam 10, kOther 3; two additive curves on property 9: identity on kParam (curve 1)
    // and doubling on kOther (curve 2).
    holder.base = 1;
    Set(10);
    Set(3, nullptr, 0, kOther);
    ASSERT_EQ(Subscribe(&holder, AuRTPCSubscriberKind_PluginParams, 9, {}, kIdentity, kParam,
                        AuRTPCMode_Additive, 1),
              AuResultSuccess);
    ASSERT_EQ(
        Subscribe(&holder, AuRTPCSubscriberKind_PluginParams, 9, {}, kDouble, kOther, AuRTPCMode_Additive, 2),
        AuResultSuccess);
    // The converted value is 10 + 2 × 3 = 16; the pushed value adds the base: 17.
    EXPECT_EQ(mgr.GetRTPCConvertedValue(&holder, 9, AuRTPCKey{}), 16.0f);
    EXPECT_EQ(holder.calls.back().value, 17.0f); // base + 10 + 6
    Set(20);
    // 1 + 20 + 6 = 27.
    EXPECT_EQ(holder.calls.back().value, 27.0f);
    bool remain = false;
    // Removing curve 2 leaves curve 1, so `remain` is true and the converted value is kParam's 20
    // alone.
    mgr.UnSubscribeRTPCCurve(&holder, 9, 2, &remain);
    EXPECT_TRUE(remain);
    EXPECT_EQ(mgr.GetRTPCConvertedValue(&holder, 9, AuRTPCKey{}), 20.0f);
    // Removing the last curve removes the subscription, which then converts to 0 and receives no
    // more values.
    mgr.UnSubscribeRTPCCurve(&holder, 9, 1, &remain);
    EXPECT_FALSE(remain);
    EXPECT_EQ(mgr.FindSubscription(&holder, 9), nullptr);
    EXPECT_EQ(mgr.GetRTPCConvertedValue(&holder, 9, AuRTPCKey{}), 0.0f);
    const size_t calls = holder.calls.size();
    Set(30);
    EXPECT_EQ(holder.calls.size(), calls);
}

TEST_F(RTPCMgrTest, SubscriptionRefusalsLeaveNothingBehind) {
    RecordingNode node;
    const u32 before = Used();
    // A null subscriber and a null curve are both refused with invalid parameter.
    EXPECT_EQ(Subscribe(nullptr, AuRTPCSubscriberKind_Node, 3), AuResultInvalidParameter);
    EXPECT_EQ(Subscribe(&node, AuRTPCSubscriberKind_Node, 3, {}, nullptr), AuResultInvalidParameter);
    EXPECT_EQ(mgr.SubscriptionCount(), 0u);
    // A modulator-driven subscription fails; none of the refusals leaves a subscription or a pool
    // block.
    EXPECT_EQ(mgr.SubscribeRTPC(&node, kParam, AuRTPCDrivingType_Modulator, 0, 3, 1, 0, kIdentity, 2, {},
                                AuRTPCSubscriberKind_Node),
              AuResultFail); // no modulator manager
    EXPECT_EQ(mgr.SubscriptionCount(), 0u);
    EXPECT_EQ(Used(), before);

    RecordingLayer layer;
    // Subscribing a layer to property 64 refreshes that property once; each later value reaches it
    // as a crossfade position while it reports active, and none reaches it after unsubscribing.
    EXPECT_EQ(mgr.SubscribeProperty64(&layer, kParam, AuRTPCDrivingType_GameParameter), AuResultSuccess);
    EXPECT_EQ(layer.refreshes, std::vector<u32>{64});
    Set(42);
    EXPECT_EQ(layer.positions, std::vector<f32>{42});
    layer.active = false;
    Set(43);
    EXPECT_EQ(layer.positions.size(), 1u);
    mgr.UnSubscribeProperty64(&layer);
    layer.active = true;
    Set(44);
    EXPECT_EQ(layer.positions.size(), 1u);
}

TEST_F(RTPCMgrTest, SwitchGroupsGetTheFirstCurveAndReplacingACurveKeepsOne) {
    RecordingSwitch group;
    // Hold steps: values from 0 hold at 100, values from 50 hold at 200.
    const AuCurvePoint steps[] = {{0, 100, AuCurveInterpolation_Hold}, {50, 200, AuCurveInterpolation_Hold}};
    ASSERT_EQ(mgr.SubscribeSwitchGroup(&group, kParam, AuRTPCDrivingType_GameParameter, steps, 2),
              AuResultSuccess);
    Set(10);
    Set(60);
    // Subscribing pushes once, then 10 gives 100 and 60 gives 200.
    ASSERT_EQ(group.calls.size(), 3u); // the push, then two values
    EXPECT_EQ(group.calls[1].value, 100.0f);
    EXPECT_EQ(group.calls[2].value, 200.0f);
    // Subscribing the group again replaces its curve rather than adding one, so 61 now maps to 61.
    ASSERT_EQ(mgr.SubscribeSwitchGroup(&group, kParam, AuRTPCDrivingType_GameParameter, kIdentity, 2),
              AuResultSuccess);
    EXPECT_EQ(mgr.FindSubscription(&group, 64)->curves.Count(), 1u);
    Set(61);
    EXPECT_EQ(group.calls.back().value, 61.0f);
    mgr.UnSubscribeRTPC(&group);
    EXPECT_EQ(mgr.SubscriptionCount(), 0u);
}

TEST_F(RTPCMgrTest, BuiltInBindingsSetEveryBoundParameterAtTheKey) {
    // List 1 binds kParam and kOther; binding to list 0 or list 7 succeeds but, as the later reads
    // show, sets nothing.
    EXPECT_EQ(mgr.AddBuiltInParamBinding(1, kParam), AuResultSuccess);
    EXPECT_EQ(mgr.AddBuiltInParamBinding(1, kOther), AuResultSuccess);
    EXPECT_EQ(mgr.AddBuiltInParamBinding(0, 3000), AuResultSuccess); // not bound
    EXPECT_EQ(mgr.AddBuiltInParamBinding(7, 3000), AuResultSuccess); // no such list
    mgr.SetRampingParams(kParam, AuRTPCRampKind_Time, 5, 5); // no bypass: a parameter's own ramp applies
    // kOther takes 12.5 at A's key at once, and B's key is untouched; kParam follows its own
    // five-second ramp from 0.
    mgr.UpdateBuiltInParam(1, AuRTPCKey(kA), 12.5f);
    EXPECT_EQ(Get(kA, kOther), 12.5f);
    EXPECT_EQ(Get(kB, kOther), 0.0f);
    EXPECT_EQ(Get(kA, kParam), 0.0f); // on its five-second way
    Frame();
    EXPECT_GT(Get(kA, kParam), 0.0f);
    mgr.UpdateBuiltInParam(2, AuRTPCKey(kA), 1.0f);
    EXPECT_EQ(Get(kA, 3000), 0.0f);
    // Parameter 3000 was never created.
    EXPECT_EQ(mgr.ParamCount(), 3u); // 131 and the two bound
}

// Owners hear of the parameters that hold values at their keys.
class ObjectDirectory : public IAuKeyOwnerDirectory {
public:
    AuKeyedParamIds* FindParamIds(const AuRTPCKey& key) override {
        // Only object A has a parameter-ID list.
        return key.pGameObj == kA ? &ids : nullptr;
    }
    AuKeyedParamIds ids;
};

TEST_F(RTPCMgrTest, AValueAtAnObjectsKeyRegistersWithTheObject) {
    ObjectDirectory objects;
    AuKeyOwners::SetDirectory(AuKeyOwnerKind_GameObject, &objects);
    Set(1, kA);
    Set(2, kA, 0, kOther);
    // The repeated set and the global set add no ID: A's list holds kParam then kOther, in order
    // of first set.
    Set(3, kA); // the slot exists: no new registration needed
    Set(4);
    AuKeyOwners::SetDirectory(AuKeyOwnerKind_GameObject, nullptr);
    ASSERT_EQ(objects.ids.ParamIDs().Count(), 2u);
    EXPECT_EQ(objects.ids.ParamIDs()[0], kParam);
    EXPECT_EQ(objects.ids.ParamIDs()[1], kOther);
    // The list is freed by hand because the test owns it.
    objects.ids.Term();
}

TEST_F(RTPCMgrTest, TermCancelsRampsAndFreesEverything) {
    RecordingNode node;
    const u32 before = Used();
    Subscribe(&node, AuRTPCSubscriberKind_Node, 3, AuRTPCKey(kA));
    // Half-second ramps at A and B, one frame in, so Term has live ramps to cancel.
    Set(1, kA, 500);
    Set(2, kB, 500);
    Frame();
    mgr.Term();
    transitions.ProcessTransitionsList(++frame); // the cancelled records leave
    EXPECT_EQ(transitions.Count(0), 0u);
    // Term also freed parameter 131 and the rest of the fixture's baseline.
    EXPECT_LT(Used(), before); // parameter 131 went too
    EXPECT_EQ(mgr.Init(), AuResultSuccess);
    // Init rebuilds exactly the blocks it started with.
    EXPECT_EQ(Used(), before);
}

} // namespace

namespace {

TEST_F(RTPCMgrTest, WithoutMemoryNothingIsHalfLinked) {
    RecordingNode node;
    // kParam's entry exists, so the first refusals test new entries and new key slots only.
    Set(1); // the parameter exists
    // Fill the pool, then give it back a block at a time: each step fails somewhere else.
    std::vector<void*> filler;
    // Takes 16-byte blocks until the pool refuses one.
    while (void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, 16))
        filler.push_back(block);
    // Neither a new parameter entry nor a new slot at A's key can be made, and A still reads the
    // global 1.
    EXPECT_EQ(mgr.SetRTPCInternal(kOther, 5, AuRTPCKey{}, TransParamsBase{}), AuResultFail);   // no entry
    EXPECT_EQ(mgr.SetRTPCInternal(kParam, 5, AuRTPCKey(kA), TransParamsBase{}), AuResultFail); // no slot
    EXPECT_EQ(Get(kA), 1.0f);
    u32 refusals = 0;
    AURESULT result = AuResultFail;
    while (!filler.empty()) {
        AU::MemoryMgr::Free(g_DefaultPoolId, filler.back());
        filler.pop_back();
        const u32 before = Used();
        // Each retry, one block richer, must either succeed or be refused with no memory, leaving
        // no subscription and pool usage unchanged.
        result = Subscribe(&node, AuRTPCSubscriberKind_Node, 3, {}, kIdentity, kOther);
        if (result == AuResultSuccess) break;
        ++refusals;
        ASSERT_EQ(result, AuResultNoMemory);
        ASSERT_EQ(mgr.SubscriptionCount(), 0u);
        ASSERT_EQ(Used(), before) << "refusal " << refusals;
    }
    EXPECT_EQ(result, AuResultSuccess);
    EXPECT_GE(refusals, 3u); // the subscription, the curve, its points, the entry, its array
    for (void* block : filler)
        AU::MemoryMgr::Free(g_DefaultPoolId, block);
    // The subscription made under pressure works: kOther's new value reaches the node.
    Set(7, nullptr, 0, kOther);
    ASSERT_FALSE(node.calls.empty());
    EXPECT_FLOAT_EQ(node.calls.back().value, 7.0f);
}

} // namespace
