// The MIDI router on the running engine with a recording target sound and the real game-parameter
// manager: note pairing, the sustain pedal, controllers and pitch bend, the order of queued events,
// the cut of a context and the playing ID's MIDI callback. The recording sound registers itself
// in each note-on's record as a sound that plays on note-off, so that every note-off that fires is
// seen as a play with its event and offset.
#include "MusicTestSupport.h"

#include "core/AuEngineManagers.h"
#include "core/AuPlayingMgr.h"
#include "core/AuRegistryMgr.h"
#include "core/AuThreads.h"
#include "hierarchy/AuSound.h"
#include "music/AuMidiHandler.h"
#include "music/AuMidiRouter.h"
#include "parameters/AuRTPCMgr.h"

#include <AU/AuCallback.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <new>
#include <vector>

namespace {

// ID of the recording sound; the router files its note states under this target, so
// FindEntry(kTarget) reads them.
constexpr u32 kTarget = 900;
// ID of the game object registered in SetUp; the MIDI callback test expects it back as gameObjID.
constexpr u32 kObject = 10;
// Samples per frame given to ProcessQueue and Update. An offset past it fires in a later frame at
// its remainder: 1500 lands in frame 1 at 476 (1500 - 1024), and 3000 in frame 2 at 952 (3000 -
// 2048).
constexpr u32 kFrame = 1024;

// One call to RecordingSound::Play. Tests compare whole vectors of these, so every field,
// including the frame, must match.
struct Played {
    u8 status, channel, note, velocity;
    i32 offset; // the play's frame offset (-1: the frame's first sample)
    // The fixture's frame counter when the play ran. Tests that run several cases subtract their
    // first frame so that the expected frames start at 0.
    u32 frame;
    bool operator==(const Played&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Played& p) {
    return os << "{" << std::hex << int(p.status) << std::dec << " ch" << int(p.channel) << " " << int(p.note)
              << " v" << int(p.velocity) << " @" << p.offset << " f" << p.frame << "}";
}

// A target sound that starts no voices and only records each play it is asked for. Because it also
// enters itself in each note-on's record, a note-off that fires reaches Play again and shows up in
// plays.
class RecordingSound final : public CAuSound {
public:
    // Allocated from the default pool with placement new, so TearDown ends it with Release rather
    // than delete. AddToIndex enters it in the sound index under id.
    static RecordingSound* Make(u32 id, const u32* frame) {
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(RecordingSound));
        auto* sound = new (block) RecordingSound(id, frame);
        sound->AddToIndex();
        return sound;
    }
    // Keeps a pointer, not a copy, to the fixture's counter, so each play reads the frame current
    // at the moment it runs.
    RecordingSound(u32 id, const u32* frame) : CAuSound(id), m_pFrame(frame) {}

    // Records the event, its frame offset and the frame. For a note-on that carries a note record,
    // it adds a replay entry so that the note's note-off plays this sound again.
    AURESULT Play(AuNodePlayParams& params) override {
        plays.push_back({params.midi.status, params.midi.channel, params.midi.note, params.midi.velocity,
                         params.lFrameOffset, *m_pFrame});
        // The extra reference is taken only when AddLast accepts the entry, so the record holds
        // exactly one reference for each entry it keeps.
        if (params.midi.IsNoteOn() && params.pNoteRecord &&
            params.pNoteRecord->AddLast({CAuMidiNoteRecord::kModeReplay, this, params.linkedID}))
            AddRef();
        return AuResultSuccess;
    }

    std::vector<Played> plays;

private:
    const u32* m_pFrame;
};

// The default velocity of 100 is why most expected note-ons and their paired note-offs show v100.
AuMidiEvent On(u8 channel, u8 note, u8 velocity = 100) {
    return {AU_MIDI_NOTE_ON, channel, note, velocity};
}
// A note-off's own velocity never appears in the expected plays; the replayed note-off carries its
// note-on's velocity instead.
AuMidiEvent Off(u8 channel, u8 note, u8 velocity = 0) {
    return {AU_MIDI_NOTE_OFF, channel, note, velocity};
}
AuMidiEvent Cc(u8 channel, u8 controller, u8 value) {
    return {AU_MIDI_CONTROL_CHANGE, channel, controller, value};
}

// Each test gets one registered object, one recording sound and a fresh MidiRouterBase. Every
// context made through Context is released in TearDown.
class MidiRouterTest : public au_test::SoundEngineRunning {
protected:
    void SetUp() override {
        SoundEngineRunning::SetUp();
        // If the running engine failed to start, the rest of the setup is skipped.
        if (HasFatalFailure()) return;
        CAuMainLock lock;
        m_object = g_pRegistryMgr->RegisterObject(kObject, 1);
        ASSERT_NE(m_object, nullptr);
        m_sound = RecordingSound::Make(kTarget, &m_frame);
        m_router = new MidiRouterBase();
    }
    // The router is deleted before the contexts and the sound are released, so any references its
    // states still hold on them are gone before the fixture's own references are dropped.
    void TearDown() override {
        {
            CAuMainLock lock;
            delete m_router;
            for (CAuMidiCtx* context : m_contexts)
                context->Release();
            m_sound->Release();
        }
        // The inner scope gives up the main lock before the running engine's teardown begins.
        SoundEngineRunning::TearDown();
    }

