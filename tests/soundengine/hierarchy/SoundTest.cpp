// Sounds and type-17 leaves read from bankgen records, their source descriptions, the play entry
// of the parameter node (MIDI filters, initial delay) and what reaches the instance manager and
// the pending-action queue (recording fakes).
#include "HierarchyFixture.h"
#include "TestNodes.h"

#include "banks/AuBankMgr.h"
#include "core/AuAudioMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuObjectIndex.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuAction.h"
#include "hierarchy/AuAttenuation.h"
#include "hierarchy/AuHierarchyLoader.h"
#include "hierarchy/AuSound.h"
#include "memory/AuMemoryTesting.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuLowerEngine.h"

#include <AuDefaultPoolTest.h>
#include <AuLogCapture.h>
#include <bankgen/Records.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using bankgen::Bytes;
using nodetest::TestNode;

// The IDs the records share. Sound() uses kSoundID as its record ID and kMediaID as its source ID.
// Bus() and Parent() create nodes under kBusID and kParentID, so a record that names those IDs
// finds them. Encode stamps every payload with kBankID.
constexpr u32 kSoundID = 0x1001;
constexpr u32 kMediaID = 0x2001;
constexpr u32 kBusID = 0x0CB96245;
constexpr u32 kParentID = 0x7001;
constexpr u32 kBankID = 0x47FD79D2;

// Stands in for the instance manager. Each start, stop, pause, resume and modulator release is
// appended in call order and nothing plays. StartNode answers with `result`, so a test can make a
// start fail and see what the play returns.
class RecordingInstances final : public IAuNodeInstances {
public:
    // One start as the manager received it. `node` and `source` are the addresses passed in, and
    // `params` is a copy taken at the call, so later changes by the caller do not show in it.
    struct Start {
        CAuLeafNode* node;
        const AuSourceInfo* source;
        AuNodePlayParams params;
    };
    // One record serves all four non-start calls, told apart by `what`. Fields that a call does
    // not pass stay at zero, Linear or false.
    struct Call {
        char what; // 's' stop, 'p' pause, 'r' resume, 'm' modulators
        CAuRegisteredObj* gameObj;
        i32 ms;
        AuCurveInterpolation curve;
        AuPlayingID playingID;
        bool masterResume;
    };
    // Keeps the address of the description it was handed. Tests compare it with &sound->Source()
    // to check that the sound passed its own description.
    AURESULT StartNode(CAuLeafNode& node, const AuSourceInfo& source, AuNodePlayParams& params) override {
        starts.push_back({&node, &source, params});
        return result;
    }
    void StopInstancesOfNode(CAuLeafNode&, CAuRegisteredObj* o, i32 ms, AuCurveInterpolation c,
                             AuPlayingID id) override {
        calls.push_back({'s', o, ms, c, id, false});
    }
    void PauseInstancesOfNode(CAuLeafNode&, CAuRegisteredObj* o, i32 ms, AuCurveInterpolation c,
                              AuPlayingID id) override {
        calls.push_back({'p', o, ms, c, id, false});
    }
    void ResumeInstancesOfNode(CAuLeafNode&, CAuRegisteredObj* o, i32 ms, AuCurveInterpolation c,
                               AuPlayingID id, bool master, const CAuNodeBase*) override {
        calls.push_back({'r', o, ms, c, id, master});
    }
    // A modulator release has no transition time or curve, so the record holds 0 and Linear in
    // those fields.
    void ReleaseModulatorsOfNode(CAuLeafNode&, CAuRegisteredObj* o, AuPlayingID id) override {
        calls.push_back({'m', o, 0, AuCurveInterpolation_Linear, id, false});
    }
    std::vector<Start> starts;
    std::vector<Call> calls;
    // Success by default. A test sets a failure here to check that ExecutePlay returns the start's
    // result unchanged.
    AURESULT result = AuResultSuccess;
};

} // namespace

// The frame counter, which only the audio thread moves, and the pending list.
class CAuAudioMgrTestAccess {
public:
    // Writes the counter directly, so Step can move from frame to frame without an audio thread.
    static void SetFrame(CAuAudioMgr& mgr, u32 frame) { mgr.m_uFrameCounter = frame; }
    // Returns null when the pending list is empty, otherwise the action of its first record. The
    // tests call it only after checking that exactly one item is pending.
    static CAuAction* FirstPendingAction(CAuAudioMgr& audio) {
        const auto* link = audio.m_pendingList.First();
        return link ? link->pRecord->pAction : nullptr;
    }
};

namespace {

// The fixture for sound tests. Instances() sends every leaf start to m_instances. Nodes that Read,
// Bus and Parent create are kept in m_objects, so a test that releases one early must also pop it.
class SoundTest : public hierarchytest::HierarchyFixture {
protected:
    IAuNodeInstances& Instances() override { return m_instances; }
    // Every record in these tests is encoded as part of bank kBankID.
    static Bytes Encode(const bankgen::Record& record) { return HierarchyFixture::Encode(record, kBankID); }
    // Builds the smallest sound record that reads successfully: an in-memory source of 5828 bytes
    // at offset 0x100 of file 0x47FD79D2. Tests change single fields of this record to build each
    // case.
    static bankgen::SoundRecord Sound(u32 id = kSoundID) {
        bankgen::SoundRecord sound;
        sound.id = id;
        sound.source.sourceId = kMediaID;
        sound.source.fileId = 0x47FD79D2;
        sound.source.fileOffset = 0x100;
        sound.source.inMemorySize = 5828;
        return sound;
    }
    // A new sound read from the record (kept until the end of the test), or null with the
    // read's result in `result`.
    CAuSound* Read(const bankgen::SoundRecord& record, AURESULT* result = nullptr) {
        // The sound is created and kept even when the read fails. The caller therefore always gets
        // a non-null node, and only `result` tells whether the record was accepted.
        const Bytes payload = Encode(record);
        CAuSound* sound = CAuSound::Create(record.id);
        const AURESULT read =
            sound->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false);
        if (result) *result = read;
        m_objects.push_back(sound);
        return sound;
    }
    // Creates a bus-category TestNode under `id`, so a record whose output bus names that ID
    // resolves to it.
    TestNode* Bus(u32 id) {
        TestNode* bus = TestNode::Make(id, AuNodeCategory_Bus);
        m_objects.push_back(bus);
        return bus;
    }
    // Creates a grouping-category TestNode that records can name as their parent.
    TestNode* Parent(u32 id) {
        TestNode* parent = TestNode::Make(id, AuNodeCategory_Grouping);
        m_objects.push_back(parent);
        return parent;
    }
    // One pass of the pending actions at the next frame.
    void Step() {
        // Pre-increment, so the first Step runs frame 1 and every call runs a frame the manager
        // has not yet seen.
        CAuAudioMgrTestAccess::SetFrame(m_audio, ++m_frame);
        m_audio.ProcessPendingList();
    }
    // A note-on event with playing ID 9. All other play parameters keep their defaults.
    static AuNodePlayParams NoteOn(u8 channel, u8 note, u8 velocity) {
        AuNodePlayParams params;
        params.playingID = 9;
        params.midi = {AU_MIDI_NOTE_ON, channel, note, velocity};
        return params;
    }

    RecordingInstances m_instances;
    // The last frame Step gave to the audio manager. It starts at 0.
    u32 m_frame = 0;
};

// ---- Source descriptions ----

TEST_F(SoundTest, ANamedDescriptionFreesItsNameOnceAndItsCloneItsOwnCopy) {
    // Pool usage before anything is built. The owned name copy must raise it, and Term must bring
    // it back to this value.
    const u32 before = Used();
    {
        AuSourceInfo named;
        // The call should yield a streamed, external description that owns a copy of the name. The
        // assertions below check those three properties.
        named.SetFromFileName(77, 0x00010001, L"music/theme.aum", 0xFFFFFFFF, false, true);
        ASSERT_NE(named.pData, nullptr);
        EXPECT_EQ(named.StorageKind(), AuSourceStorage_Streamed);
        EXPECT_TRUE(named.flags & AU_SOURCE_OWNED_NAME);
        EXPECT_TRUE(named.flags & AU_SOURCE_EXTERNAL);
        EXPECT_GT(Used(), before);

        // An owned name is duplicated by Clone, so clone and original are freed separately. The
        // clone is destroyed before Term, so the pool checks that follow measure only the
        // original.
        AuSourceInfo* clone = named.Clone();
        ASSERT_NE(clone, nullptr);
        EXPECT_NE(clone->pData, named.pData) << "an owned name is copied";
        EXPECT_STREQ(static_cast<const wchar_t*>(clone->pData), L"music/theme.aum");
        AuSourceInfo::Destroy(clone);

        named.Term();
        EXPECT_EQ(named.pData, nullptr);
        EXPECT_EQ(Used(), before);
        named.Term(); // frees nothing a second time
        EXPECT_EQ(named.pluginID, 0x00010001u) << "Term keeps the plug-in ID";
    }
    // Leaving the scope runs the destructor on a description that was already termed, and the pool
    // must still be back at the starting value.
    EXPECT_EQ(Used(), before);
}

// A description that points at caller data does not own that data, so Clone copies the pointer and
// the flags rather than the bytes.
TEST_F(SoundTest, ACloneOfADescriptionWithDataSharesTheData) {
    static const u8 media[16] = {};
    AuSourceInfo info;
    // The sixth argument, sizeof(media) or 16, is the size GetMedia reports below.
    info.SetWithData(0x00010001, const_cast<u8*>(media), 5, 0xFFFFFFFF, 0, sizeof(media),
                     AuSourceStorage_InMemory << AU_SOURCE_STORAGE_SHIFT);
    AuSourceInfo* clone = info.Clone();
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->pData, media);
    EXPECT_EQ(clone->flags, info.flags);
    u32 size = 0;
    AuMediaHolder* holder = nullptr;
    // GetMedia returns the shared pointer and the in-memory size of 16.
    EXPECT_EQ(clone->GetMedia(size, holder), media);
    EXPECT_EQ(size, sizeof(media));
    AuSourceInfo::Destroy(clone);
    EXPECT_EQ(info.pData, media) << "the original keeps its data";
}

TEST_F(SoundTest, PreparingNeedsTheBankManagerOnlyForMediaHeldInMemory) {
    // Without a bank manager, an in-memory source has nowhere to fetch media from unless its data
    // is already attached. The three cases below depend on that.
    ASSERT_EQ(g_pBankMgr, nullptr);
    struct Case {
        u32 size;
        bool data;
        AURESULT expected;
    };
    static u8 media[4];
    // Case 1: a streamed source of size 0 needs nothing and succeeds. Case 2: in-memory with data
    // attached succeeds. Case 3: in-memory of size 4 with no data fails. UnprepareMedia is called
    // after every case, including the failing one.
    for (const Case c :
         {Case{0, false, AuResultSuccess}, Case{4, true, AuResultSuccess}, Case{4, false, AuResultFail}}) {
        AuSourceInfo info;
        if (c.data)
            info.SetWithData(0x00010001, media, 5, 0, 0, c.size,
                             AuSourceStorage_InMemory << AU_SOURCE_STORAGE_SHIFT);
        else
            info.SetFields(0x00010001, 5, 9, 0, c.size,
                           (c.size ? AuSourceStorage_InMemory : AuSourceStorage_Streamed)
                               << AU_SOURCE_STORAGE_SHIFT);
        EXPECT_EQ(info.PrepareMedia(), c.expected) << c.size << c.data;
        info.UnprepareMedia();
    }
}

TEST_F(SoundTest, SettersClearWhatTheyDoNotSet) {
    // A fresh description has source ID 0, and both file ID and plug-in ID are set to 0xFFFFFFFF.
    AuSourceInfo info;
    EXPECT_EQ(info.sourceID, 0u);
    EXPECT_EQ(info.fileID, 0xFFFFFFFFu);
    EXPECT_EQ(info.pluginID, 0xFFFFFFFFu);
    // Storage kind 3 together with the language-specific flag is a description that HasBankSource
    // accepts.
    info.SetFields(0x00010001, 5, 9, 12, 64, AU_SOURCE_LANGUAGE_SPECIFIC | (3u << AU_SOURCE_STORAGE_SHIFT));
    EXPECT_TRUE(info.HasBankSource());
    // SetSourceID keeps only the ID. File, plug-in, in-memory size and every flag except the
    // storage kind return to their defaults, and the storage kind becomes IDOnly.
    info.SetSourceID(6);
    EXPECT_EQ(info.sourceID, 6u);
    EXPECT_EQ(info.fileID, 0xFFFFFFFFu);
    EXPECT_EQ(info.pluginID, 0xFFFFFFFFu);
    EXPECT_EQ(info.inMemorySize, 0u);
    EXPECT_EQ(info.StorageKind(), AuSourceStorage_IDOnly);
    EXPECT_EQ(info.flags & ~AU_SOURCE_STORAGE_MASK, 0u);
    EXPECT_FALSE(info.HasBankSource());
}

// ---- Source records ----

