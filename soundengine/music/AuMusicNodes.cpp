/*
 * Builds the music nodes (segments, tracks, switch and playlist containers) from bank records and
 * answers the questions playback asks of them. Each loader entry's create function makes a node in
 * the default pool and adds it to the index, and its read function hands the payload to
 * SetInitialValues, which goes through SetMusicNodeParams (flags, node base, children, time
 * settings, stingers) before the type's own part: markers, transition rules, switch groups and
 * decision tree, the playlist tree, or a track's sources, clips and automations. At run time,
 * actions are routed to the music engine, sync and entry positions are computed from the markers
 * and time settings, and each prepare step is undone in reverse when a later one fails.
 * Millisecond values become samples at g_OutputTiming's sample rate.
 */
#include "music/AuMusicNodes.h"

#include "music/AuMusicChainCtx.h"

#include "banks/AuBankMgr.h"
#include "core/AuEngineManagers.h"
#include "core/AuLog.h"
#include "core/AuOutputTiming.h"
#include "core/AuRegistryMgr.h"
#include "hierarchy/AuContainer.h"
#include "hierarchy/AuRecordCursor.h"
#include "hierarchy/AuSound.h"
#include "music/AuMusicEngine.h"

#include <AU/MemoryMgr.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace {

// The largest tree of playlist groups kept while reading: deeper trees are refused rather than
// walked (the reader keeps its own stack, so this bounds memory, not the thread's stack).
constexpr u32 kMaxPlaylistDepth = 64;
// The smallest row size of a stinger, which ReadCount checks against the bytes left so that the
// six reads of each row below need no checks of their own.
constexpr u32 kStingerSize = 24;
// A playlist row as ReadItemFields reads it: four u32 (16), three 16-bit fields (6), the u32
// weight (4), the u16 avoid-repeat (2) and two bytes (2), for 30.
constexpr u32 kPlaylistItemSize = 30;
// A clip row: two u32 (8) and four f64 (32), for 40.
constexpr u32 kClipSize = 40;
// The smallest size of an automation point row, checked before the point reads of ReadAutomations,
// which are not checked one by one.
constexpr u32 kPointSize = 12;

// Value-initialises a T in the default pool; null when the pool has no memory. Objects made here
// must go back through DeleteInPool.
template <class T> T* NewInPool() {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    return memory ? new (memory) T() : nullptr;
}

// Null is ignored. The destructor runs before the block goes back to the default pool.
template <class T> void DeleteInPool(T* object) {
    if (!object) return;
    object->~T();
    AU::MemoryMgr::Free(g_DefaultPoolId, object);
}

// Malloc takes a u32 size, so callers compute sizes in u64 (count * 4) and any product above 32
// bits is refused here instead of wrapping. A size of zero also gives null, so callers test the
// count before allocating.
void* AllocBytes(u64 bytes) {
    if (bytes == 0 || bytes > UINT32_MAX) return nullptr;
    return AU::MemoryMgr::Malloc(g_DefaultPoolId, static_cast<u32>(bytes));
}

void FreeBytes(void* block) {
    if (block) AU::MemoryMgr::Free(g_DefaultPoolId, block);
}

// The node is in the index as soon as it exists, before any record has been read into it; a node
// refused later is taken out by the loader's release.
template <class T> T* MakeNode(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(T));
    if (!memory) return nullptr;
    T* node = new (memory) T(id);
    node->AddToIndex();
    return node;
}

// Builds the value from little-endian bytes, so the result does not depend on the host's byte
// order, then copies the bits into the double.
bool ReadF64(AuRecordCursor& cursor, f64& value) {
    const u8* at = cursor.Take(8);
    if (!at) return false;
    u64 bits = 0;
    for (u32 i = 0; i < 8; ++i)
        bits |= u64(at[i]) << (8 * i);
    memcpy(&value, &bits, sizeof(value));
    return true;
}

// Reads the word unsigned and reinterprets it: 0xFFFF gives -1.
bool ReadI16(AuRecordCursor& cursor, i16& value) {
    u16 word = 0;
    if (!cursor.Read(word)) return false;
    value = static_cast<i16>(word);
    return true;
}

// Rounds half away from zero (2.5 gives 3, -2.5 gives -3). NaN gives 0, and values beyond the i32
// range clamp to its ends, so later casts and products see no undefined conversion.
i32 RoundToI32(f64 value) {
    if (std::isnan(value)) return 0;
    const f64 rounded = value < 0 ? -std::floor(-value + 0.5) : std::floor(value + 0.5);
    if (rounded >= 2147483647.0) return INT32_MAX;
    if (rounded <= -2147483648.0) return INT32_MIN;
    return static_cast<i32>(rounded);
}

// Kind 4 on a segment or a switch: the roots playing the node seek. The values are copies: where a
// snapped seek lands is not written into the record, which the node's siblings read after it.
void SeekRoots(AuUniqueID nodeID, const AuActionExec& exec) {
    // Without a game object the ID is 0, which matches every object.
    const u32 gameObjID = exec.pGameObj ? exec.pGameObj->ID() : 0;
    const bool snap = (exec.flags & AU_EXEC_SEEK_SNAP) != 0;
    // A percent seek clamps its fraction to [0, 1]: 1.7 seeks to the end and -0.2 to the start.
    if (exec.flags & AU_EXEC_SEEK_PERCENT) {
        // NaN seeks to the start.
        f32 fraction = exec.seekPosition >= 0.0f ? std::fmin(exec.seekPosition, 1.0f) : 0.0f;
        MusicEngineSeekContextsByPercent(nodeID, gameObjID, exec.playingID, fraction, snap);
    } else {
        i32 ms = exec.seekMs;
        MusicEngineSeekContextsByTime(nodeID, gameObjID, exec.playingID, ms, snap);
    }
}

// A u32 count followed by `count` rows of at least `rowSize` bytes each: 7 when the record cannot
// hold them.
bool ReadCount(AuRecordCursor& cursor, u32 rowSize, u32& count) {
    // Count is read first, so Left covers only the rows. Dividing instead of multiplying count *
    // rowSize cannot overflow: 100 bytes left with 24-byte rows allows at most 4 rows.
    return cursor.Read(count) && cursor.Left() / rowSize >= count;
}

// An ascending ID list of a rule: 52 without memory.
AURESULT ReadIDList(AuRecordCursor& cursor, u32*& ids, u32& count) {
    // Rows of 4 bytes were checked by ReadCount, so the reads in the loop cannot run out. With
    // count 0, ids is left as it was (null after ReadRule's reset).
    if (!ReadCount(cursor, 4, count)) return AuResultBadHeader;
    if (count == 0) return AuResultSuccess;
    ids = static_cast<u32*>(AllocBytes(u64{count} * 4));
    if (!ids) return AuResultFail;
    for (u32 i = 0; i < count; ++i)
        cursor.Read(ids[i]);
    return AuResultSuccess;
}

// FreeBytes ignores null, and the reset nulls every pointer, so a rule may be freed twice or freed
// after a partial read.
void FreeRule(AuMusicTransitionRule& rule) {
    FreeBytes(rule.pSources);
    FreeBytes(rule.pDestinations);
    FreeBytes(rule.pTransitionSegment);
    rule = AuMusicTransitionRule{};
}