    // Under the main lock: the context holds the game object, whose count the audio thread's
    // frame also touches.
    CAuMidiCtx* Context(AuPlayingID playingID = 0, u32 word = 0) {
        CAuMainLock lock;
        // The context is placement-new'd into the default pool, so it ends only through Release in
        // TearDown. Its word becomes the midiTargetID under which controller values are stored.
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuMidiCtx));
        auto* context = new (block) CAuMidiCtx(m_object, playingID, nullptr, word);
        context->SetTarget(m_sound);
        m_contexts.push_back(context);
        return context;
    }
    // One frame: the posts in the queue, then the router's frame.
    void Frame(CAuMidiCtx* context, const std::vector<std::pair<AuMidiEvent, u32>>& events) {
        CAuMainLock lock;
        AuMidiQueue queue;
        u32 index = 0;
        for (const auto& [event, offset] : events)
            EXPECT_EQ(context->PostEvent(queue, event, offset, index++, false, false), AuResultSuccess);
        m_router->ProcessQueue(queue, kFrame);
        ++m_frame;
    }
    // Runs empty frames on the first context so that events waiting beyond kFrame can fire. It
    // needs at least one context to exist.
    void Frames(u32 count) {
        for (u32 i = 0; i < count; ++i)
            Frame(m_contexts.front(), {});
    }
    // Looks up a stored parameter under the object, channel and word. The value starts at -1, and
    // found tells whether anything was stored, so a missing value can be told apart from a stored
    // one.
    f32 Param(u32 id, u8 channel, u32 word = 0, bool* found = nullptr) {
        AuRTPCKey key(m_object);
        key.midiTargetID = word;
        key.midiChannel = channel;
        f32 value = -1.0f;
        const bool stored = g_pRTPCMgr->FindRTPCValue(id, key, value);
        if (found) *found = stored;
        return value;
    }
    // Counts the note states on the target's list; the count is 0 when the router has no entry for
    // the target.
    u32 Pending() const {
        const AuMidiTargetEntry* entry = m_router->FindEntry(kTarget);
        u32 count = 0;
        for (const MidiNoteState* s = entry ? entry->pHead : nullptr; s; s = s->pNext)
            ++count;
        return count;
    }

    CAuRegisteredObj* m_object = nullptr;
    RecordingSound* m_sound = nullptr;
    MidiRouterBase* m_router = nullptr;
    std::vector<CAuMidiCtx*> m_contexts;
    // Counts router frames run so far; RecordingSound reads it through its pointer.
    u32 m_frame = 0;
};