TEST_F(SoundTest, SourceRecordsReadIntoTheirDescription) {
    // `flags` lists what the record adds beyond the storage kind and AU_SOURCE_SET_EXPLICITLY,
    // which every read sets.
    struct Case {
        const char* name;
        u32 plugin;
        u8 streamType;
        u8 bits;
        Bytes params;
        u32 storage;
        u32 flags; // beyond the storage kind and bit 7
        u32 offset;
    };
    // Stream type 1 with bits 0x0B gives the four flags listed in the second case. In the third
    // case, stream type 2 leaves fileOffset at 0 even though Sound() writes 0x100.
    const Case cases[] = {
        {"pcm in memory", bankgen::kCodecPcm, 0, 0, {}, AuSourceStorage_InMemory, 0, 0x100},
        {"streamed",
         bankgen::kCodecAdpcm,
         1,
         0x0B,
         {},
         AuSourceStorage_Streamed,
         AU_SOURCE_LANGUAGE_SPECIFIC | AU_SOURCE_STREAM_TYPE_1 | AU_SOURCE_RECORD_BIT1 |
             AU_SOURCE_RECORD_BIT3,
         0x100},
        {"streamed without offset", bankgen::kCodecVorbis, 2, 0, {}, AuSourceStorage_Streamed, 0, 0},
    };
    // Every iteration reads a sound under kSoundID. Each one is released and popped from m_objects
    // before the next read, so the fixture does not release it a second time.
    for (const Case& c : cases) {
        bankgen::SoundRecord record = Sound();
        record.source.plugin = c.plugin;
        record.source.streamType = c.streamType;
        record.source.bits = c.bits;
        AURESULT result = AuResultNotImplemented;
        CAuSound* sound = Read(record, &result);
        ASSERT_EQ(result, AuResultSuccess) << c.name;
        const AuSourceInfo& info = sound->Source();
        EXPECT_EQ(info.pluginID, c.plugin) << c.name;
        EXPECT_EQ(info.StorageKind(), c.storage) << c.name;
        EXPECT_EQ(info.sourceID, kMediaID) << c.name;
        EXPECT_EQ(info.fileID, 0x47FD79D2u) << c.name;
        EXPECT_EQ(info.fileOffset, c.offset) << c.name;
        EXPECT_EQ(info.inMemorySize, 5828u) << c.name;
        // The expected flag word is the case's flags, plus the explicitly-set flag, plus the
        // storage kind shifted into its field.
        EXPECT_EQ(info.flags, c.flags | AU_SOURCE_SET_EXPLICITLY | c.storage << AU_SOURCE_STORAGE_SHIFT)
            << c.name;
        // Reading a record never attaches media, so pData stays null for every storage kind.
        EXPECT_EQ(info.pData, nullptr);
        EXPECT_TRUE(sound->HasSource());
        sound->Release();
        m_objects.pop_back();
    }
}

TEST_F(SoundTest, ASourceWithAParameterBlockKeepsOnlyItsSourceID) {
    // Two plug-in IDs whose sources carry a parameter block. For both, the source is cut down to
    // its ID, and prop 0 at -6 shows that the reader stepped over the block and read the common
    // record that follows it.
    for (const u32 plugin : {0x00650002u, 0x00660005u}) {
        bankgen::SoundRecord record = Sound();
        record.source.plugin = plugin;
        record.source.params = {1, 2, 3, 4, 5};
        record.node.props = {bankgen::PropF(0, -6.0f)};
        AURESULT result = AuResultNotImplemented;
        CAuSound* sound = Read(record, &result);
        ASSERT_EQ(result, AuResultSuccess);
        EXPECT_EQ(sound->Source().sourceID, kMediaID);
        EXPECT_EQ(sound->Source().StorageKind(), AuSourceStorage_IDOnly);
        EXPECT_EQ(sound->Source().pluginID, 0xFFFFFFFFu);
        EXPECT_EQ(sound->Source().inMemorySize, 0u);
        EXPECT_EQ(sound->GetPropFloat(0), -6.0f) << "the common record follows the parameter block";
    }
}

TEST_F(SoundTest, BadSourceRecordsAreRefusedWithoutReadingPastThem) {
    // Payloads are patched or cut from this one valid encoding, so each case differs from a good
    // record in a single way.
    const Bytes good = Encode(Sound());
    // Payload: ID 0-3, plug-in 4-7, stream type 8, source 9-12, file 13-16, offset 17-20, size 21-24,
    // bits 25.
    struct Case {
        const char* name;
        u32 at;
        u8 value;
        u32 cut; // bytes kept, 0: all
        AURESULT expected;
    };
    // Plug-in types 3 and 15 and stream type 3 are refused with Fail. A record cut inside the
    // source, or cut right after it, is refused with BadHeader.
    const Case cases[] = {
        {"plug-in type 3", 4, 0x03, 0, AuResultFail},
        {"plug-in type 15", 4, 0x0F, 0, AuResultFail},
        {"stream type 3", 8, 3, 0, AuResultFail},
        {"cut in the source", 0, 0, 20, AuResultBadHeader},
        {"cut after the source", 0, 0, 26, AuResultBadHeader},
    };
    for (const Case& c : cases) {
        Bytes payload = good;
        // `at` of 0 means no byte is patched. Offset 0 holds the ID, so no case needs to patch it.
        if (c.at) payload[c.at] = c.value;
        if (c.cut) payload.resize(c.cut);
        // Exactly the bytes of the payload, so that ASan sees a read past them.
        std::vector<u8> exact(payload.begin(), payload.end());
        CAuSound* sound = CAuSound::Create(kSoundID);
        EXPECT_EQ(sound->SetInitialValues(exact.data(), static_cast<u32>(exact.size()), false), c.expected)
            << c.name;
        // These sounds were never added to m_objects, so the test releases them itself.
        sound->Release();
    }

    // A plug-in source with a four-byte parameter block, encoded so the block's size field can be
    // overwritten below.
    bankgen::SoundRecord withBlock = Sound();
    withBlock.source.plugin = 0x00650002;
    withBlock.source.params = {1, 2, 3, 4};
    Bytes payload = Encode(withBlock);
    // The block size field sits after the 26 bytes of ID and source: claim more than is left.
    const u32 huge = static_cast<u32>(payload.size());
    // The claimed block length equals the whole payload, which is more than the bytes left after
    // the ID, source and size field. The read must give BadHeader rather than run past the end.
    memcpy(payload.data() + 26, &huge, 4);
    CAuSound* sound = CAuSound::Create(kSoundID);
    EXPECT_EQ(sound->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultBadHeader);
    sound->Release();
}

// ---- The common record of playable nodes ----

TEST_F(SoundTest, CommonRecordVariantsReadToTheEnd) {
    // The bus and the parent are registered first, so the records below that name them resolve.
    Bus(kBusID);
    Parent(kParentID);
    bankgen::SoundRecord noEffects = Sound();
    noEffects.node.outputBus = kBusID;
    noEffects.node.bypassBits = 0x1F; // not written: no effect
    noEffects.node.props = {bankgen::PropF(0, -3.0f)};

    bankgen::SoundRecord positionOff = Sound();
    // The play is not deferred: bit 0 of the positioning bits being clear skips the whole
    // positioning block, so no positioning is set and the property after the block (2 at 120) is
    // still read.
    positionOff.node.positioning.bits = 0x0E; // bit 0 clear: the whole block
    positionOff.node.props = {bankgen::PropF(2, 120.0f)};

    bankgen::SoundRecord threeD = Sound();
    // Bits 0x1, 0x8, 0x10 and 0x40 with 3D type 1 give the spatialisation and bit-3 flags and
    // positioning type 1, all checked below.
    threeD.node.positioning.bits = 0x1 | 0x8 | 0x10 | 0x40;
    threeD.node.positioning.type3d = 1;
    threeD.node.positioning.attenuation = 0xA77;
    threeD.node.parent = kParentID;

    bankgen::SoundRecord aux = Sound();
    // Aux bits 0x0D with four user aux buses. The node records 0x50 in bits 0x70 of its
    // positioning byte, and user aux 1 reads back as 0.
    aux.node.auxBits = 0x0D;
    aux.node.userAux = {11, 0, 13, 14};

    bankgen::SoundRecord advanced = Sound();
    // All five advanced flags are set. The three counts carry more bits than the node keeps, so
    // their masking shows in the checks below.
    advanced.node.advancedFlags = 0x1F;
    advanced.node.virtualQueue = 0x0A;   // 3 bits kept
    advanced.node.maxInstances = 0x1405; // 10 bits kept
    advanced.node.belowThreshold = 0x12; // 4 bits kept
    advanced.node.outputFlags = 0x0F;

    AURESULT result = AuResultNotImplemented;
    CAuSound* a = Read(noEffects, &result);
    ASSERT_EQ(result, AuResultSuccess);
    EXPECT_EQ(a->Bus()->key, kBusID);
    EXPECT_EQ(a->GetPropFloat(0), -3.0f);
    EXPECT_EQ(a->Effects(), nullptr) << "no bypass byte was read";

    CAuSound* b = Read(positionOff, &result);
    ASSERT_EQ(result, AuResultSuccess);
    EXPECT_FALSE(b->HasPositioning());
    EXPECT_FALSE(b->FlagsB() & AU_NODE_B_OWN_POSITIONING);
    EXPECT_EQ(b->GetPropFloat(2), 120.0f);

    CAuSound* c = Read(threeD, &result);
    ASSERT_EQ(result, AuResultSuccess);
    ASSERT_TRUE(c->HasPositioning());
    EXPECT_EQ(c->Positioning()->nodeID, kSoundID);
    EXPECT_EQ(c->Positioning()->type3D, 1);
    EXPECT_EQ(c->Positioning()->attenuationID, 0xA77u);
    EXPECT_EQ(c->Positioning()->flags, CAuPositioningParams::kSpatialisation | CAuPositioningParams::kBit3);
    EXPECT_EQ(c->PositioningByte() & AU_POS_TYPE_MASK, 1);
    EXPECT_EQ(c->Parent()->key, kParentID);

    CAuSound* d = Read(aux, &result);
    ASSERT_EQ(result, AuResultSuccess);
    EXPECT_EQ(d->PositioningByte() & 0x70, 0x50);
    EXPECT_EQ(d->AuxBus(0), 11u);
    EXPECT_EQ(d->AuxBus(1), 0u);
    EXPECT_EQ(d->AuxBus(3), 14u);

    CAuSound* e = Read(advanced, &result);
    ASSERT_EQ(result, AuResultSuccess);
    EXPECT_EQ(e->FlagsA() & 0x2F, AU_NODE_A_LIMIT_ORDER | AU_NODE_A_USE_VIRTUAL | AU_NODE_A_OWN_VIRTUAL |
                                      AU_NODE_A_OWN_LIMIT | AU_NODE_A_LIMIT_ALL_OBJECTS);
    // The queue value 0x0A keeps its low 3 bits, giving 2. The below-threshold value 0x12 keeps 4
    // bits, also giving 2, which sits at bit 3. Together: 0x02 | 0x10 = 0x12.
    EXPECT_EQ(e->VirtualByte(), 0x02 | (0x2 << 3));
    // 0x1405 & 0x3FF = 0x005, so only the low 10 bits of the instance limit survive.
    EXPECT_EQ(e->LimitWord() & 0x3FF, 0x005);
    EXPECT_EQ(e->PositioningByte() & AU_POS_OVERRIDE_OUT1, AU_POS_OVERRIDE_OUT1);
    EXPECT_EQ(e->OutputByte(), AU_OUT_OVERRIDE_OUT2 | AU_OUT_VALUE_OUT2 | AU_OUT_VALUE_OUT1);
    u8 queue = 0, below = 0;
    // Both settings come back as 2, matching the masking traced above.
    e->GetVirtualVoiceSettings(queue, below);
    EXPECT_EQ(queue, 2);
    EXPECT_EQ(below, 2);
}

// ---- Effect slots ----

// A parent whose slot 0 answers with the settings the test gives it.
class FxParent final : public TestNode {
public:
    using TestNode::TestNode;
    // Releases whatever io held and clears it, then counts the request. Only slot 0 is answered,
    // and only when `settings` is set. The answer carries bypass true and a new reference that the
    // caller owns.
    void GetFx(u32 slot, AuEffectRecord& io, CAuRegisteredObj*) override {
        if (io.pSettings) io.pSettings->Release();
        io = AuEffectRecord{};
        ++asked;
        if (slot != 0 || !settings) return;
        settings->AddRef();
        io = {settings, true};
    }
    // Gives 0x77 for any slot and index, so a child's media lookup can be seen to come from this
    // parent.
    u32 GetFxMediaID(u32, u32) override { return 0x77; }

    CAuPluginSettings* settings = nullptr;
    int asked = 0;
};