// The rule is reset first, so on any failure part-way through, its pointers hold only what this
// call allocated and the caller's FreeRule releases exactly that. The reads follow the record's
// field order; reordering them misreads every later field.
AURESULT ReadRule(AuRecordCursor& cursor, AuMusicTransitionRule& rule) {
    rule = AuMusicTransitionRule{};
    AURESULT result = ReadIDList(cursor, rule.pSources, rule.uNumSources);
    if (result == AuResultSuccess) result = ReadIDList(cursor, rule.pDestinations, rule.uNumDestinations);
    if (result != AuResultSuccess) return result;
    u32 syncType = 0, sourceOffset = 0, destOffset = 0;
    u8 postExit = 0, preEntry = 0, matchCue = 0, hasSegment = 0;
    u16 entryType = 0;
    if (!cursor.Read(rule.uSourceFadeMs) || !cursor.Read(rule.uSourceFadeCurve) ||
        !cursor.Read(sourceOffset) || !cursor.Read(syncType) || !cursor.Read(rule.uSourceCueFilter) ||
        !cursor.Read(postExit) || !cursor.Read(rule.uDestFadeMs) || !cursor.Read(rule.uDestFadeCurve) ||
        !cursor.Read(destOffset) || !cursor.Read(rule.uDestCueFilter) || !cursor.Read(rule.uJumpToID) ||
        !cursor.Read(entryType) || !cursor.Read(preEntry) || !cursor.Read(matchCue) ||
        !cursor.Read(hasSegment))
        return AuResultBadHeader;
    // Offsets arrive in milliseconds and become samples through the integer conversion.
    rule.uSourceFadeOffset = AuMusicMsToSamplesU32(sourceOffset);
    // Only the low 5 bits of the sync type are kept, and only the low 3 bits of the entry type
    // below.
    rule.uSyncType = syncType & 0x1F;
    rule.bPlayPostExit = postExit != 0;
    rule.uDestFadeOffset = AuMusicMsToSamplesU32(destOffset);
    rule.uDestEntryType = static_cast<u8>(entryType & 7);
    rule.bPlayPreEntry = preEntry != 0;
    rule.bMatchSourceCueName = matchCue != 0;
    // Without a transition segment the rule ends here, and pTransitionSegment stays null.
    if (!hasSegment) return AuResultSuccess;
    AuMusicTransitionSegment segment{};
    u32 inOffset = 0, outOffset = 0;
    u8 segPreEntry = 0, segPostExit = 0;
    if (!cursor.Read(segment.segmentID) || !cursor.Read(segment.uFadeInMs) ||
        !cursor.Read(segment.uFadeInCurve) || !cursor.Read(inOffset) || !cursor.Read(segment.uFadeOutMs) ||
        !cursor.Read(segment.uFadeOutCurve) || !cursor.Read(outOffset) || !cursor.Read(segPreEntry) ||
        !cursor.Read(segPostExit))
        return AuResultBadHeader;
    segment.uFadeInOffset = AuMusicMsToSamplesU32(inOffset);
    segment.uFadeOutOffset = AuMusicMsToSamplesU32(outOffset);
    segment.bPlayPreEntry = segPreEntry != 0;
    segment.bPlayPostExit = segPostExit != 0;
    // The segment is built on the stack and copied into a pool block only after every field has
    // been read, so a short record allocates nothing.
    rule.pTransitionSegment = static_cast<AuMusicTransitionSegment*>(AllocBytes(sizeof(segment)));
    if (!rule.pTransitionSegment) return AuResultFail;
    *rule.pTransitionSegment = segment;
    return AuResultSuccess;
}

// Only the low 16 bits of the plugin ID are compared.
bool IsMidiSource(const AuSourceInfo& info) {
    return (info.pluginID & 0xFFFF) == AU_MUSIC_SOURCE_MIDI;
}

} // namespace

// Rounds through RoundToI32: at 48000 Hz, 10.5 ms gives 0.0105 * 48000 = 504 samples.
i32 AuMusicMsToSamples(f64 ms) {
    return RoundToI32(ms * g_OutputTiming.uSampleRate * 0.001);
}

// The rate is divided by 1000 in integers before the product: at 44100 Hz, 100 ms gives 44 * 100 =
// 4400 samples.
u32 AuMusicMsToSamplesU32(u32 ms) {
    return g_OutputTiming.uSampleRate / 1000 * ms;
}

// ---- Music node ----

CAuMusicNode::~CAuMusicNode() {
    m_stingers.Term();
}

// The checks run in this order, so the first that fails decides the result: a child of a refused
// category that also has a parent reports the refused type.
AURESULT CAuMusicNode::CanAddChild(CAuNodeBase* child) {
    if (GetChildCount() >= AU_MUSIC_MAX_CHILDREN) return AuResultTooManyChildren;
    if (!AcceptsChild(child->Category())) return AuResultChildTypeRefused;
    if (child->Parent()) return AuResultChildHasParent;
    if (FindChild(child->key)) return AuResultAlreadyAChild;
    if (child == this) return AuResultCannotBeOwnChild;
    return AuResultSuccess;
}

// Kinds at or below Resume go to the engine: Stop and Pause to their own calls, any other such
// kind to resume. Every kind then goes on to the parent class's handling.
AURESULT CAuMusicNode::ExecuteAction(const AuActionExec& exec) {
    if (exec.kind <= AuActionExec_Resume) {
        // The fade's third field is 0 for actions.
        const AuMusicFade fade{exec.transitionTimeMs, exec.eCurve, 0};
        const u32 gameObjID = exec.pGameObj ? exec.pGameObj->ID() : 0;
        if (exec.kind == AuActionExec_Stop)
            MusicEngineStopContexts(key, gameObjID, fade, exec.playingID);
        else if (exec.kind == AuActionExec_Pause)
            MusicEnginePauseContexts(key, gameObjID, fade, exec.playingID);
        else
            MusicEngineResumeContexts(key, gameObjID, fade, exec.playingID);
    }
    return CAuParentNode::ExecuteAction(exec);
}

// The speed-refresh ID only carries a byte to the engine; out-of-range or non-finite values send
// 0.
AURESULT CAuMusicNode::SetAuProp(u8 id, f32 value, u32 arg1, u32 arg2) {
    if (id == AU_PROP_MUSIC_SPEED_REFRESH) {
        // A notification only: nothing is stored.
        MusicEngineRequestSpeedRefresh(
            std::isfinite(value) && value >= 0.0f && value <= 255.0f ? static_cast<u8>(value) : 0);
        return AuResultSuccess;
    }
    // Only the playback speed gets the change test below; every other ID goes straight to the
    // parent class.
    if (id != AuMusicParam_PlaybackSpeed) return CAuParentNode::SetAuProp(id, value, arg1, arg2);
    const AuPropValue* stored = m_props.GetValue(id);
    // An unchanged value returns early, so the engine is asked to refresh the speed only when the
    // value really changes.
    if (stored && stored->f == value) return AuResultSuccess;
    if (!stored && value == 0.0f) return AuResultSuccess; // an absent property counts as 0
    const AURESULT result = CAuParentNode::SetAuProp(id, value, arg1, arg2);
    // The refresh is requested only after the parent class has stored the value.
    if (result == AuResultSuccess) MusicEngineRequestSpeedRefresh(0);
    return result;
}

// Undoes the first `count` stingers, skipping those without a segment, as PrepareData prepared
// them.
void CAuMusicNode::UnprepareStingers(u32 count) {
    for (u32 i = 0; i < count; ++i)
        if (m_stingers[i].segmentID) UnprepareNodeByID(m_stingers[i].segmentID);
}

// Prepares in order: the node base, each stinger's segment, then the subclass's PrepareMore. A
// failure undoes in reverse what succeeded: if stinger 2 fails, stingers 0 and 1 and the base are
// unprepared and the error is returned.
AURESULT CAuMusicNode::PrepareData() {
    AURESULT result = CAuParentNode::PrepareData();
    if (result != AuResultSuccess) return result;
    for (u32 i = 0; i < m_stingers.Count(); ++i) {
        if (!m_stingers[i].segmentID) continue;
        result = PrepareNodeByID(m_stingers[i].segmentID);
        if (result == AuResultSuccess) continue;
        UnprepareStingers(i);
        CAuParentNode::UnPrepareData();
        return result;
    }
    result = PrepareMore();
    if (result != AuResultSuccess) {
        UnprepareStingers(m_stingers.Count());
        CAuParentNode::UnPrepareData();
    }
    return result;
}

// The reverse of PrepareData's order.
void CAuMusicNode::UnPrepareData() {
    UnprepareMore();
    UnprepareStingers(m_stingers.Count());
    CAuParentNode::UnPrepareData();
}

// Copies a node play into a music play; the game object ID is 0 without an object, and the fade's
// third field is 0.
AuMusicPlayParams AuMusicPlayParamsFrom(const AuNodePlayParams& params) {
    AuMusicPlayParams play;
    play.pGameObj = params.pGameObj;
    play.gameObjID = params.pGameObj ? params.pGameObj->ID() : 0;
    play.playingID = params.playingID;
    play.fade = AuMusicFade{params.transitionMs, params.eCurve, 0};
    for (u32 i = 0; i < 3; ++i)
        play.customWords[i] = params.customWords[i];
    play.pExternalSources = params.pExternalSources;
    return play;
}

