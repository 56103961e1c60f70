// The switch container and the layer container read from bankgen records as the loader reads
// them: the refused records and their codes, the packages a play picks for a game object, the
// first-only children, the associations of layers with the container's children and the level a
// layer adds to a child's values. Plays reach a recording instance manager.
#include "HierarchyFixture.h"

#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuSoundEngineInternal.h"
#include "hierarchy/AuContinuation.h"
#include "hierarchy/AuLayer.h"
#include "hierarchy/AuSound.h"
#include "hierarchy/AuSwitchContainer.h"
#include "memory/AuMemoryTesting.h"
#include "parameters/AuRTPCMgr.h"

#include <AuDefaultPoolTest.h>
#include <AuLogCapture.h>
#include <bankgen/Records.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <ostream>
#include <utility>
#include <vector>

namespace {

using bankgen::Bytes;

// Implements the instance-manager interface by writing each call down instead of making instances.
// Starts land in `started` (keys only) and in `starts` (key, object, transition); stops land in
// `stops`. Starts also raise the node's play count and hold a reference to any walk list, so that
// teardown must undo both through Uncount and DropWalks.
class RecordingStarts final : public IAuNodeInstances {
public:
    // The transition recorded is the one the container put in the play parameters, so a test can
    // compare it with the fade of the child's switch settings.
    AURESULT StartNode(CAuLeafNode& node, const AuSourceInfo&, AuNodePlayParams& params) override {
        started.push_back(node.key);
        starts.push_back({node.key, params.pGameObj, params.transitionMs});
        // Counted as playing, as a real start counts it, so that stops reach the node.
        AuPlayCountRecord count;
        count.pGameObj = params.pGameObj;
        // Only a count that succeeded is remembered, so Uncount never lowers a count that was
        // refused.
        if (node.IncrementPlayCount(&count) == AuResultSuccess) counted.push_back({&node, params.pGameObj});
        // A start in a walk holds the walk's list, as its instance would.
        if (params.pContinuation) {
            // This reference is given back by DropWalks, or earlier by End or Stop in the walk
            // tests, which set the entry's list to null so that it is not released twice.
            params.pContinuation->AddRef();
            walks.push_back({node.key, params.pContinuation, params.path});
        }
        return AuResultSuccess;
    }
    // A stop is only recorded: no play count is lowered here, so counted plays stay counted until
    // Uncount runs at teardown.
    void StopInstancesOfNode(CAuLeafNode& node, CAuRegisteredObj* gameObj, i32 transitionMs,
                             AuCurveInterpolation, AuPlayingID) override {
        stops.push_back({node.key, gameObj, transitionMs});
    }
    void PauseInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation,
                              AuPlayingID) override {}
    void ResumeInstancesOfNode(CAuLeafNode&, CAuRegisteredObj*, i32, AuCurveInterpolation, AuPlayingID, bool,
                               const CAuNodeBase*) override {}
    void ReleaseModulatorsOfNode(CAuLeafNode&, CAuRegisteredObj*, AuPlayingID) override {}
    // One start or stop, keyed by node ID. The defaulted comparison lets whole vectors of calls be
    // compared in a single EXPECT_EQ.
    struct Call {
        u32 node;
        CAuRegisteredObj* gameObj;
        i32 transitionMs;
        bool operator==(const Call&) const = default;
    };
    // Leaves `counted` and `walks` alone: counts and held lists carry over from play to play until
    // teardown, and walk indexes keep growing across plays.
    void Clear() {
        started.clear();
        starts.clear();
        stops.clear();
    }
    // Before the nodes go: every play counted ends.
    void Uncount() {
        // Each entry pairs the node whose count was raised with the object it was raised for, so
        // the decrement names the same object.
        for (auto [node, gameObj] : counted) {
            AuPlayCountRecord count;
            count.pGameObj = gameObj;
            node->DecrementPlayCount(&count);
        }
        counted.clear();
    }
    // What the walks' instances still hold.
    void DropWalks() {
        // An entry with a null list was already let go by End or Stop.
        for (Walk& walk : walks)
            if (walk.list) walk.list->Release();
        walks.clear();
    }
    struct Walk {
        u32 node;
        CAuContinuationList* list; // null once let go
        // The position in the walk handed to the start; End passes it back to the picker of the
        // next child.
        AuPlayPath path;
    };
    std::vector<u32> started;
    std::vector<Call> starts, stops;
    std::vector<std::pair<CAuLeafNode*, CAuRegisteredObj*>> counted;
    std::vector<Walk> walks;
};

// Found by gtest through argument-dependent lookup in this namespace, so a failing comparison of
// calls prints readable entries, with the node ID in hex as the tests write it.
void PrintTo(const RecordingStarts::Call& call, std::ostream* os) {
    *os << "{node " << std::hex << call.node << std::dec << ", object " << call.gameObj << ", "
        << call.transitionMs << " ms}";
}

// The switch group and its values. kStone is in neither record's packages, so setting it exercises
// the default package or no package at all.
constexpr u32 kGroup = 0x700;
constexpr u32 kMetal = 0x701, kWood = 0x702, kStone = 0x703;
// The game parameter that the layer's crossfade reads.
constexpr u32 kSpeed = 0x800;

class SwitchLayerTest : public hierarchytest::HierarchyFixture {
protected:
    SwitchLayerTest() : HierarchyFixture(true) {}
    // Routes every start and stop made by the nodes under test into m_instances.
    IAuNodeInstances& Instances() override { return m_instances; }
    // The recorder's walks and counts point at nodes and lists, so they are let go before the
    // fixture's teardown releases the nodes. Only after everything is released can the live count
    // of lists be expected to be zero.
    void TearDown() override {
        m_instances.DropWalks();
        m_instances.Uncount();
        HierarchyFixture::TearDown();
        EXPECT_EQ(CAuContinuationList::LiveCount(), 0u) << "a walk's list was left behind";
    }

    // Encodes the record as bankgen writes it and reads it through the switch loader entry. On
    // refusal the node is null and `result` holds the loader's code.
    CAuSwitchContainer* Switch(const bankgen::SwitchRecord& record, AURESULT* result = nullptr) {
        return Load<CAuSwitchContainer>(Encode(record), AuSwitchLoaderEntry(), result);
    }
    CAuLayerContainer* Layers(const bankgen::LayerContainerRecord& record, AURESULT* result = nullptr) {
        return Load<CAuLayerContainer>(Encode(record), AuLayerContainerLoaderEntry(), result);
    }
    // Clears the recorder first, so the returned keys are only this play's starts, in the order
    // the node made them. The play is expected to succeed even when it starts nothing.
    std::vector<u32> Play(CAuParameterNode& node, CAuRegisteredObj* gameObj, AuPlayingID playingID = 0) {
        m_instances.Clear();
        AuNodePlayParams params;
        params.pGameObj = gameObj;
        params.playingID = playingID;
        EXPECT_EQ(node.ExecutePlay(params), AuResultSuccess);
        return m_instances.started;
    }
    // {Metal: 0x11, 0x12; Wood: 0x21}, 0x12 first-only, on switch group kGroup.
    static bankgen::SwitchRecord Surfaces(u32 defaultValue) {
        bankgen::SwitchRecord record;
        record.id = 0x900;
        record.group = kGroup;
        record.defaultValue = defaultValue;
        record.children = {0x11, 0x12, 0x21};
        record.packages = {{kMetal, {0x11, 0x12}}, {kWood, {0x21}}};
        // This entry is what makes 0x12 first-only: the load test checks AU_SWITCH_FIRST_ONLY in
        // its packed settings.
        record.settings = {{0x12, 1, 0, 0, 0}};
        return record;
    }