TEST_F(MidiRouterTest, NoteOnsAndNoteOffsPairOnChannelAndNote) {
    // Each case posts into one queue and then runs three more Updates, so an offset as high as
    // 3000 still fires. An offset of 0 plays as -1. The paired note-off replays with the note-on's
    // velocity: in "a pair" it shows 90, not its own 7.
    const struct {
        const char* name;
        std::vector<std::pair<AuMidiEvent, u32>> events;
        std::vector<Played> expected;
    } cases[] = {
        {"a pair",
         {{On(0, 60, 90), 100}, {Off(0, 60, 7), 300}},
         {{0x90, 0, 60, 90, 100, 0}, {0x80, 0, 60, 90, 300, 0}}},
        {"velocity 0 is a note-off",
         {{On(3, 60), 100}, {On(3, 60, 0), 300}},
         {{0x90, 3, 60, 100, 100, 0}, {0x80, 3, 60, 100, 300, 0}}},
        {"another channel's note-off closes nothing",
         {{On(0, 60), 100}, {Off(1, 60), 300}},
         {{0x90, 0, 60, 100, 100, 0}}},
        {"another note's note-off closes nothing",
         {{On(0, 60), 100}, {Off(0, 61), 300}},
         {{0x90, 0, 60, 100, 100, 0}}},
        {"a lone note-off is dropped", {{Off(0, 60), 0}}, {}},
        {"the same key twice closes the first first",
         {{On(0, 60, 10), 0}, {On(0, 60, 20), 10}, {Off(0, 60), 20}},
         {{0x90, 0, 60, 10, -1, 0}, {0x90, 0, 60, 20, 10, 0}, {0x80, 0, 60, 10, 20, 0}}},
        {"aftertouch is no note",
         {{On(0, 60), 0}, {AuMidiEvent{AU_MIDI_AFTERTOUCH, 0, 60, 5}, 5}, {Off(0, 60), 9}},
         {{0x90, 0, 60, 100, -1, 0}, {0x80, 0, 60, 100, 9, 0}}},
        {"a later frame",
         {{On(0, 60), 1500}, {Off(0, 60), 3000}},
         {{0x90, 0, 60, 100, 476, 1}, {0x80, 0, 60, 100, 952, 2}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        m_sound->plays.clear();
        // Each case gets its own context, so a note left open by one case cannot be closed by the
        // next.
        CAuMidiCtx* context = Context();
        {
            CAuMainLock lock;
            AuMidiQueue queue;
            u32 index = 0;
            for (const auto& [event, offset] : c.events)
                ASSERT_EQ(context->PostEvent(queue, event, offset, index++, false, false), AuResultSuccess);
            // Frame numbers from here on are made relative to this frame, so the expected values
            // start at 0.
            const u32 first = m_frame;
            m_router->ProcessQueue(queue, kFrame);
            ++m_frame;
            for (u32 i = 0; i < 3; ++i, ++m_frame)
                m_router->Update(kFrame);
            for (Played& p : m_sound->plays)
                p.frame -= first;
        }
        EXPECT_EQ(m_sound->plays, c.expected);
        CAuMainLock lock;
        // Silences any note the case left open. Its note-offs are recorded after the comparison
        // and cleared before the next case.
        m_router->StopTarget(context);
    }
}

// Frame 0 plays 60 at -1 and 62 at 30, while the pedal, down from offset 10, holds 60's note-off.
// The note-off for channel 5 note 1 closes nothing and is dropped. Frame 1 shows that channel 0
// plays its own note-off at 50.
TEST_F(MidiRouterTest, WithTheSustainPedalDownNoteOffsWaitWhileNoteOnsStart) {
    CAuMidiCtx* context = Context();
    Frame(context,
          {{On(2, 60), 0}, {Cc(2, 64, 127), 10}, {Off(2, 60), 20}, {On(2, 62), 30}, {Off(5, 1), 40}});
    // Another channel's pedal does not hold channel 0.
    Frame(context, {{On(0, 70), 0}, {Off(0, 70), 50}});
    Frames(2);
    EXPECT_EQ(m_sound->plays, (std::vector<Played>{{0x90, 2, 60, 100, -1, 0},
                                                   {0x90, 2, 62, 100, 30, 0},
                                                   {0x90, 0, 70, 100, -1, 1},
                                                   {0x80, 0, 70, 100, 50, 1}}));
    // The mask has one bit per channel: the pedal on channel 2 sets bit 2, which is 4.
    EXPECT_EQ(m_router->FindEntry(kTarget)->uSustainMask, 1u << 2);
    m_sound->plays.clear();
    // A value of 64 still holds; below 64 releases the held note-offs at its own sample.
    Frame(context, {{Cc(2, 64, 64), 100}, {Off(2, 62), 200}});
    EXPECT_TRUE(m_sound->plays.empty());
    Frame(context, {{Cc(2, 64, 63), 300}});
    Frames(1);
    // Both held note-offs fire at the releasing controller's offset of 300, in frame 5, the frame
    // it was posted in.
    EXPECT_EQ(m_sound->plays, (std::vector<Played>{{0x80, 2, 60, 100, 300, 5}, {0x80, 2, 62, 100, 300, 5}}));
    EXPECT_EQ(m_router->FindEntry(kTarget)->uSustainMask, 0u);
}

// Controller n is stored as parameter n + 1, keyed by channel and word 4321: controller 0 is
// stored as 1, and controller 64, the pedal, as 65. The stored value is the raw 0 to 127 byte as a
// float.
TEST_F(MidiRouterTest, ControllersSetBuiltInParametersOfTheObjectTheChannelAndTheWord) {
    CAuMidiCtx* context = Context(0, 4321);
    const struct {
        u8 channel, controller, value;
    } cases[] = {{0, 1, 10}, {3, 7, 100}, {15, 10, 64}, {9, 74, 127}, {4, 0, 33}, {6, 64, 20}};
    for (const auto& c : cases)
        Frame(context, {{Cc(c.channel, c.controller, c.value), 5}});
    CAuMainLock lock;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "controller " << int(c.controller) << " on " << int(c.channel));
        bool found = false;
        EXPECT_EQ(Param(c.controller + 1u, c.channel, 4321, &found), f32(c.value));
        EXPECT_TRUE(found);
        // The same parameter under the next channel (wrapping 15 to 0), or under word 1, must be
        // absent.
        Param(c.controller + 1u, static_cast<u8>((c.channel + 1) % 16), 4321, &found);
        EXPECT_FALSE(found) << "another channel";
        Param(c.controller + 1u, c.channel, 1, &found);
        EXPECT_FALSE(found) << "another word";
    }
}

// The bend value is msb + lsb / 128. With 7F and 7F that gives 127 + 127/128 = 127.9921875; with
// lsb 01 and msb 00 it gives 1/128 = 0.0078125.
TEST_F(MidiRouterTest, PitchBendSetsParameter131FromItsFourteenBits) {
    CAuMidiCtx* context = Context();
    const struct {
        u8 lsb, msb;
        f32 value;
    } cases[] = {
        {0x00, 0x00, 0.0f}, {0x00, 0x40, 64.0f}, {0x7F, 0x7F, 127.9921875f}, {0x01, 0x00, 0.0078125f}};
    // The parameter's default is the centre, 64: the bend to the centre is read after another.
    AuRTPCKey key(m_object);
    key.midiChannel = 1;
    for (const auto& c : cases) {
        // Each bend is its own frame, and the value is read under the lock after that frame ends.
        Frame(context, {{AuMidiEvent{AU_MIDI_PITCH_BEND, 1, c.lsb, c.msb}, 0}});
        CAuMainLock lock;
        EXPECT_EQ(g_pRTPCMgr->GetRTPCValue(AU_MIDI_PARAM_PITCH_BEND, key), c.value)
            << int(c.msb) << " " << int(c.lsb);
    }
}