TEST_F(SoundTest, EffectSlotsResolveInTheTableOfTheirShareFlagWithTheirBypassAndMedia) {
    // The type-18 table holds the shared settings, and the type-19 table holds the node's own
    // settings.
    CAuPluginSettings* shared = CAuPluginSettingsType18::Create(0x50);
    CAuPluginSettings* own = CAuPluginSettingsType19::Create(0x51);
    // The same IDs in the other tables: a slot must not find them.
    CAuPluginSettings* decoy19 = CAuPluginSettingsType19::Create(0x50);
    CAuPluginSettings* decoy18 = CAuPluginSettingsType18::Create(0x51);
    ASSERT_TRUE(shared && own && decoy19 && decoy18);
    m_objects.insert(m_objects.end(), {shared, own, decoy19, decoy18});
    // A settings record for 0x51 listing media 0x9001 at index 2. GetFxMediaID(1, 2) reads it back
    // further down.
    const Bytes media = Encode(bankgen::PluginSettingsRecord{
        bankgen::HierarchyType::PluginSettings, 0x51, bankgen::kNoPlugin, {}, {{2, 0x9001}}, {}, {}});
    ASSERT_EQ(own->LoadPluginSettings(media.data(), static_cast<u32>(media.size())), AuResultSuccess);

    bankgen::SoundRecord record = Sound();
    record.node.overrideParentEffects = 1;
    // Each entry is slot, settings ID, share flag and rendered mark. Slot 0 sets the share flag,
    // so it looks in the type-18 table. Slots 1 and 2 look in the type-19 table.
    record.node.effects = {{0, 0x50, 1, 0}, {1, 0x51, 0, 0}, {2, 0x52, 0, 0}};
    // Bypass bits 0x02 bypass slot 1 only.
    record.node.bypassBits = 0x02;
    CAuSound* sound = Read(record);
    struct Case {
        u32 slot;
        CAuPluginSettings* settings;
        bool bypass;
    } cases[] = {{0, shared, false}, {1, own, true}, {2, nullptr, false}, {3, nullptr, false}};
    AuLogCapture log;
    AuEffectRecord found;
    for (const Case& c : cases) {
        // The reference count before the lookup. A successful lookup must add exactly one
        // reference for the caller.
        const u32 before = c.settings ? c.settings->m_lRef : 0;
        // `found` is reused across iterations. Each GetFx releases what it held before, so the
        // shared and own settings end at a count of 1 once the loop has moved on to empty slots.
        sound->GetFx(c.slot, found, nullptr);
        EXPECT_EQ(found.pSettings, c.settings) << c.slot;
        EXPECT_EQ(found.bBypass, c.bypass) << c.slot;
        if (c.settings) {
            EXPECT_EQ(c.settings->m_lRef, before + 1) << c.slot << ": one reference for the caller";
        }
        // The voice's view of the same slot, for the instance's object.
        AuEffectRecord viewed;
        // The instance node must resolve the same slot to the same settings and bypass. Its added
        // reference is dropped right away.
        sound->InstanceNode().GetEffectRecord(c.slot, nullptr, viewed);
        EXPECT_EQ(viewed.pSettings, c.settings) << c.slot;
        EXPECT_EQ(viewed.bBypass, c.bypass) << c.slot;
        if (viewed.pSettings) viewed.pSettings->Release();
    }
    // Each read released what the record held before.
    EXPECT_EQ(shared->m_lRef, 1u);
    EXPECT_EQ(own->m_lRef, 1u);
    EXPECT_EQ(found.pSettings, nullptr);
    // A second lookup of the missing settings. The log must name 0x52 (82) as unloaded only once
    // across both lookups.
    sound->GetFx(2, found, nullptr);
    ASSERT_NE(log.Text().find("plug-in settings 82 (type 19) are not loaded"), std::string::npos)
        << log.Text();
    EXPECT_EQ(log.Text().find("plug-in settings 82 (type 19) are not loaded"),
              log.Text().rfind("plug-in settings 82"))
        << "reported once: " << log.Text();

    // The arguments are slot, then media index: slot 1 is the own settings, and index 2 is the
    // 0x9001 loaded above.
    EXPECT_EQ(sound->GetFxMediaID(1, 2), 0x9001u);
    EXPECT_EQ(sound->GetFxMediaID(1, 3), 0u) << "an index the settings do not hold";
    EXPECT_EQ(sound->GetFxMediaID(3, 0), 0u) << "an empty slot";
    // A sound read with no effects at all answers 0xFFFFFFFF, not the 0 that an empty slot gives.
    EXPECT_EQ(Read(Sound(0x1002))->GetFxMediaID(0, 0), 0xFFFFFFFFu) << "no effect block";

    // A child that does not override its parent's effects takes them, bypass and media too.
    auto* parent = TestNode::Make<FxParent>(kParentID);
    m_objects.push_back(parent);
    // The parent answers slot 0 with the type-19 settings.
    parent->settings = own;
    bankgen::SoundRecord child = Sound(0x1003);
    child.node.parent = kParentID;
    // The child lists its own slot 0 but does not set the override flag. Its entry is therefore
    // ignored, and the parent is asked exactly once, for both the settings and their bypass.
    child.node.effects = {{0, 0x50, 1, 0}};
    CAuSound* inheriting = Read(child);
    ASSERT_EQ(inheriting->Parent(), parent);
    inheriting->GetFx(0, found, nullptr);
    EXPECT_EQ(found.pSettings, own);
    EXPECT_TRUE(found.bBypass);
    EXPECT_EQ(parent->asked, 1);
    EXPECT_EQ(inheriting->GetFxMediaID(0, 2), 0x77u);
    // Drops the reference that the inherited lookup handed to the caller.
    found.pSettings->Release();
}

TEST_F(SoundTest, AMissingOutputBusFailsAndAMissingParentIsSkipped) {
    // 0xDEAD is not registered as a bus, and 0xBEEF is not registered as any node.
    bankgen::SoundRecord busMissing = Sound();
    busMissing.node.outputBus = 0xDEAD;
    bankgen::SoundRecord parentMissing = Sound(0x1002);
    parentMissing.node.parent = 0xBEEF;
    AURESULT result = AuResultNotImplemented;
    // An unresolved output bus makes the whole read fail.
    Read(busMissing, &result);
    EXPECT_EQ(result, AuResultFail);
    // An unresolved parent is not an error: the read succeeds and the sound is left without a
    // parent.
    CAuSound* sound = Read(parentMissing, &result);
    EXPECT_EQ(result, AuResultSuccess);
    EXPECT_EQ(sound->Parent(), nullptr);
}

// ---- Attenuations and the largest radius ----

TEST_F(SoundTest, AnAttenuationReadsItsCurvesAndConvertsEachLevelCurveOnce) {
    bankgen::AttenuationRecord record;
    record.id = 0xA01;
    // Cone angles 90 and 180 with three level values. The cone's presence moves the curve uses
    // past offset 5 in the payload.
    record.cone = bankgen::Cone{90.0f, 180.0f, {-6.0f, 0.5f, 0.5f}};
    // Uses 0 and 1 share slot 0; use 2 takes slot 1; use 3, which is no level, slot 2.
    record.curveUse = {0, 0, 1, 2, 255, 255, 255};
    // Curve 0 uses LinearToDb with y values -0.5 and -1.0. It is converted once even though two
    // uses point at it: both y values are lifted by 1.0, to 0.5 and 0.0, and its scaling becomes
    // None. Curve 1, a level curve stored with None, becomes DbToLinear. Curve 2 serves use 3,
    // which is not a level, so it stays None.
    record.curves = {
        {AuCurveScaling_LinearToDb, {{0, -0.5f, 4}, {40, -1.0f, 4}}},
        {AuCurveScaling_None, {{0, 0, 4}, {60, -20, 4}}},
        {AuCurveScaling_None, {{0, 0, 4}, {80, 1, 4}}},
    };
    // A game-parameter entry on 0x51, so the record's RTPC block is also encoded and read.
    bankgen::RtpcCurve entry;
    entry.gameParameter = 0x51;
    entry.curveId = 3;
    entry.points = {{0, 0, 4}, {1, 1, 4}};
    record.rtpcs = {entry};
    const Bytes payload = Encode(bankgen::Record{record});
    CAuAttenuation* attenuation = CAuAttenuation::Create(record.id);
    m_objects.push_back(attenuation);
    ASSERT_EQ(attenuation->SetAttenuationParams(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);
    const CAuParamCurve* shared = attenuation->CurveFor(0);
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(attenuation->CurveFor(1), shared);
    EXPECT_EQ(shared->Scaling(), AuCurveScaling_None);
    EXPECT_FLOAT_EQ(shared->Points()[0].y, 0.5f) << "lifted by 1.0 once";
    EXPECT_FLOAT_EQ(shared->Points()[1].y, 0.0f);
    ASSERT_NE(attenuation->CurveFor(2), nullptr);
    EXPECT_EQ(attenuation->CurveFor(2)->Scaling(), AuCurveScaling_DbToLinear);
    ASSERT_NE(attenuation->CurveFor(3), nullptr);
    EXPECT_EQ(attenuation->CurveFor(3)->Scaling(), AuCurveScaling_None) << "not a level curve";
    EXPECT_EQ(attenuation->CurveFor(4), nullptr);
    f32 distance = 0.0f;
    // The largest distance is the last x of the curve behind use 0, which is 40 here.
    EXPECT_TRUE(attenuation->GetMaxDistance(distance));
    EXPECT_EQ(distance, 40.0f);

    // Without the cone the uses start at offset 5; every cut gives 7; no curve gives 2.
    bankgen::AttenuationRecord plain;
    plain.id = 0xA02;
    const Bytes plainPayload = Encode(bankgen::Record{plain});
    ASSERT_GT(plainPayload.size(), 5u);
    EXPECT_EQ(plainPayload[5], 0) << "use 0 right after the cone flag";
    CAuAttenuation* other = CAuAttenuation::Create(plain.id);
    m_objects.push_back(other);
    // Every prefix of the plain record, from 0 bytes up to one byte short, must give BadHeader.
    for (size_t cut = 0; cut < plainPayload.size(); ++cut)
        EXPECT_EQ(other->SetAttenuationParams(plainPayload.data(), static_cast<u32>(cut)), AuResultBadHeader)
            << cut;
    // The same for every prefix of the full record with cone, curves and RTPC. ASSERT stops at the
    // first cut that passes.
    for (size_t cut = 0; cut < payload.size(); ++cut)
        ASSERT_EQ(other->SetAttenuationParams(payload.data(), static_cast<u32>(cut)), AuResultBadHeader)
            << cut;
    // A complete record that holds no curve must give Fail, not BadHeader.
    const Bytes noCurve = {2, 0xA0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0};
    EXPECT_EQ(other->SetAttenuationParams(noCurve.data(), static_cast<u32>(noCurve.size())), AuResultFail);
}

TEST_F(SoundTest, AnAttenuationsGameParameterEntriesAreSubscribedPerUseAndCurve) {
    // Builds a linear entry from (0, 0) to (100, atHundred) for one use and one curve ID.
    auto entry = [](u32 param, u8 use, u32 curveID, f32 atHundred) {
        bankgen::RtpcCurve curve;
        curve.gameParameter = param;
        curve.target = use;
        curve.curveId = curveID;
        curve.points = {{0, 0, 4}, {100, atHundred, 4}};
        return curve;
    };
    bankgen::AttenuationRecord record;
    record.id = 0xA03;
    // The dry level twice under curve 1 (the second replaces the first), once more under curve 2
    // from another parameter; the low-pass once; a parameter ID past the uses is passed over.
    record.rtpcs = {entry(0x51, 0, 1, -6), entry(0x51, 0, 1, -12), entry(0x52, 0, 2, -3),
                    entry(0x51, 3, 1, 40), entry(0x51, 9, 1, 50)};
    const Bytes payload = Encode(bankgen::Record{record});
    CAuAttenuation* attenuation = CAuAttenuation::Create(record.id);
    m_objects.push_back(attenuation);
    ASSERT_EQ(attenuation->SetAttenuationParams(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);
    // Uses named by an entry report a game-parameter link. The high-pass use, which no entry
    // names, does not.
    EXPECT_TRUE(attenuation->HasRTPC(CAuAttenuation::kUseDryVolume));
    EXPECT_TRUE(attenuation->HasRTPC(CAuAttenuation::kUseLowPass));
    EXPECT_FALSE(attenuation->HasRTPC(CAuAttenuation::kUseHighPass));
    const AuRTPCSubscription* dry = m_rtpc.FindSubscription(attenuation, CAuAttenuation::kUseDryVolume);
    ASSERT_NE(dry, nullptr);
    // Dry volume keeps two curves: curve 1, whose second entry at -12 replaced the first at -6,
    // and curve 2.
    EXPECT_EQ(dry->curves.Count(), 2u) << "the repeated entry replaced the first";
    // Use 9 lies past the uses, so nothing is subscribed for it.
    EXPECT_EQ(m_rtpc.FindSubscription(attenuation, 9), nullptr);

    // Per use, the sum of its curves at the values that apply to the key.
    AuRTPCKey key;
    key.playingID = 77;
    f32 offsets[CAuAttenuation::kCurves];
    // No parameter has been set yet, so every use sums to 0.
    attenuation->GetRTPCOffsets(key, offsets);
    for (f32 offset : offsets)
        EXPECT_EQ(offset, 0.0f) << "every parameter at its default of 0";
    // 0x51 is set for every key to 100, so curve 1 gives -12 and the low-pass entry gives 40. 0x52
    // is set to 50 for `key` only, and curve 2, linear to -3 at 100, gives -1.5 there. The dry sum
    // is -13.5.
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(0x51, 100.0f, AuRTPCKey{}), AuResultSuccess);
    ASSERT_EQ(m_rtpc.SetRTPCImmediate(0x52, 50.0f, key), AuResultSuccess);
    attenuation->GetRTPCOffsets(key, offsets);
    EXPECT_FLOAT_EQ(offsets[CAuAttenuation::kUseDryVolume], -12.0f - 1.5f);
    EXPECT_FLOAT_EQ(offsets[CAuAttenuation::kUseLowPass], 40.0f);
    EXPECT_EQ(offsets[CAuAttenuation::kUseHighPass], 0.0f);
    // The default key does not see the value of 0x52 set for playing ID 77, so only -12 remains.
    attenuation->GetRTPCOffsets(AuRTPCKey{}, offsets);
    EXPECT_FLOAT_EQ(offsets[CAuAttenuation::kUseDryVolume], -12.0f) << "the other play's value is its own";

    // Released, the attenuation leaves the manager.
    const u32 subscriptions = m_rtpc.SubscriptionCount();
    // Popped before the release, so the fixture does not release it again. The two subscriptions,
    // dry volume and low-pass, must leave the manager with it.
    m_objects.pop_back();
    attenuation->Release();
    EXPECT_EQ(m_rtpc.SubscriptionCount(), subscriptions - 2);
}

TEST_F(SoundTest, TheLargestRadiusIsTheLastDistanceOfThePositioningOwnersAttenuation) {
    bankgen::AttenuationRecord record;
    record.id = 0xA01;
    // One curve whose last point lies at distance 250. In the default curve uses it serves the
    // level, which the first case below depends on.
    record.curves = {{0, {{0, 0, 4}, {125, -50, 4}, {250, -96.3f, 4}}}};
    const Bytes payload = Encode(bankgen::Record{record});
    CAuAttenuation* attenuation = CAuAttenuation::Create(record.id);
    m_objects.push_back(attenuation);
    ASSERT_EQ(attenuation->SetAttenuationParams(payload.data(), static_cast<u32>(payload.size())),
              AuResultSuccess);
    record.id = 0xA02;
    record.curveUse = {255, 0, 255, 255, 255, 255, 255}; // no curve over distance for the level
    const Bytes noDistance = Encode(bankgen::Record{record});
    CAuAttenuation* other = CAuAttenuation::Create(record.id);
    m_objects.push_back(other);
    ASSERT_EQ(other->SetAttenuationParams(noDistance.data(), static_cast<u32>(noDistance.size())),
              AuResultSuccess);

    struct Case {
        const char* what;
        u8 bits;
        u32 attenuationID;
        bool found;
        f32 radius;
    };
    // A radius is found only for a sound that owns 3D positioning and names a loaded attenuation
    // whose level has a distance curve. Every other case must return false and write 0.
    const Case cases[] = {
        {"3D with the attenuation", 0x1 | 0x8, 0xA01, true, 250.0f},
        {"its level has no distance curve", 0x1 | 0x8, 0xA02, false, 0.0f},
        {"no such attenuation", 0x1 | 0x8, 0xA03, false, 0.0f},
        {"no attenuation", 0x1 | 0x8, 0, false, 0.0f},
        {"no positioning of its own", 0, 0, false, 0.0f},
    };
    // Each case reads a new sound under its own ID, so the sounds in the loop do not share an ID.
    u32 id = kSoundID;
    for (const Case& c : cases) {
        bankgen::SoundRecord sound = Sound(id++);
        sound.node.positioning.bits = c.bits;
        sound.node.positioning.type3d = 1;
        sound.node.positioning.attenuation = c.attenuationID;
        CAuSound* node = Read(sound);
        // Starts at -1, so the check also proves that a failed lookup writes 0.
        f32 radius = -1.0f;
        EXPECT_EQ(node->GetMaxRadius(radius), c.found) << c.what;
        EXPECT_EQ(radius, c.radius) << c.what;
    }
    EXPECT_EQ(attenuation->m_lRef, 1u) << "the lookups' references are dropped";
}

TEST_F(SoundTest, PathsAreReadWithTheirRangesAndCountsPastTheRecordAreBadHeaders) {
    bankgen::SoundRecord path = Sound();
    // Bit 0x20 together with 3D type 2 makes the positioning block carry path vertices and items.
    path.node.positioning.bits = 0x1 | 0x8 | 0x20;
    path.node.positioning.type3d = 2;
    path.node.positioning.pathMode = AU_PATH_MODE_CONTINUOUS;
    path.node.positioning.pathEndMs = 500;
    path.node.positioning.vertices = {{1, 2, 3, 100}, {4, 5, 6, 100}, {7, 8, 9, 100}};
    // Each item is a first vertex, a vertex count and three range values. The items cover vertices
    // 0..1 and 2.
    path.node.positioning.items = {{0, 2, 0.5f, 1.5f, 2.5f}, {2, 1, 3.0f, 0, 0}};
    AURESULT result = AuResultNotImplemented;
    CAuSound* read = Read(path, &result);
    ASSERT_EQ(result, AuResultSuccess);
    const CAuPositioningParams* params = read->Positioning();
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->pathMode, AU_PATH_MODE_CONTINUOUS);
    EXPECT_EQ(params->flags & CAuPositioningParams::kBit5, CAuPositioningParams::kBit5);
    ASSERT_EQ(params->NumVertices(), 3u);
    ASSERT_EQ(params->NumItems(), 2u);
    EXPECT_EQ(params->Vertices()[0].durationMs, 100u);
    EXPECT_EQ(params->Vertices()[1].durationMs, 500u) << "each path's last vertex lasts the path end";
    EXPECT_EQ(params->Vertices()[2].durationMs, 500u);
    // Items point into the node's own vertex array, at their first vertex.
    EXPECT_EQ(params->Items()[0].pFirst, &params->Vertices()[0]);
    EXPECT_EQ(params->Items()[1].pFirst, &params->Vertices()[2]);
    EXPECT_EQ(params->Items()[0].range[1], 1.5f);
    EXPECT_EQ(params->Items()[1].range[0], 3.0f);

    // A path running past the last vertex: the paths before it stay, and the sound loads.
    bankgen::SoundRecord pastEnd = path;
    pastEnd.id = 0x1005;
    // The second item starts at vertex 1 and runs for 3 vertices, past the 3 that exist. The
    // encoder is allowed to write it so the reader can be tested against it.
    pastEnd.node.positioning.items = {{0, 3, 0, 0, 0}, {1, 3, 0, 0, 0}};
    bankgen::EncodeContext ctx;
    const Bytes bytes = bankgen::EncodePayload(pastEnd, ctx);
    EXPECT_FALSE(ctx.errors.empty()) << "the writer flags the item";
    AuLogCapture log;
    CAuSound* mended = CAuSound::Create(pastEnd.id);
    m_objects.push_back(mended);
    // The record still loads. Only the first path is kept, and the log names path 1 of 2.
    EXPECT_EQ(mended->SetInitialValues(bytes.data(), static_cast<u32>(bytes.size()), false), AuResultSuccess);
    ASSERT_NE(mended->Positioning(), nullptr);
    EXPECT_EQ(mended->Positioning()->NumItems(), 1u);
    EXPECT_NE(log.Text().find("path 1 of 2"), std::string::npos) << log.Text();

    // With no items, the vertices are skipped, yet property 3 after the block must still be read.
    bankgen::SoundRecord emptyPath = path;
    emptyPath.id = 0x1002;
    emptyPath.node.positioning.items.clear();
    emptyPath.node.props = {bankgen::PropF(3, 12.0f)};
    CAuSound* sound = Read(emptyPath, &result);
    EXPECT_EQ(result, AuResultSuccess) << "vertices without items are skipped";
    EXPECT_EQ(sound->GetPropFloat(3), 12.0f);
    EXPECT_EQ(sound->Positioning()->NumVertices(), 0u);

    // The vertex count, then the effect count, claim more than the record holds.
    Bytes payload = Encode(path);
    // The offset of the vertex count field, found by adding up the sizes of the fields before it.
    // 0x10000000 vertices cannot fit in the record.
    const u32 vertexCountAt = 26 + 2 + 1 + 4 + 4 + 1 + 1 + 1 + 1 + 1 + 4 + 1 + 4;
    const u32 huge = 0x10000000;
    memcpy(payload.data() + vertexCountAt, &huge, 4);
    CAuSound* bad = CAuSound::Create(0x1003);
    EXPECT_EQ(bad->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultBadHeader);
    bad->Release();

    bankgen::SoundRecord effects = Sound(0x1004);
    effects.node.effects = {{0, 0x99, 0, 1}};
    payload = Encode(effects);
    // An effect count of 200 cannot fit in the remaining bytes, so the read must give BadHeader.
    payload[27] = 200; // the effect count
    bad = CAuSound::Create(0x1004);
    EXPECT_EQ(bad->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultBadHeader);
    bad->Release();
}