// Music nodes without their own Play log and fail; segments override this.
AURESULT CAuMusicNode::Play(AuNodePlayParams&) {
    AuLog(AuLogLevel::Error, "music node %u: its playback contexts are not built; nothing plays", key);
    return AuResultFail;
}

// Multiplies the playback-speed property over the whole parent chain, including non-music
// ancestors; a node without the property leaves the product as it is. A node at 0.5 under a parent
// at 2.0 plays at 1.0.
f32 CAuMusicNode::PlaybackSpeed() noexcept {
    f32 speed = 1.0f;
    for (CAuNodeBase* node = this; node; node = node->Parent())
        if (const AuPropValue* value = node->Props().GetValue(AuMusicParam_PlaybackSpeed)) speed *= value->f;
    return speed;
}

// Only segments, playlists and switches take part in the climb of GetTimeSettings.
static bool IsMusicContainer(u32 category) {
    return category == AuNodeCategory_MusicSegment || category == AuNodeCategory_MusicPlaylist ||
           category == AuNodeCategory_MusicSwitch;
}

// Climbs through music container parents and returns the first node's own settings. A segment
// without its own under a playlist that has them gets the playlist's. When none has its own, it
// gets those of the topmost container reached, whatever they hold.
const AuMusicTimeSettings& CAuMusicNode::GetTimeSettings() {
    CAuMusicNode* topmost = this;
    for (CAuMusicNode* node = this; node;) {
        if (node->m_uMusicFlags & kOwnTimeSettings) return node->m_time;
        topmost = node;
        CAuNodeBase* parent = node->Parent();
        node = parent && IsMusicContainer(parent->Category()) ? static_cast<CAuMusicNode*>(parent) : nullptr;
    }
    return topmost->m_time;
}

// Returns false with tempo 0 when the node has no time settings of its own.
bool CAuMusicNode::GetTempo(f32& tempo) {
    const bool own = (m_uMusicFlags & kOwnTimeSettings) != 0;
    tempo = own ? m_time.fTempo : 0.0f;
    return own;
}

// The value comes from the property whether or not the flag is set; only the return tells whether
// the override is on.
bool CAuMusicNode::GetOverrideA(f32& value) {
    const AuPropValue* stored = m_props.GetValue(AU_PROP_MIDI_TEMPO_OVERRIDE);
    value = stored ? stored->f : 0.0f;
    return (m_uMusicFlags & kOverrideA) != 0;
}

bool CAuMusicNode::GetOverrideB(f32& value) {
    const AuPropValue* stored = m_props.GetValue(AU_PROP_MIDI_TARGET);
    value = stored ? stored->f : 0.0f;
    return (m_uMusicFlags & kOverrideB) != 0;
}

// Skips 4 bytes, then reads a flags byte whose bit 1 turns on override A and bit 2 override B.
AURESULT CAuMusicNode::SetMusicNodeParams(AuRecordCursor& cursor, bool present) {
    u8 flags = 0;
    if (!cursor.Skip(4) || !cursor.Read(flags)) return AuResultBadHeader;
    // Met again, only the effects are read: the effects-only read stops inside the node base part,
    // so nothing after it can be reached, and the first bank's children, times, stingers, rules and
    // playlist tree stand (a playing walk goes on over the same tree).
    if (present) return SetNodeBaseParams(cursor, true);
    // The own-time-settings bit is kept here, because the time block further down decides it.
    m_uMusicFlags = static_cast<u8>((m_uMusicFlags & kOwnTimeSettings) | ((flags >> 1) & 1 ? kOverrideA : 0) |
                                    ((flags >> 2) & 1 ? kOverrideB : 0));
    AURESULT result = SetNodeBaseParams(cursor, false);
    if (result == AuResultSuccess) result = SetChildren(cursor);
    if (result != AuResultSuccess) return result;
    // The time block follows the children in the record; all six fields are read before any is
    // applied.
    f64 gridPeriod = 0, gridOffset = 0;
    f32 tempo = 0;
    u8 beatsPerBar = 0, beatValue = 0, overrides = 0;
    if (!ReadF64(cursor, gridPeriod) || !ReadF64(cursor, gridOffset) || !cursor.Read(tempo) ||
        !cursor.Read(beatsPerBar) || !cursor.Read(beatValue) || !cursor.Read(overrides))
        return AuResultBadHeader;
    if (overrides) {
        const f64 rate = g_OutputTiming.uSampleRate;
        // A tempo or beat value of 0 has no beat: 0 samples rather than a division by zero.
        const f64 beat = tempo > 0.0f && beatValue ? 4.0 / beatValue * (60.0 / tempo) * rate : 0.0;
        const i32 beatSamples = RoundToI32(beat);
        m_time.fTempo = tempo;
        m_time.uBeatDuration = beatSamples > 0 ? static_cast<u32>(beatSamples) : 0;
        const u64 bar = u64{beatsPerBar} * m_time.uBeatDuration;
        // A bar longer than 32 bits clamps to UINT32_MAX.
        m_time.uBarDuration = bar > UINT32_MAX ? UINT32_MAX : static_cast<u32>(bar);
        // An endless period has no grid line, as a negative or NaN one has none.
        const i32 period = std::isfinite(gridPeriod) ? RoundToI32(rate * gridPeriod * 0.001) : 0;
        const i32 offset = RoundToI32(0.001 * rate * gridOffset);
        m_time.uGridPeriod = period > 0 ? static_cast<u32>(period) : 0;
        // A negative offset or period clamps to 0; a period of 0 makes GetSyncPosition step one
        // sample instead of dividing.
        m_time.uGridOffset = offset > 0 ? static_cast<u32>(offset) : 0;
        m_uMusicFlags |= kOwnTimeSettings;
    } else {
        m_uMusicFlags &= static_cast<u8>(~kOwnTimeSettings);
    }
    u32 count = 0;
    // Room for every stinger row is checked before the old list is cleared, so a short record
    // keeps the old stingers.
    if (!ReadCount(cursor, kStingerSize, count)) return AuResultBadHeader;
    m_stingers.Term();
    if (count == 0) return AuResultSuccess;
    if (!m_stingers.Grow(count)) return AuResultFail;
    for (u32 i = 0; i < count; ++i) {
        AuMusicStinger stinger{};
        // These reads cannot run out, as ReadCount checked room for count rows.
        cursor.Read(stinger.triggerID);
        cursor.Read(stinger.segmentID);
        cursor.Read(stinger.uSyncType);
        cursor.Read(stinger.uCueFilter);
        cursor.Read(stinger.uDontRepeatMs);
        cursor.Read(stinger.uLookAhead);
        m_stingers.AddLast(stinger);
    }
    return AuResultSuccess;
}

// ---- Segment ----

CAuSegmentNode* CAuSegmentNode::Create(u32 id) {
    return MakeNode<CAuSegmentNode>(id);
}

CAuSegmentNode::~CAuSegmentNode() {
    // Marker names are pool blocks and must be freed one by one.
    ClearMarkers();
}

// A null name is skipped by FreeBytes, so markers without names are fine.
void CAuSegmentNode::ClearMarkers() {
    for (AuMusicSegmentMarker& marker : m_markers)
        FreeBytes(marker.pszName);
    m_markers.Term();
}

// A seek on a segment is handled here and not passed on; the roots seek with copies of the values.
AURESULT CAuSegmentNode::ExecuteAction(const AuActionExec& exec) {
    if (exec.kind != AuActionExec_Seek) return CAuMusicNode::ExecuteAction(exec);
    SeekRoots(key, exec);
    return AuResultSuccess;
}