// Channel 4 stores controllers 7, 64 and 0 (parameters 8, 65 and 1), a bend, and the pedal bit.
// Channel 5 stores only controller 7.
TEST_F(MidiRouterTest, ResetAllControllersClearsParameters1To133AndTheSustainMask) {
    CAuMidiCtx* context = Context();
    Frame(context, {{Cc(4, 7, 100), 0},
                    {Cc(4, 64, 127), 0},
                    {AuMidiEvent{AU_MIDI_PITCH_BEND, 4, 0, 0x60}, 0},
                    {Cc(4, 0, 5), 0},
                    {Cc(5, 7, 90), 0}});
    ASSERT_EQ(m_router->FindEntry(kTarget)->uSustainMask, 1u << 4);
    // Controller 121 on channel 4 is the reset being tested.
    Frame(context, {{Cc(4, 121, 0), 10}});
    CAuMainLock lock;
    EXPECT_EQ(m_router->FindEntry(kTarget)->uSustainMask, 0u);
    // After the reset, each of channel 4's values reads as not found, while channel 5's 90
    // survives.
    for (u32 id : {1u, 8u, 65u, AU_MIDI_PARAM_PITCH_BEND}) {
        bool found = true;
        Param(id, 4, 0, &found);
        EXPECT_FALSE(found) << id;
    }
    EXPECT_EQ(Param(8, 5), 90.0f) << "another channel keeps its values";
}

// Only the posting context's notes on the controller's own channel get note-offs, at the
// controller's offset of 100. Note 64 on channel 1 and the other context's note 65 stay open.
TEST_F(MidiRouterTest, AllNotesOffAndAllSoundOffCloseTheContextsNotesOnTheirChannel) {
    for (u8 controller : {AU_MIDI_CC_ALL_NOTES_OFF, AU_MIDI_CC_ALL_SOUND_OFF}) {
        SCOPED_TRACE(int(controller));
        m_sound->plays.clear();
        CAuMidiCtx* context = Context();
        CAuMidiCtx* other = Context();
        Frame(other, {{On(0, 65), 0}});
        Frame(context, {{On(0, 60), 0}, {On(0, 62), 10}, {On(1, 64), 20}, {Cc(0, controller, 0), 100}});
        std::vector<Played> offs;
        for (const Played& p : m_sound->plays)
            if (p.status == 0x80) offs.push_back(p);
        // m_frame - 1 is the frame Frame just ran, since Frame bumps the counter after processing.
        EXPECT_EQ(offs, (std::vector<Played>{{0x80, 0, 60, 100, 100, m_frame - 1},
                                             {0x80, 0, 62, 100, 100, m_frame - 1}}));
        // Both contexts are stopped so that the next controller's run starts with no open notes.
        CAuMainLock lock;
        m_router->StopTarget(context);
        m_router->StopTarget(other);
    }
}

// Among queued events of one offset, a restart-marked one stands behind those without the mark,
// and a clip-start one ahead of those without it.
TEST_F(MidiRouterTest, QueuedEventsOfOneOffsetKeepTheOrderOfTheirMarks) {
    struct Post {
        u32 offset;
        bool restart, first;
    };
    const struct {
        const char* name;
        std::vector<Post> posts;
        std::vector<u32> order; // the posts' indices
    } cases[] = {
        {"plain in post order", {{5, false, false}, {5, false, false}, {5, false, false}}, {0, 1, 2}},
        {"by offset", {{9, false, false}, {2, false, false}, {5, false, false}}, {1, 2, 0}},
        {"a first mark goes ahead of plain ones",
         {{5, false, false}, {5, false, false}, {5, false, true}},
         {2, 0, 1}},
        {"first marks keep their order", {{5, false, true}, {5, false, true}}, {0, 1}},
        {"a first mark stays behind earlier first marks",
         {{5, false, true}, {5, false, false}, {5, false, true}},
         {0, 2, 1}},
        {"a restart stands behind a first mark without it", {{5, true, true}, {5, false, true}}, {1, 0}},
        {"a restart-marked one stands behind a plain one", {{5, true, true}, {5, false, false}}, {1, 0}},
        {"only its own offset",
         {{4, false, false}, {5, false, false}, {6, false, false}, {5, false, true}},
         {0, 3, 1, 2}},
    };
    // One context serves every case; each case's queue is cleared and must leave its count back at
    // 1.
    CAuMidiCtx* context = Context();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAuMainLock lock;
        AuMidiQueue queue;
        // Every post is the same controller event. Only the index, which the flags carry under
        // AU_MIDI_INDEX_MASK, tells the nodes apart.
        for (u32 i = 0; i < c.posts.size(); ++i)
            ASSERT_EQ(context->PostEvent(queue, Cc(0, 1, 0), c.posts[i].offset, i, c.posts[i].restart,
                                         c.posts[i].first),
                      AuResultSuccess);
        std::vector<u32> order;
        // Walks from the head and checks that pTail is the last node reached, so insertions in the
        // middle keep the tail right.
        for (const AuMidiQueuedEvent* node = queue.pHead; node; node = node->pNext) {
            order.push_back(node->uFlags & AU_MIDI_INDEX_MASK);
            if (!node->pNext) {
                EXPECT_EQ(queue.pTail, node);
            }
        }
        EXPECT_EQ(order, c.order);
        queue.Clear();
        // Each queued node had taken a reference on the context; Clear must hand them all back.
        EXPECT_EQ(context->RefCount(), 1u) << "the queue's references went with it";
    }
}