    RecordingStarts m_instances;
};

// ---- Switch records ----

TEST_F(SwitchLayerTest, SwitchRecordsAreReadOrRefusedWithTheirCodesLeavingNothingBehind) {
    Sounds({0x11, 0x12, 0x21});
    struct Case {
        const char* what;
        void (*change)(bankgen::SwitchRecord&);
        AURESULT expected;
    };
    // Of these changes only a group of type 2 and a repeated child in one package make the read
    // fail. An unknown ID in a package and settings for a child the container does not hold are
    // both accepted.
    const Case cases[] = {
        {"as written", [](bankgen::SwitchRecord&) {}, AuResultSuccess},
        {"a group of type 2", [](bankgen::SwitchRecord& r) { r.groupType = 2; }, AuResultInvalidParameter},
        {"a child twice in a package",
         [](bankgen::SwitchRecord& r) { r.packages[0].children.push_back(0x11); },
         AuResultChildAlreadyInPackage},
        {"a package naming no loaded node",
         [](bankgen::SwitchRecord& r) { r.packages[1].children.push_back(0x99); }, AuResultSuccess},
        {"settings of a child it does not hold",
         [](bankgen::SwitchRecord& r) {
             r.settings.push_back({0x77, 2, 1, 5, 6});
         },
         AuResultSuccess},
    };
    for (const Case& c : cases) {
        bankgen::SwitchRecord record = Surfaces(kMetal);
        c.change(record);
        // Preset to a code the loader does not give here, so a loader that never writes the result
        // fails the comparison.
        AURESULT result = AuResultNotImplemented;
        CAuSwitchContainer* node = Switch(record, &result);
        EXPECT_EQ(result, c.expected) << c.what;
        // A refused read must leave each of the three sounds without a parent, so the next case
        // can take them as children again.
        if (!node) {
            for (u32 id : {0x11u, 0x12u, 0x21u}) {
                CAuIndexable* child = m_index.GetNodePtrAndAddRef(id, false);
                EXPECT_EQ(static_cast<CAuNodeBase*>(child)->Parent(), nullptr) << c.what << ": child kept";
                // Gives back the reference taken by GetNodePtrAndAddRef.
                child->Release();
            }
            continue;
        }
        EXPECT_EQ(node->GroupID(), kGroup) << c.what;
        // Still two packages when the wood package names 0x99, which is not loaded.
        EXPECT_EQ(node->NumPackages(), 2u) << c.what;
        ASSERT_NE(node->FindSettings(0x12), nullptr) << c.what;
        EXPECT_TRUE(node->FindSettings(0x12)->packed & AU_SWITCH_FIRST_ONLY) << c.what;
        // A loaded switch follows its group on the switch manager once; releasing it must end that
        // subscription, as checked below.
        EXPECT_EQ(m_switches.SubscriptionCount(), 1u) << c.what;
        // The node is released by hand here, so it comes off the fixture's list of objects to
        // release.
        m_objects.pop_back();
        // Frees the three sounds from this container before it goes, so the next case's container
        // can take them.
        node->RemoveAllChildren();
        node->Release();
        EXPECT_EQ(m_switches.SubscriptionCount(), 0u) << c.what << ": still following";
    }
}

// Counts larger than what the record holds end the read with 7.
TEST_F(SwitchLayerTest, CountsBeyondTheRecordAreRefused) {
    Sounds({0x11, 0x12, 0x21});
    const Bytes good = Encode(Surfaces(kMetal));
    // The package count sits after the common record, the group fields and the child list; find it
    // as the first 2 after the three child IDs.
    const Bytes childList = {3, 0, 0, 0, 0x11, 0, 0, 0, 0x12, 0, 0, 0, 0x21, 0, 0, 0};
    const auto at = std::search(good.begin(), good.end(), childList.begin(), childList.end());
    ASSERT_NE(at, good.end());
    // The package count is the word right after the child list, and it must read 2 for the two
    // packages.
    const size_t packageCount = size_t(at - good.begin()) + childList.size();
    ASSERT_EQ(good[packageCount], 2);
    // The single settings entry fills the last 14 bytes, so its count word starts 18 bytes from
    // the end and must read 1.
    const size_t settingsCount = good.size() - 14 - 4;
    ASSERT_EQ(good[settingsCount], 1);
    for (size_t field : {packageCount, settingsCount}) {
        // Writing the value into the low and the high byte turns the count into 0x30000030 or
        // 0xFF0000FF, far more entries than the bytes that follow could hold.
        for (u8 value : {u8{0x30}, u8{0xFF}}) {
            Bytes bad = good;
            bad[field] = value;
            bad[field + 3] = value;
            AURESULT result = AuResultNotImplemented;
            EXPECT_EQ(Load<CAuSwitchContainer>(bad, AuSwitchLoaderEntry(), &result), nullptr);
            EXPECT_EQ(result, AuResultBadHeader) << field << " " << int(value);
        }
    }
    // Cut anywhere after the ID: never read as whole.
    for (size_t length = 4; length < good.size(); ++length) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        AURESULT result = AuResultNotImplemented;
        EXPECT_EQ(Load<CAuSwitchContainer>(cut, AuSwitchLoaderEntry(), &result), nullptr) << length;
        EXPECT_NE(result, AuResultSuccess) << length;
    }
}

// ---- Switch plays ----

// The instance manager undoes a refused count by walking the whole chain: a node with no memory
// for its own count still counts the play above it, so the undo leaves what other plays hold there.
TEST_F(SwitchLayerTest, ACountWithoutMemoryForItsNodeLeavesTheCountsAboveToTheOtherPlays) {
    Sounds({0x11, 0x12, 0x21});
    CAuSwitchContainer* node = Switch(Surfaces(kMetal));
    ASSERT_NE(node, nullptr);
    auto* first = static_cast<CAuParameterNode*>(g_pIndex->GetNodePtrAndAddRef(0x11, false));
    auto* second = static_cast<CAuParameterNode*>(g_pIndex->GetNodePtrAndAddRef(0x21, false));
    ASSERT_TRUE(first && second);
    AuPlayCountRecord playing;
    // This play creates the container's activity block with one playing.
    ASSERT_EQ(first->IncrementPlayCount(&playing), AuResultSuccess);
    ASSERT_NE(node->Activity(), nullptr);
    ASSERT_EQ(node->Activity()->playing, 1u);
    // Makes the next pool allocation fail, so only the second sound's own block is refused.
    AuFailPoolAllocation(1); // the second sound's activity block
    AuPlayCountRecord refused;
    EXPECT_EQ(second->IncrementPlayCount(&refused), AuResultNoMemory);
    EXPECT_TRUE(AuPoolAllocationFailed());
    AuFailPoolAllocation(0);
    AuPlayCountRecord undo;
    // The undo walks the same chain as the refused increment; the container must end at one
    // playing, the count the first play holds, not zero.
    second->DecrementPlayCount(&undo);
    ASSERT_NE(node->Activity(), nullptr) << "the first play still counts on the container";
    EXPECT_EQ(node->Activity()->playing, 1u);
    EXPECT_EQ(second->Activity(), nullptr);
    first->DecrementPlayCount(&playing);
    // With the last play gone, the container's activity block is freed.
    EXPECT_EQ(node->Activity(), nullptr);
    first->Release();
    second->Release();
}