// A segment needs its markers to place the play, so one without markers is refused.
AURESULT CAuSegmentNode::Play(AuNodePlayParams& params) {
    if (m_markers.Count() == 0) {
        AuLog(AuLogLevel::Error, "music segment %u: a segment without markers cannot play", key);
        return AuResultFail;
    }
    auto* context = AuMusicNew<CAuSegmentChainCtx>(nullptr, *this);
    if (!context) return AuResultNoMemory;
    // This function holds its own reference across Start and Play; the Release below drops it,
    // leaving only what the sequencer or segment holds.
    context->AddRef();
    // The play starts at minus the entry cue value.
    AURESULT result = context->Start(-i64{EntryCue()});
    if (result == AuResultSuccess) result = context->Play(AuMusicPlayParamsFrom(params));
    // A refused play lets go of its segment, which holds the context.
    if (result != AuResultSuccess) context->SetStopped();
    // The sequencer holds an accepted play.
    context->Release();
    return result;
}

// Positions are samples after the entry cue; a p past the active duration has no sync point. The
// result is false when the point found lies past the active duration.
bool CAuSegmentNode::GetSyncPosition(i64 p, u32 syncType, u32 cueFilter, bool skipCurrent, i64& position) {
    const i64 active = ActiveDuration();
    if (p > active) return false;
    const i64 entry = EntryCue();
    const u32 count = m_markers.Count();
    switch (syncType) {
    case AuMusicSync_Immediate:
        position = p;
        return true;
    case AuMusicSync_NextGrid:
    case AuMusicSync_NextBar:
    case AuMusicSync_NextBeat: {
        const AuMusicTimeSettings& time = GetTimeSettings();
        const i64 period = syncType == AuMusicSync_NextGrid  ? time.uGridPeriod
                           : syncType == AuMusicSync_NextBar ? time.uBarDuration
                                                             : time.uBeatDuration;
        const i64 offset = syncType == AuMusicSync_NextGrid ? time.uGridOffset : 0;
        // With skipCurrent, a point at p itself cannot be chosen.
        const i64 q = skipCurrent ? p + 1 : p;
        i64 at;
        // Grid example: offset 1000 and q 500 give 1000. Beat example: period 24000 and q 30000
        // give (30000 / 24000 + 1) * 24000 = 48000; q exactly 48000 gives 72000, the next point
        // after it.
        if (period == 0)
            at = q + 1;
        else if (offset > q)
            at = offset;
        else
            at = offset + ((q - offset) / period + 1) * period;
        if (at > active) return false;
        position = at;
        return true;
    }
    case AuMusicSync_NextMarker:
        // Marker positions are absolute, so they are compared with entry + p. Without a match the
        // exit (the active end) is returned; with skipCurrent the entry cue is passed over.
        for (u32 i = skipCurrent ? 1 : 0; i < count; ++i) {
            const AuMusicSegmentMarker& marker = m_markers[i];
            if (marker.lPosition >= entry + p && (cueFilter == 0 || marker.uID == cueFilter)) {
                position = marker.lPosition - entry;
                return true;
            }
        }
        position = active;
        return true;
    case AuMusicSync_NextUserMarker:
        // The first and last markers are not considered, and a marker must lie strictly after p.
        for (u32 i = 1; i + 1 < count; ++i) {
            const AuMusicSegmentMarker& marker = m_markers[i];
            if (marker.lPosition > entry + p && (cueFilter == 0 || marker.uID == cueFilter)) {
                position = marker.lPosition - entry;
                return true;
            }
        }
        return false;
    case AuMusicSync_EntryCue:
        // The entry cue can only be synced at the very start.
        if (p != 0 || skipCurrent) return false;
        position = 0;
        return true;
    case AuMusicSync_ExitCue:
        position = active;
        return true;
    default:
        return false;
    }
}

// The source position wraps into the active span: active 1000 and source -250 give -250 % 1000 =
// -250, then 750. Entry types 2 and 3 pick a random marker at or after that place; type 3 never
// starts at the entry cue.
i64 CAuSegmentNode::EntryPosition(const AuMusicTransitionRule& rule, i64 sourcePosition, u32 sourceCue,
                                  u32& markerID) const {
    const i64 active = ActiveDuration();
    i64 position = active > 0 ? sourcePosition % active : 0;
    if (position < 0) position += active;
    markerID = 0;
    const u32 count = m_markers.Count();
    const u8 type = rule.uDestEntryType & 7;
    // Type 0 from position 0 reports the entry cue's ID.
    if (type == 0 && sourcePosition == 0 && count) markerID = m_markers[0].uID;
    if ((type != 2 && type != 3) || count == 0) return position;
    // When cue names must match, the source's cue is the filter; otherwise the rule's filter,
    // where 0 takes any.
    const u32 filter = rule.bMatchSourceCueName ? sourceCue : rule.uDestCueFilter;
    const i64 entry = EntryCue();
    u32 first = type == 3 ? 1 : 0;
    // Skips markers before the wrapped position; the exit cue is never a candidate.
    while (first < count && m_markers[first].lPosition - entry < position)
        ++first;
    // The candidates: from there up to the exit cue, those of the filter's ID; the entry cue
    // whatever its ID when the scan starts at it.
    const auto candidate = [&](u32 i) { return filter == 0 || m_markers[i].uID == filter || i == 0; };
    u32 candidates = 0;
    for (u32 i = first; i + 1 < count; ++i)
        if (candidate(i)) ++candidates;
    // No candidate falls back to the entry cue at 0.
    if (candidates == 0) {
        markerID = m_markers[0].uID;
        return 0;
    }
    // Picks the pick-th candidate in marker order.
    u32 pick = static_cast<u32>(rand()) % candidates;
    for (u32 i = first; i + 1 < count; ++i) {
        if (!candidate(i)) continue;
        if (pick-- == 0) {
            markerID = m_markers[i].uID;
            return m_markers[i].lPosition - entry;
        }
    }
    return position;
}

// Among the entry cue and the user markers (not the exit cue), the one nearest entry + p; on equal
// distance the earlier one is kept. Fewer than two markers give 0. The result is relative to the
// entry cue.
i64 CAuSegmentNode::ClosestMarker(i64 p) const {
    const u32 count = m_markers.Count();
    if (count < 2) return 0;
    const i64 entry = EntryCue();
    i64 best = m_markers[0].lPosition;
    for (u32 i = 1; i + 1 < count; ++i) {
        const i64 at = m_markers[i].lPosition;
        const i64 distance = at - (entry + p) < 0 ? entry + p - at : at - (entry + p);
        const i64 bestDistance = best - (entry + p) < 0 ? entry + p - best : best - (entry + p);
        if (distance < bestDistance) best = at;
    }
    return best - entry;
}

// A node met again reads only its music parameters. A new one reads its duration, then its
// markers, each with a null-terminated copy of its name.
AURESULT CAuSegmentNode::SetInitialValues(const u8* payload, u32 size, bool present) {
    AuRecordCursor cursor(payload, size);
    AURESULT result = SetMusicNodeParams(cursor, present);
    if (result != AuResultSuccess || present) return result;
    f64 duration = 0;
    u32 count = 0;
    // A marker takes at least 16 bytes: ID, position and name length.
    if (!ReadF64(cursor, duration) || !ReadCount(cursor, 16, count)) return AuResultBadHeader;
    // Duration in ms becomes samples.
    m_lDuration = AuMusicMsToSamples(duration);
    // Room for the rows is checked before the old markers go, as with stingers.
    ClearMarkers();
    if (count == 0) return AuResultSuccess;
    if (!m_markers.Grow(count)) return AuResultNoMemory;
    for (u32 i = 0; i < count; ++i) {
        AuMusicSegmentMarker marker{};
        f64 position = 0;
        u32 length = 0;
        if (!cursor.Read(marker.uID) || !ReadF64(cursor, position) || !cursor.Read(length)) {
            ClearMarkers();
            return AuResultBadHeader;
        }
        // A name of zero bytes leaves pszName null.
        const u8* name = cursor.Take(length);
        if (!name) {
            ClearMarkers();
            return AuResultBadHeader;
        }
        marker.lPosition = AuMusicMsToSamples(position);
        if (length) {
            marker.pszName = static_cast<char*>(AllocBytes(u64{length} + 1));
            if (!marker.pszName) {
                ClearMarkers();
                return AuResultFail;
            }
            memcpy(marker.pszName, name, length);
            marker.pszName[length] = '\0';
        }
        // The marker is in the list before the negative test, so ClearMarkers frees its name too.
        m_markers.AddLast(marker);
        if (marker.lPosition < 0) {
            ClearMarkers();
            return AuResultFail;
        }
    }
    // The cues bound what plays: an exit before the entry or past the end leaves no sane span.
    const i32 entry = m_markers[0].lPosition;
    const i32 exit = m_markers[count - 1].lPosition;
    if (exit < entry || exit > m_lDuration) {
        ClearMarkers();
        return AuResultFail;
    }
    return AuResultSuccess;
}

