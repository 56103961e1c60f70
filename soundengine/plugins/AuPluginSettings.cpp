/*
 * Builds plug-in settings from a bank record and hands per-instance parameter holders out of them.
 * LoadPluginSettings first walks the whole record with WalkSettings, then fills the settings: an
 * optional plug-in parameter object, media slots, game-parameter curves with their own copies of
 * the points, and initial values. Settings live in index table 18 (shared) or 19, and that table
 * holds their reference count. Each CAuPluginParamHolder clones the parameter object, holds a
 * reference on its settings and subscribes their curves; Destroy undoes these steps in reverse
 * order. A missing ID or parameter object is logged once per ID through a small ring of reported
 * IDs.
 */
#include "plugins/AuPluginSettings.h"

#include "banks/AuBankFormat.h"
#include "core/AuLog.h"
#include "hierarchy/AuRecordCursor.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuPlugin.h"
#include "voices/AuLowerEngine.h"

#include <AU/MemoryMgr.h>

#include <cstring>
#include <new>

namespace {

// Stays null until AuSetPluginModulatorTrigger sets it; while null, TriggerModulators succeeds
// without doing anything.
IAuPluginModulatorTrigger* s_pModulatorTrigger = nullptr;

// Arrays of settings grow two rows at a time: banks seldom add more than a few.
constexpr u32 kGrowRows = 2;

// Grows only when the array is full, by kGrowRows; if Grow fails the row is dropped and the caller
// gets nullptr.
template <class Row> Row* AppendRow(AuArray<Row>& rows) {
    if (rows.Count() == rows.Capacity() && !rows.Grow(kGrowRows)) return nullptr;
    return rows.AddLast();
}

// Resetting the pointer and count makes a second call harmless: the points are never freed twice.
void FreePoints(AuPluginRTPCEntry& entry) {
    if (entry.pPoints) AU::MemoryMgr::Free(g_DefaultPoolId, entry.pPoints);
    entry.pPoints = nullptr;
    entry.uPointCount = 0;
}

// The record's fixed parts, walked before anything is stored.
struct AuSettingsLayout {
    // Every pointer points into the caller's payload; nothing is copied.
    u32 pluginID = AU_NO_PLUGIN;
    u32 blockSize = 0;
    const u8* block = nullptr;
    u8 mediaCount = 0;
    const u8* media = nullptr;
    u16 rtpcCount = 0;
    const u8* rtpcs = nullptr;
    u32 rtpcBytes = 0;
    u16 valueCount = 0;
    const u8* values = nullptr;
};

constexpr u32 kMediaEntrySize = 5;
// Fields in read order: gameParamID, kind, mode, parameterID, curveID, scaling, point count. The
// point count therefore sits at bytes 12–13.
constexpr u32 kRTPCHeaderSize = 4 + 1 + 1 + 1 + 4 + 1 + 2;
constexpr u32 kValueEntrySize = 5;

bool WalkSettings(AuRecordCursor& cursor, AuSettingsLayout& out) {
    // The first four bytes are not used here. If a Take returns null, the record is too short and
    // the walk fails.
    if (!cursor.Skip(4) || !cursor.Read(out.pluginID) || !cursor.Read(out.blockSize)) return false;
    if (!(out.block = cursor.Take(out.blockSize))) return false;
    if (!cursor.Read(out.mediaCount)) return false;
    if (!(out.media = cursor.Take(u32{out.mediaCount} * kMediaEntrySize))) return false;
    if (!cursor.Read(out.rtpcCount)) return false;
    // Curves vary in length, so the walk keeps the start and byte length of the region for the
    // second pass. For example, curves of 3 and 0 points give rtpcBytes = 14 + 3 × point size +
    // 14.
    out.rtpcs = cursor.At();
    for (u32 i = 0; i < out.rtpcCount; ++i) {
        const u8* header = cursor.Take(kRTPCHeaderSize);
        if (!header) return false;
        // Little-endian count from header bytes 12 and 13, needed here to skip that curve's
        // points.
        const u16 points = static_cast<u16>(header[12] | header[13] << 8);
        if (!cursor.Skip(u32{points} * AU_BANK_CURVE_POINT_SIZE)) return false;
    }
    out.rtpcBytes = static_cast<u32>(cursor.At() - out.rtpcs);
    if (!cursor.Read(out.valueCount)) return false;
    return (out.values = cursor.Take(u32{out.valueCount} * kValueEntrySize)) != nullptr;
}

// Settings IDs whose slots were reported as playing dry, per table, under that table's lock. A
// fixed ring: past its size an old ID may be reported once more, never endlessly per frame.
constexpr u32 kDryReports = 64;
struct AuDryReports {
    u32 ids[kDryReports];
    u32 count;
    u32 next;
};
AuDryReports s_dryReports[2];

// True the first time the ID is reported from this table.
bool FirstDryReport(AuIndexTableId table, u32 id) {
    CAuIndexTable& lockOf = g_pIndex->Table(table);
    // Table 18 uses ring 0 and any other table uses ring 1. The table's own lock guards that ring.
    AuDryReports& reports = s_dryReports[table == AuIndexPluginSettings18 ? 0 : 1];
    lockOf.Lock();
    bool first = true;
    for (u32 i = 0; i < reports.count && first; ++i)
        first = reports.ids[i] != id;
    // The ring writes at next and wraps at 64; count stops growing at 64. For example, next 63
    // writes ids[63] and next becomes 0.
    if (first) {
        reports.ids[reports.next] = id;
        reports.next = (reports.next + 1) % kDryReports;
        if (reports.count < kDryReports) ++reports.count;
    }
    lockOf.Unlock();
    return first;
}

} // namespace

