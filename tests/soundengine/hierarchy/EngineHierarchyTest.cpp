// The engine as the game starts it, with its own chunk readers: banks load through the exported
// bank calls, their settings reach the engine's owners, their objects the index, and unloading or
// the engine's end releases every object.
#include "BankEngineSupport.h"
#include "BankTestSupport.h"
#include "TestNodes.h"

#include "core/AuBankNames.h"
#include "core/AuEngineManagers.h"
#include "core/AuEngineSettings.h"
#include "core/AuObjectIndex.h"
#include "core/AuThreads.h"
#include "hierarchy/AuEvent.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "hierarchy/AuSound.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuPlugin.h"
#include "voices/AuLowerEngine.h"

#include <AuLogCapture.h>
#include <StoppableThread.h>

#include <AU/AuPluginTypes.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "TorvikPaths.h"

namespace banktest {
namespace {

using nodetest::TestNode;

// Tests that load hand-built and shipped banks through the engine's exported calls and check the
// engine state each load and unload leaves behind. Indexed and IndexedAll count the global index's
// tables. Action and MakeGreetingBank build bank images through bankgen, and LoadFromMemory hands
// those images to LoadBank. GameBanksTest swaps the sound and bus hierarchy loaders for test-node
// factories before any bank loads and restores the core loaders after the engine's teardown.
// GameSoundsTest then puts the engine's own sound loader back on top of that setup, so only the
// busses remain test nodes.
u32 Indexed(AuIndexTableId table) {
    return g_pIndex->Table(table).Count();
}

// Sums every table from 0 up to AuIndexTableCount, so a result of zero means no table in the index
// holds any object.
u32 IndexedAll() {
    u32 count = 0;
    for (u32 table = 0; table < AuIndexTableCount; ++table)
        count += Indexed(AuIndexTableId(table));
    return count;
}

// The bank ID defaults to 0; only the play action in the first test sets it, and that test reads
// it back through BankID().
bankgen::ActionRecord Action(u32 id, u16 type, u32 target, u32 bank = 0) {
    bankgen::ActionRecord action;
    action.id = id;
    action.type = type;
    action.target = target;
    action.bankId = bank;
    return action;
}

// Every in-memory load in this file passes the invalid pool ID as the pool argument; on success id
// receives the bank's ID, which the first test checks against the builder's.
AURESULT LoadFromMemory(const Bytes& image, AuBankID& id) {
    return AU::SoundEngine::LoadBank(image.data(), static_cast<u32>(image.size()), AU_INVALID_POOL_ID, id);
}

// Bank 0xB6 with the dialogue event "greeting" of one argument: "angry" and "calm" lead to nodes
// of their own, any other value to the default's, 0x1000.
struct GreetingBank {
    // IDs made by GetIDFromString from the event's name and from the two argument values.
    u32 event, angry, calm;
    // Which of 0x1001 and 0x1002 each value leads to; this depends on how the two IDs sort.
    u32 angryNode, calmNode;
    Bytes image;
};

GreetingBank MakeGreetingBank() {
    using AU::SoundEngine::GetIDFromString;
    GreetingBank bank;
    bank.event = GetIDFromString("greeting");
    bank.angry = GetIDFromString("angry");
    bank.calm = GetIDFromString("calm");
    bankgen::BankBuilder builder(0xB6);
    // One argument; the keys sorted, the default first.
    std::vector<bankgen::TreeNode> tree{bankgen::InnerTreeNode(1, 1, 3), bankgen::LeafTreeNode(0, 0x1000),
                                        bankgen::LeafTreeNode(std::min(bank.angry, bank.calm), 0x1001),
                                        bankgen::LeafTreeNode(std::max(bank.angry, bank.calm), 0x1002)};
    // The tree is the record's last field: one inner root followed by the three leaves built
    // above.
    builder.Add(bankgen::DialogueEventRecord{bank.event, 100, {{0, 0, 0, 0, 0}}, 0, tree});
    bank.image = Built(builder);
    // Mirrors the min/max order of the leaves. For example, if angry's ID is the smaller one,
    // angry's leaf comes second and holds 0x1001, and calm's holds 0x1002.
    bank.angryNode = bank.angry < bank.calm ? 0x1001 : 0x1002;
    bank.calmNode = bank.angry < bank.calm ? 0x1002 : 0x1001;
    return bank;
}

// Adds nothing to EngineTest. The tests use its m_pools count as the pool baseline that Term must
// return to.
class EngineHierarchyTest : public EngineTest {};

TEST_F(EngineHierarchyTest, ActionsAndEventsOfABankInMemoryAreIndexedAndTheUnloadReleasesAll) {
    constexpr u32 kBank = 0xB5;
    bankgen::BankBuilder builder(kBank);
    builder.Add(Action(0x300, AU_ACTION_PLAY, 0x200, kBank));
    builder.Add(Action(0x301, 0x0102, 0x200));
    builder.Add(Action(0x302, 0x0204, 0));
    builder.Add(bankgen::EventRecord{0x400, {0x300, 0x301}});
    builder.Add(bankgen::EventRecord{0x401, {0x302}});
    const Bytes image = Built(builder);
    AuBankID id = 0;
    ASSERT_EQ(LoadFromMemory(image, id), AuResultSuccess);
    EXPECT_EQ(id, kBank);
    EXPECT_EQ(Indexed(AuIndexActions), 3u);
    EXPECT_EQ(Indexed(AuIndexEvents), 2u);
    auto* event = static_cast<CAuEvent*>(g_pIndex->GetPtrAndAddRef(AuIndexEvents, 0x400));
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(event->Actions().Count(), 2u);
    // The event keeps its actions in the order its record lists them, not in order of their keys.
    EXPECT_EQ(event->Actions()[0]->key, 0x300u) << "bank order";
    EXPECT_EQ(event->Actions()[1]->key, 0x301u);
    EXPECT_EQ(static_cast<CAuActionPlay*>(event->Actions()[0])->BankID(), kBank);
    event->Release();
    CAuLoadedBank* bank = g_pBankMgr->FindBank(kBank, nullptr);
    ASSERT_NE(bank, nullptr);
    EXPECT_EQ(bank->objects.Count(), 5u);

    ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    // Unloading removes every object of the bank from every table, and the bank from the manager.
    EXPECT_EQ(IndexedAll(), 0u);
    EXPECT_EQ(g_pBankMgr->BankCount(), 0u);
    // A second load builds everything anew.
    ASSERT_EQ(LoadFromMemory(image, id), AuResultSuccess);
    // The same image loads again after its unload and indexes the same five objects.
    EXPECT_EQ(IndexedAll(), 5u);
    // Term runs while the bank is still loaded, so the engine's end must do the release that
    // UnloadBank did above.
    AU::SoundEngine::Term();
    EXPECT_EQ(AU::MemoryMgr::GetNumPools(), m_pools) << "the bank's own pool and the default pool are gone";
}

TEST_F(EngineHierarchyTest, ADialogueEventOfABankResolvesThroughTheExportsUntilItsBankGoes) {
    using AU::SoundEngine::DynamicDialogue::ResolveDialogueEvent;
    // Copies each field of the built bank into its own constant.
    const auto [event, angry, calm, angryNode, calmNode, image] = MakeGreetingBank();
    AuBankID id = 0;
    ASSERT_EQ(LoadFromMemory(image, id), AuResultSuccess);
    EXPECT_EQ(Indexed(AuIndexDialogueEvents), 1u);
    const u32 other = 12345;
    EXPECT_EQ(ResolveDialogueEvent(event, &angry, 1), angryNode);
    EXPECT_EQ(ResolveDialogueEvent(event, &calm, 1), calmNode);
    EXPECT_EQ(ResolveDialogueEvent(event, &other, 1), 0x1000u);
    EXPECT_EQ(ResolveDialogueEvent(event, nullptr, 1), 0u);
    EXPECT_EQ(ResolveDialogueEvent(event, &angry, 2), 0u);
    EXPECT_EQ(ResolveDialogueEvent(event + 1, &angry, 1), 0u) << "no such dialogue event";
    const char* angryName[] = {"angry"};
    const char* emptyName[] = {""};
    const char* twoNames[] = {"angry", "calm"};
    const wchar_t* calmName[] = {L"calm"};
    EXPECT_EQ(ResolveDialogueEvent("greeting", angryName, 1), angryNode);
    // The string overloads hash both the event's name and the value names, for narrow and wide
    // characters alike, and reach the same nodes as the ID form.
    EXPECT_EQ(ResolveDialogueEvent(L"greeting", calmName, 1), calmNode);
    EXPECT_EQ(ResolveDialogueEvent("greeting", emptyName, 1), 0x1000u)
        << "an empty name is value 0, the default's key";
    EXPECT_EQ(ResolveDialogueEvent("greeting", twoNames, 2), 0u) << "two names for one argument";
    EXPECT_EQ(ResolveDialogueEvent("greeting", nullptr, 1), 0u);
    EXPECT_EQ(ResolveDialogueEvent("farewell", angryName, 1), 0u);
    ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    EXPECT_EQ(IndexedAll(), 0u);
    // Once the bank is gone, the ID that resolved above finds no event and gives 0.
    EXPECT_EQ(ResolveDialogueEvent(event, &angry, 1), 0u);
}

// The game's thread resolves a dialogue event while the bank thread loads and unloads its bank:
// the event is found only with its whole tree (the thread sanitizer build sees every read of the
// tree happen after its writing), so each answer is its node or, without the event, 0.
TEST_F(EngineHierarchyTest, ADialogueEventResolvedWhileItsBankLoadsIsFoundOnlyWithItsWholeTree) {
    using AU::SoundEngine::DynamicDialogue::ResolveDialogueEvent;
    const GreetingBank bank = MakeGreetingBank();
    std::atomic<u32> wrong{0};
    // Runs until stopped, checking each answer. An answer of 0 means the event was absent;
    // anything other than 0 or angry's node would mean a tree read before it was whole.
    StoppableThread resolver([&](const std::atomic<bool>& done) {
        while (!done.load(std::memory_order_relaxed)) {
            const u32 node = ResolveDialogueEvent(bank.event, &bank.angry, 1);
            // Relaxed ordering is enough here because the counter is only read after Stop.
            if (node != 0 && node != bank.angryNode) wrong.fetch_add(1, std::memory_order_relaxed);
        }
    });
    // A hundred load and unload cycles give the resolver many chances to run while the event is
    // half in place.
    for (int i = 0; i < 100; ++i) {
        AuBankID id = 0;
        ASSERT_EQ(LoadFromMemory(bank.image, id), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    }
    resolver.Stop();
    EXPECT_EQ(wrong.load(), 0u);
    // Every cycle's unload must still leave the index empty.
    EXPECT_EQ(IndexedAll(), 0u);
}

TEST_F(EngineHierarchyTest, ADialogueEventWithAMalformedTreeFailsTheLoadWithSevenAndLeavesNothing) {
    bankgen::BankBuilder builder(0xB6);
    builder.Add(Action(0x300, 0x0102, 0x200));
    const Bytes actions = Built(builder);
    // A root whose children lie past the end of the tree.
    bankgen::EncodeContext ctx;
    const Bytes payload = bankgen::EncodePayload(
        bankgen::DialogueEventRecord{0x500, 100, {{0, 0, 0, 0, 0}}, 0, {bankgen::InnerTreeNode(1, 1, 4)}},
        ctx);
    // The HIRC body is hand-laid: an object count of 1, the record's type byte, the payload size
    // as a u32, then the payload.
    Bytes hirc = U32s({1});
    hirc.push_back(AuHierarchyTypeDialogueEvent);
    const Bytes size = U32s({static_cast<u32>(payload.size())});
    hirc.insert(hirc.end(), size.begin(), size.end());
    hirc.insert(hirc.end(), payload.begin(), payload.end());
    const Bytes image = Concat({actions, Chunk("HIRC", hirc)});
    AuLogCapture log;
    AuBankID id = 0;
    // The load fails as a whole, even though the first bank's action was well formed.
    EXPECT_EQ(LoadFromMemory(image, id), AuResultBadHeader);
    // The log must name the failing record's type as the searched text gives it.
    EXPECT_NE(log.Text().find("type 15"), std::string::npos) << log.Text();
    // Nothing read before the failure stays in the index, and no bank is registered.
    EXPECT_EQ(IndexedAll(), 0u);
    EXPECT_EQ(g_pBankMgr->BankCount(), 0u);
}

TEST_F(EngineHierarchyTest, SettingsReachTheEngineAndTheStateAndSwitchManagers) {
    // A value the game set before the bank is kept: the game's priority wins over the bank's.
    ASSERT_EQ(AU::SoundEngine::SetMaxNumVoicesLimit(20), AuResultSuccess);
    bankgen::BankBuilder builder(0xB7);
    bankgen::Settings settings;
    settings.volumeThresholdDb = -60.0f;
    settings.maxVoices = 48;
    // Group 0x100 has a transition time and one transition; group 0x101 has neither.
    settings.stateGroups.push_back({0x100, 250, {{1, 2, 500}}});
    settings.stateGroups.push_back({0x101, 0, {}});
    // Switch group 0x200 follows game parameter 0x300 through two points: value 0 gives switch 7
    // and value 50 gives switch 8.
    settings.switchBindings.push_back({0x200, 0x300, 0, {{0.0f, 7, 9}, {50.0f, 8, 9}}});
    settings.gameParameters.push_back({0x300, 55.0f, 0, 0.0f, 0.0f, 0});
    builder.SetSettings(settings);
    builder.Add(Action(0x301, 0x0102, 0x200));
    const Bytes image = Built(builder);
    AuLogCapture log;
    AuBankID id = 0;
    ASSERT_EQ(LoadFromMemory(image, id), AuResultSuccess);
    EXPECT_EQ(AuEngineSettings::VolumeThresholdDb(), -60.0f);
    EXPECT_EQ(AuEngineSettings::MaxNumVoices(), 20u);
    bool found = false;
    EXPECT_EQ(g_pRTPCMgr->GetDefaultValue(0x300, &found), 55.0f);
    EXPECT_TRUE(found);
    // Neither warning text appears, so every group and binding of the settings was taken in.
    EXPECT_EQ(log.Text().find("not kept"), std::string::npos) << log.Text();
    EXPECT_EQ(log.Text().find("not bound"), std::string::npos) << log.Text();
    {
        // The state and switch manager calls below run while the main lock is held.
        CAuMainLock lock;
        EXPECT_EQ(g_pStateMgr->GroupCount(), 2u);
        EXPECT_EQ(g_pStateMgr->SetDefaultTransitionTime(0x101, 0), AuResultSuccess) << "a known group";
        // With no game object set, the default 55 is used; it lies past 50, so the last point's
        // switch 8 applies.
        EXPECT_EQ(g_pSwitchMgr->GetSwitch(0x200, AuRTPCKey{}), 8u)
            << "the parameter's 55 is past the last point";
    }
    // The action after the settings chunk is still indexed, so reading the settings does not stop
    // the hierarchy.
    EXPECT_EQ(Indexed(AuIndexActions), 1u) << "the hierarchy after the settings is read";
}

// A parameter object that notes whether the lower engine's pool, which it lives in, still stood
// when it ended.
struct PoolWatchParams final : AU::IAuPluginParam {
    // These counters are static and shared by every instance, so the test resets them before it
    // loads.
    static inline int terms = 0;
    static inline int termsWithoutPool = 0;
    // Placement-new into memory from the engine's allocator; Term must therefore destroy the
    // object by hand and give its block back to the same allocator.
    static AU::IAuPluginParam* Create(AU::IAuPluginMemAlloc* allocator) {
        return new (allocator->Malloc(sizeof(PoolWatchParams))) PoolWatchParams();
    }
    AURESULT SetParam(u16, const void*, u32) noexcept override { return AuResultSuccess; }
    // No state is held, so a clone is simply a fresh object.
    IAuPluginParam* Clone(AU::IAuPluginMemAlloc* allocator) noexcept override { return Create(allocator); }
    AURESULT Init(AU::IAuPluginMemAlloc*, const void*, u32) noexcept override { return AuResultSuccess; }
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) noexcept override {
        ++terms;
        // If the lower engine's default pool ID is already invalid, Term counts that case and
        // skips the free.
        if (g_LEngineDefaultPoolId == AU_INVALID_POOL_ID) {
            ++termsWithoutPool;
            return AuResultSuccess; // its block went with the pool
        }
        // Explicit destructor call to match the placement new in Create, before Free returns the
        // block.
        this->~PoolWatchParams();
        allocator->Free(this);
        return AuResultSuccess;
    }
    AURESULT SetParamsBlock(const void*, u32) noexcept override { return AuResultSuccess; }
};

TEST_F(EngineHierarchyTest, SettingsStillLoadedAtTermEndTheirParametersBeforeTheLowerEnginesPoolGoes) {
    constexpr u32 kPlugin = 0x7A1;
    // Only a parameter factory is registered; the plugin's own factory is null.
    ASSERT_EQ(
        AU::SoundEngine::RegisterPlugin(AuPluginTypeEffect, 0, kPlugin, nullptr, &PoolWatchParams::Create),
        AuResultSuccess);
    PoolWatchParams::terms = PoolWatchParams::termsWithoutPool = 0;
    // Both settings records name the plugin by this key, so each one creates a PoolWatchParams.
    const u32 key = CAuLowerEngine::PluginKey(AuPluginTypeEffect, 0, kPlugin);
    bankgen::BankBuilder builder(0xB8);
    builder.Add(bankgen::PluginSettingsRecord{
        bankgen::HierarchyType::SharedPluginSettings, 0x700, key, {}, {}, {}, {}});
    builder.Add(
        bankgen::PluginSettingsRecord{bankgen::HierarchyType::PluginSettings, 0x701, key, {}, {}, {}, {}});
    const Bytes image = Built(builder);
    AuBankID id = 0;
    ASSERT_EQ(LoadFromMemory(image, id), AuResultSuccess);
    // The shared and the per-object settings each land in their own table.
    EXPECT_EQ(Indexed(AuIndexPluginSettings18), 1u);
    EXPECT_EQ(Indexed(AuIndexPluginSettings19), 1u);
    // The game ends without unloading its bank.
    AU::SoundEngine::Term();
    // Both parameter objects end during Term, and neither does so after the pool's ID became
    // invalid.
    EXPECT_EQ(PoolWatchParams::terms, 2);
    EXPECT_EQ(PoolWatchParams::termsWithoutPool, 0);
    EXPECT_EQ(AU::MemoryMgr::GetNumPools(), m_pools);
}

// Unloaded banks leave nothing in the default pool but what is kept on purpose: the names the game
// gave its banks (a later load by ID opens the file by its name) and the Init bank's parameter
// defaults (banks loaded later read them). Those are made before the baseline.
TEST_F(EngineHierarchyTest, BanksLoadedAndUnloadedGiveBackTheDefaultPool) {
    // Reads the bytes currently in use in the default pool.
    const auto used = [] {
        AU::MemoryMgr::PoolMemInfo info{};
        AU::MemoryMgr::GetPoolMemoryUsed(g_DefaultPoolId, info);
        return info.uUsed;
    };
    GetBankIDFromName("Init.bnk");
    GetBankIDFromName("Torvik.bnk");
    AuBankID id = 0;
    std::ifstream file(std::string(TORVIK_SOUNDBANKS_DIR) + "/Init.bnk", std::ios::binary);
    const Bytes init{std::istreambuf_iterator<char>(file), {}};
    ASSERT_EQ(LoadFromMemory(init, id), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::UnloadBank(id, nullptr), AuResultSuccess);
    // Taken after one load and unload of Init, so whatever that first load keeps is already
    // counted in the baseline.
    const u32 baseline = used();

    // A bus under the game's master with a curve on a game parameter nothing else names.
    constexpr u32 kOwnBank = 0xB9;
    bankgen::BankBuilder builder(kOwnBank);
    bankgen::BusRecord bus;
    bus.id = 0x990;
    // The parent is named by the ID of the master bus's name, which must already be known from the
    // Init bank.
    bus.parent = AU::SoundEngine::GetIDFromString("Master Audio Bus");
    bankgen::RtpcCurve curve;
    curve.gameParameter = 0x991;
    curve.target = AuPropID_BusVolume;
    // Bus volume goes from 0 at parameter value 0 down to -4 at value 100.
    curve.points = {{0.0f, 0.0f, 4}, {100.0f, -4.0f, 4}};
    bus.rtpcs = {curve};
    builder.Add(bus);
    const Bytes own = Built(builder);

    // Two rounds, so memory that grows on each load would show up as a difference from the
    // baseline in both rounds.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        AuBankID initID = 0, torvikID = 0, ownID = 0;
        ASSERT_EQ(AU::SoundEngine::LoadBank("Init.bnk", AU_INVALID_POOL_ID, initID), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::LoadBank("Torvik.bnk", AU_INVALID_POOL_ID, torvikID), AuResultSuccess);
        ASSERT_EQ(LoadFromMemory(own, ownID), AuResultSuccess);
        bool found = false;
        // The bus's curve alone gives the engine this parameter, because no other bank names it.
        g_pRTPCMgr->GetDefaultValue(curve.gameParameter, &found);
        EXPECT_TRUE(found) << "the bus follows the parameter";
        // Banks are unloaded in the reverse order of their loading.
        ASSERT_EQ(AU::SoundEngine::UnloadBank(ownID, nullptr), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::UnloadBank(torvikID, nullptr), AuResultSuccess);
        ASSERT_EQ(AU::SoundEngine::UnloadBank(initID, nullptr), AuResultSuccess);
        EXPECT_EQ(used(), baseline);
    }
}

TEST_F(EngineHierarchyTest, EnvironmentCurvesReachTheCurveTableWithOutputZeroAsALinearFactor) {
    bankgen::Environment environment;
    // (group, output) in row order: obstruction 0..2, occlusion 0..2.
    environment.curves[0] = {1, 0, {{0, 0, 4}, {100, -20, 4}}};   // decibels
    environment.curves[1] = {0, 3, {{0, 1, 4}, {100, 2, 4}}};     // another output keeps its scaling
    environment.curves[3] = {1, 2, {{0, 0, 4}, {100, -0.5f, 4}}}; // offsets from 1.0
    bankgen::BankBuilder builder(0xB8);
    builder.SetEnvironment(environment);
    const Bytes image = Built(builder);
    AuBankID id = 0;
    ASSERT_EQ(LoadFromMemory(image, id), AuResultSuccess);
    const CAuCurveTable& table = *g_pCurveTable;
    EXPECT_TRUE(table.IsEnabled(0, 0));
    EXPECT_FALSE(table.IsEnabled(0, 1));
    EXPECT_TRUE(table.IsEnabled(1, 0));
    EXPECT_EQ(table.Curve(0, 0).Scaling(), u32{AuCurveScaling_DbToLinear});
    EXPECT_NEAR(table.Curve(0, 0).Convert(100.0f), 0.1f, 1e-3f) << "-20 dB";
    EXPECT_EQ(table.Curve(0, 1).Scaling(), 3u);
    EXPECT_EQ(table.Curve(1, 0).Scaling(), u32{AuCurveScaling_None});
    EXPECT_FLOAT_EQ(table.Curve(1, 0).Convert(0.0f), 1.0f);
    EXPECT_FLOAT_EQ(table.Curve(1, 0).Convert(100.0f), 0.5f);
    // Row 4 is never set, so it keeps no scaling.
    EXPECT_EQ(table.Curve(1, 1).Scaling(), u32{AuCurveScaling_None}) << "decibels only on output 0";
}

// The game's own banks, with small test classes for the types the engine does not build yet
// (sounds 2 and busses 8): every other record of them is the engine's own reading.
CAuIndexable* CreateNode(u32 id, AuNodeCategory category) {
    return TestNode::Make(id, category);
}

class GameBanksTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        nodetest::g_live = 0;
        // The loader entry gives the target index table, the factory, the reader, and two null
        // slots.
        AuSetHierarchyLoader(AuHierarchyTypeSound,
                             {AuIndexNodes,
                              [](u32 id, const u8*, u32) { return CreateNode(id, AuNodeCategory_Sound); },
                              &ReadWhole, nullptr, nullptr});
        AuSetHierarchyLoader(AuHierarchyTypeBus,
                             {AuIndexBusses,
                              [](u32 id, const u8*, u32) { return CreateNode(id, AuNodeCategory_Bus); },
                              &ReadWhole, nullptr, nullptr});
    }
    void TearDown() override {
        // The base teardown runs first, so the live count is checked only after the engine has
        // released its objects.
        EngineTest::TearDown();
        EXPECT_EQ(nodetest::g_live.load(), 0);
        AuSetHierarchyLoader(AuHierarchyTypeSound, {});
        AuSetHierarchyLoader(AuHierarchyTypeBus, {});
        // Clears both test loaders and reinstalls the core ones, so later tests read these records
        // with the engine's own code.
        AuInstallCoreHierarchyLoaders();
    }
    // Accepts any record body without reading it, so the test nodes carry no data from the bank.
    static AURESULT ReadWhole(CAuIndexable&, const u8*, u32, bool) { return AuResultSuccess; }
};