// ---- Transition rules ----

CAuMusicTransNode::~CAuMusicTransNode() {
    ClearRules();
}

namespace {

// Lists are ascending as written; one that is not is still searched within its bounds.
bool ListHolds(const u32* ids, u32 count, u32 id) {
    // A list whose first ID is AU_MUSIC_ANY_ID matches every ID. Otherwise a lower-bound binary
    // search: for [3, 7, 9] and ID 7, low ends at 1 and matches.
    if (count == 0) return false;
    if (ids[0] == AU_MUSIC_ANY_ID) return true;
    u32 low = 0;
    u32 high = count;
    while (low < high) {
        const u32 mid = low + (high - low) / 2;
        if (ids[mid] < id)
            low = mid + 1;
        else
            high = mid;
    }
    return low < count && ids[low] == id;
}

} // namespace

// Scans from the last rule to the first, so a later rule wins over an earlier one. Without a match
// it falls back to the first rule, or to the engine's default when the node has none.
const AuMusicTransitionRule* CAuMusicTransNode::GetTransitionRule(AuUniqueID source,
                                                                  AuUniqueID destination) const {
    for (u32 i = m_rules.Count(); i-- > 0;) {
        const AuMusicTransitionRule& rule = m_rules[i];
        if (ListHolds(rule.pSources, rule.uNumSources, source) &&
            ListHolds(rule.pDestinations, rule.uNumDestinations, destination))
            return &rule;
    }
    return m_rules.Count() ? &m_rules[0] : MusicEngineDefaultRule();
}

// Like the overload above, but a source or destination also matches through any ancestor between
// its node and this container that a list names.
const AuMusicTransitionRule*
CAuMusicTransNode::GetTransitionRule(AuUniqueID sourceID, CAuNodeBase* sourceNode, AuUniqueID destinationID,
                                     CAuNodeBase* destinationNode, bool& throughPlaylist) const {
    throughPlaylist = false;
    // The node's ancestors up to this container, not counting it.
    const auto throughAncestors = [this](const u32* ids, u32 count, CAuNodeBase* node, bool* playlist) {
        for (CAuNodeBase* above = node ? node->Parent() : nullptr; above && above != this;
             above = above->Parent()) {
            if (!ListHolds(ids, count, above->key)) continue;
            // Only a destination matched through a playlist ancestor sets throughPlaylist; source
            // matches pass null.
            if (playlist) *playlist = above->Category() == AuNodeCategory_MusicPlaylist;
            return true;
        }
        return false;
    };
    for (u32 i = m_rules.Count(); i-- > 0;) {
        const AuMusicTransitionRule& rule = m_rules[i];
        // Rules with an empty source or destination list are skipped here, although they still
        // serve as the fallback when first.
        if (rule.uNumSources == 0 || rule.uNumDestinations == 0) continue;
        if (!ListHolds(rule.pSources, rule.uNumSources, sourceID) &&
            !throughAncestors(rule.pSources, rule.uNumSources, sourceNode, nullptr))
            continue;
        bool playlist = false;
        if (!ListHolds(rule.pDestinations, rule.uNumDestinations, destinationID) &&
            !throughAncestors(rule.pDestinations, rule.uNumDestinations, destinationNode, &playlist))
            continue;
        throughPlaylist = playlist;
        return &rule;
    }
    return m_rules.Count() ? &m_rules[0] : MusicEngineDefaultRule();
}

// Frees each rule's blocks before the list itself goes.
void CAuMusicTransNode::ClearRules() {
    for (AuMusicTransitionRule& rule : m_rules)
        FreeRule(rule);
    m_rules.Term();
}

AURESULT CAuMusicTransNode::SetRules(AuRecordCursor& cursor) {
    u32 count = 0;
    // A rule takes at least 8 + 55 bytes: its two counts and its fixed fields.
    if (!ReadCount(cursor, 63, count)) return AuResultBadHeader;
    // The old rules go only after room for the new ones was checked.
    ClearRules();
    if (count == 0) return AuResultSuccess;
    if (!m_rules.Grow(count)) return AuResultFail;
    for (u32 i = 0; i < count; ++i) {
        // Left uninitialised because ReadRule resets it first, so FreeRule after a failure frees
        // only what was read.
        AuMusicTransitionRule rule;
        const AURESULT result = ReadRule(cursor, rule);
        if (result != AuResultSuccess) {
            FreeRule(rule);
            ClearRules();
            return result;
        }
        m_rules.AddLast(rule);
    }
    return AuResultSuccess;
}

// Prepares each rule's transition segment. A failure at rule i unprepares those of rules 0 to i-1
// and returns that error.
AURESULT CAuMusicTransNode::PrepareMore() {
    for (u32 i = 0; i < m_rules.Count(); ++i) {
        const AuMusicTransitionSegment* segment = m_rules[i].pTransitionSegment;
        if (!segment || !segment->segmentID) continue;
        const AURESULT result = PrepareNodeByID(segment->segmentID);
        if (result == AuResultSuccess) continue;
        for (u32 done = 0; done < i; ++done)
            if (const AuMusicTransitionSegment* s = m_rules[done].pTransitionSegment; s && s->segmentID)
                UnprepareNodeByID(s->segmentID);
        return result;
    }
    return AuResultSuccess;
}

// Unprepares every transition segment, matching PrepareMore.
void CAuMusicTransNode::UnprepareMore() {
    for (const AuMusicTransitionRule& rule : m_rules)
        if (rule.pTransitionSegment && rule.pTransitionSegment->segmentID)
            UnprepareNodeByID(rule.pTransitionSegment->segmentID);
}

// ---- Switch container ----

CAuSwitchMusicNode* CAuSwitchMusicNode::Create(u32 id) {
    return MakeNode<CAuSwitchMusicNode>(id);
}

CAuSwitchMusicNode::~CAuSwitchMusicNode() {
    // A node destroyed while prepared by game syncs no longer hears the prepared values.
    if (m_uPrepareCount && m_uDepth == 1 && g_pStateMgr) UnsubscribePrepare(m_pGroupIDs[0], m_pGroupTypes[0]);
    ClearGroups();
}

// The pointers are nulled and the sizes zeroed, so a second call or the destructor frees nothing
// twice.
void CAuSwitchMusicNode::ClearGroups() {
    FreeBytes(m_pGroupIDs);
    FreeBytes(m_pGroupTypes);
    FreeBytes(m_pTree);
    m_pGroupIDs = nullptr;
    m_pGroupTypes = nullptr;
    m_pTree = nullptr;
    m_uDepth = 0;
    m_uTreeSize = 0;
}

AURESULT CAuSwitchMusicNode::ExecuteAction(const AuActionExec& exec) {
    if (exec.kind != AuActionExec_Seek) return CAuMusicNode::ExecuteAction(exec);
    SeekRoots(key, exec);
    return AuResultSuccess;
}

// The switch byte is stored here and not passed on; out of range or NaN gives 0.
AURESULT CAuSwitchMusicNode::SetAuProp(u8 id, f32 value, u32 arg1, u32 arg2) {
    if (id != AU_PROP_MUSIC_SWITCH_BYTE) return CAuMusicTransNode::SetAuProp(id, value, arg1, arg2);
    m_uSwitchByte = std::isfinite(value) && value >= 0.0f && value <= 255.0f ? static_cast<u8>(value) : 0;
    return AuResultSuccess;
}

