#include "BankFakes.h"
#include "RTPCMgrFixture.h"
#include "banks/AuBankSettings.h"
#include "core/AuEngineManagers.h"
#include "core/AuTransitionMgr.h"
#include "memory/AuMemoryTesting.h"
#include "parameters/AuRTPCMgr.h"
#include "parameters/AuStateMgr.h"
#include "parameters/AuSwitchMgr.h"

#include <AU/SoundEngine.h>
#include <AuDefaultPoolTest.h>

#include <bankgen/Bank.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "TorvikPaths.h"

namespace {

class BusVolume : public IAuNodeSubscriber {
public:
    bool HasActivity() noexcept override { return false; } // an idle bus still follows its volume
    void SetParamFromRTPC(const AuRTPCSubscription&, u32 propertyID, u32, f32 value, const AuRTPCKey&,
                          const CAuRTPCFilter*) noexcept override {
        if (propertyID == 5) volumes.push_back(value);
    }
    void RecalcProps(u32) noexcept override {}
    std::vector<f32> volumes;
};

// The engine's reader of "STMG" feeds the manager; the other chunks are recorded.
class InitBankSettingsTest : public RTPCMgrFixture {
protected:
    void SetUp() override {
        RTPCMgrFixture::SetUp();
        g_pRTPCMgr = &mgr;
    }
    void TearDown() override {
        g_pRTPCMgr = nullptr;
        RTPCMgrFixture::TearDown();
    }
};

TEST_F(InitBankSettingsTest, TheInitBankSetsBothVolumeDefaultsAndItsCurveFadesABus) {
    std::ifstream file(std::string(TORVIK_SOUNDBANKS_DIR) + "/Init.bnk", std::ios::binary);
    ASSERT_TRUE(file) << TORVIK_SOUNDBANKS_DIR;
    const std::vector<u8> image{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    CAuBankReader reader;
    ASSERT_EQ(reader.Init(), AuResultSuccess);
    reader.SetMemory(image.data(), u32(image.size()));
    banktest::RecordingSinks recorded;
    CAuBankSettingsSink settings;
    AuBankChunkSinks sinks = recorded.Sinks(nullptr);
    sinks.pSettings = &settings;
    AuBankHeader header{};
    ASSERT_EQ(AuReadBank(reader, AuBankLoadModeLoad, false, sinks, header), AuResultSuccess);
    EXPECT_FALSE(recorded.calls.empty()); // the hierarchy went elsewhere

    const u32 sfx = AU::SoundEngine::GetIDFromString("SFX_VO_Bus_Volume");
    const u32 music = AU::SoundEngine::GetIDFromString("Music_Ambience_Bus_Volume");
    bool found = false;
    EXPECT_EQ(mgr.GetDefaultValue(sfx, &found), 100.0f);
    EXPECT_TRUE(found);
    EXPECT_EQ(mgr.GetDefaultValue(music, &found), 100.0f);
    EXPECT_TRUE(found);

    // The bank's bus curve: a gain proportional to the slider, a line from -1 to 0 in decibels.
    const AuCurvePoint curve[] = {{0, -1.0f, AuCurveInterpolation_Linear},
                                  {100, 0, AuCurveInterpolation_Linear}};
    BusVolume bus;
    ASSERT_EQ(mgr.SubscribeRTPC(&bus, sfx, AuRTPCDrivingType_GameParameter, AuRTPCMode_Single, 5, 1,
                                AuCurveScaling_LinearToDb, curve, 2, AuRTPCKey{}, AuRTPCSubscriberKind_Bus),
              AuResultSuccess);
    EXPECT_EQ(mgr.GetRTPCConvertedValue(&bus, 5, AuRTPCKey{}), 0.0f); // at the default
    ASSERT_EQ(
        mgr.SetRTPCInternal(sfx, 50, AuRTPCKey{}, TransParamsBase{500, AuCurveInterpolation_Linear, false}),
        AuResultSuccess);
    for (u32 frame = 1; frame <= 24; ++frame)
        transitions.ProcessTransitionsList(frame);
    ASSERT_EQ(bus.volumes.size(), 24u);
    EXPECT_GT(bus.volumes[0], bus.volumes[1]); // moving down frame by frame
    EXPECT_NEAR(bus.volumes.back(), -6.02f, 0.05f);
    EXPECT_NEAR(mgr.GetRTPCConvertedValue(&bus, 5, AuRTPCKey{}), -6.02f, 0.05f);
    // Gentle near the top, steep only towards the bottom, silent only at 0.
    const struct {
        f32 slider, db, tolerance;
    } cases[] = {{90, -0.92f, 0.05f}, {10, -20.0f, 0.1f}, {1, -40.0f, 0.2f}};
    for (const auto& c : cases) {
        ASSERT_EQ(mgr.SetRTPCInternal(sfx, c.slider, AuRTPCKey{},
                                      TransParamsBase{0, AuCurveInterpolation_Linear, true}),
                  AuResultSuccess);
        EXPECT_NEAR(mgr.GetRTPCConvertedValue(&bus, 5, AuRTPCKey{}), c.db, c.tolerance) << c.slider;
    }
    ASSERT_EQ(mgr.SetRTPCInternal(sfx, 0, AuRTPCKey{}, TransParamsBase{0, AuCurveInterpolation_Linear, true}),
              AuResultSuccess);
    EXPECT_LT(mgr.GetRTPCConvertedValue(&bus, 5, AuRTPCKey{}), -96.0f);
}

// Every manager a settings chunk feeds, in a pool with room for tens of thousands of records.
class LargeSettingsTest : public AuDefaultPoolTest {
protected:
    LargeSettingsTest() : AuDefaultPoolTest(64u << 20) {}
    void SetUp() override {
        AuDefaultPoolTest::SetUp();
        ASSERT_EQ(transitions.Init(0), AuResultSuccess);
        g_pTransitionMgr = &transitions;
        ASSERT_EQ(rtpc.Init(), AuResultSuccess);
        g_pRTPCMgr = &rtpc;
        ASSERT_EQ(states.Init(), AuResultSuccess);
        g_pStateMgr = &states;
        ASSERT_EQ(switches.Init(), AuResultSuccess);
        g_pSwitchMgr = &switches;
    }
    void TearDown() override {
        switches.Term();
        states.Term();
        rtpc.Term();
        transitions.Term();
        g_pSwitchMgr = nullptr;
        g_pStateMgr = nullptr;
        g_pRTPCMgr = nullptr;
        g_pTransitionMgr = nullptr;
        AuDefaultPoolTest::TearDown();
    }
    // Reads a bank of these settings alone; the pool allocations the read made.
    u32 Read(const bankgen::Settings& settings) {
        bankgen::BankBuilder builder(0x5E7);
        builder.SetSettings(settings);
        bankgen::Bytes image;
        std::vector<std::string> errors;
        EXPECT_TRUE(builder.Build(image, errors));
        CAuBankReader reader;
        EXPECT_EQ(reader.Init(), AuResultSuccess);
        reader.SetMemory(image.data(), u32(image.size()));
        banktest::RecordingSinks recorded;
        CAuBankSettingsSink sink;
        AuBankChunkSinks sinks = recorded.Sinks(nullptr);
        sinks.pSettings = &sink;
        AuBankHeader header{};
        AuFailPoolAllocation(1u << 30, g_DefaultPoolId);
        const u32 before = AuPoolAllocationsBeforeFailure();
        EXPECT_EQ(AuReadBank(reader, AuBankLoadModeLoad, false, sinks, header), AuResultSuccess);
        const u32 made = before - AuPoolAllocationsBeforeFailure();
        AuFailPoolAllocation(0);
        return made;
    }

    CAuTransitionMgr transitions;
    CAuRTPCMgr rtpc;
    CAuStateMgr states;
    CAuSwitchMgr switches;
};

// A settings chunk of tens of thousands of records declares each of them, and its arrays and
// indexes grow by doubling: a load allocates what each record needs of its own and a few dozen
// more, never a copy of an array per record (which makes a load take the square of its size).
TEST_F(LargeSettingsTest, ManyRecordsAreEachDeclaredAndTheirArraysGrowByDoubling) {
    constexpr u32 kRecords = 10000, kDoublings = 64;
    bankgen::Settings groups, transitions, parameters;
    for (u32 i = 0; i < kRecords; ++i) {
        groups.stateGroups.push_back({0x10000 + i, 0, {}});
        parameters.gameParameters.push_back({0x30000 + i, 0.5f, 0, 0.0f, 0.0f, 1});
    }
    transitions.stateGroups.push_back({0x20000, 0, {}});
    for (u32 i = 0; i < kRecords; ++i)
        transitions.stateGroups[0].transitions.push_back({i, i + 1, 100});
    // One group record each; one parameter entry each.
    EXPECT_LE(Read(groups), kRecords + kDoublings);
    EXPECT_EQ(states.GroupCount(), kRecords);
    EXPECT_LE(Read(transitions), 1 + kDoublings);
    EXPECT_LE(Read(parameters), kRecords + kDoublings);
    bool found = false;
    EXPECT_EQ(rtpc.GetDefaultValue(0x30000 + kRecords - 1, &found), 0.5f);
    EXPECT_TRUE(found);
    // Every group is found, and no other.
    for (u32 id : {0x10000u, 0x10000u + kRecords - 1, 0x20000u})
        EXPECT_EQ(states.SetDefaultTransitionTime(id, 50), AuResultSuccess) << id;
    EXPECT_EQ(states.SetDefaultTransitionTime(0x10000 + kRecords, 50), AuResultUnknownStateGroup);
}

// IDs made for an index whose mix has no seed (the mix can be inverted): each would go to one
// slot, and a bank of them took the square of its size to read. Seeded, each is found in a probe
// or a few.
TEST_F(LargeSettingsTest, IDsMadeToShareASlotAreFoundInAFewProbes) {
    constexpr u32 kKeys = 4096;
    // The inverse of the index's mix: key i mixes to i << 20, whose low 20 bits are 0.
    const auto unmix = [](u64 x) {
        x ^= x >> 33;
        x *= 0x9CB4B2F8129337DBull;
        x ^= x >> 33;
        x *= 0x4F74430C22A54005ull;
        return x ^ (x >> 33);
    };
    std::vector<u64> keys;
    for (u64 i = 0; i < kKeys; ++i)
        keys.push_back(unmix(i << 20));
    CAuPlaceIndex index;
    const auto keyAt = [&keys](u32 place) { return keys[place]; };
    for (u32 i = 0; i < kKeys; ++i)
        ASSERT_TRUE(index.Add(keys[i], i, keyAt));
    u64 probes = 0;
    for (u32 i = 0; i < kKeys; ++i) {
        EXPECT_EQ(index.Find(keys[i],
                             [&](u32 place) {
                                 ++probes;
                                 return place == i;
                             }),
                  i);
    }
    EXPECT_LT(probes, 8u * kKeys);
}

// The managers walk an index to reach every record, and a walk may drop the record it is at: the
// records after it in its run move back, one into the slot just left, and each is still reached.
TEST_F(LargeSettingsTest, AWalkThatTakesOutEachValueReachesEveryOne) {
    constexpr u32 kKeys = 3000;
    CAuPlaceIndex index;
    const auto keyAt = [](u32 place) { return u64{place} * 7; };
    for (u32 i = 0; i < kKeys; ++i)
        ASSERT_TRUE(index.Add(keyAt(i), i, keyAt));
    std::vector<u32> offered(kKeys, 0);
    index.ForEach([&](u32 place) {
        ++offered[place];
        index.Erase(keyAt(place), place, keyAt);
    });
    for (u32 i = 0; i < kKeys; ++i) {
        EXPECT_EQ(offered[i], 1u) << i;
        EXPECT_EQ(index.Find(keyAt(i), [](u32) { return true; }), CAuPlaceIndex::kNone) << i;
    }
}

} // namespace
