/*
 * Tests the game-object registry mostly through the message ring: a test posts messages, runs Pass
 * to act out one audio frame, then reads the objects, their emitter-listener pairs and the
 * built-in game parameter values that the RTPC manager keeps per object. An object computes its
 * pairs only while something other than the registry holds a reference to it. So tests Hold an
 * object and run a second Pass before they read pairs. Other tests call the registry, CAuListener,
 * CAuSpeakerPan and AuMath directly: obstruction clamping, aux sends, per-node data, modified
 * nodes, the links called when an object ends, listener rows, distances and angles, and vector
 * helpers.
 */
#include "RegistryFixture.h"
#include "core/AuThreads.h"
#include "parameters/AuFastMath.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr f32 kPi = std::numbers::pi_v<f32>;
// kAll is the ID that, posted in an unregister message, removes every registered object except
// object 0.
constexpr u32 kAll = 0xFFFFFFFF;
// Game parameters bound to the built-in kinds 1 to 6.
constexpr u32 kBuiltInParam[7] = {0, 501, 502, 503, 504, 505, 506};

// Only the location varies between tests; the orientation always faces -z.
AuSoundPosition At(f32 x, f32 y, f32 z) {
    return {{x, y, z}, {0.0f, 0.0f, -1.0f}};
}

// Adds to the fixture the six built-in parameter bindings and the helpers that drive a frame and
// read the results.
class RegistryTest : public RegistryFixture {
public:
    // The fixture calls this hook after the RTPC manager's Init and before the registry's Init, so
    // the bindings for kinds 1 to 6 are in place before the registry starts.
    void StartBeforeRegistry() override {
        for (u32 kind = 1; kind <= 6; ++kind)
            ASSERT_EQ(m_rtpc.AddBuiltInParamBinding(kind, kBuiltInParam[kind]), AuResultSuccess);
    }

    // Builds the variable-size multiple-positions record: RecordSize(count) covers the header plus
    // count positions, and Positions() points just past the header.
    void PostPositions(u32 id, std::vector<AuSoundPosition> positions, u32 type) {
        const u32 count = static_cast<u32>(positions.size());
        AuQueuedMsg* msg =
            m_mgr.ReserveQueue(AuQueuedMsgType_MultiplePositions, AuMsgMultiplePositions::RecordSize(count));
        ASSERT_NE(msg, nullptr);
        auto& payload = msg->As<AuMsgMultiplePositions>();
        // Fills the header only; the count is narrowed to u16, so a vector longer than 65535
        // entries would not fit the record's count.
        payload = {id, static_cast<u16>(count), type};
        // Skipped when empty so that a possibly null data() pointer never reaches memcpy; the
        // record then carries count 0, which PerObjectSettingsFromMessages uses to return to the
        // default position.
        if (count) memcpy(payload.Positions(), positions.data(), count * sizeof(AuSoundPosition));
        // Publishing makes the record visible to ProcessMsgQueue; nothing is handled until the
        // next Pass.
        m_mgr.PublishMsg(msg);
    }
    void SetPosition(u32 id, const AuSoundPosition& p) {
        Post(AuQueuedMsgType_GameObjPosition, AuMsgGameObjPosition{id, p});
    }

    // What the audio frame does with the messages, the listeners and the objects.
    void Pass() {
        // The order matters. Messages are handled under the main lock, then UpdateChanged marks
        // the objects that hear a moved listener, then UpdateObjects recomputes the marked objects
        // that are held. A listener move and the object update therefore land in the same Pass.
        m_mgr.RenderAudio();
        CAuMainLock lock;
        m_mgr.ProcessMsgQueue();
        CAuListener::UpdateChanged();
        m_registry.UpdateObjects();
    }

    // A reference the way a playing sound holds one; Find without a lasting reference.
    CAuRegisteredObj* Hold(u32 id) { return m_registry.GetObjAndAddref(id); }
    // The AddRef is balanced by the Release, so the lookup leaves the reference count as it was.
    // The pointer stays usable only while the registry or another holder keeps the object.
    CAuRegisteredObj* Find(u32 id) {
        CAuRegisteredObj* object = m_registry.GetObjAndAddref(id);
        if (object) object->Release();
        return object;
    }
    // Reads the value stored under the object's own key for the game parameter bound to this kind;
    // kind must be 1 to 6, the indexes that kBuiltInParam fills.
    f32 BuiltIn(CAuRegisteredObj* object, u32 kind) {
        return m_rtpc.GetRTPCValue(kBuiltInParam[kind], AuRTPCKey(object));
    }
};