TEST_F(SwitchLayerTest, APlayTakesTheObjectsValueElseTheDefaultElseNothing) {
    Sounds({0x11, 0x12, 0x21});
    // A default value of 0 gives the container no default package.
    CAuSwitchContainer* node = Switch(Surfaces(0));
    ASSERT_NE(node, nullptr);
    CAuRegisteredObj* object = GameObject(10);
    // Object 10 has no value set and there is no default, so nothing is started and the play still
    // succeeds.
    EXPECT_TRUE(Play(*node, object).empty()) << "no value, no default: nothing plays, and that succeeds";
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kWood, object), AuResultSuccess);
    EXPECT_EQ(Play(*node, object), std::vector<u32>{0x21});
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kStone, object), AuResultSuccess);
    EXPECT_TRUE(Play(*node, object).empty()) << "a value without a package and no default";
    // With the default set to wood, an unknown value such as kStone falls back to the wood
    // package.
    node->SetDefaultValue(kWood);
    EXPECT_EQ(Play(*node, object), std::vector<u32>{0x21}) << "the default package serves an unknown value";
    // Object 11 never had a value set, so it also takes the default.
    EXPECT_EQ(Play(*node, GameObject(11)), std::vector<u32>{0x21}) << "an object without a value of its own";
}

TEST_F(SwitchLayerTest, AFirstOnlyChildPlaysOnTheFirstPlayOfAValueInARowPerObject) {
    Sounds({0x11, 0x12, 0x21});
    CAuSwitchContainer* node = Switch(Surfaces(kMetal));
    ASSERT_NE(node, nullptr);
    CAuRegisteredObj* a = GameObject(10);
    CAuRegisteredObj* b = GameObject(11);
    // 0x12 is first-only, so it joins 0x11 only on the first metal play in a row.
    const std::vector<u32> both{0x11, 0x12}, plain{0x11};
    EXPECT_EQ(Play(*node, a), both);
    EXPECT_EQ(Play(*node, a), plain);
    EXPECT_EQ(Play(*node, b), both) << "the repetition is counted per object";
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kWood, a), AuResultSuccess);
    EXPECT_EQ(Play(*node, a), std::vector<u32>{0x21});
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kMetal, a), AuResultSuccess);
    // Going to wood and back resets the row for object a, so 0x12 plays again.
    EXPECT_EQ(Play(*node, a), both) << "another value came between";
    EXPECT_EQ(Play(*node, a), plain);
}

// ---- Following changes ----

// {Metal: 0x11 stopped with 200 ms, 0x12 played to its end, 0x13 carried over; Wood: 0x21 faded in
// over 300 ms, 0x13}, following changes.
bankgen::SwitchRecord Following(u32 group) {
    bankgen::SwitchRecord record;
    record.id = 0x900;
    record.group = group;
    record.defaultValue = kMetal;
    // Makes the container keep a record of each play and act on later switch changes.
    record.followChanges = 1;
    record.children = {0x11, 0x12, 0x13, 0x21};
    record.packages = {{kMetal, {0x11, 0x12, 0x13}}, {kWood, {0x21, 0x13}}};
    record.settings = {
        {0x11, 0, 1, 200, 50}, {0x12, 0, 0, 200, 50}, {0x13, 2, 1, 400, 400}, {0x21, 0, 1, 0, 300}};
    return record;
}

TEST_F(SwitchLayerTest, AChangeStopsModeOneChildrenWithTheirFadeKeepsCarriedOnesAndFadesTheNewIn) {
    Sounds({0x11, 0x12, 0x13, 0x21});
    CAuSwitchContainer* node = Switch(Following(kGroup));
    ASSERT_NE(node, nullptr);
    CAuRegisteredObj* a = GameObject(10);
    CAuRegisteredObj* b = GameObject(11);
    const std::vector<u32> metal{0x11, 0x12, 0x13};
    // Distinct playing IDs keep the two objects' plays apart; each gets its own play record.
    EXPECT_EQ(Play(*node, a, 1), metal);
    EXPECT_EQ(Play(*node, b, 2), metal);
    EXPECT_EQ(node->NumPlayRecords(), 2u);
    using Call = RecordingStarts::Call;
    struct Step {
        const char* what;
        u32 value;
        std::vector<Call> stops, starts;
    };
    // 0x12 plays to its end: no stop reaches it. 0x13 is in both packages: neither stopped nor
    // started again.
    const Step steps[] = {
        {"to wood", kWood, {{0x11, a, 200}}, {{0x21, a, 300}}},
        {"unchanged", kWood, {}, {}},
        {"back to metal", kMetal, {{0x21, a, 0}}, {{0x11, a, 50}, {0x12, a, 50}}},
        {"unknown value: the default's, metal again", kStone, {}, {}},
    };
    // Only object a's value changes, so every recorded call names a; b's record stays on metal.
    // For example, going to wood stops 0x11 with its 200 ms and starts 0x21 with its 300 ms
    // fade-in.
    for (const Step& step : steps) {
        m_instances.Clear();
        // SetSwitch is expected to reach the container synchronously, since the calls are checked
        // right after it returns.
        ASSERT_EQ(m_switches.SetSwitch(kGroup, step.value, a), AuResultSuccess);
        EXPECT_EQ(m_instances.stops, step.stops) << step.what;
        EXPECT_EQ(m_instances.starts, step.starts) << step.what;
    }
    EXPECT_EQ(node->NumPlayRecords(), 2u) << "changes keep the records";

    // A stop of one object ends its record only; a later change reaches only the other.
    ASSERT_EQ(node->ExecuteAction(MakeActionExec(AuActionExec_Stop, a, 0, 0, AuCurveInterpolation_Linear)),
              AuResultSuccess);
    // The stop for a removes only a's record; b's stays.
    EXPECT_EQ(node->NumPlayRecords(), 1u);
    m_instances.Clear();
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kWood, a), AuResultSuccess);
    EXPECT_TRUE(m_instances.starts.empty()) << "a stopped play is not started again";
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kWood, b), AuResultSuccess);
    EXPECT_EQ(m_instances.starts, (std::vector<Call>{{0x21, b, 300}}));
}