// After rules come a continue-playback byte, the group count, every group ID, then every group
// type, then the tree's size, decision mode and bytes.
AURESULT CAuSwitchMusicNode::SetInitialValues(const u8* payload, u32 size, bool present) {
    AuRecordCursor cursor(payload, size);
    AURESULT result = SetMusicNodeParams(cursor, present);
    if (result != AuResultSuccess || present) return result;
    if ((result = SetRules(cursor)) != AuResultSuccess) return result;
    u8 continuePlayback = 0;
    u32 depth = 0;
    // A group takes 5 bytes: its ID and its type.
    if (!cursor.Read(continuePlayback) || !ReadCount(cursor, 5, depth)) return AuResultBadHeader;
    m_bContinuePlayback = continuePlayback != 0;
    ClearGroups();
    if (depth) {
        m_pGroupIDs = static_cast<u32*>(AllocBytes(u64{depth} * 4));
        m_pGroupTypes = static_cast<u8*>(AllocBytes(depth));
        if (!m_pGroupIDs || !m_pGroupTypes) return AuResultNoMemory;
        m_uDepth = depth;
        for (u32 i = 0; i < depth; ++i)
            cursor.Read(m_pGroupIDs[i]);
        for (u32 i = 0; i < depth; ++i)
            cursor.Read(m_pGroupTypes[i]);
    }
    u32 treeSize = 0;
    if (!cursor.Read(treeSize) || !cursor.Read(m_uDecisionMode)) return AuResultBadHeader;
    // The tree bytes are taken before anything is copied; a size of 0 leaves m_pTree null.
    const u8* tree = cursor.Take(treeSize);
    if (!tree) return AuResultBadHeader;
    if (treeSize) {
        m_pTree = static_cast<u8*>(AllocBytes(treeSize));
        if (!m_pTree) return AuResultNoMemory;
        memcpy(m_pTree, tree, treeSize);
        m_uTreeSize = treeSize;
    }
    // The mode is set before the tree is handed over.
    m_tree.SetMode(m_uDecisionMode);
    // A tree that does not hold together for the groups fails the record (7).
    return m_tree.SetTree(tree, treeSize, depth);
}

// ---- Playlist container ----

CAuPlaylistMusicNode* CAuPlaylistMusicNode::Create(u32 id) {
    return MakeNode<CAuPlaylistMusicNode>(id);
}

CAuPlaylistMusicNode::~CAuPlaylistMusicNode() {
    FreeChildren(m_root);
}

// Depth-first: each child's subtree is freed before the child. The reader bounds nesting at
// kMaxPlaylistDepth, which bounds this recursion. The group's state object is destroyed as well.
void CAuPlaylistMusicNode::FreeChildren(AuMusicPlaylistItem& group) {
    for (AuMusicPlaylistItem* child : group.children) {
        FreeChildren(*child);
        DeleteInPool(child);
    }
    group.children.Term();
    if (group.pState) group.pState->Destroy();
    group.pState = nullptr;
}

// Frees the tree and counts one more replacement in m_uTreeGeneration, then puts the root back to
// its defaults: no segment, one loop, the default weight, shuffle on.
void CAuPlaylistMusicNode::ResetRoot() {
    FreeChildren(m_root);
    ++m_uTreeGeneration;
    m_root.bHasSegment = false;
    m_root.segmentID = 0;
    m_root.uItemID = 0;
    m_root.uLevelMode = 0;
    m_root.uLoopCount = 1;
    m_root.iLoopMin = m_root.iLoopMax = 0;
    m_root.uWeight = AU_MUSIC_DEFAULT_WEIGHT;
    m_root.uAvoidRepeat = 0;
    m_root.bShuffle = true;
    m_root.bWeighted = false;
}

// A playlist refuses seeks; every other kind goes to the music node.
AURESULT CAuPlaylistMusicNode::ExecuteAction(const AuActionExec& exec) {
    if (exec.kind == AuActionExec_Seek) return AuResultFail;
    return CAuMusicNode::ExecuteAction(exec);
}

namespace {

// Fields in record order; `unused` is read to keep the layout and then dropped.
struct PlaylistItemFields {
    u32 segmentID, itemID, childCount, levelMode;
    u16 loopCount;
    i16 loopMin, loopMax;
    u32 weight;
    u16 avoidRepeat;
    u8 unused, shuffle;
};

// The read order is the row layout; reordering it misreads every row.
bool ReadItemFields(AuRecordCursor& cursor, PlaylistItemFields& f) {
    return cursor.Read(f.segmentID) && cursor.Read(f.itemID) && cursor.Read(f.childCount) &&
           cursor.Read(f.levelMode) && cursor.Read(f.loopCount) && ReadI16(cursor, f.loopMin) &&
           ReadI16(cursor, f.loopMax) && cursor.Read(f.weight) && cursor.Read(f.avoidRepeat) &&
           cursor.Read(f.unused) && cursor.Read(f.shuffle);
}

// Loop and weight fields apply to every item; level mode, avoid-repeat and shuffle only to groups
// (segment ID 0), and leaves keep their defaults.
void ApplyItemFields(const PlaylistItemFields& f, AuMusicPlaylistItem& item) {
    item.segmentID = f.segmentID;
    item.uItemID = f.itemID;
    item.uLoopCount = f.loopCount;
    item.iLoopMin = f.loopMin;
    item.iLoopMax = f.loopMax;
    item.uWeight = f.weight;
    if (f.segmentID == 0) {
        item.uLevelMode = f.levelMode;
        item.uAvoidRepeat = f.avoidRepeat;
        item.bShuffle = f.shuffle != 0;
    }
}

} // namespace

// The first row is the root; each group's child count says how many of the following rows belong
// to it, depth first. Rows are read without checks after the first ReadCount.
AURESULT CAuPlaylistMusicNode::SetInitialValues(const u8* payload, u32 size, bool present) {
    AuRecordCursor cursor(payload, size);
    AURESULT result = SetMusicNodeParams(cursor, present);
    if (result != AuResultSuccess || present) return result;
    if ((result = SetRules(cursor)) != AuResultSuccess) return result;
    u32 count = 0;
    if (!ReadCount(cursor, kPlaylistItemSize, count)) return AuResultBadHeader;
    ResetRoot();
    if (count == 0) return AuResultSuccess;

    PlaylistItemFields fields{};
    ReadItemFields(cursor, fields);
    ApplyItemFields(fields, m_root);
    // The root takes the group fields even when its row names a segment.
    m_root.uLevelMode = fields.levelMode;
    m_root.uAvoidRepeat = fields.avoidRepeat;
    m_root.bShuffle = fields.shuffle != 0;
    // The open groups and how many items each still waits for; the root first.
    struct Open {
        AuMusicPlaylistItem* group;
        u32 left;
    };
    // An explicit stack of open groups, so the tree's depth costs no thread stack.
    Open stack[kMaxPlaylistDepth];
    u32 depth = 0;
    stack[depth++] = Open{&m_root, fields.childCount};
    u32 read = 1;
    result = AuResultSuccess;
    // Finished groups are popped. A group that still waits when every row has been read means the
    // counts disagree.
    while (depth > 0 && result == AuResultSuccess) {
        Open& top = stack[depth - 1];
        if (top.left == 0) {
            --depth;
            continue;
        }
        if (read == count) {
            AuLog(AuLogLevel::Error, "bank: playlist %u: its groups name more items than it holds", key);
            result = AuResultBadHeader;
            break;
        }
        ReadItemFields(cursor, fields);
        ++read;
        --top.left;
        AuMusicPlaylistItem* item = NewInPool<AuMusicPlaylistItem>();
        if (!item) {
            result = AuResultFail;
            break;
        }
        ApplyItemFields(fields, *item);
        if (!top.group->children.AddLast(item)) {
            DeleteInPool(item);
            result = AuResultFail;
            break;
        }
        // One item with a weight other than the default makes its group weighted.
        if (item->uWeight != AU_MUSIC_DEFAULT_WEIGHT) top.group->bWeighted = true;
        // A segment makes every open group above it have a segment: a segment at depth 3 marks the
        // root and both groups between.
        if (item->segmentID != 0)
            for (u32 i = 0; i < depth; ++i)
                stack[i].group->bHasSegment = true;
        // Only a group with children is opened; a group with no children stays an empty item.
        if (item->segmentID == 0 && fields.childCount) {
            if (depth == kMaxPlaylistDepth) {
                AuLog(AuLogLevel::Error, "bank: playlist %u: groups nested deeper than %u", key,
                      kMaxPlaylistDepth);
                result = AuResultBadHeader;
                break;
            }
            stack[depth++] = Open{item, fields.childCount};
        }
    }
    // Rows left over after the root's tree closed are refused.
    if (result == AuResultSuccess && read != count) {
        AuLog(AuLogLevel::Error, "bank: playlist %u: %u items lie outside its tree", key, count - read);
        result = AuResultBadHeader;
    }
    // Any failure leaves the root reset, not a partial tree.
    if (result != AuResultSuccess) ResetRoot();
    return result;
}