// Object 0 exists right after Init, without any registration message.
TEST_F(RegistryTest, ObjectZeroIsRegisteredAtInitWithEveryListenerAndTheOrigin) {
    CAuRegisteredObj* origin = Find(0);
    ASSERT_NE(origin, nullptr);
    // 0xFF covers listener indexes 0 to 7; ListenerRows shows that index 8 is rejected.
    EXPECT_EQ(origin->ActiveListeners(), 0xFF);
    ASSERT_EQ(origin->Positions().uCount, 1u);
    const AuSoundPosition zero{};
    // Compared byte for byte with a value-initialized position, so every location and orientation
    // component must be zero.
    EXPECT_EQ(memcmp(origin->Positions().pPositions, &zero, sizeof(zero)), 0);
    EXPECT_EQ(origin->Flags(), 0xC0000001u);
}

// Registering an ID that is already registered updates that object instead of adding one.
TEST_F(RegistryTest, MessagesDriveTheRegistry) {
    Register(10, 0b01);
    Register(10, 0b110);
    Register(11);
    Pass();
    // Three objects: object 0 plus IDs 10 and 11. The duplicate registration of 10 added nothing.
    EXPECT_EQ(m_registry.NumObjects(), 3u);
    ASSERT_NE(Find(10), nullptr);
    // The second mask replaced the first; merging the two would have given 0b111.
    EXPECT_EQ(Find(10)->ActiveListeners(), 0b110);

    // A position for an unknown ID changes nothing.
    SetPosition(12, At(1, 2, 3));
    Pass();
    EXPECT_EQ(m_registry.NumObjects(), 3u);
    EXPECT_EQ(Find(12), nullptr);

    Post(AuQueuedMsgType_UnregisterGameObj, AuMsgUnregisterGameObj{11});
    Pass();
    EXPECT_EQ(Find(11), nullptr);
    EXPECT_EQ(m_registry.NumObjects(), 2u);

    // kAll clears every object but object 0, which leaves a count of 1.
    Post(AuQueuedMsgType_UnregisterGameObj, AuMsgUnregisterGameObj{kAll});
    Pass();
    EXPECT_EQ(m_registry.NumObjects(), 1u);
    EXPECT_NE(Find(0), nullptr);
}

TEST_F(RegistryTest, AnUnregisteredObjectInUseLivesOnWithItsLastPairs) {
    Register(10);
    Pass();
    // Hold adds a lasting reference, as a playing sound would, so the object outlives its
    // unregistration.
    CAuRegisteredObj* held = Hold(10);
    ASSERT_NE(held, nullptr);
    const u32 live = CAuRegisteredObj::LiveCount();
    // The position and the unregistration are handled in the same Pass. The held object still
    // computes its pair from (0, 0, 7): it is 7 from listener 0, which stands at the origin.
    SetPosition(10, At(0, 0, 7));
    Post(AuQueuedMsgType_UnregisterGameObj, AuMsgUnregisterGameObj{10});
    Pass();
    EXPECT_EQ(Find(10), nullptr);
    // The live count is unchanged: unregistering dropped only the registry's reference.
    EXPECT_EQ(CAuRegisteredObj::LiveCount(), live);
    EXPECT_FALSE(held->IsRegistered());
    EXPECT_FALSE(held->PositionsChanged());
    ASSERT_EQ(held->NumPairs(), 1u);
    EXPECT_FLOAT_EQ(held->Pairs()[0].fDistance, 7.0f);
    // Kind 1 takes the pair's distance, 7, and the value stays keyed by the unregistered object.
    EXPECT_FLOAT_EQ(BuiltIn(held, 1), 7.0f);

    // Registering the ID again makes a new object; the old one lives until its release.
    Register(10);
    Pass();
    // The new registration yields a different object from the one still held under the same ID.
    EXPECT_NE(Find(10), held);
    // One more live object: the new one plus the old one that is still held.
    EXPECT_EQ(CAuRegisteredObj::LiveCount(), live + 1);
    held->Release();
    // The last Release destroys the old object.
    EXPECT_EQ(CAuRegisteredObj::LiveCount(), live);
}

TEST_F(RegistryTest, TheReferenceCountNeverTouchesTheFlagBits) {
    Register(10);
    Pass();
    CAuRegisteredObj* object = Hold(10);
    ASSERT_NE(object, nullptr);
    // Positions were computed once someone held it.
    Pass();
    // The low part counts references: one is the registry's and one comes from Hold.
    EXPECT_EQ(object->Flags(), 0x80000002u);
    object->AddRef();
    // An AddRef raises the count from 2 to 3 and leaves the top bits alone.
    EXPECT_EQ(object->Flags(), 0x80000003u);
    object->Release();
    object->Release();
    // Two Releases bring the count back to 1, the registry's own, with the same top bits.
    EXPECT_EQ(object->Flags(), 0x80000001u);
}