TEST_F(MidiRouterTest, PostEventRefusesWhatIsNoChannelMessageAndAClosedContext) {
    CAuMidiCtx* context = Context();
    CAuMainLock lock;
    AuMidiQueue queue;
    // Data bytes (00, 7F) and system statuses (F0, F7, FF) are refused as non-channel messages.
    for (u8 status : {0x00, 0x7F, 0xF0, 0xF7, 0xFF})
        EXPECT_EQ(context->PostEvent(queue, AuMidiEvent{status, 0, 1, 1}, 0, 0, false, false), AuResultFail)
            << status;
    // A closed context refuses even a valid note-on, queues nothing and takes no reference.
    context->SetClosed(true);
    EXPECT_EQ(context->PostEvent(queue, On(0, 60), 0, 0, false, false), AuResultFail);
    EXPECT_TRUE(queue.IsEmpty());
    EXPECT_EQ(context->RefCount(), 1u);
}

// The other context's note 50 must survive the cut.
TEST_F(MidiRouterTest, StopTargetSilencesEveryNoteOfTheContextAtOffsetZero) {
    CAuMidiCtx* context = Context();
    CAuMidiCtx* other = Context();
    Frame(other, {{On(0, 50), 0}});
    // The pedal is down: the cut does not wait for it.
    Frame(context, {{Cc(1, 64, 127), 0}, {On(1, 60), 0}, {On(1, 61), 10}, {Off(1, 61), 20}});
    m_sound->plays.clear();
    {
        CAuMainLock lock;
        AuMidiQueue queue;
        context->PostEvent(queue, On(2, 62), 2000, 0, false, false);
        // A frame of 0 samples leaves the note-on at 2000 waiting. The cut still closes it:
        // channel 2 note 62 is among the note-offs.
        m_router->ProcessQueue(queue, 0); // the note-on waits for the next frame
        m_router->StopTarget(context);
    }
    std::vector<std::pair<u8, u8>> offs;
    for (const Played& p : m_sound->plays) {
        if (p.status != 0x80) continue;
        offs.emplace_back(p.channel, p.note);
        EXPECT_EQ(p.offset, -1) << "at the frame's first sample";
    }
    std::sort(offs.begin(), offs.end());
    EXPECT_EQ(offs, (std::vector<std::pair<u8, u8>>{{1, 60}, {1, 61}, {2, 62}}));
    // The cut also lifts the pedal bit of channel 1.
    EXPECT_EQ(m_router->FindEntry(kTarget)->uSustainMask, 0u);
    EXPECT_EQ(Pending(), 1u) << "only the other context's note";
    // Once the cut is done, only the fixture's own reference is left.
    EXPECT_EQ(context->RefCount(), 1u) << "no state holds the context";
}

// Records with no voices leave the releasing list at the frame that fires their note-off.
TEST_F(MidiRouterTest, TheReleasingListDropsANoteOnceItHasNoVoices) {
    CAuMidiCtx* context = Context();
    // Note 60 opens and closes in one frame, and 61 keeps sounding.
    Frame(context, {{On(0, 60), 0}, {Off(0, 60), 100}, {On(0, 61), 200}});
    // The recording sound starts no voices, so the closed note is not left waiting on the
    // releasing list.
    EXPECT_EQ(m_router->NumReleasing(), 0u);
    EXPECT_EQ(Pending(), 1u) << "the sounding note";
    // The count is 2: the fixture's reference and the state of the sounding note 61.
    EXPECT_EQ(context->RefCount(), 2u);
}

// The sounding note-on of the entry's list (the first one).
CAuMidiNoteRecord* SoundingRecord(const MidiRouterBase& router) {
    const AuMidiTargetEntry* entry = router.FindEntry(kTarget);
    for (const MidiNoteState* s = entry ? entry->pHead : nullptr; s; s = s->pNext)
        if (s->IsNoteOn() && !(s->uFlags & MidiNoteState::kOff)) return s->pRecord;
    return nullptr;
}