TEST_F(SwitchLayerTest, AGlobalChangeVisitsEveryObjectWithARecordExceptThoseKeepingTheirOwnValue) {
    Sounds({0x11, 0x12, 0x13, 0x21});
    // The group follows "Ground" (0 metal, 1 wood), so that a global value reaches the
    // followers with the parameter's filter of the objects that hold a value of their own.
    constexpr u32 kGround = 0x820;
    const AuBankSwitchPoint points[] = {{0.0f, kMetal, 4}, {1.0f, kWood, 4}};
    ASSERT_EQ(m_switches.AddSwitchRTPC(kGroup, kGround, 0, points, 2), AuResultSuccess);
    CAuSwitchContainer* node = Switch(Following(kGroup));
    ASSERT_NE(node, nullptr);
    CAuRegisteredObj* own = GameObject(10);
    CAuRegisteredObj* b = GameObject(11);
    CAuRegisteredObj* c = GameObject(12);
    GameObject(13); // never played: nothing to visit
    for (CAuRegisteredObj* object : {own, b, c})
        Play(*node, object);
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kGround, 0.25f, AuRTPCKey(own)), AuResultSuccess);
    // Object `own` now has a value of its own for the parameter, so the global change below must
    // skip it.
    m_instances.Clear();
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kGround, 1.0f, AuRTPCKey{}), AuResultSuccess);
    using Call = RecordingStarts::Call;
    std::vector<Call> starts = m_instances.starts, stops = m_instances.stops;
    // The order in which objects are visited is not fixed, so calls are sorted by object before
    // comparing.
    const auto byObject = [](const Call& x, const Call& y) { return x.gameObj < y.gameObj; };
    std::sort(starts.begin(), starts.end(), byObject);
    std::sort(stops.begin(), stops.end(), byObject);
    std::vector<Call> expectedStarts{{0x21, b, 300}, {0x21, c, 300}},
        expectedStops{{0x11, b, 200}, {0x11, c, 200}};
    std::sort(expectedStarts.begin(), expectedStarts.end(), byObject);
    std::sort(expectedStops.begin(), expectedStops.end(), byObject);
    EXPECT_EQ(starts, expectedStarts) << "the object with its own value is left out";
    EXPECT_EQ(stops, expectedStops);
    m_instances.Clear();
    // Setting `own`'s own value moves it to wood: 0x21 starts with its 300 ms fade-in.
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kGround, 1.0f, AuRTPCKey(own)), AuResultSuccess);
    EXPECT_EQ(m_instances.starts, (std::vector<Call>{{0x21, own, 300}})) << "its own change still reaches it";
}

// ---- Layers ----

bankgen::LayerContainerRecord SpeedLayers(std::vector<bankgen::LayerAssociation> associations) {
    bankgen::LayerContainerRecord record;
    record.id = 0x950;
    record.children = {0x31, 0x32};
    bankgen::Layer layer;
    layer.id = 0x960;
    layer.crossfadeParameter = kSpeed;
    layer.associations = std::move(associations);
    record.layers.push_back(layer);
    return record;
}

// Over a parameter of 0 to 100, kFadeOut goes from 1 to 0 and kFadeIn from 0 to 1; at 25 the tests
// expect 0.75 and 0.25.
const std::vector<bankgen::CurvePoint> kFadeOut{{0.0f, 1.0f, 4}, {100.0f, 0.0f, 4}};
const std::vector<bankgen::CurvePoint> kFadeIn{{0.0f, 0.0f, 4}, {100.0f, 1.0f, 4}};

// The levels the layers put in a child's values for the object.
std::vector<AuLevelEntry> Levels(CAuParameterNode& child, CAuRegisteredObj* gameObj) {
    // The values are gathered for this object's key, so a parameter value set for another object
    // does not reach them. The copy keeps only the first levelCount entries.
    AuAccumulatedValues values;
    values.mask = 1;
    values.key = AuRTPCKey(gameObj);
    child.GetAudioParameters(values);
    return {values.levels, values.levels + values.levelCount};
}

TEST_F(SwitchLayerTest, ALayerGivesEachAssociatedChildItsCurvesLevelForTheObject) {
    Sounds({0x31, 0x32});
    CAuLayerContainer* node = Layers(SpeedLayers({{0x31, kFadeOut}, {0x32, kFadeIn}}));
    ASSERT_NE(node, nullptr);
    ASSERT_EQ(node->NumLayers(), 1u);
    CAuLayer* layer = node->Layer(0);
    auto& a = static_cast<CAuParameterNode&>(*node->FindChild(0x31));
    auto& b = static_cast<CAuParameterNode&>(*node->FindChild(0x32));
    EXPECT_EQ(a.NumAssociatedLayers(), 1u);
    CAuRegisteredObj* object = GameObject(10);
    // Speed at its default 0: A's curve gives exactly 1.0 and no value was set: no entry; B's 0.0
    // is an entry.
    EXPECT_TRUE(Levels(a, object).empty());
    ASSERT_EQ(Levels(b, object).size(), 1u);
    // The entry names the layer that produced it, so several layers on one child can be told
    // apart.
    EXPECT_EQ(Levels(b, object)[0].owner, layer);
    EXPECT_EQ(Levels(b, object)[0].value, 0.0f);
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kSpeed, 25.0f, AuRTPCKey(object)), AuResultSuccess);
    // Speed 25 for this object: kFadeOut gives 1 - 25/100 = 0.75, kFadeIn gives 0.25.
    EXPECT_FLOAT_EQ(Levels(a, object).at(0).value, 0.75f);
    EXPECT_FLOAT_EQ(Levels(b, object).at(0).value, 0.25f);
    // Object 11 has no speed of its own, so it stays at the default 0, where kFadeIn gives 0.0.
    EXPECT_EQ(Levels(b, GameObject(11)).at(0).value, 0.0f) << "another object keeps the default";
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kSpeed, 0.0f, AuRTPCKey(object)), AuResultSuccess);
    ASSERT_EQ(Levels(a, object).size(), 1u) << "a value set to where the curve gives 1.0 is still an entry";
    EXPECT_EQ(Levels(a, object)[0].value, 1.0f);
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kSpeed, std::nanf(""), AuRTPCKey(object)), AuResultSuccess);
    // The NaN speed is accepted, and kFadeIn's last point gives 1.0 rather than an interpolated
    // value.
    EXPECT_EQ(Levels(b, object).at(0).value, 1.0f) << "NaN takes the curve's last point";
}

TEST_F(SwitchLayerTest, AnAssociationWithoutPointsLeavesTheChildsLevelAlone) {
    Sounds({0x31, 0x32});
    CAuLayerContainer* node = Layers(SpeedLayers({{0x31, {}}, {0x32, kFadeIn}}));
    ASSERT_NE(node, nullptr);
    CAuLayer* layer = node->Layer(0);
    // An association with no points still counts, but it has no curve to evaluate.
    EXPECT_EQ(layer->NumAssociations(), 2u);
    EXPECT_FALSE(layer->HasCurve(0x31));
    // An empty key sets the speed for every object, which is why the levels below can be read with
    // a null object.
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(kSpeed, 50.0f, AuRTPCKey{}), AuResultSuccess);
    EXPECT_TRUE(Levels(static_cast<CAuParameterNode&>(*node->FindChild(0x31)), nullptr).empty());
    EXPECT_EQ(Levels(static_cast<CAuParameterNode&>(*node->FindChild(0x32)), nullptr).size(), 1u);
}

