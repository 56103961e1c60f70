/*
 * Maps each hierarchy type byte to a loader entry and turns bank records into referenced objects
 * in a bank's object list. LoadWithEntry picks the entry and LoadOne finds the object in its table
 * or creates it, then reads it under g_csMain and lists it. CAuHierarchyLoader remembers the
 * current bank from BeginBank, grows its list in BeginHierarchy, then loads records. Optional
 * begin and end hooks bracket each bank. Records for the extension reader get their header rebuilt
 * before being handed over. AuReleaseBankObjects gives the list's references back in batches.
 */
#include "hierarchy/AuHierarchyLoader.h"

#include "banks/AuBankMgr.h"
#include "banks/AuBankReader.h"
#include "core/AuLog.h"
#include "core/AuSoundEngineInternal.h"
#include "core/AuThreads.h"
#include "hierarchy/AuAction.h"
#include "hierarchy/AuAttenuation.h"
#include "hierarchy/AuBus.h"
#include "hierarchy/AuContainer.h"
#include "hierarchy/AuDialogueEvent.h"
#include "hierarchy/AuEvent.h"
#include "hierarchy/AuGroupingNode.h"
#include "hierarchy/AuLayer.h"
#include "hierarchy/AuSound.h"
#include "hierarchy/AuState.h"
#include "hierarchy/AuSwitchContainer.h"
#include "music/AuMusicNodes.h"
#include "parameters/AuModulator.h"
#include "plugins/AuPluginSettings.h"

#include <AU/MemoryMgr.h>

#include <cassert>

namespace {

// One slot per u8 value, so s_loaders[type] never goes out of range.
constexpr u32 kTypes = 256;
// Releases per hold of g_csMain while a bank's objects go.
constexpr u32 kReleaseBatch = 255;

// Entries start with a null create, so a type nobody set is refused with AuResultTypeNotHandled.
AuHierarchyLoaderEntry s_loaders[kTypes];
void (*s_pfnBeginLoad)() = nullptr;
void (*s_pfnEndLoad)() = nullptr;

// Little-endian: bytes 01 02 00 00 give 0x201.
u32 LoadU32(const u8* at) {
    return u32(at[0]) | u32(at[1]) << 8 | u32(at[2]) << 16 | u32(at[3]) << 24;
}

CAuIndexable* CreateState(u32 id, const u8*, u32) {
    return CAuState::Create(id);
}

AURESULT ReadState(CAuIndexable& object, const u8* payload, u32 size, bool) {
    AuRecordCursor cursor(payload, size);
    // Skips the object ID before the state's own values.
    cursor.Skip(4);
    return static_cast<CAuState&>(object).SetInitialValues(cursor);
}

CAuIndexable* CreateAttenuation(u32 id, const u8*, u32) {
    return CAuAttenuation::Create(id);
}

AURESULT ReadAttenuation(CAuIndexable& object, const u8* payload, u32 size, bool) {
    return static_cast<CAuAttenuation&>(object).SetAttenuationParams(payload, size);
}

CAuIndexable* CreateAction(u32 id, const u8* payload, u32 size) {
    // The action type is the u16 after the 4-byte ID. A shorter payload gives null, which LoadOne
    // reports as AuResultFail.
    if (size < 6) return nullptr;
    const u16 type = static_cast<u16>(payload[4] | payload[5] << 8);
    // Little-endian: bytes 4 and 5 as 01 04 give type 0x0401.
    CAuAction* action = CreateActionByType(type, id);
    if (!action) AuLog(AuLogLevel::Error, "bank: action %u has the unknown type %04X", id, type);
    return action;
}

AURESULT ReadAction(CAuIndexable& object, const u8* payload, u32 size, bool) {
    AuRecordCursor cursor(payload, size);
    return static_cast<CAuAction&>(object).SetInitialValues(cursor);
}

// A play action learns its bank ID from the first bank that carries its play part.
bool ReadActionAgain(CAuIndexable& object) {
    auto& action = static_cast<CAuAction&>(object);
    // Once the flag is set, copies of the action in later banks are listed without being read
    // again.
    return action.ActionType() == AU_ACTION_PLAY && !(action.Flags() & AU_ACTION_BANK_ID_READ);
}

CAuIndexable* CreateEvent(u32 id, const u8*, u32) {
    return CAuEvent::Create(id);
}

AURESULT ReadEvent(CAuIndexable& object, const u8* payload, u32 size, bool) {
    AuRecordCursor cursor(payload, size);
    return static_cast<CAuEvent&>(object).SetInitialValues(cursor);
}

// Events are entered in their table only after their read succeeds.
void IndexEvent(CAuIndexable& object) {
    static_cast<CAuEvent&>(object).AddToIndex();
}

CAuIndexable* CreateDialogueEvent(u32 id, const u8*, u32) {
    return CAuDialogueEvent::Create(id);
}

AURESULT ReadDialogueEvent(CAuIndexable& object, const u8* payload, u32 size, bool) {
    return static_cast<CAuDialogueEvent&>(object).ReadBankData(payload, size);
}

void IndexDialogueEvent(CAuIndexable& object) {
    static_cast<CAuDialogueEvent&>(object).AddToIndex();
}

CAuIndexable* CreateSharedPluginSettings(u32 id, const u8*, u32) {
    return CAuPluginSettingsType18::Create(id);
}

CAuIndexable* CreatePluginSettings(u32 id, const u8*, u32) {
    return CAuPluginSettingsType19::Create(id);
}

AURESULT ReadPluginSettings(CAuIndexable& object, const u8* payload, u32 size, bool) {
    return static_cast<CAuPluginSettings&>(object).LoadPluginSettings(payload, size);
}

CAuIndexable* CreateLfo(u32 id, const u8*, u32) {
    return CAuModulator::Create(id, AuModulatorKind_Lfo);
}

CAuIndexable* CreateEnvelope(u32 id, const u8*, u32) {
    return CAuModulator::Create(id, AuModulatorKind_Envelope);
}

AURESULT ReadModulator(CAuIndexable& object, const u8* payload, u32 size, bool) {
    return static_cast<CAuModulator&>(object).SetInitialValues(payload, size);
}

} // namespace