// ID 0 returns null without logging. A non-null result carries a reference that the caller must
// Release.
CAuPluginSettings* CAuPluginSettings::Find(u32 id, bool shared) {
    if (id == 0) return nullptr;
    const AuIndexTableId table = shared ? AuIndexPluginSettings18 : AuIndexPluginSettings19;
    auto* settings = static_cast<CAuPluginSettings*>(g_pIndex->GetPtrAndAddRef(table, id));
    if (!settings && FirstDryReport(table, id))
        AuLog(AuLogLevel::Warning, "plug-in settings %u (type %u) are not loaded: the slot plays dry", id,
              shared ? 18u : 19u);
    return settings;
}

void AuSetPluginModulatorTrigger(IAuPluginModulatorTrigger* trigger) {
    s_pModulatorTrigger = trigger;
}

// Memory comes from the default pool and the object is built in place. If Malloc fails, nothing is
// registered in the table.
template <class Settings> Settings* CAuPluginSettings::Make(u32 id, AuIndexTableId table) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(Settings));
    if (!memory) return nullptr;
    Settings* settings = new (memory) Settings(id);
    g_pIndex->Table(table).Add(settings);
    return settings;
}

CAuPluginSettingsType18* CAuPluginSettingsType18::Create(u32 id) {
    return Make<CAuPluginSettingsType18>(id, AuIndexPluginSettings18);
}

CAuPluginSettingsType19* CAuPluginSettingsType19::Create(u32 id) {
    return Make<CAuPluginSettingsType19>(id, AuIndexPluginSettings19);
}

// Each curve's points are freed before the arrays are released. The parameter object is terminated
// with the same plug-in allocator that created it.
CAuPluginSettings::~CAuPluginSettings() {
    for (AuPluginRTPCEntry& entry : m_rtpcs)
        FreePoints(entry);
    m_rtpcs.Term();
    m_media.Term();
    m_values.Term();
    if (m_pParams) m_pParams->Term(&CAuLowerEngine::PluginAllocator());
}

u32 CAuPluginSettings::AddRef() {
    return AddRefIn(g_pIndex->Table(m_table));
}

u32 CAuPluginSettings::Release() {
    return ReleaseIn(g_pIndex->Table(m_table));
}

// The old object is terminated only when it differs from the new one, so setting the same pointer
// again keeps it alive. Passing null terminates the old one and clears the slot.
void CAuPluginSettings::SetParamObject(u32 pluginID, AU::IAuPluginParam* params) {
    if (m_pParams && m_pParams != params) m_pParams->Term(&CAuLowerEngine::PluginAllocator());
    m_pParams = params;
    m_uPluginID = pluginID;
}