TEST_F(RegistryTest, OnlyObjectsInUseComputeTheirPairs) {
    Register(10);
    SetPosition(10, At(0, 0, 3));
    Pass();
    CAuRegisteredObj* object = Find(10);
    ASSERT_NE(object, nullptr);
    // Held only by the registry, the object keeps its changed mark and gets no pairs, even after a
    // Pass.
    EXPECT_TRUE(object->PositionsChanged());
    EXPECT_EQ(object->NumPairs(), 0u);
    object->AddRef();
    // With a second reference, this Pass computes the one pair (listener 0 and a single position)
    // and clears the mark.
    Pass();
    EXPECT_FALSE(object->PositionsChanged());
    EXPECT_EQ(object->NumPairs(), 1u);
    object->Release();
}

// A multi-position type and the number of pairs that three positions heard by two listeners should
// give.
struct PairCase {
    u32 type;
    u32 expectedPairs;
};

class PairCountTest : public RegistryTest, public testing::WithParamInterface<PairCase> {};

TEST_P(PairCountTest, PairsArePerHeardListenerAndPosition) {
    // Mask 0b101 means the object is heard by listeners 0 and 2.
    Register(10, 0b101);
    PostPositions(10, {At(0, 0, 1), At(0, 0, 2), At(0, 0, 3)}, GetParam().type);
    Pass();
    CAuRegisteredObj* object = Hold(10);
    // The first Pass registered the object; this second Pass, run with a reference held, computes
    // its pairs.
    Pass();
    // Counting across all eight listener bits must agree with the stored pair count.
    EXPECT_EQ(object->GetNumEmitterListenerPairs(0xFF), GetParam().expectedPairs);
    ASSERT_EQ(object->NumPairs(), GetParam().expectedPairs);
    // Pairs are grouped by listener: the first half belong to listener 0 (bit 0b001) and the rest
    // to listener 2 (bit 0b100). For type 0 that is one pair each.
    const u32 perListener = GetParam().expectedPairs / 2;
    for (u32 i = 0; i < object->NumPairs(); ++i)
        EXPECT_EQ(object->Pairs()[i].listenerBit, i < perListener ? 0b001 : 0b100) << i;
    object->Release();
}

// Types 1 and 2 give one pair per listener and position (3 × 2 = 6); type 0 gives one pair per
// listener (2), whatever the number of positions.
INSTANTIATE_TEST_SUITE_P(Types, PairCountTest,
                         testing::Values(PairCase{1, 6}, PairCase{2, 6}, PairCase{0, 2}));

TEST_F(RegistryTest, TheClosestPairFeedsTheBuiltInParameters) {
    // Listener 1 stands at x = 10; the object's positions are 4 from listener 0 and 4 from
    // listener 1 (a tie: listener 0's pair comes first) and one 6 away.
    AuListenerPosition moved{{0, 0, 1}, {0, 1, 0}, {10, 0, 0}};
    // The listener position reads front, top, location: listener 1 faces +z with +y up and stands
    // at (10, 0, 0).
    Post(AuQueuedMsgType_ListenerPosition, AuMsgListenerPosition{1, moved});
    Register(10, 0b11);
    // (0, 0, -6) is 6 from listener 0; (0, 4, 0) is 4 from listener 0; (14, 0, 0) is 4 from
    // listener 1. Three positions for two listeners make six pairs.
    PostPositions(10, {At(0, 0, -6), At(0, 4, 0), At(14, 0, 0)}, AuMultiPositionType_MultiSources);
    // Listener 0 gets the values 1.0 and 0.5, listener 1 gets 0.5 and 1.0. Only the closest pair's
    // listener, listener 0, feeds kinds 5 and 6.
    Post(AuQueuedMsgType_ObstructionOcclusion, AuMsgObstructionOcclusion{10, 0, 1.0f, 0.5f});
    Post(AuQueuedMsgType_ObstructionOcclusion, AuMsgObstructionOcclusion{10, 1, 0.5f, 1.0f});
    Pass();
    CAuRegisteredObj* object = Hold(10);
    Pass();
    ASSERT_EQ(object->NumPairs(), 6u);
    // Kind 1 is the closest pair's distance, 4, from the tie that listener 0's pair wins.
    EXPECT_FLOAT_EQ(BuiltIn(object, 1), 4.0f);
    EXPECT_NEAR(BuiltIn(object, 2), 0.0f, 1e-4); // straight above listener 0
    EXPECT_NEAR(BuiltIn(object, 3), 90.0f, 1e-4);
    EXPECT_NEAR(BuiltIn(object, 4), 90.0f, 1e-4); // facing -z, seen from below
    // Kind 5 comes from listener 0's first value: 1.0 is stored as byte 255, which reads back as
    // 100.
    EXPECT_FLOAT_EQ(BuiltIn(object, 5), 100.0f);
    // Kind 6 comes from the second value: 0.5 is stored as byte 127, read back as 127 / 255 × 100
    // ≈ 49.8.
    EXPECT_FLOAT_EQ(BuiltIn(object, 6), 127.0f / 255.0f * 100.0f);
    // Object 0 has no value of its own: the values are keyed by the object.
    EXPECT_EQ(m_rtpc.GetRTPCValue(kBuiltInParam[1], AuRTPCKey()), 0.0f);
    object->Release();
}