// Replaces the whole entry, so fields left unset in `entry` become null.
void AuSetHierarchyLoader(u8 type, const AuHierarchyLoaderEntry& entry) {
    s_loaders[type] = entry;
}

void AuInstallCoreHierarchyLoaders() {
    // In type order, one line per class.
    AuSetHierarchyLoader(AuHierarchyTypeState, {AuIndexStates, &CreateState, &ReadState, nullptr, nullptr});
    // Entries of classes defined elsewhere come from their own functions.
    AuSetHierarchyLoader(AuHierarchyTypeSound, AuSoundLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeAction,
                         {AuIndexActions, &CreateAction, &ReadAction, &ReadActionAgain, nullptr});
    // Events and dialogue events have addToIndex, so they are created outside g_csMain and become
    // visible only after their read.
    AuSetHierarchyLoader(AuHierarchyTypeEvent,
                         {AuIndexEvents, &CreateEvent, &ReadEvent, nullptr, &IndexEvent});
    AuSetHierarchyLoader(AuHierarchyTypeRandomSequence, AuRandomSequenceLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeSwitch, AuSwitchLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeGrouping, AuGroupingLoaderEntry());
    AuInstallBusHierarchyLoaders(); // 8 and 16
    AuSetHierarchyLoader(AuHierarchyTypeLayerContainer, AuLayerContainerLoaderEntry());
    // 10 to 13 reach their entries through the music engine's bank extension reader.
    AuSetHierarchyLoader(AuHierarchyTypeMusicSegment, AuMusicSegmentLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeMusicTrack, AuMusicTrackLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeMusicSwitch, AuMusicSwitchLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeMusicPlaylist, AuMusicPlaylistLoaderEntry());
    AuSetHierarchyLoader(AuHierarchyTypeAttenuation,
                         {AuIndexAttenuations, &CreateAttenuation, &ReadAttenuation, nullptr, nullptr});
    AuSetHierarchyLoader(AuHierarchyTypeDialogueEvent, {AuIndexDialogueEvents, &CreateDialogueEvent,
                                                        &ReadDialogueEvent, nullptr, &IndexDialogueEvent});
    AuSetHierarchyLoader(AuHierarchyTypeLeafType17, AuLeafType17LoaderEntry());
    AuSetHierarchyLoader(
        AuHierarchyTypeSharedPluginSettings,
        {AuIndexPluginSettings18, &CreateSharedPluginSettings, &ReadPluginSettings, nullptr, nullptr});
    AuSetHierarchyLoader(AuHierarchyTypePluginSettings, {AuIndexPluginSettings19, &CreatePluginSettings,
                                                         &ReadPluginSettings, nullptr, nullptr});
    AuSetHierarchyLoader(AuHierarchyTypeBusType20, AuBusType20LoaderEntry());
    // LFOs and envelopes share the modulator table and differ only in the kind passed to Create.
    AuSetHierarchyLoader(AuHierarchyTypeLfo,
                         {AuIndexModulators, &CreateLfo, &ReadModulator, nullptr, nullptr});
    AuSetHierarchyLoader(AuHierarchyTypeEnvelope,
                         {AuIndexModulators, &CreateEnvelope, &ReadModulator, nullptr, nullptr});
}