// ---- Track ----

CAuTrackNode* CAuTrackNode::Create(u32 id) {
    return MakeNode<CAuTrackNode>(id);
}

CAuTrackNode::~CAuTrackNode() {
    ClearSources();
    ClearAutomations();
    m_clips.Term();
    // DeleteInPool ignores a null m_pSwitch.
    DeleteInPool(m_pSwitch);
}

void CAuTrackNode::ClearSources() {
    for (SourceEntry& entry : m_sources)
        DeleteInPool(entry.pInfo);
    m_sources.Term();
}

void CAuTrackNode::ClearAutomations() {
    for (AuMusicClipAutomation& automation : m_automations)
        FreeBytes(automation.pPoints);
    m_automations.Term();
}

// A linear search by source ID; null when none matches.
AuSourceInfo* CAuTrackNode::FindSource(u32 sourceID) const {
    for (const SourceEntry& entry : m_sources)
        if (entry.sourceID == sourceID) return entry.pInfo;
    return nullptr;
}

// MIDI sources need no look-ahead.
u32 CAuTrackNode::SourceLookAhead(const AuSourceInfo& source) const {
    return IsMidiSource(source) ? 0 : m_uLookAhead;
}

// Random tracks choose uniformly with rand(); sequence tracks step to the next sub-track and wrap
// (3 sub-tracks, last 2, gives 0); any other type uses sub-track 0.
u32 CAuTrackNode::ChooseSubTrack() {
    const u32 count = m_uNumSubTracks;
    if (m_uTrackType == AU_MUSIC_TRACK_RANDOM) return count ? static_cast<u32>(rand()) % count : 0;
    if (m_uTrackType != AU_MUSIC_TRACK_SEQUENCE) return 0;
    m_uLastSubTrack = count && m_uLastSubTrack + 1 < count ? m_uLastSubTrack + 1 : 0;
    return m_uLastSubTrack;
}

// The largest look-ahead still owed by a streamed clip at `position`, over the given sub-track or
// all of them. Example: look-ahead 4800 and a clip starting 1000 samples on give 3800.
u32 CAuTrackNode::LookAheadNeeded(i64 position, u32 subTrack) const {
    i64 needed = 0;
    for (const AuMusicTrackClip& clip : m_clips) {
        if (subTrack != kAllSubTracks && clip.uSubTrack != subTrack) continue;
        const AuSourceInfo* source = FindSource(clip.sourceID);
        if (!source || source->StorageKind() != AuSourceStorage_Streamed) continue;
        // A clip already over needs nothing; prefetched data covers a clip still to come (or
        // starting right there) that plays from its source's beginning, as the track context
        // schedules it.
        if (i64{clip.lStart} + clip.lDuration <= position) continue;
        if (clip.lStart >= position && clip.lSourceOffset == 0 && (source->flags & AU_SOURCE_STREAM_TYPE_1))
            continue;
        const i64 until = clip.lStart > position ? clip.lStart - position : 0;
        const i64 left = i64{SourceLookAhead(*source)} - until;
        if (left > needed) needed = left;
    }
    // needed starts at 0 and only grows up to a u32 look-ahead, so the cast keeps its value.
    return static_cast<u32>(needed);
}

AURESULT CAuTrackNode::Play(AuNodePlayParams&) {
    AuLog(AuLogLevel::Error, "music track %u: a track plays through its segment only", key);
    return AuResultFail;
}

// Prepares each source's media; a failure at source i unprepares sources 0 to i-1 and returns that
// error.
AURESULT CAuTrackNode::PrepareData() {
    for (u32 i = 0; i < m_sources.Count(); ++i) {
        const AURESULT result = m_sources[i].pInfo->PrepareMedia();
        if (result == AuResultSuccess) continue;
        for (u32 done = 0; done < i; ++done)
            m_sources[done].pInfo->UnprepareMedia();
        return result;
    }
    return AuResultSuccess;
}

void CAuTrackNode::UnPrepareData() {
    for (SourceEntry& entry : m_sources)
        entry.pInfo->UnprepareMedia();
}

// Appends each source to arg1 and stops at the first that fails.
bool CAuTrackNode::NotifyChildren(void* arg1, void*, u32, u32, u32) {
    for (const SourceEntry& entry : m_sources)
        if (!CAuSound::AppendStreamedSource(arg1, *entry.pInfo)) return false;
    return true;
}

// False as soon as a source with a non-zero storage kind has no data; true otherwise.
bool CAuTrackNode::NeedsReread() const {
    for (const SourceEntry& entry : m_sources)
        if (entry.pInfo->StorageKind() != 0 && !entry.pInfo->pData) return false;
    return true;
}

// A source record takes at least 14 bytes. A source ID met twice in one record is read but
// dropped, and the first one is kept.
AURESULT CAuTrackNode::ReadSources(AuRecordCursor& cursor) {
    u32 count = 0;
    // A source record takes at least 14 bytes.
    if (!ReadCount(cursor, 14, count)) return AuResultBadHeader;
    ClearSources();
    for (u32 i = 0; i < count; ++i) {
        AuBankSourceRecord record;
        const AURESULT result = CAuBankMgr::LoadSource(cursor, record);
        if (result != AuResultSuccess) return result;
        if (FindSource(record.sourceID)) continue;
        AuSourceInfo* info = NewInPool<AuSourceInfo>();
        if (!info) return AuResultFail;
        // The entry is in the list before the record is applied, so ClearSources can reach the
        // info.
        if (!m_sources.AddLast(SourceEntry{record.sourceID, info})) {
            DeleteInPool(info);
            return AuResultFail;
        }
        record.ApplyTo(*info);
    }
    return AuResultSuccess;
}

// Start is the play time plus the begin trim; duration is the source length plus the end trim
// minus the begin trim. Example at 48000 Hz: play 1000 ms, begin trim 200, end trim -300, source
// 2000 give start 57600, duration 72000 and offset 9600.
AURESULT CAuTrackNode::ReadClips(AuRecordCursor& cursor) {
    u32 count = 0;
    if (!ReadCount(cursor, kClipSize, count)) return AuResultBadHeader;
    m_clips.Term();
    for (u32 i = 0; i < count; ++i) {
        u32 subTrack = 0, sourceID = 0;
        f64 playAt = 0, beginTrim = 0, endTrim = 0, sourceDuration = 0;
        cursor.Read(subTrack);
        cursor.Read(sourceID);
        ReadF64(cursor, playAt);
        ReadF64(cursor, beginTrim);
        ReadF64(cursor, endTrim);
        ReadF64(cursor, sourceDuration);
        AuMusicTrackClip clip{};
        clip.uSubTrack = subTrack;
        clip.sourceID = sourceID;
        clip.lStart = AuMusicMsToSamples(playAt + beginTrim);
        clip.lDuration = AuMusicMsToSamples(endTrim + sourceDuration - beginTrim);
        clip.lSourceDuration = AuMusicMsToSamples(sourceDuration);
        // Without a source length there is nothing to wrap the trim into: its voice would loop
        // an empty source.
        if (clip.lDuration <= 0 || clip.lSourceDuration <= 0) continue;
        // A negative trim wraps into the source: -500 ms on a 2000 ms source gives -24000 % 96000
        // = -24000, then 72000.
        const i32 wrapped = AuMusicMsToSamples(beginTrim) % clip.lSourceDuration;
        clip.lSourceOffset = wrapped < 0 ? wrapped + clip.lSourceDuration : wrapped;
        if (!m_clips.AddLast(clip)) return AuResultFail;
    }
    return AuResultSuccess;
}