TEST_F(RegistryTest, AnglesBeyondATurnAreReducedBeforeConversion) {
    // 370° reduces to 10° before conversion, and -370° to -10°, so the sign is kept.
    EXPECT_NEAR(AuRadiansToDegrees(370.0f * kPi / 180.0f), 10.0f, 1e-3);
    EXPECT_NEAR(AuRadiansToDegrees(-370.0f * kPi / 180.0f), -10.0f, 1e-3);
    // 450° reduces to 90°, which is π/2 radians.
    EXPECT_NEAR(AuDegreesToRadians(450.0f), kPi / 2, 1e-6);
}

TEST_F(RegistryTest, ObstructionIsClampedBeforeItBecomesAByte) {
    struct Case {
        f32 value;
        u8 stored;
    };
    const f32 inf = std::numeric_limits<f32>::infinity();
    // Values are clamped to 0..1 before they become a byte. NaN and -inf give 0, +inf and 2 give
    // 255, and 0.5 gives 127 because 127.5 is cut down.
    const Case cases[] = {{-1.0f, 0}, {2.0f, 255}, {std::nanf(""), 0}, {inf, 255},
                          {-inf, 0},  {1.0f, 255}, {0.5f, 127},        {0.0f, 0}};
    Register(10);
    Pass();
    CAuRegisteredObj* object = Find(10);
    for (const Case& c : cases) {
        // Listener index 3 stores both values, one byte per listener.
        EXPECT_EQ(object->SetObstructionOcclusion(3, c.value, c.value), AuResultSuccess);
        EXPECT_EQ(object->Obstruction(3), c.stored) << c.value;
        EXPECT_EQ(object->Occlusion(3), c.stored) << c.value;
    }
    // Index 8 is past the eight listeners and is rejected.
    EXPECT_EQ(object->SetObstructionOcclusion(8, 1.0f, 1.0f), AuResultFail);
    // An ID that was never registered fails at the registry level.
    EXPECT_EQ(m_registry.SetObjectObstructionAndOcclusion(99, 0, 1.0f, 1.0f), AuResultFail);
}

TEST_F(RegistryTest, AuxSendsKeepOnlyUsableEntriesInOrder) {
    Register(10);
    Pass();
    CAuRegisteredObj* object = Find(10);
    // Five entries, but the object keeps at most four sends.
    const AuAuxSendValue four[] = {{1, 0.1f}, {2, 0.2f}, {3, 0.3f}, {4, 0.4f}, {5, 0.5f}};
    ASSERT_EQ(object->SetAuxSends(four, 4), AuResultSuccess);
    // A count of five is refused; the four sends stored before stay in place.
    EXPECT_EQ(object->SetAuxSends(four, 5), AuResultFail);
    for (u32 i = 0; i < 4; ++i)
        EXPECT_EQ(object->AuxSends()[i].auxBusID, i + 1);

    // Bus 0 and a control value of 0 are both unusable and get dropped. Only {9, 0.3} is kept, and
    // it moves up to slot 0.
    const AuAuxSendValue mixed[] = {{0, 0.5f}, {7, 0.0f}, {9, 0.3f}};
    // The message carries four slots, with a count of 3 telling how many are used.
    Post(AuQueuedMsgType_AuxSends, AuMsgAuxSends{10, 3, {mixed[0], mixed[1], mixed[2], {}}});
    Pass();
    EXPECT_EQ(object->AuxSends()[0].auxBusID, 9u);
    EXPECT_FLOAT_EQ(object->AuxSends()[0].fControlValue, 0.3f);
    for (u32 i = 1; i < 4; ++i) {
        EXPECT_EQ(object->AuxSends()[i].auxBusID, 0u);
        EXPECT_EQ(object->AuxSends()[i].fControlValue, 0.0f);
    }
    ASSERT_EQ(object->SetAuxSends(four, 2), AuResultSuccess);
    // A null array is accepted and clears every slot, even with a nonzero count.
    EXPECT_EQ(object->SetAuxSends(nullptr, 3), AuResultSuccess);
    EXPECT_EQ(object->AuxSends()[0].auxBusID, 0u);
}