// A note that an envelope kept for it ended before its note-off: it leaves the router's notes at
// once, and that note-off still closes it (not the next note of its key, which keeps its own) but
// neither stops nor plays anything, also while the pedal holds its channel. A voice a play held
// elsewhere would start for it later is stopped at once. The envelope holds the record as long as
// it runs.
TEST_F(MidiRouterTest, ANoteThatEndedBeforeItsNoteOffIsClosedByItAndItsNoteOffDoesNothing) {
    CAuMidiCtx* context = Context();
    Frame(context, {{On(0, 60, 10), 0}});
    {
        CAuMainLock lock;
        CAuMidiNoteRecord* record = SoundingRecord(*m_router);
        ASSERT_NE(record, nullptr);
        // Holds the record as an envelope would, so it stays alive after End drops the router's
        // hold.
        record->AddRef();
        EXPECT_EQ(record->Router(), m_router);
        record->End(-1);
        EXPECT_TRUE(record->IsEnded());
        EXPECT_EQ(Pending(), 0u) << "the ended note left at once";
        EXPECT_EQ(record->Router(), nullptr) << "no state of the router holds it";
        // A voice that starts after the end is stopped at once and is not attached to the record.
        AuPlaybackInstanceParams params;
        params.key.playingID = 1;
        CAuPlaybackInstance late(params);
        record->OnVoiceStarted(late);
        EXPECT_TRUE(late.IsStopped());
        EXPECT_EQ(record->NumVoices(), 0u);
        EXPECT_EQ(late.NoteVoices(), nullptr);
        record->Release();
    }
    // In frame 1, the note-off at 200 closes only the ended note; the new note 60 at velocity 20
    // keeps sounding until frame 2's note-off at 300.
    Frame(context, {{On(0, 60, 20), 100}, {Off(0, 60), 200}});
    Frame(context, {{Off(0, 60), 300}});
    EXPECT_EQ(m_sound->plays,
              (std::vector<Played>{
                  {0x90, 0, 60, 10, -1, 0}, {0x90, 0, 60, 20, 100, 1}, {0x80, 0, 60, 20, 300, 2}}));
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(m_router->NumReleasing(), 0u);

    m_sound->plays.clear();
    // In frame 3 the pedal on channel 2 holds 62's note-off, which leaves one pending state.
    Frame(context, {{On(2, 62), 0}, {Cc(2, 64, 127), 10}, {Off(2, 62), 20}});
    EXPECT_EQ(Pending(), 1u) << "the note-off the pedal holds";
    {
        CAuMainLock lock;
        const AuMidiTargetEntry* entry = m_router->FindEntry(kTarget);
        ASSERT_NE(entry->pHead, nullptr);
        ASSERT_NE(entry->pHead->pRecord, nullptr);
        CAuMidiNoteRecord* record = entry->pHead->pRecord;
        record->AddRef();
        // Ending the held note removes its waiting note-off too, so lifting the pedal later plays
        // nothing for it.
        record->End(-1);
        EXPECT_EQ(Pending(), 0u) << "the pedal holds no note-off of a note that is over";
        record->Release();
    }
    Frames(1);
    EXPECT_EQ(Pending(), 0u);
    // The pedal bit stays set even though it now holds nothing.
    EXPECT_EQ(m_router->FindEntry(kTarget)->uSustainMask, 1u << 2);
    Frame(context, {{Cc(2, 64, 0), 100}});
    Frames(1);
    // Only frame 3's note-on remains; the pedal lift in frame 4 replays no note-off.
    EXPECT_EQ(m_sound->plays, (std::vector<Played>{{0x90, 2, 62, 100, -1, 3}}));
    EXPECT_EQ(context->RefCount(), 1u) << "no state holds the context";
}

// Ends the sounding note of `channel` and `note` as an envelope kept for it does (holding the record
// while it ends it); whether there was one.
bool EndNote(const MidiRouterBase& router, u8 channel, u8 note) {
    CAuMainLock lock;
    const AuMidiTargetEntry* entry = router.FindEntry(kTarget);
    for (const MidiNoteState* s = entry ? entry->pHead : nullptr; s; s = s->pNext) {
        // This skips states that are not note-ons, note-ons already marked off, and other keys.
        // The first match is the one ended.
        if (!s->IsNoteOn() || (s->uFlags & MidiNoteState::kOff) || s->event.channel != channel ||
            s->event.note != note)
            continue;
        CAuMidiNoteRecord* record = s->pRecord;
        record->AddRef();
        record->End(-1);
        record->Release();
        return true;
    }
    return false;
}

// What follows a note that its envelope ended before its note-off (channel 0, note 60, sounding from
// the frame before): the router holds nothing of it at once, its note-off closes only it, a new
// note of its key is a note of its own with its own note-off, and what closes every note of the
// context closes it too, so that a later note of the key keeps its note-off.
TEST_F(MidiRouterTest, ANoteEndedByItsEnvelopeLeavesTheRouterAtOnce) {
    const struct {
        const char* name;
        std::vector<std::pair<AuMidiEvent, u32>> after; // the frame after the end
        std::vector<Played> played;                     // by that frame and the next
        u32 pending;                                    // states left once played
    } cases[] = {
        {"its note-off does nothing", {{Off(0, 60), 10}}, {}, 0},
        {"its clip stops before its note-off", {}, {}, 0},
        {"a new note of its key plays and keeps its note-off",
         {{On(0, 60, 20), 100}, {Off(0, 60), 200}, {Off(0, 60), 300}},
         {{0x90, 0, 60, 20, 100, 0}, {0x80, 0, 60, 20, 300, 0}},
         0},
        {"a new note of its key before its note-off sounds on",
         {{On(0, 60, 20), 100}, {Off(0, 60), 200}},
         {{0x90, 0, 60, 20, 100, 0}},
         1},
        {"another note of its key's channel is its own",
         {{On(0, 61, 30), 5}, {Off(0, 60), 10}, {Off(0, 61), 20}},
         {{0x90, 0, 61, 30, 5, 0}, {0x80, 0, 61, 30, 20, 0}},
         0},
        {"all notes off closes it: a later note-off closes the new note",
         {{Cc(0, AU_MIDI_CC_ALL_NOTES_OFF, 0), 10}, {On(0, 60, 20), 100}, {Off(0, 60), 200}},
         {{0x90, 0, 60, 20, 100, 0}, {0x80, 0, 60, 20, 200, 0}},
         0},
        {"all notes off on another channel leaves it to its note-off",
         {{Cc(1, AU_MIDI_CC_ALL_NOTES_OFF, 0), 10}, {On(0, 60, 20), 100}, {Off(0, 60), 200}},
         {{0x90, 0, 60, 20, 100, 0}},
         1},
    };
    // Each case starts a fresh context and ends note 60 just after its note-on frame. The case's
    // frames then count from 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CAuMidiCtx* context = Context();
        Frame(context, {{On(0, 60, 10), 0}});
        ASSERT_TRUE(EndNote(*m_router, 0, 60));
        EXPECT_EQ(Pending(), 0u) << "nothing of the ended note is left among the notes";
        m_sound->plays.clear();
        const u32 first = m_frame;
        // The case's events take one frame and a further empty frame follows, so 'played' covers
        // two frames.
        Frame(context, c.after);
        Frames(1);
        for (Played& p : m_sound->plays)
            p.frame -= first;
        EXPECT_EQ(m_sound->plays, c.played);
        EXPECT_EQ(Pending(), c.pending);
        CAuMainLock lock;
        // Stops whatever the case left sounding, so no state or mark carries into the next case.
        m_router->StopTarget(context);
        EXPECT_EQ(Pending(), 0u);
        EXPECT_EQ(context->RefCount(), 1u) << "no state nor mark holds the context";
    }
    // A router that goes while the mark of such a note waits lets its context go too.
    CAuMidiCtx* context = Context();
    Frame(context, {{On(0, 60, 10), 0}});
    ASSERT_TRUE(EndNote(*m_router, 0, 60));
    EXPECT_EQ(context->RefCount(), 2u) << "the mark waits for the note-off";
    CAuMainLock lock;
    // The router is replaced so that TearDown still has one to delete. Deleting the old one drops
    // the mark's reference.
    delete m_router;
    m_router = new MidiRouterBase();
    EXPECT_EQ(context->RefCount(), 1u);
}