// Takes effect at the next BeginBank; a hook already open is closed with the new end.
void AuSetBankLoadHooks(void (*begin)(), void (*end)()) {
    s_pfnBeginLoad = begin;
    s_pfnEndLoad = end;
}

// The lock is taken anew for each batch, so other threads can take g_csMain between batches. For
// example, 600 objects from 0 take three holds: 255, 255 and 90 releases.
void AuReleaseBankObjects(AuBankObjectList& list, u32 first) {
    for (u32 at = first; at < list.Count();) {
        CAuMainLock lock;
        for (u32 n = 0; n < kReleaseBatch && at < list.Count(); ++n, ++at)
            list[at]->Release();
    }
    if (first == 0) {
        list.Term();
        return;
    }
    // Removing the last index each time moves nothing, so the entries before `first` keep their
    // order.
    while (list.Count() > first)
        list.EraseSwap(list.Count() - 1);
}

CAuHierarchyLoader::~CAuHierarchyLoader() {
    // Closes a bank's read that never got its closing BeginBank.
    if (m_bLoadOpen && s_pfnEndLoad) s_pfnEndLoad();
}

// Calling with a null list only closes the previous read, because begin runs only when there is a
// list.
void CAuHierarchyLoader::BeginBank(AuBankObjectList* list, CAuLoadedBank* bank, u32 bankID) {
    // The bank manager opens each bank with its list and closes it with none.
    if (m_bLoadOpen && s_pfnEndLoad) s_pfnEndLoad();
    m_bLoadOpen = false;
    m_pList = list;
    m_pBank = bank;
    m_bankID = bankID;
    if (list && s_pfnBeginLoad) {
        s_pfnBeginLoad();
        m_bLoadOpen = true;
    }
}

// Grows the list by the record count so that each append in List finds room.
AURESULT CAuHierarchyLoader::BeginHierarchy(u32 recordCount) {
    if (!m_pList) {
        AuLog(AuLogLevel::Error, "bank: hierarchy records read for no bank");
        return AuResultFail;
    }
    return m_pList->Grow(recordCount) ? AuResultSuccess : AuResultFail;
}