TEST_F(SoundTest, ASoundMetAgainRereadsItsSourceAndEffectsOnlyUnlessABankDescribedItsSource) {
    // The core loaders must be installed before LoadRecord can dispatch on the hierarchy type. The
    // bank's object list collects every node read.
    AuInstallCoreHierarchyLoaders();
    AuBankObjectList list;
    CAuHierarchyLoader loader;
    loader.BeginBank(&list, nullptr, 1);
    ASSERT_EQ(loader.BeginHierarchy(4), AuResultSuccess);

    // First meeting: a plug-in source with a parameter block, volume -1, and slot 0 attached to
    // 0x50.
    bankgen::SoundRecord plugin = Sound();
    plugin.source.plugin = 0x00650002;
    plugin.source.params = {9};
    plugin.node.props = {bankgen::PropF(0, -1.0f)};
    plugin.node.effects = {{0, 0x50, 1, 0}};
    // Second meeting under the same ID: an in-memory codec source, a different volume, and the
    // override flag.
    bankgen::SoundRecord codec = Sound();
    codec.node.props = {bankgen::PropF(0, -9.0f)};
    codec.node.overrideParentEffects = 1;
    // Read again, the effects block gives only the slots' rendered marks.
    codec.node.effects = {{0, 0x50, 1, 1}, {1, 0x51, 1, 0}};
    const Bytes first = Encode(plugin);
    const Bytes second = Encode(codec);
    ASSERT_EQ(loader.LoadRecord(AuHierarchyTypeSound, first.data(), static_cast<u32>(first.size())),
              AuResultSuccess);
    // After the first record, slot 0 holds plug-in 0x50.
    ASSERT_EQ(static_cast<CAuSound*>(list[0])->Effects()->slots[0].pluginID, 0x50u);
    ASSERT_EQ(loader.LoadRecord(AuHierarchyTypeSound, second.data(), static_cast<u32>(second.size())),
              AuResultSuccess);
    ASSERT_EQ(list.Count(), 2u);
    // Both meetings append to the list, and both entries are the same object.
    auto* sound = static_cast<CAuSound*>(list[0]);
    EXPECT_EQ(list[1], list[0]) << "one sound, listed twice";
    EXPECT_EQ(sound->ClassKind(), 4u);
    EXPECT_EQ(sound->Category(), AuNodeCategory_Sound);
    EXPECT_EQ(sound->Source().StorageKind(), AuSourceStorage_InMemory) << "the source was read again";
    EXPECT_EQ(sound->GetPropFloat(0), -1.0f) << "the rest of the record was not";
    EXPECT_FALSE(sound->FlagsB() & AU_NODE_B_OVERRIDE_EFFECTS);
    ASSERT_NE(sound->Effects(), nullptr);
    EXPECT_TRUE(sound->Effects()->slots[0].bRendered);
    EXPECT_EQ(sound->Effects()->slots[0].pluginID, 0u) << "a rendered slot plays no effect";
    EXPECT_EQ(sound->Effects()->slots[1].pluginID, 0u) << "nothing attached on a second reading";

    // Its source now comes from a bank: a third meeting reads nothing.
    bankgen::SoundRecord third = Sound();
    // A size of 1 would show up if the source were read a third time. The size stays at 5828.
    third.source.inMemorySize = 1;
    third.node.effects = {{2, 0x52, 1, 1}};
    const Bytes thirdBytes = Encode(third);
    ASSERT_EQ(loader.LoadRecord(AuHierarchyTypeSound, thirdBytes.data(), static_cast<u32>(thirdBytes.size())),
              AuResultSuccess);
    EXPECT_EQ(sound->Source().inMemorySize, 5828u);
    EXPECT_FALSE(sound->Effects()->slots[2].bRendered);
    // Releases the listed objects, then ends the bank so the loader no longer refers to `list`.
    AuReleaseBankObjects(list);
    loader.BeginBank(nullptr, nullptr, 0);
}

// ---- The play entry ----

TEST_F(SoundTest, APlayReachesTheInstanceManagerOnceWithTheSoundAndItsSource) {
    CAuSound* sound = Read(Sound());
    AuNodePlayParams params;
    params.playingID = 42;
    // With no delay, the play goes straight to the instance manager with the sound's own source
    // and the caller's playing ID.
    EXPECT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    ASSERT_EQ(m_instances.starts.size(), 1u);
    EXPECT_EQ(m_instances.starts[0].node, sound);
    EXPECT_EQ(m_instances.starts[0].source, &sound->Source());
    EXPECT_EQ(m_instances.starts[0].params.playingID, 42u);

    // A refusal from the start is handed back by ExecutePlay without change.
    m_instances.result = AuResultLimiterRefusedUseVirtual;
    EXPECT_EQ(sound->ExecutePlay(params), AuResultLimiterRefusedUseVirtual)
        << "the start's result is the play's";
}