TEST_F(RegistryTest, PerObjectSettingsFromMessages) {
    Register(10);
    Post(AuQueuedMsgType_OutputBusVolume, AuMsgOutputBusVolume{10, 0.25f});
    Post(AuQueuedMsgType_AttenuationScaling, AuMsgAttenuationScaling{10, 2.0f});
    // 0x1F0 is stored as 0xF0: bits above the eight listeners are dropped.
    Post(AuQueuedMsgType_ActiveListeners, AuMsgActiveListeners{10, 0x1F0});
    SetPosition(10, At(0, 0, 8));
    Pass();
    CAuRegisteredObj* object = Hold(10);
    Pass();
    EXPECT_EQ(object->OutputBusVolume(), 0.25f);
    EXPECT_EQ(object->ScalingFactor(), 2.0f);
    EXPECT_EQ(object->ActiveListeners(), 0xF0);
    // Four pairs, one for each of listeners 4 to 7.
    ASSERT_EQ(object->NumPairs(), 4u);
    // The object's scaling factor divides the distance: 8 / 2 = 4.
    EXPECT_FLOAT_EQ(object->Pairs()[0].fDistance, 4.0f);
    // A null array with count 0: back to the default position (0, 0, 1).
    PostPositions(10, {}, AuMultiPositionType_SingleSource);
    Pass();
    EXPECT_EQ(object->Positions().uCount, 0u);
    // With no positions, the default (0, 0, 1) is used, and its distance of 1 is scaled to 0.5.
    EXPECT_FLOAT_EQ(object->Pairs()[0].fDistance, 0.5f);
    object->Release();
}

TEST_F(RegistryTest, NodeDataKeepsOrderWhenCleared) {
    Register(10);
    Register(11);
    Pass();
    CAuRegisteredObj* a = Find(10);
    CAuRegisteredObj* b = Find(11);
    for (u32 node : {100u, 200u, 300u})
        ASSERT_EQ(m_registry.SetObjNodeData(a, node, node + 1, node + 2), AuResultSuccess);
    ASSERT_EQ(m_registry.SetObjNodeData(b, 200, 7, 8), AuResultSuccess);
    // Setting a node that already has data overwrites it, so the count stays 3.
    ASSERT_EQ(m_registry.SetObjNodeData(a, 200, 5, 6), AuResultSuccess);
    EXPECT_EQ(a->NodeData().Count(), 3u);
    EXPECT_EQ(m_registry.GetObjNodeData(a, 200).words[0], 5u);
    EXPECT_EQ(m_registry.SetObjNodeData(nullptr, 200, 1, 1), AuResultFail);
    // A null object yields a zeroed record, not a failure.
    EXPECT_EQ(m_registry.GetObjNodeData(nullptr, 200).words[1], 0u);

    // A null object clears the node from every object. Order is kept: a keeps 100 then 300, and b
    // loses its only entry.
    m_registry.ClearObjNodeData(200, nullptr);
    ASSERT_EQ(a->NodeData().Count(), 2u);
    EXPECT_EQ(a->NodeData()[0].nodeID, 100u);
    EXPECT_EQ(a->NodeData()[1].nodeID, 300u);
    EXPECT_EQ(b->NodeData().Count(), 0u);
    // With an object given, only that object's entry is removed, and the remaining entry moves up.
    m_registry.ClearObjNodeData(100, a);
    EXPECT_EQ(a->NodeData()[0].nodeID, 300u);
}

TEST_F(RegistryTest, ModifiedNodesAreListedOnce) {
    // Modified nodes are identified by both fields.
    AuModifiedNode* first = m_registry.AddModifiedNode({5, 0});
    ASSERT_NE(first, nullptr);
    // The same pair returns the entry that is already listed.
    EXPECT_EQ(m_registry.AddModifiedNode({5, 0}), first);
    EXPECT_NE(m_registry.AddModifiedNode({5, 1}), first);
    // IDs 6 to 19 add 14 entries to the two already listed, for 16 in all.
    for (u32 id = 6; id < 20; ++id)
        ASSERT_NE(m_registry.AddModifiedNode({id, 0}), nullptr);
    EXPECT_EQ(m_registry.NumModifiedNodes(), 16u);
}

// Records what a game object's end and listener changes ask of the parts above the registry.
class RecordingLinks final : public IAuGameObjectLinks {
public:
    // Each override appends one line, so the log keeps the order in which the registry calls the
    // links.
    void ForgetObject(const AuModifiedNode& node, CAuRegisteredObj& object) noexcept override {
        log.push_back("forget " + std::to_string(node.nodeID) + " of " + std::to_string(object.ID()));
    }
    void RemoveSwitchValues(CAuRegisteredObj& object) noexcept override {
        log.push_back("switches of " + std::to_string(object.ID()));
    }
    void RemoveModulatorInstances(u32 modulatorID, const AuRTPCKey& key) noexcept override {
        log.push_back("modulator " + std::to_string(modulatorID) + " of " +
                      std::to_string(key.pGameObj->ID()));
    }
    // The object's mask at call time is logged too, to show whether the registry stores the new
    // mask before or after this call.
    void UpdateActiveListeners(CAuRegisteredObj& object, u32 oldMask, u32 newMask) noexcept override {
        log.push_back("listeners of " + std::to_string(object.ID()) + " " + std::to_string(oldMask) + "->" +
                      std::to_string(newMask) + " stored " + std::to_string(object.ActiveListeners()));
    }
    std::vector<std::string> log;
};