AURESULT CAuPluginSettings::CreateParamObject(u32 pluginID, const u8* block, u32 size) {
    AU::IAuPluginMemAlloc& allocator = CAuLowerEngine::PluginAllocator();
    AU::IAuPluginParam* params = nullptr;
    // An unregistered plug-in leaves the settings without parameters: its slots play dry.
    if (CAuLowerEngine::CreatePluginParams(&allocator, pluginID, params) != AuResultSuccess || !params) {
        AuLog(AuLogLevel::Warning, "plug-in settings %u: plug-in %08X is not registered", key, pluginID);
        // Returns success so the rest of the record still loads.
        return AuResultSuccess;
    }
    // The block lives as long as the bank's record: Init keeps what it needs.
    const AURESULT result = params->Init(&allocator, block, size);
    // If Init fails, only the new object is terminated, and any parameter object already set stays
    // in place.
    if (result != AuResultSuccess) {
        params->Term(&allocator);
        return result;
    }
    SetParamObject(pluginID, params);
    return AuResultSuccess;
}

AURESULT CAuPluginSettings::LoadPluginSettings(const u8* payload, u32 size) {
    AuRecordCursor cursor(payload, size);
    AuSettingsLayout layout;
    if (!WalkSettings(cursor, layout)) return AuResultBadHeader;

    AURESULT result = AuResultSuccess;
    // A record without a plug-in keeps whatever parameter object the settings already hold. A
    // failed Init stops the load before media, curves or values are touched.
    if (layout.pluginID != AU_NO_PLUGIN) {
        result = CreateParamObject(layout.pluginID, layout.block, layout.blockSize);
        if (result != AuResultSuccess) return result;
    }

    AuRecordCursor media(layout.media, u32{layout.mediaCount} * kMediaEntrySize);
    // Without room for all of them the plug-in gets no media.
    const bool mediaRoom =
        m_media.Count() + layout.mediaCount <= m_media.Capacity() || m_media.Grow(layout.mediaCount);
    for (u32 i = 0; mediaRoom && i < layout.mediaCount; ++i) {
        u8 index = 0;
        u32 mediaID = 0;
        // Reads here and below are not checked: WalkSettings already proved these bytes exist.
        media.Read(index);
        media.Read(mediaID);
        SetMedia(index, mediaID);
    }

    AuRecordCursor rtpcs(layout.rtpcs, layout.rtpcBytes);
    for (u32 i = 0; i < layout.rtpcCount; ++i) {
        AuPluginRTPCEntry entry{};
        u8 kind = 0, mode = 0, parameterID = 0, scaling = 0;
        u16 points = 0;
        rtpcs.Read(entry.gameParamID);
        rtpcs.Read(kind);
        rtpcs.Read(mode);
        rtpcs.Read(parameterID);
        rtpcs.Read(entry.curveID);
        rtpcs.Read(scaling);
        rtpcs.Read(points);
        entry.kind = kind;
        entry.mode = mode;
        entry.parameterID = parameterID;
        entry.uScaling = scaling;
        entry.uPointCount = points;
        // Take points into the bank bytes that follow the header. With zero points the pointer is
        // never used.
        AddRTPCEntry(entry, rtpcs.Take(u32{points} * AU_BANK_CURVE_POINT_SIZE));
    }

    AuRecordCursor values(layout.values, u32{layout.valueCount} * kValueEntrySize);
    for (u32 i = 0; i < layout.valueCount; ++i) {
        u8 valueKey = 0;
        f32 value = 0.0f;
        values.Read(valueKey);
        values.Read(value);
        // A repeated key overwrites the earlier value, so the last one in the record wins.
        SetInitialValue(valueKey, value);
    }
    return result;
}

void CAuPluginSettings::SetMedia(u32 index, u32 mediaID) {
    for (AuPluginMediaEntry& entry : m_media) {
        if (entry.index == index) {
            entry.mediaID = mediaID;
            return;
        }
    }
    // A null AddLast drops the entry.
    if (AuPluginMediaEntry* added = m_media.AddLast()) *added = {index, mediaID};
}