TEST_F(SoundTest, AnInitialDelayQueuesAPlayAndContinueThatPlaysWithoutTheDelayAgain) {
    bankgen::SoundRecord record = Sound();
    // 0.1 s at the 48000 Hz rate these tests run at is 4800 samples.
    record.node.props = {bankgen::PropF(AU_PROP_INITIAL_DELAY, 0.1f)};
    CAuSound* sound = Read(record);
    // 4800 samples at 1024 a frame: 4 frames and 704 samples; a play-and-continue action starts
    // its look-ahead of frames earlier, with the rest in its offset.
    struct Case {
        u32 lookAhead;
        u32 frames;
        i32 offset;
    };
    // Look-ahead 0 waits 4 frames and starts with offset 704. Look-ahead 1 waits 3 frames, so the
    // offset is 704 + 1024 = 1728. Look-ahead 4 covers all 4 whole frames, so nothing is queued
    // and the play starts at once with the full 4800 as its offset.
    for (const Case c : {Case{0, 4, 704}, Case{1, 3, 1728}, Case{4, 0, 4800}}) {
        m_instances.starts.clear();
        m_audio.SetPlayAndContinueLookAhead(c.lookAhead);
        AuNodePlayParams params;
        params.playingID = 42;
        EXPECT_EQ(sound->ExecutePlay(params), AuResultSuccess);
        // The queued item is one play-and-continue action on the sound that carries the whole
        // 4800-sample delay, whatever the look-ahead.
        if (c.frames != 0) {
            ASSERT_EQ(m_audio.NumPendingItems(), 1u) << c.lookAhead;
            const CAuAction* pending = CAuAudioMgrTestAccess::FirstPendingAction(m_audio);
            EXPECT_EQ(pending->ActionType(), AU_ACTION_PLAY_AND_CONTINUE);
            EXPECT_EQ(pending->TargetID(), kSoundID);
            EXPECT_EQ(pending->GetDelay(), 4800);
        }
        // Nothing must start before the last Step. The start happens during the final frame's
        // processing.
        for (u32 frame = 0; frame < c.frames; ++frame) {
            EXPECT_TRUE(m_instances.starts.empty()) << c.lookAhead << " frame " << frame;
            Step();
        }
        ASSERT_EQ(m_instances.starts.size(), 1u) << c.lookAhead;
        const AuNodePlayParams& played = m_instances.starts[0].params;
        EXPECT_EQ(played.playingID, 42u);
        EXPECT_EQ(played.lFrameOffset, c.offset) << c.lookAhead;
        EXPECT_EQ(played.flags & AU_PLAY_DEFERRED_RETURN, 0) << "the flag is spent";
        // One more frame must not start the sound a second time.
        Step();
        EXPECT_EQ(m_instances.starts.size(), 1u) << "not deferred again";
    }

    // Within a continuing walk the delay goes into the frame offset instead.
    m_instances.starts.clear();
    AuNodePlayParams params;
    params.playingID = 42;
    params.uContinuationContext = 1;
    params.lFrameOffset = 10;
    EXPECT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    ASSERT_EQ(m_instances.starts.size(), 1u);
    // The 4800-sample delay is added to the caller's offset of 10.
    EXPECT_EQ(m_instances.starts[0].params.lFrameOffset, 4810);
}

TEST_F(SoundTest, ADeferredPlayThatFailsReportsItsFailureOnlyWhenItRunsAtOnce) {
    bankgen::SoundRecord record = Sound();
    // 480 samples is less than one 1024-sample frame, so the play is not deferred.
    record.node.props = {bankgen::PropF(AU_PROP_INITIAL_DELAY, 0.01f)}; // 480 samples
    CAuSound* sound = Read(record);
    m_instances.result = AuResultLimiterRefusedUseVirtual;
    AuNodePlayParams params;
    params.playingID = 1;
    EXPECT_EQ(sound->ExecutePlay(params), AuResultLimiterRefusedUseVirtual)
        << "within the frame: run at once";
    // The failing start ran immediately and exactly once.
    EXPECT_EQ(m_instances.starts.size(), 1u);
}

TEST_F(SoundTest, DelaysBecomeSamplesRoundedHalfAwayFromZero) {
    // At 48000 Hz, 0.1 s gives 4800 samples and 21 ms gives 1008.
    EXPECT_EQ(AuSecondsToSamples(0.1f), 4800);
    EXPECT_EQ(AuMillisecondsToSamples(21.0f), 1008);
    // At 32768 Hz, 2^-16 s is exactly half a sample.
    SetOutputSampleRate(32768);
    struct Case {
        f32 seconds;
        i32 samples;
    };
    const f32 half = std::ldexp(1.0f, -16);
    // In samples: 0.5 rounds to 1, 1.5 to 2, -0.5 to -1, 0.25 to 0, and -1.5 to -2. Halves move
    // away from zero.
    for (const Case c :
         {Case{half, 1}, Case{3 * half, 2}, Case{-half, -1}, Case{half / 2, 0}, Case{-3 * half, -2}})
        EXPECT_EQ(AuSecondsToSamples(c.seconds), c.samples) << c.seconds;
    // 1000 × 2^-16 ms is 2^-16 s, half a sample, which rounds to 1.
    EXPECT_EQ(AuMillisecondsToSamples(1000.0f * half), 1);
    // Puts the 48000 Hz rate back, since the other tests' sample counts assume it.
    SetOutputSampleRate(48000);
}

TEST_F(SoundTest, NonPositiveAndNaNDelaysPlayAtOnce) {
    // Zero, negative and NaN delays must all start at once, without queueing.
    for (const f32 delay : {0.0f, -0.5f, std::numeric_limits<f32>::quiet_NaN()}) {
        bankgen::SoundRecord record = Sound();
        record.node.props = {bankgen::PropF(AU_PROP_INITIAL_DELAY, delay)};
        CAuSound* sound = Read(record);
        AuNodePlayParams params;
        params.playingID = 1;
        EXPECT_EQ(sound->ExecutePlay(params), AuResultSuccess);
        // The same ID is read in each pass, so the sound is released and popped before the next
        // read.
        sound->Release();
        m_objects.pop_back();
    }
    EXPECT_EQ(m_instances.starts.size(), 3u) << "all at once";
}

TEST_F(SoundTest, MidiFiltersRefuseBeforeAnyInstance) {
    bankgen::SoundRecord record = Sound();
    // Channel mask 0x0005 lets channels 0 and 2 through. The note is transposed by +2 and must
    // then lie in 60..64. The velocity is lowered by 10 and must then lie in 20..100.
    record.node.props = {
        bankgen::PropI(AU_PROP_MIDI_CHANNEL_MASK, 0x0005), bankgen::PropI(AU_PROP_MIDI_TRANSPOSE, 2),
        bankgen::PropI(AU_PROP_MIDI_NOTE_MIN, 60),         bankgen::PropI(AU_PROP_MIDI_NOTE_MAX, 64),
        bankgen::PropI(AU_PROP_MIDI_VELOCITY_OFFSET, -10), bankgen::PropI(AU_PROP_MIDI_VELOCITY_MIN, 20),
        bankgen::PropI(AU_PROP_MIDI_VELOCITY_MAX, 100)};
    CAuSound* sound = Read(record);
    struct Case {
        const char* name;
        u8 channel, note, velocity;
        AURESULT expected;
        u8 note2, velocity2; // as the instance manager receives them
    };
    // Note 58 + 2 = 60 and 62 + 2 = 64 pass at the edges; 57 gives 59 and 63 gives 65, both
    // outside. Velocity 30 - 10 = 20 and 110 - 10 = 100 pass; 29 gives 19 and 111 gives 101, both
    // outside. Velocity 5 - 10 is clamped to 1, below 20. Note 127 + 2 is clamped to 127, above
    // 64.
    const Case cases[] = {
        {"channel 1 outside the mask", 1, 60, 64, AuResultMidiFiltered, 0, 0},
        {"channel 16", 16, 60, 64, AuResultMidiFiltered, 0, 0},
        {"note below after transposition", 0, 57, 64, AuResultMidiFiltered, 0, 0},
        {"note above after transposition", 2, 63, 64, AuResultMidiFiltered, 0, 0},
        {"velocity below", 0, 60, 29, AuResultMidiFiltered, 0, 0},
        {"velocity above", 0, 60, 111, AuResultMidiFiltered, 0, 0},
        {"velocity clamped to 1, below", 0, 60, 5, AuResultMidiFiltered, 0, 0},
        {"note clamped to 127, above", 0, 127, 64, AuResultMidiFiltered, 0, 0},
        {"lowest note", 0, 58, 30, AuResultSuccess, 60, 20},
        {"highest note", 2, 62, 110, AuResultSuccess, 64, 100},
    };
    for (const Case& c : cases) {
        m_instances.starts.clear();
        AuNodePlayParams params = NoteOn(c.channel, c.note, c.velocity);
        EXPECT_EQ(sound->ExecutePlay(params), c.expected) << c.name;
        // A filtered play returns before any start reaches the instance manager.
        if (c.expected != AuResultSuccess) {
            EXPECT_TRUE(m_instances.starts.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(m_instances.starts.size(), 1u) << c.name;
        // The manager receives the note and velocity after transposition and offset.
        EXPECT_EQ(m_instances.starts[0].params.midi.note, c.note2) << c.name;
        EXPECT_EQ(m_instances.starts[0].params.midi.velocity, c.velocity2) << c.name;
    }
}

TEST_F(SoundTest, ParentFiltersRunFirstAndTranspositionsAdd) {
    bankgen::SoundRecord top = Sound(0x1100);
    // The parent transposes by +5. The child transposes by -2 and caps the note at 70.
    top.node.props = {bankgen::PropI(AU_PROP_MIDI_TRANSPOSE, 5)};
    CAuSound* parent = Read(top);
    bankgen::SoundRecord child = Sound();
    child.node.props = {bankgen::PropI(AU_PROP_MIDI_TRANSPOSE, -2),
                        bankgen::PropI(AU_PROP_MIDI_NOTE_MAX, 70)};
    CAuSound* sound = Read(child);
    sound->SetParent(parent);
    struct Case {
        u8 note;
        AURESULT expected;
        u8 resolved;
    };
    // 66 + 5 - 2 = 69 and 67 gives 70, the highest allowed. 68 gives 71 and 125 gives even more,
    // so both are filtered.
    for (const Case c : {Case{66, AuResultSuccess, 69}, Case{67, AuResultSuccess, 70},
                         Case{68, AuResultMidiFiltered, 0}, Case{125, AuResultMidiFiltered, 0}}) {
        AuMidiEvent event{AU_MIDI_NOTE_ON, 0, c.note, 64};
        bool first = true;
        // With the first-call flag set, the parent's filters run before the child's, and the flag
        // is cleared once a note passes.
        EXPECT_EQ(sound->ResolveMidiEventParams(event, first), c.expected) << int(c.note);
        if (c.expected == AuResultSuccess) {
            EXPECT_EQ(event.note, c.resolved);
        }
        EXPECT_FALSE(first && c.expected == AuResultSuccess) << "the first-call flag is spent";
    }
    // Without the first-call flag the parent is not asked again.
    AuMidiEvent event{AU_MIDI_NOTE_ON, 0, 66, 64};
    bool first = false;
    EXPECT_EQ(sound->ResolveMidiEventParams(event, first), AuResultSuccess);
    // Only the child's -2 applies, so 66 becomes 64.
    EXPECT_EQ(event.note, 64);
    // Detached so the fixture can release parent and child independently.
    sound->SetParent(nullptr);
}

TEST_F(SoundTest, ANoteOnSetsTheBuiltInsAndRegistersInTheNoteRecord) {
    bankgen::SoundRecord record = Sound();
    // MIDI play mode 2. The note record entry later reports virtual behaviour 1 for it.
    record.node.props = {bankgen::PropI(AuPropID_MidiPlayMode, 2)};
    CAuSound* sound = Read(record);
    AuNoteRecord notes;
    // Room for 4 notes, with no upper limit.
    ASSERT_EQ(notes.Init(4, AuNoteRecord::kNoMaximum), AuResultSuccess);
    AuNodePlayParams params = NoteOn(3, 69, 100);
    params.linkedID = 0x5150;
    params.pNoteRecord = &notes;
    // The play is refused as filtered and starts nothing, yet the built-in values and the note
    // record below are set all the same.
    EXPECT_EQ(sound->ExecutePlay(params), AuResultMidiFiltered);
    EXPECT_TRUE(m_instances.starts.empty());

    // Built-in values are read under a key of linked ID, channel and note.
    AuRTPCKey key;
    key.midiTargetID = 0x5150;
    key.midiChannel = 3;
    key.midiNote = 69;
    // Game parameters 132, 133 and 129 hold 440 Hz (the frequency of MIDI note 69), note 69 and
    // velocity 100.
    EXPECT_FLOAT_EQ(m_rtpc.GetRTPCValue(132, key), 440.0f);
    EXPECT_EQ(m_rtpc.GetRTPCValue(133, key), 69.0f);
    EXPECT_EQ(m_rtpc.GetRTPCValue(129, key), 100.0f);

    u32 entries = 0;
    // One entry must exist for the sound under the linked ID. Each entry holds a reference to the
    // node, released here as it is removed.
    notes.RemoveAll([&](const AuNoteRecordEntry& entry) {
        ++entries;
        EXPECT_EQ(entry.pNode, sound);
        EXPECT_EQ(entry.linkedID, 0x5150u);
        EXPECT_EQ(entry.virtualBehaviour, 1) << "play mode 2";
        entry.pNode->Release();
        return true;
    });
    EXPECT_EQ(entries, 1u);
    notes.Term();
}

// ---- Ranges ----

TEST_F(SoundTest, ARangeWithMinEqualToMaxAddsMinWithoutDrawing) {
    bankgen::SoundRecord record = Sound();
    record.node.props = {bankgen::PropF(AU_PROP_INITIAL_DELAY, 0.05f)};
    // The delay range 0.05..0.05 adds 0.05 to the base of 0.05, giving 0.1 s, or 4800 samples. The
    // range 2..2 on property 58 adds 2 to its default of 1, giving 3. Neither range draws a random
    // number.
    record.node.ranges = {bankgen::RangeF(AU_PROP_INITIAL_DELAY, 0.05f, 0.05f), bankgen::RangeI(58, 2, 2)};
    CAuSound* sound = Read(record);
    const size_t before = win32test::RandCallCount();
    m_audio.SetPlayAndContinueLookAhead(0);
    AuNodePlayParams params;
    params.playingID = 1;
    EXPECT_EQ(sound->ExecutePlay(params), AuResultSuccess);
    // Four frames at look-ahead 0 reach the start with 4800 - 4 × 1024 = 704 as the offset.
    for (u32 frame = 0; frame < 4; ++frame)
        Step();
    ASSERT_EQ(m_instances.starts.size(), 1u) << "0.05 + 0.05 s: 4800 samples";
    EXPECT_EQ(m_instances.starts[0].params.lFrameOffset, 704);
    EXPECT_EQ(sound->ComputeRandomizedValue(), 3);
    EXPECT_EQ(win32test::RandCallCount(), before);
}

TEST_F(SoundTest, TheLoopCountDrawsItsRangeRoundedHalfUp) {
    bankgen::SoundRecord record = Sound();
    // Base 4 with range -2..2, so each result is 2 plus the rounded draw.
    record.node.props = {bankgen::PropI(58, 4)};
    record.node.ranges = {bankgen::RangeI(58, -2, 2)};
    CAuSound* sound = Read(record);
    // r x 4: 0 -> 0, 16383 -> 1.99994 -> 2, 8191 -> 0.99990 -> 1, 32767 -> 4.
    const int script[] = {0, 16383, 8191, 32767};
    // Scripts the next four random draws, one per ComputeRandomizedValue call.
    win32test::ScriptRand(script, 4);
    for (const i32 expected : {4 - 2 + 0, 4 - 2 + 2, 4 - 2 + 1, 4 - 2 + 4})
        EXPECT_EQ(sound->ComputeRandomizedValue(), expected);

    bankgen::SoundRecord plain = Sound(0x1002);
    // A sound without the property gives 1 and draws nothing.
    EXPECT_EQ(Read(plain)->ComputeRandomizedValue(), 1) << "default 1, no range";
}

TEST_F(SoundTest, ExtremeLoopCountsAndRangesSaturateInsteadOfOverflowing) {
    constexpr i32 kMax = std::numeric_limits<i32>::max(), kMin = std::numeric_limits<i32>::min();
    struct Case {
        i32 base;
        i32 min, max;
        int draw; // the scripted generator's value
        i32 expected;
    };
    // kMax + 5 and kMin - 5 stay at kMax and kMin. A full range with the highest draw saturates at
    // kMax; the lowest draw gives kMin + 4. A reversed range with base -4 and the highest draw
    // saturates at kMin.
    const Case cases[] = {
        {kMax, 5, 5, 0, kMax},        {kMin, -5, -5, 0, kMin},       {4, kMin, kMax, 32767, kMax},
        {4, kMin, kMax, 0, kMin + 4}, {-4, kMax, kMin, 32767, kMin},
    };
    u32 id = 0x1100;
    for (const Case& c : cases) {
        bankgen::SoundRecord record = Sound(++id);
        record.node.props = {bankgen::PropI(58, c.base)};
        record.node.ranges = {bankgen::RangeI(58, c.min, c.max)};
        // Exactly one draw is scripted for each read.
        win32test::ScriptRand(&c.draw, 1);
        EXPECT_EQ(Read(record)->ComputeRandomizedValue(), c.expected)
            << c.base << " " << c.min << ".." << c.max;
    }
}

// ---- Action execution ----

// A sound that notes each pause (true) and resume (false) of its transitions.
class PausingSound final : public CAuSound {
public:
    // Placement-new into the default pool, then indexed, like the nodes the engine creates itself.
    static PausingSound* Make(u32 id) {
        auto* sound = new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(PausingSound))) PausingSound(id);
        sound->AddToIndex();
        return sound;
    }
    // Records the argument of every call instead of pausing anything.
    void PauseTransitions(bool pause) override { pauses.push_back(pause); }
    std::vector<bool> pauses;

private:
    using CAuSound::CAuSound;
};