struct MidiCalls {
    std::vector<AuMidiEventCallbackInfo> infos;
    // The cookie is the MidiCalls passed at registration; only AU_MIDIEvent calls are kept, copied
    // by value.
    static void Callback(AuCallbackType type, AuCallbackInfo* info) {
        auto* self = static_cast<MidiCalls*>(info->pCookie);
        if (type == AU_MIDIEvent) self->infos.push_back(*static_cast<AuMidiEventCallbackInfo*>(info));
    }
};

TEST_F(MidiRouterTest, APlayingIDThatAskedForMidiEventsHearsEachRoutedEvent) {
    MidiCalls asked, silent;
    constexpr AuPlayingID kAsked = 0x7001, kSilent = 0x7002;
    // Only kAsked registers with the AU_MIDIEvent flag. kSilent asks for AU_EndOfEvent alone and
    // must hear no MIDI.
    ASSERT_EQ(g_pPlayingMgr->AddPlayingID(kAsked, kObject, 1234, MidiCalls::Callback, &asked, AU_MIDIEvent,
                                          nullptr),
              AuResultSuccess);
    ASSERT_EQ(g_pPlayingMgr->AddPlayingID(kSilent, kObject, 1234, MidiCalls::Callback, &silent, AU_EndOfEvent,
                                          nullptr),
              AuResultSuccess);
    // The note-on of velocity 0 is reported as a note-off with velocity 0. The lone note-off for
    // channel 4 note 1 is reported though it closes nothing.
    Frame(Context(kAsked), {{On(3, 60, 90), 0}, {On(3, 60, 0), 10}, {Cc(3, 7, 5), 20}, {Off(4, 1), 30}});
    Frame(Context(kSilent), {{On(3, 60, 90), 0}});
    ASSERT_EQ(asked.infos.size(), 4u) << "a note-off that closes nothing is still reported";
    const u8 expected[4][4] = {{0x90, 3, 60, 90}, {0x80, 3, 60, 0}, {0xB0, 3, 7, 5}, {0x80, 4, 1, 0}};
    for (u32 i = 0; i < 4; ++i) {
        const AuMidiEventCallbackInfo& info = asked.infos[i];
        EXPECT_EQ(info.playingID, kAsked);
        EXPECT_EQ(info.gameObjID, kObject);
        EXPECT_EQ((std::vector<u8>{info.byType, info.byChannel, info.byParam1, info.byParam2}),
                  (std::vector<u8>(expected[i], expected[i] + 4)))
            << i;
    }
    EXPECT_TRUE(silent.infos.empty());
    // Removes both playing IDs added above.
    g_pPlayingMgr->RemovePendingAction(kAsked);
    g_pPlayingMgr->RemovePendingAction(kSilent);
}

// A context that posts a fixed list each frame, for the music router's frame step.
class ScriptedCtx final : public CAuMidiCtx {
public:
    ScriptedCtx(CAuRegisteredObj* object, std::vector<std::pair<AuMidiEvent, u32>> events)
        : CAuMidiCtx(object, 0, nullptr, 0), m_events(std::move(events)) {}
    // It records the sample count it is asked for and posts its list only in the first frame,
    // because the list is cleared after posting.
    void GatherFrame(AuMidiQueue& queue, u32 samples) noexcept override {
        gathered.push_back(samples);
        u32 index = 0;
        for (const auto& [event, offset] : m_events)
            PostEvent(queue, event, offset, index++, false, false);
        m_events.clear();
    }
    std::vector<u32> gathered;

private:
    std::vector<std::pair<AuMidiEvent, u32>> m_events;
};