TEST_F(GameBanksTest, TheGamesBanksLoadWholeByNameAndTheirUnloadReleasesEveryObject) {
    AuBankID init = 0, torvik = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank("Init.bnk", AU_INVALID_POOL_ID, init), AuResultSuccess);
    // The Init bank contributes three busses.
    EXPECT_EQ(Indexed(AuIndexBusses), 3u);
    ASSERT_EQ(AU::SoundEngine::LoadBank("Torvik.bnk", AU_INVALID_POOL_ID, torvik), AuResultSuccess);
    EXPECT_EQ(Indexed(AuIndexNodes), 7u);
    EXPECT_EQ(Indexed(AuIndexActions), 16u);
    EXPECT_EQ(Indexed(AuIndexEvents), 16u);
    // Posted by the game under its name's ID.
    const u32 bounce = 0xFF0B3D05;
    CAuIndexable* event = g_pIndex->GetPtrAndAddRef(AuIndexEvents, bounce);
    ASSERT_NE(event, nullptr);
    event->Release();
    // No limit was set by the game here, so the Init bank's value applies.
    EXPECT_EQ(AuEngineSettings::MaxNumVoices(), 64u) << "the Init bank's voice limit";
    bool found = false;
    g_pRTPCMgr->GetDefaultValue(AU::SoundEngine::GetIDFromString("SFX_VO_Bus_Volume"), &found);
    EXPECT_TRUE(found);
    ASSERT_EQ(AU::SoundEngine::UnloadBank(torvik, nullptr), AuResultSuccess);
    // Unloading Torvik alone empties these three tables, while Init's busses stay.
    EXPECT_EQ(Indexed(AuIndexNodes) + Indexed(AuIndexActions) + Indexed(AuIndexEvents), 0u);
    ASSERT_EQ(AU::SoundEngine::UnloadBank(init, nullptr), AuResultSuccess);
    EXPECT_EQ(IndexedAll(), 0u);
}