bool CAuPluginSettings::EraseRTPCEntry(u32 parameterID, u32 curveID) {
    const u32 at = m_rtpcs.IndexOf([&](const AuPluginRTPCEntry& entry) {
        return entry.parameterID == parameterID && entry.curveID == curveID;
    });
    // A result at or past Count means no entry matched.
    if (at >= m_rtpcs.Count()) return false;
    FreePoints(m_rtpcs[at]);
    // The ordered erase keeps the remaining curves in bank order.
    m_rtpcs.EraseOrdered(at);
    return true;
}

void CAuPluginSettings::AddRTPCEntry(const AuPluginRTPCEntry& entry, const u8* bankPoints) {
    // A bank entry for the same parameter and curve replaces the one before, without telling users.
    EraseRTPCEntry(entry.parameterID, entry.curveID);
    AuPluginRTPCEntry* added = AppendRow(m_rtpcs);
    if (!added) return;
    *added = entry;
    // The copied entry must not share the caller's pointer. It gets its own points or stays null,
    // and SubscribeRTPCs skips a null pointer.
    added->pPoints = nullptr;
    if (entry.uPointCount == 0) return;
    added->pPoints = static_cast<AuCurvePoint*>(
        AU::MemoryMgr::Malloc(g_DefaultPoolId, entry.uPointCount * u32{sizeof(AuCurvePoint)}));
    if (!added->pPoints) {
        // With the count cleared to zero, the entry holds no points to free or subscribe.
        added->uPointCount = 0;
        return;
    }
    for (u32 p = 0; p < entry.uPointCount; ++p) {
        // Each point is parsed from its own slice, for example point 2 from offset 2 ×
        // AU_BANK_CURVE_POINT_SIZE, into the x, y and interpolation fields.
        AuRecordCursor point(bankPoints + p * AU_BANK_CURVE_POINT_SIZE, AU_BANK_CURVE_POINT_SIZE);
        point.Read(added->pPoints[p].x);
        point.Read(added->pPoints[p].y);
        point.Read(added->pPoints[p].interpolation);
    }
}

void CAuPluginSettings::SetInitialValue(u32 valueKey, f32 value) {
    for (AuPluginInitialValue& entry : m_values) {
        if (entry.key == valueKey) {
            entry.value = value;
            return;
        }
    }
    if (AuPluginInitialValue* added = AppendRow(m_values)) *added = {valueKey, value};
}

// Returns the mode of the first entry for this parameter, whatever its curve, and 0 when none
// matches.
u32 CAuPluginSettings::GetRTPCEntry(u32 parameterID) const {
    for (const AuPluginRTPCEntry& entry : m_rtpcs)
        if (entry.parameterID == parameterID) return entry.mode;
    return 0;
}

f32 CAuPluginSettings::GetParamValue(u32 valueKey, f32 defaultValue) const {
    for (const AuPluginInitialValue& entry : m_values)
        if (entry.key == valueKey) return entry.value;
    return defaultValue;
}

// 0 when no media is set for the index.
u32 CAuPluginSettings::GetMediaID(u32 index) const {
    for (const AuPluginMediaEntry& entry : m_media)
        if (entry.index == index) return entry.mediaID;
    return 0;
}

AURESULT CAuPluginSettings::SubscribeRTPCs(IAuPluginParamSubscriber* target, const AuRTPCKey& rtpcKey) {
    // Settings without curves need no manager.
    if (m_rtpcs.Count() == 0) return AuResultSuccess;
    if (!g_pRTPCMgr) return AuResultFail;
    // Keeps subscribing after a failure but reports the first error. For example, results ok, A
    // and B return A.
    AURESULT first = AuResultSuccess;
    for (const AuPluginRTPCEntry& entry : m_rtpcs) {
        // A curve whose points could not be kept drives nothing.
        if (!entry.pPoints) continue;
        const AURESULT result = g_pRTPCMgr->SubscribeRTPC(
            target, entry.gameParamID, entry.kind, entry.mode, entry.parameterID, entry.curveID,
            entry.uScaling, entry.pPoints, entry.uPointCount, rtpcKey, AuRTPCSubscriberKind_PluginParams);
        if (result != AuResultSuccess && first == AuResultSuccess) first = result;
    }
    return first;
}