namespace {

void List(AuBankObjectList& list, CAuIndexable* object) {
    // The list was grown by the record count and each record lists at most one object; should
    // an append still find no room, the reference is given back rather than kept by no one.
    const bool listed = list.Count() < list.Capacity() && list.AddLast(object);
    assert(listed);
    if (!listed) object->Release();
}

// GetPtrAndAddRef's reference becomes the list's. A new object with addToIndex is created outside
// g_csMain, because nothing can find it yet, then read under the lock and indexed on success.
// Without addToIndex, create itself enters the object in its table, so it runs under the lock. A
// present object is read again only when readAgain asks for it; otherwise it is listed as it is,
// one more reference for this bank. On failure the held reference is given back.
AURESULT LoadOne(const AuHierarchyLoaderEntry& entry, u32 id, u8 type, const u8* payload, u32 size,
                 AuBankObjectList& list) {
    CAuIndexable* object = g_pIndex->GetPtrAndAddRef(entry.table, id);
    AURESULT result = AuResultSuccess;
    if (!object) {
        if (entry.addToIndex) {
            // Built outside the lock, visible only once read.
            object = entry.create(id, payload, size);
            if (!object) return AuResultFail;
            CAuMainLock lock;
            result = entry.read(*object, payload, size, false);
            if (result == AuResultSuccess) entry.addToIndex(*object);
        } else {
            CAuMainLock lock;
            object = entry.create(id, payload, size);
            if (!object) return AuResultFail;
            result = entry.read(*object, payload, size, false);
        }
    } else if (entry.readAgain && entry.readAgain(*object)) {
        CAuMainLock lock;
        result = entry.read(*object, payload, size, true);
    }
    if (result != AuResultSuccess) {
        AuLog(AuLogLevel::Error, "bank: hierarchy record %08X of type %u refused (%s)", id, type,
              AuResultName(result));
        object->Release();
        return result;
    }
    List(list, object);
    return AuResultSuccess;
}

AURESULT LoadWithEntry(u8 type, const u8* payload, u32 size, AuBankObjectList* list) {
    const AuHierarchyLoaderEntry& entry = s_loaders[type];
    // The ID is read before the size check only for the log; it is 0 when the payload is shorter
    // than 4 bytes.
    const u32 id = size >= 4 ? LoadU32(payload) : 0;
    if (!entry.create || !list) {
        AuLog(AuLogLevel::Error,
              "bank: hierarchy record %08X of type %u: this engine does not build that type yet", id, type);
        return AuResultTypeNotHandled;
    }
    if (size < 4) return AuResultBadHeader; // no room for the object's ID
    const AURESULT result = LoadOne(entry, id, type, payload, size, *list);
    // Runs after every record that reached LoadOne, whatever its result, but not after the early
    // returns above.
    if (entry.afterRecord) entry.afterRecord();
    return result;
}

} // namespace

// Uses the bank's own list, not the one BeginBank set.
AURESULT AuLoadExtensionRecord(u8 type, const u8* payload, u32 size, CAuLoadedBank& bank) {
    return LoadWithEntry(type, payload, size, &bank.objects);
}

AURESULT CAuHierarchyLoader::LoadRecord(u8 type, const u8* payload, u32 size) {
    return LoadWithEntry(type, payload, size, m_pList);
}

bool CAuHierarchyLoader::HasExtensionReader() {
    // The reader pointer is atomic, so it can be read while another thread sets it.
    return g_pfnBankExtensionReader.load(std::memory_order_acquire) != nullptr;
}

// Rebuilds the whole record for the reader: the type byte, the size as a little-endian u32, then
// `size` payload bytes. The current bank and its ID come from BeginBank.
AURESULT CAuHierarchyLoader::ReadExtensionRecord(u8 type, u32 size, CAuBankReader& reader) {
    const AuBankExtensionReaderFunc read = g_pfnBankExtensionReader.load(std::memory_order_acquire);
    if (!read) return AuResultTypeNotHandled;
    // The chunk loop has bounded `size` by what the bank still holds.
    if (size > UINT32_MAX - AU_BANK_RECORD_HEADER_SIZE) return AuResultBadHeader;
    auto* record =
        static_cast<u8*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, AU_BANK_RECORD_HEADER_SIZE + size));
    if (!record) return AuResultNoMemory;
    record[0] = type;
    for (u32 i = 0; i < 4; ++i)
        record[1 + i] = static_cast<u8>(size >> (8 * i));
    u32 got = 0;
    AURESULT result = reader.Read(record + AU_BANK_RECORD_HEADER_SIZE, size, got);
    // A short read counts as a truncated record.
    if (result == AuResultSuccess && got != size) result = AuResultBadHeader;
    if (result == AuResultSuccess) result = read(record, m_pBank, m_bankID);
    // The buffer is freed whatever the result.
    AU::MemoryMgr::Free(g_DefaultPoolId, record);
    return result;
}