class SoundInstancesTest : public SoundTest {
protected:
    // Builds an instance the way a play would, through MakeInstanceParams and CreateSoundInstance.
    // The instance is kept in m_live so TearDown can free it.
    CAuPlaybackInstance* Start(CAuSound& sound, CAuRegisteredObj* gameObj, AuPlayingID playingID) {
        AuNodePlayParams request;
        request.pGameObj = gameObj;
        request.playingID = playingID;
        AuPlaybackInstanceParams params;
        sound.MakeInstanceParams(request, params);
        CAuPlaybackInstance* instance = sound.CreateSoundInstance(params);
        EXPECT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
        m_live.push_back(instance);
        return instance;
    }
    void TearDown() override {
        // Each instance is termed, destroyed and returned to the pool before the base fixture's
        // teardown runs.
        for (CAuPlaybackInstance* instance : m_live) {
            instance->Term(0);
            instance->~CAuPlaybackInstance();
            AU::MemoryMgr::Free(g_DefaultPoolId, instance);
        }
        SoundTest::TearDown();
    }
    std::vector<CAuPlaybackInstance*> m_live;
};

TEST_F(SoundInstancesTest, ActionsWaitForSomethingPlayingThenReachTheInstanceManagerOrTheInstances) {
    CAuSound* sound = Read(Sound());
    // A made-up address, used only as a key for matching instances to their game object.
    auto* object = reinterpret_cast<CAuRegisteredObj*>(0x1234);
    AuActionExec exec;
    exec.kind = AuActionExec_Stop;
    exec.pGameObj = object;
    exec.playingID = 5;
    exec.transitionTimeMs = 300;
    exec.eCurve = AuCurveInterpolation_SmoothS;
    // Stop on a sound with no play count succeeds, and reaches no instance.
    EXPECT_EQ(sound->ExecuteAction(exec), AuResultSuccess);
    EXPECT_TRUE(m_instances.calls.empty()) << "nothing plays";
    // Nothing plays: only the transitions, and only when the record asks.
    PausingSound* pausing = PausingSound::Make(0x1002);
    m_objects.push_back(pausing);
    // Every kind is sent once with the transition flag and once without.
    for (const u32 kind : {0u, 1u, 2u, 3u, 4u, 5u}) {
        AuActionExec asking = exec;
        asking.kind = kind;
        asking.flags = AU_EXEC_PAUSE_TRANSITIONS;
        EXPECT_EQ(pausing->ExecuteAction(asking), AuResultSuccess);
        asking.flags = 0;
        EXPECT_EQ(pausing->ExecuteAction(asking), AuResultSuccess);
    }
    // Six entries for twelve calls. Only kind 1 records a pause; every other kind records a
    // resume.
    EXPECT_EQ(pausing->pauses, (std::vector<bool>{false, true, false, false, false, false}));
    EXPECT_TRUE(m_instances.calls.empty());

    // With a play count of one the sound counts as playing, so the actions below reach the
    // instance manager.
    ASSERT_EQ(sound->IncrementPlayCount(nullptr), AuResultSuccess);
    for (const u32 kind : {0u, 1u, 2u, 5u}) {
        exec.kind = kind;
        // Kinds 0, 1, 2 and 5 become a stop, pause, resume and modulator release. Only the resume
        // carries the master flag.
        exec.flags = kind == 2 ? AU_EXEC_MASTER_RESUME : 0;
        EXPECT_EQ(sound->ExecuteAction(exec), AuResultSuccess);
    }
    ASSERT_EQ(m_instances.calls.size(), 4u);
    const char expected[] = {'s', 'p', 'r', 'm'};
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(m_instances.calls[i].what, expected[i]);
        EXPECT_EQ(m_instances.calls[i].gameObj, object);
        EXPECT_EQ(m_instances.calls[i].playingID, 5u);
    }
    EXPECT_EQ(m_instances.calls[0].ms, 300);
    EXPECT_EQ(m_instances.calls[0].curve, AuCurveInterpolation_SmoothS);
    EXPECT_TRUE(m_instances.calls[2].masterResume);
    sound->DecrementPlayCount(nullptr);
    // Bringing the play count back to zero removes the activity record.
    EXPECT_EQ(sound->Activity(), nullptr);
}

// Motion devices that exist, and nothing more.
class PresentMotionDevices final : public IAuMotionDeviceMgr {
public:
    bool HasDevices() override { return true; }
    void PollDevices(u32) noexcept override {}
    void RenderDevices() noexcept override {}
    void MixVoice(const CAuPlaybackInstance&, u32, const AuPipelineBuffer&) noexcept override {}
    void CreateOutputs(u32) noexcept override {}
    u32 PlayersOfListener(u32) const noexcept override { return 0; }
    void Destroy() override {}
};

// A motion instance asks for its feed once: a pool that was out then is not asked again frame
// after frame, but once the sound's values change.
TEST_F(SoundInstancesTest, AMotionFeedThePoolRefusedIsAskedForAgainWhenTheSoundsValuesChange) {
    CAuSound* sound = Read(Sound());
    PresentMotionDevices devices;
    // Installs the devices globally. They are removed again at the end of the test.
    CAuLowerEngine::SetMotionDeviceMgr(&devices);
    AuNodePlayParams request;
    request.playingID = 1;
    request.flags = AU_PLAY_MOTION;
    AuPlaybackInstanceParams params;
    sound->MakeInstanceParams(request, params);
    CAuPlaybackInstance* instance = sound->CreateSoundInstance(params);
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->Init(nullptr, nullptr), AuResultSuccess);
    m_live.push_back(instance);
    // Pool allocations are made to fail, so the instance's first request for a feed gets nothing.
    AuFailPoolAllocation(1, g_DefaultPoolId);
    instance->UpdateMotionFeed();
    EXPECT_TRUE(AuPoolAllocationFailed());
    EXPECT_EQ(instance->MotionFeed(), nullptr);
    AuFailPoolAllocation(0);
    // With allocation working again, the next frame still does not ask.
    instance->UpdateMotionFeed();
    EXPECT_EQ(instance->MotionFeed(), nullptr) << "asked again in the next frame";

    // A property change on the sound lets the instance ask again, and this time the feed is made.
    ASSERT_EQ(sound->SetAuProp(AuPropID_Priority, 60.0f, 0, 0), AuResultSuccess);
    instance->UpdateMotionFeed();
    const AuMotionFeed* feed = instance->MotionFeed();
    EXPECT_NE(feed, nullptr);
    // A later change keeps the feed already made.
    ASSERT_EQ(sound->SetAuProp(AuPropID_Priority, 70.0f, 0, 0), AuResultSuccess);
    instance->UpdateMotionFeed();
    EXPECT_EQ(instance->MotionFeed(), feed) << "a feed is made once";
    CAuLowerEngine::SetMotionDeviceMgr(nullptr);
}

TEST_F(SoundInstancesTest, SeekAndPlayToEndReachTheMatchingInstancesClamped) {
    CAuSound* sound = Read(Sound());
    auto* a = reinterpret_cast<CAuRegisteredObj*>(0x10);
    auto* b = reinterpret_cast<CAuRegisteredObj*>(0x20);
    // First and third play on object a, second on object b.
    CAuPlaybackInstance* first = Start(*sound, a, 1);
    CAuPlaybackInstance* second = Start(*sound, b, 2);
    CAuPlaybackInstance* third = Start(*sound, a, 3);
    ASSERT_EQ(sound->IncrementPlayCount(nullptr), AuResultSuccess);

    struct Case {
        u32 flags;
        f32 position;
        f32 stored; // the fraction, or output samples
    };
    // Percent seeks are clamped to 0..1, and NaN becomes 0. Millisecond seeks are stored as output
    // samples: -30 ms becomes 0, and 10 ms becomes 480 at 48000 Hz.
    for (const Case c :
         {Case{AU_EXEC_SEEK_PERCENT, 1.5f, 1.0f}, Case{AU_EXEC_SEEK_PERCENT, -0.5f, 0.0f},
          Case{AU_EXEC_SEEK_PERCENT, 0.25f, 0.25f}, Case{0, -30.0f, 0.0f}, Case{0, 10.0f, 480.0f},
          Case{AU_EXEC_SEEK_PERCENT, std::numeric_limits<f32>::quiet_NaN(), 0.0f}}) {
        // Cleared before each case, so a stale seek cannot satisfy the checks.
        first->ClearSeek();
        second->ClearSeek();
        third->ClearSeek();
        AuActionExec exec;
        exec.kind = AuActionExec_Seek;
        exec.pGameObj = a;
        exec.flags = c.flags | AU_EXEC_SEEK_SNAP;
        if (c.flags & AU_EXEC_SEEK_PERCENT)
            exec.seekPosition = c.position;
        else
            exec.seekMs = static_cast<i32>(c.position);
        EXPECT_EQ(sound->ExecuteAction(exec), AuResultSuccess);
        for (CAuPlaybackInstance* hit : {first, third}) {
            EXPECT_TRUE(hit->SeekPending()) << c.position;
            EXPECT_EQ(hit->SeekByPercent(), (c.flags & AU_EXEC_SEEK_PERCENT) != 0);
            EXPECT_TRUE(hit->SeekSnap());
            EXPECT_EQ(hit->SeekPosition(), c.stored) << c.position;
        }
        EXPECT_FALSE(second->SeekPending()) << "another game object";
    }

    // A seek with no game object and playing ID 2 reaches only the second instance.
    AuActionExec exec;
    exec.kind = AuActionExec_Seek;
    exec.playingID = 2;
    exec.seekMs = 5;
    first->ClearSeek();
    EXPECT_EQ(sound->ExecuteAction(exec), AuResultSuccess);
    EXPECT_FALSE(first->SeekPending());
    EXPECT_TRUE(second->SeekPending()) << "by playing ID";

    // A break lets the matching instances play to the end of their current loop.
    for (CAuPlaybackInstance* instance : {first, second, third})
        instance->SetLoopCount(0);
    AuActionExec brk;
    brk.kind = AuActionExec_Break;
    brk.pGameObj = a;
    EXPECT_EQ(sound->ExecuteAction(brk), AuResultSuccess);
    EXPECT_EQ(first->LoopCount(), 1u);
    EXPECT_EQ(second->LoopCount(), 0u) << "another game object";
    EXPECT_EQ(third->LoopCount(), 1u);
    sound->DecrementPlayCount(nullptr);
}