// Each automation names a clip index and a type, then its points.
AURESULT CAuTrackNode::ReadAutomations(AuRecordCursor& cursor) {
    u32 count = 0;
    if (!ReadCount(cursor, 12, count)) return AuResultBadHeader;
    ClearAutomations();
    if (count && !m_automations.Grow(count)) return AuResultFail;
    for (u32 i = 0; i < count; ++i) {
        AuMusicClipAutomation automation{};
        if (!cursor.Read(automation.uClipIndex) || !cursor.Read(automation.uType) ||
            !ReadCount(cursor, kPointSize, automation.uNumPoints))
            return AuResultBadHeader;
        if (automation.uNumPoints) {
            automation.pPoints =
                static_cast<AuCurvePoint*>(AllocBytes(u64{automation.uNumPoints} * sizeof(AuCurvePoint)));
            if (!automation.pPoints) return AuResultFail;
            for (u32 p = 0; p < automation.uNumPoints; ++p) {
                f32 seconds = 0;
                AuCurvePoint& point = automation.pPoints[p];
                cursor.Read(seconds);
                cursor.Read(point.y);
                cursor.Read(point.interpolation);
                // Point times arrive in seconds and are stored as sample counts: 0.5 s at 48000 Hz
                // gives 24000.
                point.x = static_cast<f32>(RoundToI32(f64(seconds) * g_OutputTiming.uSampleRate));
            }
        }
        m_automations.AddLast(automation);
    }
    return AuResultSuccess;
}

// Leaving the switch type frees the switch parameters. Becoming a switch keeps existing parameters
// or makes new ones whose sync type starts at 8.
AURESULT CAuTrackNode::SetTrackType(u8 type) {
    if (type != AU_MUSIC_TRACK_SWITCH) {
        DeleteInPool(m_pSwitch);
        m_pSwitch = nullptr;
    } else if (!m_pSwitch) {
        m_pSwitch = NewInPool<AuMusicSwitchTrackParams>();
        if (!m_pSwitch) return AuResultNoMemory;
        m_pSwitch->uSyncType = 8;
    }
    m_uTrackType = type;
    return AuResultSuccess;
}

// Needs m_pSwitch, which SetTrackType makes for switch tracks before this is called. The values
// list is checked at 4 bytes each before it is rebuilt.
AURESULT CAuTrackNode::ReadSwitchParams(AuRecordCursor& cursor) {
    AuMusicSwitchTrackParams& s = *m_pSwitch;
    u32 count = 0;
    if (!cursor.Read(s.uGroupType) || !cursor.Read(s.uGroupID) || !cursor.Read(s.uDefaultValue) ||
        !ReadCount(cursor, 4, count))
        return AuResultBadHeader;
    s.subTrackValues.Term();
    if (count && !s.subTrackValues.Grow(count)) return AuResultNoMemory;
    for (u32 i = 0; i < count; ++i) {
        u32 value = 0;
        cursor.Read(value);
        s.subTrackValues.AddLast(value);
    }
    u32 outOffset = 0, inOffset = 0, syncType = 0;
    if (!cursor.Read(s.uFadeOutMs) || !cursor.Read(s.uFadeOutCurve) || !cursor.Read(outOffset) ||
        !cursor.Read(syncType) || !cursor.Read(s.uCueFilter) || !cursor.Read(s.uFadeInMs) ||
        !cursor.Read(s.uFadeInCurve) || !cursor.Read(inOffset))
        return AuResultBadHeader;
    s.uFadeOutOffset = AuMusicMsToSamplesU32(outOffset);
    s.uFadeInOffset = AuMusicMsToSamplesU32(inOffset);
    s.uSyncType = syncType & 0x1F;
    return AuResultSuccess;
}

// Sources, clips, the sub-track count and automations are read even when the track is met again;
// only after the node base does a repeat stop. Flag bit 2 sets the MIDI target override and bit 1
// the MIDI tempo override.
AURESULT CAuTrackNode::SetInitialValues(const u8* payload, u32 size, bool present) {
    AuRecordCursor cursor(payload, size);
    u8 flags = 0;
    if (!cursor.Skip(4) || !cursor.Read(flags)) return AuResultBadHeader;
    m_uTrackFlags = static_cast<u8>(((flags >> 2) & 1 ? kOverrideMidiTarget : 0) |
                                    ((flags >> 1) & 1 ? kOverrideMidiTempo : 0));
    AURESULT result = ReadSources(cursor);
    if (result == AuResultSuccess) result = ReadClips(cursor);
    if (result != AuResultSuccess) return result;
    if (!cursor.Read(m_uNumSubTracks)) return AuResultBadHeader;
    result = ReadAutomations(cursor);
    if (result == AuResultSuccess) result = SetNodeBaseParams(cursor, present);
    if (result != AuResultSuccess || present) return result;
    u8 type = 0;
    if (!cursor.Read(type)) return AuResultBadHeader;
    if ((result = SetTrackType(type)) != AuResultSuccess) return result;
    if (type == AU_MUSIC_TRACK_SWITCH && (result = ReadSwitchParams(cursor)) != AuResultSuccess)
        return result;
    u32 lookAheadMs = 0;
    if (!cursor.Read(lookAheadMs)) return AuResultBadHeader;
    f32 scale = 1.0f;
    // Without an engine the look-ahead is not scaled. Example: 100 ms, scale 1.5, 48000 Hz give
    // 7200 samples.
    if (CAuMusicEngine* engine = g_pMusicEngine.load(std::memory_order_acquire))
        scale = engine->settings.fLookAheadScale;
    const i32 lookAhead = RoundToI32(f64(lookAheadMs) * scale * g_OutputTiming.uSampleRate * 0.001);
    m_uLookAhead = lookAhead > 0 ? static_cast<u32>(lookAhead) : 0;
    return AuResultSuccess;
}

// ---- Loader entries ----

namespace {

// The payload is not read at creation; ReadNode reads it.
template <class Node> CAuIndexable* CreateNode(u32 id, const u8*, u32) {
    return Node::Create(id);
}
// Music containers met again only read their parameters through SetMusicNodeParams; tracks always
// go through SetInitialValues, which handles `present` itself.
template <class Node> AURESULT ReadNode(CAuIndexable& object, const u8* payload, u32 size, bool present) {
    Node& node = static_cast<Node&>(object);
    // A container met again keeps what its first bank gave it; only its effects are read.
    if constexpr (std::is_base_of_v<CAuMusicNode, Node>) {
        if (present) {
            AuRecordCursor cursor(payload, size);
            return node.SetMusicNodeParams(cursor, true);
        }
    }
    const AURESULT result = node.SetInitialValues(payload, size, present);
    // A new container refused after its child list lets its children go, so that the loader's
    // release destroys it.
    if constexpr (std::is_base_of_v<CAuMusicNode, Node>) {
        if (result != AuResultSuccess && !present) node.RemoveAllChildren();
    }
    return result;
}
// Tracks answer the loader's reread question from their sources' data.
bool ReadTrackAgain(CAuIndexable& object) {
    return static_cast<CAuTrackNode&>(object).NeedsReread();
}

} // namespace

// Each entry indexes the node and gives its create and read functions; only the track entry has a
// reread check.
AuHierarchyLoaderEntry AuMusicSegmentLoaderEntry() {
    return {AuIndexNodes, &CreateNode<CAuSegmentNode>, &ReadNode<CAuSegmentNode>, nullptr, nullptr};
}
AuHierarchyLoaderEntry AuMusicTrackLoaderEntry() {
    return {AuIndexNodes, &CreateNode<CAuTrackNode>, &ReadNode<CAuTrackNode>, &ReadTrackAgain, nullptr};
}
AuHierarchyLoaderEntry AuMusicSwitchLoaderEntry() {
    return {AuIndexNodes, &CreateNode<CAuSwitchMusicNode>, &ReadNode<CAuSwitchMusicNode>, nullptr, nullptr};
}
AuHierarchyLoaderEntry AuMusicPlaylistLoaderEntry() {
    return {AuIndexNodes, &CreateNode<CAuPlaylistMusicNode>, &ReadNode<CAuPlaylistMusicNode>, nullptr,
            nullptr};
}