TEST_F(SwitchLayerTest, AssociationsConnectToTheContainersOwnChildrenOnly) {
    // The container is read before its children exist: they connect when they are added.
    CAuLayerContainer* node = Layers([] {
        bankgen::LayerContainerRecord record = SpeedLayers({{0x31, kFadeOut}, {0x32, kFadeIn}});
        record.children.clear();
        return record;
    }());
    ASSERT_NE(node, nullptr);
    CAuLayer* layer = node->Layer(0);
    // With no children read, the association to 0x31 waits unconnected.
    EXPECT_EQ(layer->ConnectedChild(0x31), nullptr);
    Sounds({0x31, 0x32, 0x33});
    ASSERT_EQ(node->AddChildByID(0x31), AuResultSuccess);
    EXPECT_NE(layer->ConnectedChild(0x31), nullptr) << "connected when the child was added";
    EXPECT_EQ(static_cast<CAuParameterNode*>(node->FindChild(0x31))->NumAssociatedLayers(), 1u);
    // ID 0 gives a different code from an ID that is simply not loaded, 0x99.
    EXPECT_EQ(node->AddChildByID(0), AuResultInvalidPool);
    EXPECT_EQ(node->AddChildByID(0x99), AuResultIDNotFound);

    // A child of another parent is refused.
    CAuLayerContainer* other = Layers([] {
        bankgen::LayerContainerRecord record;
        record.id = 0x951;
        record.children = {0x32};
        return record;
    }());
    ASSERT_NE(other, nullptr);
    // Asking again for an association the layer already holds succeeds and keeps the existing one.
    EXPECT_EQ(layer->SetChildAssoc(0x32, nullptr, 0), AuResultSuccess) << "already associated: kept";
    // Connecting fails because 0x32's parent is the other container.
    EXPECT_EQ(layer->ConnectChild(0x32), AuResultFail);
    EXPECT_EQ(layer->SetChildAssoc(0x33, nullptr, 0), AuResultSuccess) << "no parent yet: left for later";
    // The associations are 0x31, 0x32 and the waiting 0x33.
    EXPECT_EQ(layer->NumAssociations(), 3u);

    EXPECT_EQ(layer->RemoveChild(0x44), AuResultUnknownObject);
    // Removing the association also disconnects the child, so its count of associated layers drops
    // to 0.
    EXPECT_EQ(layer->RemoveChild(0x31), AuResultSuccess);
    EXPECT_EQ(static_cast<CAuParameterNode*>(node->FindChild(0x31))->NumAssociatedLayers(), 0u);
    EXPECT_EQ(layer->NumAssociations(), 2u);
}

TEST_F(SwitchLayerTest, LayerRecordsBeyondWhatTheyHoldAreRefused) {
    Sounds({0x31, 0x32});
    const Bytes good = Encode(SpeedLayers({{0x31, kFadeOut}}));
    // The association's point count is the word before its two 12-byte points.
    const size_t pointCount = good.size() - 24 - 4;
    ASSERT_EQ(good[pointCount], 2);
    Bytes bad = good;
    // Claims three points where only two 12-byte points follow, so the read would run past the
    // end.
    bad[pointCount] = 3;
    AURESULT result = AuResultNotImplemented;
    EXPECT_EQ(Load<CAuLayerContainer>(bad, AuLayerContainerLoaderEntry(), &result), nullptr);
    EXPECT_EQ(result, AuResultBadHeader);
    for (size_t length = 4; length < good.size(); ++length) {
        const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(Load<CAuLayerContainer>(cut, AuLayerContainerLoaderEntry(), &result), nullptr) << length;
        EXPECT_NE(result, AuResultSuccess) << length;
    }
    // Nothing of the refused reads stays linked to the children.
    for (u32 id : {0x31u, 0x32u}) {
        CAuIndexable* child = m_index.GetNodePtrAndAddRef(id, false);
        EXPECT_EQ(static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(child))->NumAssociatedLayers(),
                  0u);
        EXPECT_EQ(static_cast<CAuNodeBase*>(child)->Parent(), nullptr);
        child->Release();
    }
}

// ---- Notifications and preparation ----

// A sound that counts what reaches it instead of loading media.
class CountingSound final : public CAuSound {
public:
    static CountingSound* Make(u32 id) {
        auto* sound = new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CountingSound))) CountingSound(id);
        sound->AddToIndex();
        return sound;
    }
    // Counts each notification and does not pass it further; returning true tells the caller to go
    // on.
    bool NotifyChildren(void*, void*, u32, u32, u32) override {
        ++notified;
        return true;
    }
    // Counts prepares without loading media; unprepares are counted separately below.
    AURESULT PrepareData() override {
        ++prepared;
        return AuResultSuccess;
    }
    void UnPrepareData() override { ++unprepared; }
    int notified = 0, prepared = 0, unprepared = 0;

private:
    using CAuSound::CAuSound;
};

// Game-sync preparation as the engine's start set it, for one test.
class GameSyncPreparation {
public:
    explicit GameSyncPreparation(bool on)
        : m_settings(const_cast<AuInitSettings&>(AuSoundEngineInternal::InitSettings())),
          m_bWas(m_settings.gameSyncPreparation) {
        m_settings.gameSyncPreparation = on;
    }
    ~GameSyncPreparation() { m_settings.gameSyncPreparation = m_bWas; }

private:
    AuInitSettings& m_settings;
    bool m_bWas;
};

class SwitchSyncTest : public SwitchLayerTest {
protected:
    // {Metal: 0x11, 0x12; Wood: 0x21} on group `group` of `groupType`, following changes.
    CAuSwitchContainer* Counted(u32 groupType, u32 defaultValue = 0) {
        for (u32 id : {0x11u, 0x12u, 0x21u}) {
            CountingSound* sound = CountingSound::Make(id);
            m_objects.push_back(sound);
            m_sounds[id] = sound;
        }
        bankgen::SwitchRecord record;
        record.id = 0x900;
        record.groupType = static_cast<u8>(groupType);
        record.group = kGroup;
        record.defaultValue = defaultValue;
        record.followChanges = 1;
        record.children = {0x11, 0x12, 0x21};
        record.packages = {{kMetal, {0x11, 0x12}}, {kWood, {0x21}}};
        return Switch(record);
    }
    // {0x11, 0x12, 0x21}: what reached each child.
    std::vector<int> Notified() const { return Each(&CountingSound::notified); }
    std::vector<int> Prepared() const { return Each(&CountingSound::prepared); }
    std::vector<int> Unprepared() const { return Each(&CountingSound::unprepared); }
    // Reads one counter from each of the three sounds through a pointer to member, always in the
    // order 0x11, 0x12, 0x21.
    std::vector<int> Each(int CountingSound::*field) const {
        return {m_sounds.at(0x11)->*field, m_sounds.at(0x12)->*field, m_sounds.at(0x21)->*field};
    }
    std::map<u32, CountingSound*> m_sounds;
};