TEST_F(RegistryTest, AnObjectsEndReleasesWhatIsKeptForIt) {
    RecordingLinks links;
    CAuRegistryMgr::SetLinks(&links);
    Register(10);
    // The mask goes from 1 to 3. The log shows the call arrives while the object still stores 1.
    Post(AuQueuedMsgType_ActiveListeners, AuMsgActiveListeners{10, 3});
    SetPosition(10, At(3, 4, 5));
    Post(AuQueuedMsgType_ObstructionOcclusion, AuMsgObstructionOcclusion{10, 0, 0.5f, 0.5f});
    Pass();
    CAuRegisteredObj* object = Hold(10);
    Pass(); // feeds the built-in parameters, which note their IDs with the object
    EXPECT_EQ(object->ParamIds().ParamIDs().Count(), 6u);
    ASSERT_EQ(object->AddModifiedNode({300, 0}), AuResultSuccess);
    // A repeat of {300, 0} is accepted but produces only one forget when the object ends.
    ASSERT_EQ(object->AddModifiedNode({300, 0}), AuResultSuccess);
    ASSERT_EQ(object->AddModifiedNode({301, 1}), AuResultSuccess);
    ASSERT_EQ(object->ParamIds().AddModulatorID(77), AuResultSuccess);
    Post(AuQueuedMsgType_UnregisterGameObj, AuMsgUnregisterGameObj{10});
    Pass();
    // Because of the reference held, unregistering logged nothing beyond the listener change; the
    // end's work waits for the release.
    EXPECT_EQ(links.log.size(), 1u);
    // This last Release runs the object's end: one forget per distinct node, then the switches,
    // then each modulator.
    object->Release();
    CAuRegistryMgr::SetLinks(nullptr);
    const std::vector<std::string> expected = {"listeners of 10 1->3 stored 1", "forget 300 of 10",
                                               "forget 301 of 10", "switches of 10", "modulator 77 of 10"};
    EXPECT_EQ(links.log, expected);
    // The game parameters' values at the object are gone with it.
    for (u32 kind = 1; kind <= 6; ++kind)
        EXPECT_EQ(m_rtpc.GetRTPCValue(kBuiltInParam[kind], AuRTPCKey(object)), 0.0f) << kind;
}

// One emitter placement with its scaling, the expected scaled distance and the three expected
// angles.
struct DistanceCase {
    const char* name;
    AuVector emitter;
    f32 scaling;
    f32 distance;
    f32 angles[3];
};

TEST(ComputeScaledDistanceTest, Table) {
    // h is a quarter turn.
    constexpr f32 h = kPi / 2;
    // The listener at (1, 1, 1) looking along +z with +y up; the emitter faces -z.
    const DistanceCase cases[] = {
        {"ahead", {1, 1, 5}, 1, 4, {0, 0, 0}},
        {"ahead scaled", {1, 1, 5}, 2, 2, {0, 0, 0}},
        {"left", {-2, 1, 1}, 1, 3, {-h, 0, h}},
        {"left scaled", {-2, 1, 1}, 2, 1.5f, {-h, 0, h}},
        {"above", {1, 3, 1}, 1, 2, {0, h, h}},
        {"behind", {1, 1, -1}, 2, 1, {kPi, 0, kPi}},
        {"at the listener", {1, 1, 1}, 1, 0, {0, 0, 0}},
        {"at the listener scaled", {1, 1, 1}, 2, 0, {0, 0, 0}},
    };
    // The matrix rows are the identity, matching a listener that faces +z with +y up.
    AuListenerData listener{};
    listener.position = {{0, 0, 1}, {0, 1, 0}, {1, 1, 1}};
    listener.fScalingFactor = 1.0f;
    listener.matrix[0] = {1, 0, 0};
    listener.matrix[1] = {0, 1, 0};
    listener.matrix[2] = {0, 0, 1};
    for (const DistanceCase& c : cases) {
        AuEmitterListenerPair pair{};
        const AuSoundPosition emitter{c.emitter, {0, 0, -1}};
        // The distance is divided by the scaling: 4 / 2 = 2 ahead and 3 / 2 = 1.5 to the left. An
        // emitter at the listener gives 0 for both distance and angles, even when scaled.
        EXPECT_FLOAT_EQ(CAuSpeakerPan::ComputeScaledDistance(listener, emitter, c.scaling, pair), c.distance)
            << c.name;
        EXPECT_FLOAT_EQ(pair.fDistance, c.distance) << c.name;
        for (u32 i = 0; i < 3; ++i)
            EXPECT_NEAR(pair.fAngles[i], c.angles[i], 1e-6) << c.name << " angle " << i;
    }
}