TEST_F(SoundInstancesTest, ExceptionsOfAncestorsSkipTheNode) {
    TestNode* parent = Parent(kParentID);
    bankgen::SoundRecord record = Sound();
    record.node.parent = kParentID;
    CAuSound* sound = Read(record);
    ASSERT_EQ(sound->IncrementPlayCount(nullptr), AuResultSuccess);
    // Each exception is an ID and a flag. The flag of 1 in the second list marks a bus entry under
    // the parent's ID.
    const AuActionException listed[] = {{kParentID, 0}};
    const AuActionException ownOnly[] = {{kSoundID, 0}, {kParentID, 1}};
    AuActionExec exec;
    exec.pExceptions = listed;
    exec.exceptionCount = 1;
    // The parent is listed as an exception, so the action skips this sound and nothing is called.
    EXPECT_EQ(sound->ExecuteActionExceptChecked(exec), AuResultSuccess);
    EXPECT_TRUE(m_instances.calls.empty());
    exec.pExceptions = ownOnly;
    exec.exceptionCount = 2;
    // The sound's own ID and a bus entry sharing the parent's ID are both ignored, so one call
    // reaches the manager.
    EXPECT_EQ(sound->ExecuteActionExceptChecked(exec), AuResultSuccess);
    EXPECT_EQ(m_instances.calls.size(), 1u) << "the node itself and a bus of the parent's ID do not count";
    sound->DecrementPlayCount(nullptr);
    (void)parent;
}

// ---- Accumulated values ----

TEST_F(SoundTest, AudioParametersSumTheSoundItsHoldersItsCurvesItsParentAndItsBus) {
    TestNode* bus = Bus(kBusID);
    // The bus adds -1 to property 0. The parent adds -2 to property 0 and 50 to property 2.
    bus->Props().SetValue(0, AuPropValue{.f = -1.0f});
    TestNode* parent = Parent(kParentID);
    parent->Props().SetValue(0, AuPropValue{.f = -2.0f});
    parent->Props().SetValue(2, AuPropValue{.f = 50.0f});

    bankgen::SoundRecord record = Sound();
    record.node.outputBus = kBusID;
    record.node.parent = kParentID;
    record.node.props = {bankgen::PropF(0, -4.0f), bankgen::PropF(2, 100.0f), bankgen::PropF(3, 10.0f),
                         bankgen::PropF(4, 20.0f), bankgen::PropF(23, 7.0f)};
    // A curve on property 0 driven by 0x77, from 0 at 0 to -10 at 100. At the default of 50 set
    // below, it adds -5.
    bankgen::RtpcCurve curve;
    curve.gameParameter = 0x77;
    curve.target = 0;
    curve.points = {{0.0f, 0.0f, 4}, {100.0f, -10.0f, 4}};
    record.node.rtpcs = {curve};
    ASSERT_EQ(m_rtpc.SetDefaultParamValue(0x77, 50.0f), AuResultSuccess);
    CAuSound* sound = Read(record);

    auto* object = reinterpret_cast<CAuRegisteredObj*>(0x40);
    // Actions without a game object add -0.5 to property 0 and 1 to property 3 in the global
    // holder. The mute follows.
    ASSERT_EQ(sound->SetValueFromAction(0, -0.5f, nullptr, 0, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    ASSERT_EQ(sound->SetValueFromAction(3, 1.0f, nullptr, 0, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    ASSERT_EQ(sound->MuteFromAction(nullptr, 0, AuCurveInterpolation_Linear), AuResultSuccess);
    (void)object;

    AuAccumulatedValues values;
    values.mask = 0x0F;
    sound->GetAccumulatedValues(values, nullptr);
    // -4 (own) - 5 (curve) - 0.5 (action) - 2 (parent) - 1 (bus) = -12.5.
    EXPECT_FLOAT_EQ(values.values[0], -4.0f - 5.0f - 0.5f - 2.0f - 1.0f);
    EXPECT_FLOAT_EQ(values.values[2], 100.0f + 50.0f);
    EXPECT_FLOAT_EQ(values.values[3], 10.0f + 1.0f);
    EXPECT_FLOAT_EQ(values.values[4], 20.0f);
    EXPECT_EQ(values.busFields[0], 7.0f);
    // The mute appears as one level entry owned by the sound, with value 0.
    ASSERT_EQ(values.levelCount, 1u);
    EXPECT_EQ(values.levels[0].owner, sound);
    EXPECT_EQ(values.levels[0].value, 0.0f);
    EXPECT_FALSE(values.bOutput2Decided) << "neither the sound nor a parameter node above decides it";

    // A MIDI note adds its distance from the root note to the pitch.
    AuAccumulatedValues midi;
    midi.mask = 0x02;
    midi.key.midiNote = 62;
    sound->GetAccumulatedValues(midi, nullptr);
    // MIDI note 62 adds 200 to the pitch sum of 150.
    EXPECT_FLOAT_EQ(midi.values[2], 100.0f + 50.0f + 200.0f);
}

// ---- Run-time values per game object ----

TEST_F(SoundTest, EachGameObjectHasItsHolderThatResetsUnmutesBypassesAndIsForgotten) {
    CAuSound* sound = Read(Sound());
    // Game objects placed in the default pool. Each is released at the end of the test.
    const auto make = [](u32 id) {
        return new (AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuRegisteredObj))) CAuRegisteredObj(id);
    };
    CAuRegisteredObj* a = make(1);
    CAuRegisteredObj* b = make(2);
    // Null selects the global holder. Each of the three holders gets pitch 100 and a mute.
    for (CAuRegisteredObj* object : {static_cast<CAuRegisteredObj*>(nullptr), a, b}) {
        ASSERT_EQ(
            sound->SetValueFromAction(AuPropID_Pitch, 100.0f, object, 0, AuCurveInterpolation_Linear, 0),
            AuResultSuccess);
        ASSERT_EQ(sound->MuteFromAction(object, 0, AuCurveInterpolation_Linear), AuResultSuccess);
    }
    CAuModifiedValues* holders[] = {sound->FindModifiedValues(nullptr), sound->FindModifiedValues(a),
                                    sound->FindModifiedValues(b)};
    for (CAuModifiedValues* holder : holders) {
        ASSERT_NE(holder, nullptr);
        EXPECT_EQ(holder->GetValue(AuPropID_Level), 0.0f);
    }
    EXPECT_NE(holders[1], holders[2]) << "one holder per game object";

    // A reset and an unmute of everything reach the global holder and every object's.
    EXPECT_EQ(sound->ResetValueFromAction(AuPropID_Pitch, nullptr, 0, AuCurveInterpolation_Linear),
              AuResultSuccess);
    EXPECT_EQ(sound->UnmuteAllFromAction(0, AuCurveInterpolation_Linear), AuResultSuccess);
    // Bypass bits 0x05 under mask 0x0F reach every holder.
    sound->SetFxBypassBits(0x05, 0x0F);
    for (CAuModifiedValues* holder : holders) {
        EXPECT_EQ(holder->GetValue(AuPropID_Pitch), 0.0f);
        EXPECT_EQ(holder->GetValue(AuPropID_Level), 1.0f);
        EXPECT_EQ(holder->BypassBits() & 0x0F, 0x05);
    }

    // A game object's end takes its holder only.
    ASSERT_EQ(sound->SetValueFromAction(AuPropID_Volume, -6.0f, a, 0, AuCurveInterpolation_Linear, 0),
              AuResultSuccess);
    // Forgetting object a drops its holder, including the -6 volume just set, and leaves b's
    // holder as it was.
    sound->ForgetObject(a);
    EXPECT_EQ(sound->FindModifiedValues(a), nullptr);
    EXPECT_EQ(sound->FindModifiedValues(b), holders[2]);
    AuAccumulatedValues values;
    values.mask = 1;
    values.key = AuRTPCKey(a);
    sound->GetAccumulatedValues(values, a);
    EXPECT_EQ(values.values[0], 0.0f) << "nothing of the forgotten object remains";
    // b is forgotten before both objects are released.
    sound->ForgetObject(b);
    a->Release();
    b->Release();
}

// Who answers for the aux sends and the output-bus properties: the node that sets them, else the
// root of its tree.
TEST_F(SoundTest, AuxAndBusTargetsBelongToTheNodeThatSetsThemOrToTheRoot) {
    Parent(kParentID);
    Bus(kBusID);
    struct Case {
        const char* what;
        void (*shape)(bankgen::SoundRecord&);
        u32 target;
        bool owned;
    };
    // Makes the sound a child of kParentID, so it is not the root of its tree.
    const auto child = [](bankgen::SoundRecord& r) { r.node.parent = kParentID; };
    // A root answers for the game aux. A child answers only when its own aux bits set what is
    // asked: bit 1 the game aux, bit 4 the user aux buses. A child answers for bus properties only
    // when it names its own output bus.
    const Case cases[] = {
        {"game aux, root", [](bankgen::SoundRecord&) {}, AU_TARGET_GAME_AUX, true},
        {"game aux, child", child, AU_TARGET_GAME_AUX, false},
        {"game aux, child that sets it",
         [](bankgen::SoundRecord& r) {
             r.node.parent = kParentID;
             r.node.auxBits = 1;
         },
         AU_TARGET_GAME_AUX, true},
        {"user aux 3, child that sets the game aux only",
         [](bankgen::SoundRecord& r) {
             r.node.parent = kParentID;
             r.node.auxBits = 1;
         },
         AU_TARGET_USER_AUX0 + 3, false},
        {"user aux 0, child that sets them",
         [](bankgen::SoundRecord& r) {
             r.node.parent = kParentID;
             r.node.auxBits = 4;
         },
         AU_TARGET_USER_AUX0, true},
        {"bus property 62, child", child, 62, false},
        {"bus property 60, child with its bus",
         [](bankgen::SoundRecord& r) {
             r.node.parent = kParentID;
             r.node.outputBus = kBusID;
         },
         60, true},
    };
    u32 id = 0x1100;
    for (const Case& c : cases) {
        bankgen::SoundRecord record = Sound(++id);
        c.shape(record);
        CAuSound* sound = Read(record);
        // OverridesParam and HandlesParam must agree on every aux and bus target.
        EXPECT_EQ(sound->OverridesParam(c.target), c.owned) << c.what;
        EXPECT_EQ(sound->HandlesParam(c.target), c.owned) << c.what;
        // Any other target is handled and never overridden.
        EXPECT_FALSE(sound->OverridesParam(AuPropID_Pitch)) << c.what;
        EXPECT_TRUE(sound->HandlesParam(AuPropID_Pitch)) << c.what;
    }
}

// ---- Owner lookups ----

TEST_F(SoundTest, PositioningComesFromTheNearestNodeThatHasItsOwn) {
    bankgen::SoundRecord top = Sound(0x1100);
    top.node.positioning.bits = 0x1 | 0x8;
    top.node.positioning.type3d = 1;
    top.node.positioning.attenuation = 0xA77;
    CAuSound* parent = Read(top);
    CAuSound* sound = Read(Sound());
    sound->SetParent(parent);
    CAuParameterNode::PositioningInfo info;
    // The sound has no positioning of its own, so the walk ends at the parent: 3D type 1, with the
    // parent's parameters and attenuation 0xA77.
    sound->GetPositioningParams(nullptr, info);
    EXPECT_EQ(info.positioningType, 1);
    EXPECT_EQ(info.type3D, 1);
    ASSERT_NE(info.pParams, nullptr);
    EXPECT_EQ(info.pParams->nodeID, 0x1100u);
    EXPECT_EQ(info.pParams->attenuationID, 0xA77u);

    // Its own two-dimensional positioning stops the walk.
    sound->SetPositioningType(true, 0);
    ASSERT_TRUE(sound->HasPositioning());
    info = {};
    sound->GetPositioningParams(nullptr, info);
    EXPECT_EQ(info.positioningType, 0);
    ASSERT_NE(info.pParams, nullptr);
    EXPECT_EQ(info.pParams->nodeID, kSoundID);
    EXPECT_EQ(info.pParams->attenuationID, 0u);
    // Switched off, it keeps no settings and no positioning type.
    sound->SetPositioningType(false, 0);
    EXPECT_FALSE(sound->HasPositioning());
    info = {};
    sound->GetPositioningParams(nullptr, info);
    EXPECT_EQ(info.pParams, nullptr);
    EXPECT_EQ(info.positioningType, 0);
    sound->SetParent(nullptr);
}

TEST_F(SoundTest, TheVirtualBehaviourFollowsThePlayModeOfTheNodeThatHoldsTheMidiSettings) {
    // The record's bit vector: bit 2 marks the MIDI play settings, bit 5 is their flag.
    struct Case {
        const char* what;
        u8 parentBits;
        i32 parentMode;
        u8 ownBits;
        i32 ownMode;
        u8 expected;
    };
    // The expected value follows the play mode of the node whose bit 2 marks the MIDI settings, or
    // the root's when no node sets it. Mode 2 gives 1, and a set bit 5 gives 2. In the last case
    // the sound's own mode 1 gives 0, even though the parent has mode 2.
    const Case cases[] = {
        {"nothing set: the root's defaults", 0, 1, 0, 1, 0},
        {"the root's play mode 2", 0, 2, 0, 1, 1},
        {"the root's flag", 0x20, 1, 0, 2, 2},
        {"the parent holds the settings", 0x04 | 0x20, 1, 0x20, 2, 2},
        {"the parent's play mode 2", 0x04, 2, 0, 1, 1},
        {"the sound holds its own", 0x04, 2, 0x04, 1, 0},
    };
    u32 id = 0x1200;
    // Each case reads a fresh parent and child under new IDs, and unlinks them at the end.
    for (const Case& c : cases) {
        bankgen::SoundRecord top = Sound(++id);
        top.node.bitVector = c.parentBits;
        top.node.props = {bankgen::PropI(AuPropID_MidiPlayMode, c.parentMode)};
        bankgen::SoundRecord own = Sound(++id);
        own.node.bitVector = c.ownBits;
        own.node.props = {bankgen::PropI(AuPropID_MidiPlayMode, c.ownMode)};
        CAuSound* parent = Read(top);
        CAuSound* sound = Read(own);
        sound->SetParent(parent);
        EXPECT_EQ(sound->GetVirtualBehaviour(), c.expected) << c.what;
        sound->SetParent(nullptr);
    }
}

// Layers are opaque to the node, which keeps only their addresses.
TEST_F(SoundTest, AssociatedLayersStayUntilRemovedAndAMissingOneGivesTwo) {
    CAuSound* sound = Read(Sound());
    // Nine 8-byte blocks whose addresses serve as layers. Nothing is ever read through them.
    alignas(8) char storage[9][8];
    const auto layer = [&storage](u32 i) { return reinterpret_cast<CAuLayer*>(storage[i]); };
    for (u32 i = 0; i < 9; ++i)
        ASSERT_EQ(sound->AddAssociatedLayer(layer(i)), AuResultSuccess) << "past the first eight too";
    EXPECT_EQ(sound->NumAssociatedLayers(), 9u);
    // A layer is removed once. A second removal of the same layer fails and leaves the count
    // unchanged.
    EXPECT_EQ(sound->RemoveAssociatedLayer(layer(4)), AuResultSuccess);
    EXPECT_EQ(sound->RemoveAssociatedLayer(layer(4)), AuResultFail);
    EXPECT_EQ(sound->NumAssociatedLayers(), 8u);
    for (u32 i = 0; i < 9; ++i) {
        if (i != 4) {
            EXPECT_EQ(sound->RemoveAssociatedLayer(layer(i)), AuResultSuccess) << i;
        }
    }
    EXPECT_EQ(sound->NumAssociatedLayers(), 0u);
    // A sound that never had a layer has no array, and removal fails.
    EXPECT_EQ(Read(Sound(0x1002))->RemoveAssociatedLayer(layer(0)), AuResultFail) << "no array yet";
    // A node that goes with layers still listed frees its array (the fixture counts the pool).
    ASSERT_EQ(sound->AddAssociatedLayer(layer(0)), AuResultSuccess);
}

// ---- The type-17 leaf ----

TEST_F(SoundTest, ATypeSeventeenLeafPlaysNothingWithoutMotionDevicesAndKeepsItsSources) {
    ASSERT_FALSE(g_bMotionDevicesPresent);
    bankgen::MotionLeafRecord record;
    record.id = 0x1701;
    bankgen::MotionSource source;
    source.device1 = 1;
    source.device2 = 2;
    source.levelOffset = -3.0f;
    source.source = Sound().source;
    record.sources = {source};
    Bytes payload = Encode(record);
    // A type-17 leaf with one source on devices 1 and 2, level offset -3, and the same source
    // fields as Sound().
    CAuLeafType17* leaf = CAuLeafType17::Create(record.id);
    m_objects.push_back(leaf);
    ASSERT_EQ(leaf->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultSuccess);
    EXPECT_EQ(leaf->ClassKind(), 10u);
    EXPECT_EQ(leaf->Category(), AuNodeCategory_LeafType17);
    ASSERT_EQ(leaf->NumSources(), 1u);
    EXPECT_EQ(leaf->Source(0)->info.sourceID, kMediaID);
    EXPECT_EQ(leaf->Source(0)->levelOffset, -3.0f);

    AuNodePlayParams params;
    params.playingID = 3;
    // Without motion devices, the play succeeds but nothing is started.
    EXPECT_EQ(leaf->ExecutePlay(params), AuResultSuccess);
    EXPECT_TRUE(m_instances.starts.empty());

    record.sources[0].device1 = 7;
    record.sources[0].levelOffset = 4.0f;
    record.sources[0].source.inMemorySize = 1;
    payload = Encode(record);
    // Read again with the last argument true: only the level offset is taken. Device 1 and the
    // in-memory size stay as first read.
    ASSERT_EQ(leaf->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), true),
              AuResultSuccess);
    ASSERT_EQ(leaf->NumSources(), 1u);
    EXPECT_EQ(leaf->Source(0)->levelOffset, 4.0f);
    EXPECT_EQ(leaf->Source(0)->device1, 1) << "only the level offset changes";
    EXPECT_EQ(leaf->Source(0)->info.inMemorySize, 5828u);
    // The linked float of the source's description is the level offset of 4 just read.
    EXPECT_EQ(leaf->GetLinkedFloat(leaf->Source(0)->info), 4.0f);

    // A count past the record.
    const u32 huge = 0x01000000;
    // Offset 4 follows the ID. A source count of 0x01000000 cannot fit in the payload, so the read
    // gives BadHeader.
    memcpy(payload.data() + 4, &huge, 4);
    CAuLeafType17* bad = CAuLeafType17::Create(0x1702);
    EXPECT_EQ(bad->SetInitialValues(payload.data(), static_cast<u32>(payload.size()), false),
              AuResultBadHeader);
    bad->Release();
}