// The game's sounds with their own class (the busses still test nodes): each reads its source
// and common record whole, holds the bank's in-memory PCM media and sits under its bus.
class GameSoundsTest : public GameBanksTest {
protected:
    void SetUp() override {
        GameBanksTest::SetUp();
        // Replaces the sound loader after the base setup; the inherited TearDown clears it and
        // restores the core loaders.
        AuSetHierarchyLoader(AuHierarchyTypeSound, AuSoundLoaderEntry());
    }
};

TEST_F(GameSoundsTest, TheGamesSoundsHoldInMemorySourcesUnderTheGameBusses) {
    AuBankID init = 0, torvik = 0;
    ASSERT_EQ(AU::SoundEngine::LoadBank("Init.bnk", AU_INVALID_POOL_ID, init), AuResultSuccess);
    ASSERT_EQ(AU::SoundEngine::LoadBank("Torvik.bnk", AU_INVALID_POOL_ID, torvik), AuResultSuccess);
    const u32 sfx = AU::SoundEngine::GetIDFromString("SFX_Bus");
    const u32 music = AU::SoundEngine::GetIDFromString("Music_Bus");
    u32 sounds = 0, onMusic = 0;
    {
        CAuMainLock lock;
        CAuIndexTable& table = g_pIndex->Table(AuIndexNodes);
        // The table is locked for the whole walk, inside the main lock.
        table.Lock();
        table.ForEach([&](CAuIndexable* object) {
            // Only objects of ClassKind 4 are cast to CAuSound and checked.
            if (object->ClassKind() != 4) return;
            auto* sound = static_cast<CAuSound*>(object);
            ++sounds;
            SCOPED_TRACE(sound->key);
            const AuSourceInfo& source = sound->Source();
            // The menu music and the ambience are Vorbis, the rest PCM.
            const bool vorbis = sound->key == 0x1004 || sound->key == 0x1007;
            EXPECT_EQ(source.pluginID, vorbis ? 0x00040001u : 0x00010001u);
            EXPECT_EQ(source.StorageKind(), AuSourceStorage_InMemory);
            EXPECT_NE(source.sourceID, 0u);
            EXPECT_GT(source.inMemorySize, 68u);
            ASSERT_NE(sound->Bus(), nullptr);
            // Each sound must hang under one of the two game busses, found by the IDs of their
            // names.
            EXPECT_TRUE(sound->Bus()->key == sfx || sound->Bus()->key == music);
            // Music loops until stopped.
            const bool isMusic = sound->Bus()->key == music;
            onMusic += isMusic;
            // Music sounds give 0 here and every other sound gives 1.
            EXPECT_EQ(sound->ComputeRandomizedValue(), isMusic ? 0 : 1);
        });
        table.Unlock();
    }
    // All seven nodes that Torvik indexed (as counted in the previous test) are sounds, and at
    // least one of them sits under the music bus.
    EXPECT_EQ(sounds, 7u);
    EXPECT_GT(onMusic, 0u);
    ASSERT_EQ(AU::SoundEngine::UnloadBank(torvik, nullptr), AuResultSuccess);
    EXPECT_EQ(Indexed(AuIndexNodes), 0u);
    ASSERT_EQ(AU::SoundEngine::UnloadBank(init, nullptr), AuResultSuccess);
}

} // namespace
} // namespace banktest