TEST(ComputeScaledDistanceTest, RoundingNeverMakesANaNAngle) {
    // A listener frame that is not quite orthonormal: t / |d| lands a hair above 1.
    AuListenerData listener{};
    listener.fScalingFactor = 1.0f;
    // A zero first row, a second row just over unit length and a tiny third row push the ratio
    // that the angles come from just past 1.
    listener.matrix[0] = {0, 0, 0};
    listener.matrix[1] = {0, 1.0000001f, 0};
    listener.matrix[2] = {0, 0, 1e-30f};
    // Small, moderate and large heights all have to leave every angle a number.
    for (f32 y : {3.0f, 1e-3f, 123456.0f}) {
        AuEmitterListenerPair pair{};
        const AuSoundPosition emitter{{0, y, 1e-9f}, {0, 1, 0}};
        CAuSpeakerPan::ComputeScaledDistance(listener, emitter, 1.0f, pair);
        for (f32 angle : pair.fAngles)
            EXPECT_FALSE(std::isnan(angle)) << y;
    }
}

TEST_F(RegistryTest, ListenerRows) {
    // By default all eight listeners are in the audio pipeline and none are in the motion
    // pipeline.
    EXPECT_EQ(CAuListener::AudioMask(), 0xFFu);
    EXPECT_EQ(CAuListener::MotionMask(), 0u);
    const AuListenerData& row = CAuListener::Data(2);
    EXPECT_EQ(row.matrix[0].X, 1.0f);
    EXPECT_EQ(row.matrix[0].Y, 0.0f);
    EXPECT_EQ(row.matrix[0].Z, 0.0f);
    EXPECT_EQ(row.outputType, 16u);

    // Eight dB volumes: ordinary values, values far below silence, +20 dB, -20 dB, NaN and
    // infinity.
    const f32 volumes[8] = {0.0f,
                            -6.0f,
                            -800.0f,
                            -740.5f,
                            20.0f,
                            -20.0f,
                            std::numeric_limits<f32>::quiet_NaN(),
                            std::numeric_limits<f32>::infinity()};
    // Pool usage is taken before the call so the block's own size can be measured.
    const u32 before = [] {
        AU::MemoryMgr::PoolMemInfo info{};
        AU::MemoryMgr::GetPoolMemoryUsed(g_LEngineDefaultPoolId, info);
        return info.uUsed;
    }();
    ASSERT_EQ(CAuListener::SetSpatialization(2, false, AuChannelConfig::Anonymous(8), volumes),
              AuResultSuccess);
    ASSERT_NE(row.pSpeakerVolumeBlock, nullptr);
    // The speaker-volume block is 16-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(row.pSpeakerVolumeBlock) % 16, 0u);
    // The linear volumes start 8 floats after the dB volumes, in the same block.
    EXPECT_EQ(row.pVolumesLinear - row.pVolumesDb, 8); // two groups of four per half: 64 bytes
    AU::MemoryMgr::PoolMemInfo info{};
    AU::MemoryMgr::GetPoolMemoryUsed(g_LEngineDefaultPoolId, info);
    // The block took at least 64 bytes and less than 128.
    EXPECT_GE(info.uUsed - before, 64u);
    EXPECT_LT(info.uUsed - before, 64u + 64u);
    EXPECT_FALSE(row.bSpatialized);
    EXPECT_EQ(row.pVolumesDb[1], -6.0f);
    // 0 dB comes out the same as the engine's own AuDbToLinear.
    EXPECT_EQ(row.pVolumesLinear[0], AuDbToLinear(0.0f));
    // -800 dB and -740.5 dB both come out as exactly 0.
    EXPECT_EQ(row.pVolumesLinear[2], 0.0f);
    EXPECT_EQ(row.pVolumesLinear[3], 0.0f);
    // +20 dB is about 10 in linear terms.
    EXPECT_NEAR(row.pVolumesLinear[4], 10.0f, 0.03f);
    // Not a number is silence; the top of the conversion's range stays a number.
    EXPECT_EQ(row.pVolumesLinear[6], 0.0f);
    EXPECT_TRUE(std::isfinite(row.pVolumesLinear[7]));

    // Index 8 changes nothing.
    const f32 one[1] = {-3.0f};
    // Index 8 is rejected. The two setters below return nothing, and the checks that follow show
    // they changed nothing either.
    EXPECT_EQ(CAuListener::SetSpatialization(8, true, AuChannelConfig::Anonymous(1), one),
              AuResultInvalidParameter);
    EXPECT_EQ(CAuListener::SetPosition(8, AuListenerPosition{}), AuResultInvalidParameter);
    CAuListener::SetScalingFactor(8, 3.0f);
    CAuListener::SetPipeline(8, false, true);
    EXPECT_EQ(CAuListener::AudioMask(), 0xFFu);
    EXPECT_EQ(CAuListener::MotionMask(), 0u);
    EXPECT_EQ(row.pVolumesDb[1], -6.0f);
    // A zero-channel layout is refused, and the row is left without a speaker-volume block.
    EXPECT_EQ(CAuListener::SetSpatialization(2, true, AuChannelConfig::Anonymous(0), one),
              AuResultInvalidParameter);
    EXPECT_EQ(row.pSpeakerVolumeBlock, nullptr);

    // The message's copy of the volumes is freed by the handler.
    f32* copy = static_cast<f32*>(AU::MemoryMgr::Malign(g_LEngineDefaultPoolId, 16, 16));
    copy[0] = -12.0f;
    Post(AuQueuedMsgType_ListenerSpatialization,
         AuMsgListenerSpatialization{3, copy, AuChannelConfig::Anonymous(1), true, true});
    // Taking listener 3 out of audio and into motion clears 0x08 from the audio mask (0xF7) and
    // sets it in the motion mask.
    Post(AuQueuedMsgType_ListenerPipeline, AuMsgListenerPipeline{3, false, true});
    Post(AuQueuedMsgType_ListenerScaling, AuMsgListenerScaling{3, 4.0f});
    Pass();
    EXPECT_EQ(CAuListener::Data(3).pVolumesDb[0], -12.0f);
    EXPECT_EQ(CAuListener::AudioMask(), 0xF7u);
    EXPECT_EQ(CAuListener::MotionMask(), 0x08u);
    EXPECT_EQ(CAuListener::Data(3).fScalingFactor, 4.0f);
}