TEST_F(SwitchSyncTest, AStateGroupNotifiesOnlyTheCurrentPackageAndNamesItsGroupASwitchGroupEveryPackage) {
    CAuSwitchContainer* states = Counted(AU_GROUP_TYPE_STATE, kMetal);
    ASSERT_NE(states, nullptr);
    ASSERT_EQ(m_states.AddStateGroup(kGroup), AuResultSuccess);
    AuArray<AuGameSyncRef> groups;
    // A list of groups makes the container report the group it depends on, here the state group
    // kGroup.
    EXPECT_TRUE(states->NotifyChildren(nullptr, &groups, 0, 0, 0));
    // No state set yet, so the default metal package is notified: 0x11 and 0x12 once each, 0x21
    // not at all.
    EXPECT_EQ(Notified(), (std::vector<int>{1, 1, 0})) << "no state yet: the default's package";
    ASSERT_EQ(groups.Count(), 1u);
    EXPECT_EQ(groups[0].groupType, AU_GROUP_TYPE_STATE);
    EXPECT_EQ(groups[0].groupID, kGroup);
    m_states.SetState(kGroup, kWood, true, false);
    // Without a list, only the current wood package is notified, so only 0x21's counter rises.
    EXPECT_TRUE(states->NotifyChildren(nullptr, nullptr, 0, 0, 0));
    EXPECT_EQ(Notified(), (std::vector<int>{1, 1, 1})) << "only the wood package";
    // The list owns memory that Term frees.
    groups.Term();

    // The state followers reach the switch: a play that follows changes moves to the new state.
    CAuRegisteredObj* a = GameObject(10);
    EXPECT_EQ(Play(*states, a, 3), std::vector<u32>{0x21});
    m_instances.Clear();
    // Setting the state reaches the switch's following play, which starts the metal children for
    // object a.
    m_states.SetState(kGroup, kMetal, true, false);
    EXPECT_EQ(m_instances.started, (std::vector<u32>{0x11, 0x12}));
    // The stop ends a's play record before teardown.
    ASSERT_EQ(states->ExecuteAction(MakeActionExec(AuActionExec_Stop, a, 0, 0, AuCurveInterpolation_Linear)),
              AuResultSuccess);
}

// A switch value belongs to each game object: a plain walk reaches every package, while a
// collector (stream pinning) learns of the group and hears only what the object would play, or
// what a group that just changed now chooses.
TEST_F(SwitchSyncTest, ASwitchGroupNotifiesEveryPackageAndACollectorOnlyTheChosenOne) {
    CAuSwitchContainer* switches = Counted(0, kMetal);
    ASSERT_NE(switches, nullptr);
    // A switch value belongs to each object, so a plain notification reaches all three children.
    EXPECT_TRUE(switches->NotifyChildren(nullptr, nullptr, 0, 0, 0));
    EXPECT_EQ(Notified(), (std::vector<int>{1, 1, 1}));
    AuArray<AuGameSyncRef> groups;
    // No value is set for any object, so only the default metal package hears: 0x11 and 0x12 rise
    // to 2, 0x21 stays at 1.
    EXPECT_TRUE(switches->NotifyChildren(nullptr, &groups, 0xFFFFFFFFu, 0, 0));
    EXPECT_EQ(Notified(), (std::vector<int>{2, 2, 1})) << "no value set: the default's package";
    ASSERT_EQ(groups.Count(), 1u);
    EXPECT_EQ(groups[0].groupType, 0u);
    EXPECT_EQ(groups[0].groupID, kGroup);
    // The group and value passed here make only the wood package hear, so only 0x21 rises.
    EXPECT_TRUE(switches->NotifyChildren(nullptr, &groups, 0xFFFFFFFFu, kGroup, kWood));
    EXPECT_EQ(Notified(), (std::vector<int>{2, 2, 2})) << "the changed group's new value";
    groups.Term();
}

TEST_F(SwitchSyncTest, WithGameSyncPreparationOnlyThePreparedValuesPackagesArePrepared) {
    CAuSwitchContainer* node = Counted(0);
    ASSERT_NE(node, nullptr);
    {
        GameSyncPreparation off(false);
        ASSERT_EQ(node->PrepareData(), AuResultSuccess);
        EXPECT_EQ(Prepared(), (std::vector<int>{1, 1, 1})) << "off: every child";
        node->UnPrepareData();
        EXPECT_EQ(Unprepared(), (std::vector<int>{1, 1, 1}));
    }
    GameSyncPreparation on(true);
    // Metal is prepared before the node, so the node's first prepare reaches only the metal
    // package.
    ASSERT_EQ(m_states.PrepareGameSync(0, kGroup, kMetal, true), AuResultSuccess);
    ASSERT_EQ(node->PrepareData(), AuResultSuccess);
    EXPECT_EQ(Prepared(), (std::vector<int>{2, 2, 1})) << "metal is prepared, wood is not";
    ASSERT_EQ(node->PrepareData(), AuResultSuccess);
    // The prepare count rises to 2 without preparing the children again.
    EXPECT_EQ(node->PrepareCount(), 2u);
    EXPECT_EQ(Prepared(), (std::vector<int>{2, 2, 1})) << "a second prepare only counts";
    ASSERT_EQ(m_states.PrepareGameSync(0, kGroup, kWood, true), AuResultSuccess);
    // A value prepared while the node is prepared reaches its package at once.
    EXPECT_EQ(Prepared(), (std::vector<int>{2, 2, 2})) << "wood prepared while the node is";
    ASSERT_EQ(m_states.PrepareGameSync(0, kGroup, kWood, false), AuResultSuccess);
    // Unpreparing wood unprepares only 0x21.
    EXPECT_EQ(Unprepared(), (std::vector<int>{1, 1, 2}));
    node->UnPrepareData();
    // The first UnPrepareData only lowers the prepare count from 2 to 1.
    EXPECT_EQ(Unprepared(), (std::vector<int>{1, 1, 2})) << "not yet the last";
    node->UnPrepareData();
    // The last UnPrepareData reaches the metal children; 0x21 was already unprepared with wood.
    EXPECT_EQ(Unprepared(), (std::vector<int>{2, 2, 2}));
    ASSERT_EQ(m_states.PrepareGameSync(0, kGroup, kWood, true), AuResultSuccess);
    EXPECT_EQ(Prepared(), (std::vector<int>{2, 2, 2})) << "an unprepared node hears of no value";
    // Unprepares both values so nothing prepared is left for the next test.
    ASSERT_EQ(m_states.PrepareGameSync(0, kGroup, kWood, false), AuResultSuccess);
    ASSERT_EQ(m_states.PrepareGameSync(0, kGroup, kMetal, false), AuResultSuccess);
}

// ---- Walks through switch and layer containers ----

// A continuous sequence over `items`, walked once.
bankgen::RandomSequenceRecord WalkOver(std::vector<u32> items) {
    bankgen::RandomSequenceRecord record;
    record.id = 0x990;
    record.flags = 0x08;
    // Every item is unweighted, so the items are simply walked in the order given.
    for (u32 item : items)
        record.playlist.push_back({item, AU_PLAYLIST_UNWEIGHTED});
    return record;
}