// ---- Streamed sources ----

TEST_F(SoundTest, StreamedSourcesAreCollectedUnlessFlaggedOut) {
    bankgen::SoundRecord streamed = Sound();
    streamed.source.streamType = 1;
    bankgen::SoundRecord flagged = Sound(0x1002);
    flagged.source.streamType = 1;
    // Bits 8 on a streamed source keep it out of the collection.
    flagged.source.bits = 8;
    AuArray<const AuSourceInfo*> sources;
    CAuSound* a = Read(streamed);
    // Each call returns true. Only the streamed sound without bit 8 is added. The in-memory sound
    // adds nothing.
    EXPECT_TRUE(CAuSound::CollectStreamedSources(*a, sources));
    EXPECT_TRUE(CAuSound::CollectStreamedSources(*Read(flagged), sources));
    EXPECT_TRUE(CAuSound::CollectStreamedSources(*Read(Sound(0x1003)), sources));
    ASSERT_EQ(sources.Count(), 1u);
    EXPECT_EQ(sources[0], &a->Source());
    sources.Term();
}

} // namespace

namespace {

class PositioningPathTest : public AuDefaultPoolTest {};

TEST_F(PositioningPathTest, SetPathKeepsOnlyPathsWithinTheVertices) {
    // Four vertices with durations 10, 20, 30 and 40.
    const AuPathVertex vertices[] = {{0, 0, 0, 10}, {1, 0, 0, 20}, {2, 0, 0, 30}, {3, 0, 0, 40}};
    struct Case {
        const char* what;
        std::vector<u32> pairs;
        AURESULT result;
        u32 items;
    };
    // Pairs are first vertex and count. A path running past the vertices, or one starting at the
    // vertex count, fails the call, but the paths before it are kept. 1 + 0xFFFFFFFF wraps, so
    // that path is refused and nothing is kept. A path of zero vertices is kept.
    const Case cases[] = {
        {"two paths", {0, 2, 2, 2}, AuResultSuccess, 2},
        {"a path of all vertices", {0, 4}, AuResultSuccess, 1},
        {"a first index equal to the vertex count", {0, 2, 4, 1, 1, 1}, AuResultFail, 1},
        {"a path running past the last vertex", {0, 2, 3, 2, 0, 1}, AuResultFail, 1},
        {"a count that wraps past the end", {1, 0xFFFFFFFFu}, AuResultFail, 0},
        {"a path without vertices", {1, 0}, AuResultSuccess, 1},
    };
    for (const Case& c : cases) {
        CAuPositioningParams params;
        // Every kept path's last vertex gets this 777 ms end time in the node's copy.
        params.pathEndMs = 777;
        const u32 count = static_cast<u32>(c.pairs.size() / 2);
        EXPECT_EQ(params.SetPath(vertices, 4, c.pairs.data(), count), c.result) << c.what;
        EXPECT_EQ(params.NumItems(), c.items) << c.what;
        for (u32 i = 0; i < params.NumItems(); ++i) {
            const AuPathItem& item = params.Items()[i];
            EXPECT_EQ(item.pFirst, &params.Vertices()[c.pairs[2 * i]]) << c.what;
            if (item.vertexCount) {
                EXPECT_EQ(item.pFirst[item.vertexCount - 1].durationMs, 777u) << c.what;
            }
        }
        // SetPath copies the vertices. The caller's array keeps its own durations.
        EXPECT_EQ(vertices[3].durationMs, 40u) << "the caller's vertices are copied";
    }

    CAuPositioningParams params;
    const u32 pairs[] = {0, 2, 2, 2};
    ASSERT_EQ(params.SetPath(vertices, 4, pairs, 2), AuResultSuccess);
    EXPECT_EQ(params.Vertices()[0].durationMs, 10u);
    // pathEndMs defaults to 0 here, so vertex 1, the end of the first path, takes 0 rather than
    // its 20.
    EXPECT_EQ(params.Vertices()[1].durationMs, 0u) << "the path end time, not the bank's";
    // Gives 250 to the last vertex of each of the 2 paths, vertices 1 and 3, and returns 2. Vertex
    // 2 keeps 30.
    EXPECT_EQ(params.SetPathOwner(250), 2u);
    EXPECT_EQ(params.Vertices()[1].durationMs, 250u);
    EXPECT_EQ(params.Vertices()[3].durationMs, 250u);
    EXPECT_EQ(params.Vertices()[2].durationMs, 30u);

    // A count of zero is invalid, and it clears the paths already set.
    EXPECT_EQ(params.SetPath(vertices, 4, pairs, 0), AuResultInvalidParameter);
    EXPECT_EQ(params.NumItems(), 0u);
    EXPECT_EQ(params.NumVertices(), 0u);
    EXPECT_EQ(params.Items(), nullptr) << "nothing kept";
    // Null vertices are also invalid.
    EXPECT_EQ(params.SetPath(nullptr, 4, pairs, 2), AuResultInvalidParameter);

    ASSERT_EQ(params.SetPath(vertices, 4, pairs, 2), AuResultSuccess);
    // ClearPaths frees the vertex copy.
    params.ClearPaths();
    EXPECT_EQ(params.Vertices(), nullptr);
    EXPECT_EQ(params.NumVertices(), 0u);
}

TEST_F(PositioningPathTest, SetPathsListHandsTheModeAndTheLoopFlagToTheRecord) {
    CAuPathMgr mgr;
    // A path manager with room for 4 records, installed in place of the global one for this test.
    ASSERT_EQ(mgr.Init(4), AuResultSuccess);
    CAuPathMgr* const saved = g_pPathMgr;
    g_pPathMgr = &mgr;
    const AuPathVertex vertices[] = {{0, 0, 0, 21}, {5, 0, 0, 21}};
    const u32 pairs[] = {0, 1, 1, 1};
    CAuPositioningParams params;
    params.pathMode = AU_PATH_MODE_CONTINUOUS;
    // Continuous mode with kBit5 set. After six processing calls the record must still be playing.
    params.flags = CAuPositioningParams::kBit5;
    ASSERT_EQ(params.SetPath(vertices, 2, pairs, 2), AuResultSuccess);
    CAuPathRecord* record = mgr.AddPathToList();
    EXPECT_EQ(params.SetPathsList(record, nullptr), AuResultSuccess);
    // Both paths are handed to the record.
    EXPECT_EQ(record->NumItems(), 2u);
    ASSERT_EQ(mgr.Start(record, nullptr), AuResultSuccess);
    for (u32 f = 1; f <= 6; ++f)
        mgr.ProcessPathsList(f);
    EXPECT_EQ(record->State(), AuPathState_Playing) << "continuous and looping";

    CAuPositioningParams none;
    CAuPathRecord* other = mgr.AddPathToList();
    EXPECT_EQ(none.SetPathsList(other, nullptr), AuResultInvalidParameter) << "no paths";
    // With no global path manager, a node that has paths fails. The saved manager is put back
    // before Term.
    g_pPathMgr = nullptr;
    EXPECT_EQ(params.SetPathsList(other, nullptr), AuResultFail) << "no path manager";
    g_pPathMgr = saved;
    mgr.Term();
}

} // namespace