// NextFrame(512, 0.5) asks the context for 512 music samples and divides each queued offset by the
// speed. So 101 becomes 202 and 300 becomes 600, while 0 plays as -1.
TEST_F(MidiRouterTest, AtHalfSpeedEveryQueuedOffsetIsDoubled) {
    CAuMusicMidiRouter router;
    ScriptedCtx* context = nullptr;
    {
        CAuMainLock lock;
        void* block = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(ScriptedCtx));
        context = new (block)
            ScriptedCtx(m_object, {{On(0, 60), 0}, {On(0, 61), 101}, {On(0, 62), 300}, {On(0, 63), 511}});
        context->SetTarget(m_sound);
        // The context is registered before any frame and unregistered only after StopTarget has
        // closed its notes.
        router.Register(context);
        router.NextFrame(512, 0.5f);
        router.NextFrame(512, 0.5f);
        EXPECT_EQ(context->gathered, (std::vector<u32>{512, 512})) << "the clips read music samples";
        router.StopTarget(context);
        router.Unregister(context);
    }
    std::vector<i32> offsets;
    for (const Played& p : m_sound->plays)
        if (p.status == 0x90) offsets.push_back(p.offset);
    // 101 / 0.5 = 202; 511 x 2 = 1022: still in the frame.
    EXPECT_EQ(offsets, (std::vector<i32>{-1, 202, 600, 1022}));
    CAuMainLock lock;
    // The router held no reference of its own after Unregister, so this Release ends the fixture's
    // reference.
    context->Release();
}

// The engine-wide handler's delayed events: each delay counts from the event before it.
class MidiHandlerTest : public MidiRouterTest {
protected:
    void SetUp() override {
        MidiRouterTest::SetUp();
        if (HasFatalFailure()) return;
        CAuMainLock lock;
        // The handler is a single engine-wide instance: SetUp creates it, and TearDown destroys it
        // after releasing every delayed context.
        m_handler = MidiHandler::Create();
        ASSERT_NE(m_handler, nullptr);
    }
    void TearDown() override {
        {
            CAuMainLock lock;
            for (CAuMidiDelayedCtx* context : m_delayed)
                context->Release();
            MidiHandler::Destroy();
        }
        MidiRouterTest::TearDown();
    }
    // Each event's delay is in milliseconds and counts from the event before it. The context is
    // registered with the handler and released in TearDown.
    CAuMidiDelayedCtx* Delayed(std::initializer_list<std::pair<AuMidiEvent, f64>> events) {
        CAuMainLock lock;
        CAuMidiDelayedCtx* context = CAuMidiDelayedCtx::Create(m_object, 0);
        context->SetTarget(m_sound);
        for (const auto& [event, delay] : events)
            EXPECT_EQ(context->AddEvent(event, delay), AuResultSuccess);
        m_handler->RegisterContext(context);
        m_delayed.push_back(context);
        return context;
    }
    // One handler frame of the given length. m_frame is bumped after it, so plays made during it
    // carry its number.
    void HandlerFrame(u32 samples = kFrame) {
        CAuMainLock lock;
        m_handler->ProcessFrame(samples);
        ++m_frame;
    }
    std::vector<std::pair<u32, i32>> NoteOns() const {
        std::vector<std::pair<u32, i32>> at;
        for (const Played& p : m_sound->plays)
            if (p.status == 0x90) at.emplace_back(p.frame, p.offset);
        return at;
    }

    MidiHandler* m_handler = nullptr;
    std::vector<CAuMidiDelayedCtx*> m_delayed;
};

// 10 ms comes out as 480 samples, 48 a millisecond. The second event, 5 ms later, lands at 15 ms,
// which is 720.
TEST_F(MidiHandlerTest, DelaysOf10And5MsPostAtOffsets480And720) {
    Delayed({{On(0, 60), 10.0}, {On(0, 61), 5.0}});
    HandlerFrame();
    EXPECT_EQ(NoteOns(), (std::vector<std::pair<u32, i32>>{{0, 480}, {0, 720}}));
}

TEST_F(MidiHandlerTest, ADelayThatDoesNotFitCarriesItsRemainderIntoTheNextFrame) {
    // A frame lasts 21 1/3 ms: 30 ms lands 8 2/3 ms into the second frame, 416 samples; 40 ms
    // after that, 1.92 frames on.
    Delayed({{On(0, 60), 30.0}, {On(0, 61), 40.0}});
    for (u32 i = 0; i < 4; ++i)
        HandlerFrame();
    // The second note lands at 70 ms, 3360 samples: 3360 - 3 x 1024 = 288 into frame 3.
    EXPECT_EQ(NoteOns(), (std::vector<std::pair<u32, i32>>{{1, 416}, {3, 288}}));
}

// A zero-sample frame posts nothing, not even a delay of 0 ms. The next frame plays that event at
// its first sample (-1) in frame 1, while the finished context keeps its one event pending.
TEST_F(MidiHandlerTest, AFrameOfNoSamplesPostsNothingAndAFinishedContextIsSkipped) {
    CAuMidiDelayedCtx* finished = Delayed({{On(0, 62), 1.0}});
    finished->SetFinished(true);
    Delayed({{On(0, 60), 0.0}});
    HandlerFrame(0);
    EXPECT_TRUE(m_sound->plays.empty());
    HandlerFrame();
    EXPECT_EQ(NoteOns(), (std::vector<std::pair<u32, i32>>{{1, -1}}));
    EXPECT_EQ(finished->NumPending(), 1u);
}

} // namespace