class SwitchLayerWalkTest : public SwitchLayerTest {
protected:
    // The start `index` of the walks ends by itself: its next child plays (the nodes it starts are
    // returned), or its branch ends (`carriedOn`: the walk goes on elsewhere) or the walk is over.
    std::vector<u32> End(size_t index, CAuRegisteredObj* gameObj, bool* carriedOn = nullptr) {
        // Takes the entry's reference to its list and nulls it, so DropWalks will not release it a
        // second time.
        RecordingStarts::Walk& walk = m_instances.walks.at(index);
        EXPECT_NE(walk.list, nullptr) << "ended twice";
        CAuContinuationList* list = walk.list;
        walk.list = nullptr;
        AuPlayPath path = walk.path;
        u32 childID = 0;
        CAuRandomSequenceContainer* container = nullptr;
        bool carried = false;
        m_instances.Clear();
        // The picker either names the next child to play on this walk and advances the path, or
        // returns false when this branch or the whole walk is done; `carried` tells which of those
        // it was.
        if (AuPickNextContinuationChild(list, path, gameObj, childID, container, &carried)) {
            CAuIndexable* found = m_index.GetNodePtrAndAddRef(childID, false);
            EXPECT_NE(found, nullptr);
            AuNodePlayParams next;
            next.pGameObj = gameObj;
            next.path = path;
            next.pContinuation = list;
            // A nonzero context together with the list makes this a continued play; the last test
            // shows the containers refuse the context without a list.
            next.uContinuationContext = 1;
            EXPECT_EQ(static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found))->ExecutePlay(next),
                      AuResultSuccess);
            found->Release();
        }
        // Gives back the reference the start took in StartNode.
        if (list) list->Release();
        if (carriedOn) *carriedOn = carried;
        return m_instances.started;
    }
    // The start is stopped: its instance lets the walk go without going on.
    void Stop(size_t index) {
        RecordingStarts::Walk& walk = m_instances.walks.at(index);
        ASSERT_NE(walk.list, nullptr);
        walk.list->Release();
        walk.list = nullptr;
    }
    // The walk a branch leads back to.
    static CAuContinuationList* Outer(const RecordingStarts::Walk& walk) {
        // The first entry of a branch's list leads to the walk it came from; null when there is no
        // list or it is empty.
        return walk.list && walk.list->Count() ? walk.list->At(0).pNested : nullptr;
    }
};

TEST_F(SwitchLayerWalkTest, EveryLayeredChildIsABranchAndTheWalkGoesOnAfterTheLastBranchEnds) {
    struct Case {
        const char* what;
        size_t first, second;
        bool firstStopped;
    };
    const Case cases[] = {
        {"the first ends first", 0, 1, false},
        {"the second ends first", 1, 0, false},
        {"the first is stopped, the second ends", 0, 1, true},
    };
    // 0x10 is the walk's second item, played only after the layer container's branches have all
    // ended.
    Sounds({0x31, 0x32, 0x10});
    CAuLayerContainer* layers = Layers(SpeedLayers({{0x31, kFadeOut}}));
    ASSERT_NE(layers, nullptr);
    auto* walk = Load<CAuRandomSequenceContainer>(WalkOver({0x950, 0x10}), AuRandomSequenceLoaderEntry());
    ASSERT_NE(walk, nullptr);
    CAuRegisteredObj* a = GameObject(10);
    for (const Case& c : cases) {
        m_instances.DropWalks();
        // One play of the walk reaches the layer container, which starts both children at once,
        // each as its own branch.
        EXPECT_EQ(Play(*walk, a), (std::vector<u32>{0x31, 0x32})) << c.what;
        ASSERT_EQ(m_instances.walks.size(), 2u) << c.what;
        CAuContinuationList* outer = Outer(m_instances.walks[0]);
        ASSERT_NE(outer, nullptr) << c.what;
        EXPECT_EQ(Outer(m_instances.walks[1]), outer) << c.what << ": both branches lead back to one walk";
        EXPECT_NE(m_instances.walks[0].list, m_instances.walks[1].list) << c.what;
        // The layer container counts the branches still open on the outer walk; the count drops by
        // one as each ends.
        EXPECT_EQ(layers->ContinuationCount(outer), 2u) << c.what;
        // Only the container's table holds the outer walk; each branch's own list is held by the
        // recorder.
        EXPECT_EQ(outer->RefCount(), 1) << c.what << ": the container's table holds the walk";

        bool carried = false;
        if (c.firstStopped)
            Stop(c.first);
        else
            EXPECT_TRUE(End(c.first, a, &carried).empty()) << c.what;
        EXPECT_EQ(carried, !c.firstStopped) << c.what;
        EXPECT_EQ(layers->ContinuationCount(outer), 1u) << c.what;
        // The last branch to end continues the outer walk with its next item, 0x10.
        EXPECT_EQ(End(c.second, a, &carried), std::vector<u32>{0x10})
            << c.what << ": the last branch goes on";
        EXPECT_EQ(layers->ContinuationCount(outer), 0u) << c.what;
        // Entry 2 is 0x10's start; ending it finds nothing after it, so the walk is over.
        EXPECT_TRUE(End(2, a, &carried).empty()) << c.what;
        EXPECT_FALSE(carried) << c.what << ": the walk is over";
        EXPECT_EQ(CAuContinuationList::LiveCount(), 0u) << c.what;
    }
}

TEST_F(SwitchLayerWalkTest, AFollowingSwitchInAWalkStartsItsNewChildrenOnTheWalkWhichGoesOnAfterThem) {
    Sounds({0x11, 0x21, 0x10});
    bankgen::SwitchRecord record;
    record.id = 0x900;
    record.group = kGroup;
    record.defaultValue = kMetal;
    record.followChanges = 1;
    record.children = {0x11, 0x21};
    record.packages = {{kMetal, {0x11}}, {kWood, {0x21}}};
    record.settings = {{0x11, 0, 1, 200, 0}, {0x21, 0, 1, 0, 300}};
    CAuSwitchContainer* node = Switch(record);
    ASSERT_NE(node, nullptr);
    auto* walk = Load<CAuRandomSequenceContainer>(WalkOver({0x900, 0x10}), AuRandomSequenceLoaderEntry());
    ASSERT_NE(walk, nullptr);
    CAuRegisteredObj* a = GameObject(10);
    // The walk's first item is the switch, which plays the default metal package.
    EXPECT_EQ(Play(*walk, a, 5), std::vector<u32>{0x11});
    ASSERT_EQ(m_instances.walks.size(), 1u);
    CAuContinuationList* outer = Outer(m_instances.walks[0]);
    ASSERT_NE(outer, nullptr);
    // The play record keeps the outer walk, so a later change can start new children on it.
    EXPECT_EQ(node->RecordedWalk(a), outer) << "the play's record keeps its walk";
    EXPECT_EQ(node->ContinuationCount(outer), 1u);

    m_instances.Clear();
    // Changing to wood stops 0x11 with its 200 ms and starts 0x21 with its 300 ms on the same
    // walk.
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kWood, a), AuResultSuccess);
    using Call = RecordingStarts::Call;
    EXPECT_EQ(m_instances.stops, (std::vector<Call>{{0x11, a, 200}}));
    EXPECT_EQ(m_instances.starts, (std::vector<Call>{{0x21, a, 300}}));
    ASSERT_EQ(m_instances.walks.size(), 2u);
    EXPECT_EQ(Outer(m_instances.walks[1]), outer) << "the new child continues the play's walk";
    EXPECT_EQ(node->ContinuationCount(outer), 2u) << "the stopped child's branch ends with its fade";
    // Stopping 0x11's start closes its branch without continuing the walk.
    Stop(0);
    EXPECT_EQ(node->ContinuationCount(outer), 1u);
    // 0x21's branch is now the last, so its end plays the walk's next item, 0x10.
    EXPECT_EQ(End(1, a), std::vector<u32>{0x10});
    EXPECT_EQ(node->ContinuationCount(outer), 0u);
    EXPECT_TRUE(End(2, a).empty());

    // A change after the walk moved on starts the children outside it.
    ASSERT_EQ(m_switches.SetSwitch(kGroup, kMetal, a), AuResultSuccess);
    EXPECT_EQ(m_instances.started, std::vector<u32>{0x11});
    // Clear leaves the walk entries alone, so still three entries means this start added none.
    EXPECT_EQ(m_instances.walks.size(), 3u) << "no walk to carry";
    EXPECT_EQ(node->NumPlayRecords(), 1u);
    ASSERT_EQ(node->ExecuteAction(MakeActionExec(AuActionExec_Stop, a, 0, 0, AuCurveInterpolation_Linear)),
              AuResultSuccess);
    // The stop ends the only record, letting go of the walk it kept, so no list stays alive.
    EXPECT_EQ(node->NumPlayRecords(), 0u);
    EXPECT_EQ(CAuContinuationList::LiveCount(), 0u) << "the record's end lets the walk go";
}