void CAuPluginSettings::UnsubscribeRTPCs(IAuPluginParamSubscriber* target) {
    // Drops every subscription of the target at once.
    if (g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPC(target);
}

AURESULT CAuPluginSettings::TriggerModulators(IAuPluginParamSubscriber* target, const AuRTPCKey& rtpcKey,
                                              void* callback) {
    if (!s_pModulatorTrigger) return AuResultSuccess;
    AURESULT result = AuResultSuccess;
    for (const AuPluginRTPCEntry& entry : m_rtpcs) {
        // Only modulator-driven curves are triggered. Any failure makes the result AuResultFail,
        // and the remaining curves are still triggered.
        if (entry.kind != AuRTPCDrivingType_Modulator) continue;
        if (s_pModulatorTrigger->Trigger(target, entry.parameterID, entry.gameParamID, rtpcKey, callback) !=
            AuResultSuccess)
            result = AuResultFail;
    }
    return result;
}

void CAuPluginSettings::RemoveRTPCEntry(u32 parameterID, u32 curveID) {
    // Nothing to undo when no entry matched or no manager exists.
    if (!EraseRTPCEntry(parameterID, curveID) || !g_pRTPCMgr) return;
    struct Removal {
        u32 parameterID;
        u32 curveID;
    } removal{parameterID, curveID};
    CAuLowerEngine::ForEachPluginInstance(
        *this,
        [](CAuPluginParamHolder& instance, void* context) {
            const auto& r = *static_cast<const Removal*>(context);
            g_pRTPCMgr->UnSubscribeRTPCCurve(&instance, r.parameterID, r.curveID);
        },
        &removal);
}

CAuPluginParamHolder* CAuPluginParamHolder::Create(CAuPluginSettings& settings, const AuRTPCKey& key,
                                                   AuMissingParams missing) noexcept {
    AU::IAuPluginParam* source = settings.ParamObject();
    // In any other missing mode, a holder is built with no parameters and its SetParam does
    // nothing.
    if (!source && missing == AuMissingParams::PlayDry) {
        if (FirstDryReport(settings.Table(), settings.key))
            AuLog(AuLogLevel::Warning, "plug-in settings %u have no parameters: the slot plays dry",
                  settings.key);
        return nullptr;
    }
    AU::IAuPluginParam* clone = source ? source->Clone(&CAuLowerEngine::PluginAllocator()) : nullptr;
    // A failed Clone means no holder, rather than one without parameters.
    if (source && !clone) return nullptr;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuPluginParamHolder));
    if (!memory) {
        if (clone) clone->Term(&CAuLowerEngine::PluginAllocator());
        return nullptr;
    }
    // The holder's reference keeps the settings alive; Destroy's Release balances it.
    settings.AddRef();
    auto* holder = new (memory) CAuPluginParamHolder(settings, clone, key);
    // A curve the manager refuses leaves that parameter at its bank value; the instance still plays.
    if (settings.SubscribeRTPCs(holder, key) != AuResultSuccess)
        AuLog(AuLogLevel::Warning, "plug-in settings %u: a game-parameter curve was not subscribed",
              settings.key);
    return holder;
}

void CAuPluginParamHolder::Destroy() noexcept {
    // Kept in a local because the member cannot be used after the holder is destroyed and freed.
    // Release comes last because it may drop the settings' final reference.
    CAuPluginSettings& settings = m_settings;
    // Unsubscribes first so the manager cannot drive a holder that is being torn down.
    settings.UnsubscribeRTPCs(this);
    if (m_pParams) m_pParams->Term(&CAuLowerEngine::PluginAllocator());
    this->~CAuPluginParamHolder();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
    settings.Release();
}

f32 CAuPluginParamHolder::GetBaseValue(u32 propertyID) noexcept {
    return m_settings.GetParamValue(propertyID);
}

void CAuPluginParamHolder::SetParam(u32 propertyID, const void* value, u32 size) noexcept {
    // A curve of settings without parameters has nothing to drive.
    if (m_pParams) m_pParams->SetParam(static_cast<u16>(propertyID), value, size);
}