TEST_F(RegistryTest, AMovedListenerMarksTheObjectsHearingItOnly) {
    // Object 10 hears listener 1, object 11 hears listeners 0 and 2, and object 12 hears listeners
    // 1 and 3.
    Register(10, 0b0010);
    Register(11, 0b0101);
    Register(12, 0b1010);
    Pass();
    CAuRegisteredObj* objects[] = {Hold(10), Hold(11), Hold(12)};
    // The second Pass, with references held, clears the changed marks.
    Pass();
    for (CAuRegisteredObj* object : objects)
        ASSERT_FALSE(object->PositionsChanged());
    {
        CAuMainLock lock;
        // Only objects whose mask includes listener 1 get marked, so 10 and 12 are marked and 11
        // is not.
        CAuListener::SetPosition(1, AuListenerPosition{{0, 0, 1}, {0, 1, 0}, {0, 0, 5}});
        CAuListener::UpdateChanged();
    }
    EXPECT_TRUE(objects[0]->PositionsChanged());
    EXPECT_FALSE(objects[1]->PositionsChanged());
    EXPECT_TRUE(objects[2]->PositionsChanged());
    for (CAuRegisteredObj* object : objects)
        object->Release();
}

TEST(AuMathTest, Helpers) {
    AuVector zero{0, 0, 0};
    // A zero vector is left at zero.
    AuMath::Normalize(zero);
    EXPECT_EQ(zero.X, 0.0f);
    AuVector v{3, 0, 4};
    AuMath::Normalize(v);
    EXPECT_FLOAT_EQ(v.X, 0.6f);
    EXPECT_FLOAT_EQ(v.Z, 0.8f);
    AuVector nan{std::nanf(""), 1, 1};
    // A vector with a NaN component is left as it was.
    AuMath::Normalize(nan);
    EXPECT_EQ(nan.Y, 1.0f);
    // A 3-4-5 triangle gives 5; the dot product is 4 + 10 + 18 = 32.
    EXPECT_FLOAT_EQ(AuMath::Distance({1, 2, 3}, {4, 6, 3}), 5.0f);
    EXPECT_FLOAT_EQ(AuMath::DotProduct({1, 2, 3}, {4, 5, 6}), 32.0f);
    const AuVector side = AuMath::CrossProduct({0, 1, 0}, {0, 0, 1});
    EXPECT_EQ(side.X, 1.0f);
    // The interpolation runs between the points (0, 10) and (2, 20): -1 clamps to 10, 1 gives 15,
    // 3 clamps to 20.
    EXPECT_EQ(AuMath::InterpolateClamped(0, 10, 2, 20, -1), 10.0f);
    EXPECT_EQ(AuMath::InterpolateClamped(0, 10, 2, 20, 1), 15.0f);
    EXPECT_EQ(AuMath::InterpolateClamped(0, 10, 2, 20, 3), 20.0f);
}

} // namespace