TEST_F(SwitchLayerWalkTest, AContainerThatPlaysNothingInAWalkQueuesTheWalksNextItem) {
    Sounds({0x11, 0x12, 0x21, 0x10});
    // No value, no default: the switch has nothing to play; the layer container has no child.
    CAuSwitchContainer* empty = Switch(Surfaces(0));
    ASSERT_NE(empty, nullptr);
    CAuLayerContainer* childless = Layers([] {
        bankgen::LayerContainerRecord record;
        record.id = 0x951;
        return record;
    }());
    ASSERT_NE(childless, nullptr);
    // The ten frames of the next item's delay fall within the look-ahead: it plays at once.
    m_audio.SetPlayAndContinueLookAhead(10);
    CAuRegisteredObj* a = GameObject(10);
    for (u32 container : {0x900u, 0x951u}) {
        auto* walk =
            Load<CAuRandomSequenceContainer>(WalkOver({container, 0x10}), AuRandomSequenceLoaderEntry());
        ASSERT_NE(walk, nullptr);
        m_instances.DropWalks();
        // Each container plays nothing, so the same play starts the walk's next item, 0x10,
        // straight away.
        EXPECT_EQ(Play(*walk, a), std::vector<u32>{0x10}) << std::hex << container;
        ASSERT_EQ(m_instances.walks.size(), 1u);
        // The start sits one level deep at index 1, the walk's second item.
        EXPECT_EQ(m_instances.walks[0].path.depth, 1u);
        EXPECT_EQ(m_instances.walks[0].path.index[0], 1u);
        EXPECT_TRUE(End(0, a).empty());
        EXPECT_EQ(CAuContinuationList::LiveCount(), 0u) << std::hex << container;
        // The walk is released by hand here, so it comes off the fixture's list first.
        m_objects.pop_back();
        walk->Release();
    }
}

// A switch container that follows changes keeps a record of each play. Without memory for that
// record the play cannot follow and plays nothing: nested in a walk, the walk goes on with its next
// item, as when nothing is to be played here; played directly, the failure comes back. Each
// allocation of the switch's play fails in turn; the walk stands as once it picked the switch.
TEST_F(SwitchLayerWalkTest, AFollowingSwitchWithoutRoomForItsRecordGivesWayInTheWalk) {
    Sounds({0x11, 0x10});
    bankgen::SwitchRecord record;
    record.id = 0x900;
    record.group = kGroup;
    record.defaultValue = kMetal;
    record.followChanges = 1;
    record.children = {0x11};
    record.packages = {{kMetal, {0x11}}};
    CAuSwitchContainer* node = Switch(record);
    ASSERT_NE(node, nullptr);
    auto* walking = Load<CAuRandomSequenceContainer>(WalkOver({0x900, 0x10}), AuRandomSequenceLoaderEntry());
    ASSERT_NE(walking, nullptr);
    // The ten frames of the next item's delay fall within the look-ahead: it plays at once.
    m_audio.SetPlayAndContinueLookAhead(10);
    // Each attempt uses a fresh object, so no play record or value from an earlier attempt carries
    // over.
    u32 gameObjID = 0x1000;
    for (const bool inWalk : {true, false}) {
        SCOPED_TRACE(inWalk ? "in a walk" : "directly");
        u32 recordless = 0;
        // Attempt k makes the k-th pool allocation of the play fail; the loop ends at the first k
        // the play never reaches.
        for (u32 k = 1;; ++k) {
            SCOPED_TRACE(k);
            ASSERT_LT(k, 64u) << "the play did not end within 63 allocations";
            AuNodePlayParams params;
            // In a walk, the walk is set up at its first item and the switch is played as that
            // item; directly, there is no list.
            CAuContinuationList* list = inWalk ? WalkAtItsFirstItem(*walking, params) : nullptr;
            ASSERT_EQ(list != nullptr, inWalk);
            CAuRegisteredObj* gameObj = GameObject(++gameObjID);
            params.pGameObj = gameObj;
            params.pContinuation = list;
            params.uContinuationContext = list ? 1 : 0;
            m_instances.DropWalks();
            m_instances.Clear();
            AuFailPoolAllocation(k, g_DefaultPoolId);
            const AURESULT result = node->ExecutePlay(params);
            const bool failed = AuPoolAllocationFailed();
            AuFailPoolAllocation(0);
            // Gives back this attempt's own reference to the list once the play is done.
            if (list) list->Release();
            const bool recorded = node->NumPlayRecords() != 0;
            // Stopping every attempt's object ends any record it left, so the next attempt starts
            // from none.
            ASSERT_EQ(node->ExecuteAction(
                          MakeActionExec(AuActionExec_Stop, gameObj, 0, 0, AuCurveInterpolation_Linear)),
                      AuResultSuccess);
            if (!failed) {
                EXPECT_EQ(result, AuResultSuccess);
                EXPECT_EQ(m_instances.started, std::vector<u32>{0x11});
                break;
            }
            // A failure that still left a record is not what this test is about; only record-less
            // plays are checked.
            if (recorded) continue;
            ++recordless;
            if (inWalk) {
                EXPECT_EQ(result, AuResultSuccess) << "the switch plays nothing and the walk goes on";
                EXPECT_EQ(m_instances.started, std::vector<u32>{0x10}) << "with the walk's next item";
            } else {
                EXPECT_NE(result, AuResultSuccess) << "nothing above takes the play on";
                EXPECT_TRUE(m_instances.started.empty());
            }
        }
        // At least one failing allocation must have been the one the record needed.
        EXPECT_GT(recordless, 0u) << "no allocation left the play without its record";
    }
}

TEST_F(SwitchLayerWalkTest, AContinuousPlayWithoutAListIsRefusedAndTheMonitorTold) {
    Sounds({0x11, 0x12, 0x21, 0x31, 0x32});
    CAuSwitchContainer* switches = Switch(Surfaces(kMetal));
    CAuLayerContainer* layers = Layers(SpeedLayers({}));
    ASSERT_TRUE(switches && layers);
    for (CAuParameterNode* node :
         {static_cast<CAuParameterNode*>(switches), static_cast<CAuParameterNode*>(layers)}) {
        AuLogCapture log;
        m_instances.Clear();
        AuNodePlayParams params;
        // A continuous context with no list to continue: both containers must refuse the play,
        // start nothing and log the message below.
        params.uContinuationContext = 1;
        EXPECT_EQ(node->ExecutePlay(params), AuResultFail);
        EXPECT_TRUE(m_instances.started.empty());
        EXPECT_NE(log.Text().find(
                      "Multiple simultaneous playback in multiple continuous mode currently unsupported."),
                  std::string::npos);
    }
}

} // namespace
