/*
 * Keeps the bank media a plug-in has asked for, one entry per plug-in media index, each holding a
 * reference (and maybe a holder) from the bank manager. GetMedia fetches entries on first use from
 * the settings' media IDs, and Release hands the references back. The refresh calls move entries
 * onto freshly fetched data, tell the plug-in, and report whether any entry still points into a
 * given memory range.
 */
#include "voices/AuEffectSlotHolder.h"

#include "banks/AuBankMgr.h"
#include "plugins/AuPluginSettings.h"

AURESULT CAuEffectSlotHolder::AddMedia(u32 index, u32 mediaID) noexcept {
    if (!g_pBankMgr) return AuResultFail;
    u32 size = 0;
    AuMediaHolder* holder = nullptr;
    const u8* data = g_pBankMgr->GetMedia(mediaID, size, holder);
    if (!data) return AuResultFail;
    const AuPluginMediaRecord record{index, data, size, mediaID, holder};
    const u32 at = m_entries.IndexOf([index](const AuPluginMediaRecord& e) { return e.uIndex == index; });
    if (at < m_entries.Count()) {
        // The old reference for this index is returned before the new record takes its place.
        Release(m_entries[at]);
        m_entries[at] = record;
        return AuResultSuccess;
    }
    if (m_entries.AddLast(record)) return AuResultSuccess;
    // The list could not grow: the reference just taken is returned at once.
    AuPluginMediaRecord lost = record;
    Release(lost);
    return AuResultFail;
}

void CAuEffectSlotHolder::GetMedia(u32 index, const u8*& data, u32& size) noexcept {
    // Cleared first, so every failure leaves a null pointer and zero size.
    data = nullptr;
    size = 0;
    u32 at = m_entries.IndexOf([index](const AuPluginMediaRecord& e) { return e.uIndex == index; });
    if (at == m_entries.Count()) {
        // Media ID 0 counts as "no media at this index".
        const u32 mediaID = m_pSettings ? m_pSettings->GetMediaID(index) : 0;
        if (mediaID == 0 || AddMedia(index, mediaID) != AuResultSuccess) return;
        at = m_entries.IndexOf([index](const AuPluginMediaRecord& e) { return e.uIndex == index; });
    }
    data = m_entries[at].pData;
    size = m_entries[at].uSize;
}

bool CAuEffectSlotHolder::HasMediaObject(const void* data) const noexcept {
    // A null pointer never matches, so released entries are not found.
    return data && m_entries.IndexOf([data](const AuPluginMediaRecord& e) { return e.pData == data; }) <
                       m_entries.Count();
}

bool CAuEffectSlotHolder::UsesRange(const AuPluginMediaRecord& entry, const u8* data, u32 size) noexcept {
    const auto begin = reinterpret_cast<uintptr_t>(data);
    const auto at = reinterpret_cast<uintptr_t>(entry.pData);
    // Only an entry's start address is tested. A range starting at 1000 with size 200 matches 1199
    // but not 1200; the subtraction is done only after `at >= begin`.
    return data && entry.pData && at >= begin && at - begin < size;
}

bool CAuEffectSlotHolder::UsesData(const u8* data, u32 size) const noexcept {
    return m_entries.IndexOf([&](const AuPluginMediaRecord& e) { return UsesRange(e, data, size); }) <
           m_entries.Count();
}

bool CAuEffectSlotHolder::RefreshMedia(AU::IAuPlugin& plugin, AuPluginMediaRecord& entry) noexcept {
    if (!g_pBankMgr) return false;
    u32 size = 0;
    AuMediaHolder* holder = nullptr;
    // The new reference is taken before the old one goes, so the plug-in is never handed freed
    // data.
    const u8* data = g_pBankMgr->GetMedia(entry.uMediaID, size, holder);
    if (!data) return false;
    AuPluginMediaRecord fresh{entry.uIndex, data, size, entry.uMediaID, holder};
    // If the plug-in refuses the new data, the entry keeps its old data and the new reference is
    // returned.
    if (plugin.RefreshMedia(entry.uIndex, data, size) != AuResultSuccess) {
        Release(fresh);
        return false;
    }
    Release(entry);
    entry = fresh;
    return true;
}

bool CAuEffectSlotHolder::RefreshIfUses(u32 mediaID, AU::IAuPlugin& plugin) noexcept {
    const u32 at = m_entries.IndexOf(
        [mediaID](const AuPluginMediaRecord& e) { return e.pData && e.uMediaID == mediaID; });
    return at < m_entries.Count() && RefreshMedia(plugin, m_entries[at]);
}

bool CAuEffectSlotHolder::RefreshUsing(const u8* data, u32 size, AU::IAuPlugin& plugin) noexcept {
    // Each media ID once: a second entry of one the refresh missed is the caller's to end.
    for (u32 i = 0; i < m_entries.Count(); ++i) {
        const AuPluginMediaRecord& entry = m_entries[i];
        if (!UsesRange(entry, data, size)) continue;
        // Only the first live entry with this ID gets refreshed, so each ID is refreshed once.
        const u32 first = m_entries.IndexOf(
            [&entry](const AuPluginMediaRecord& e) { return e.pData && e.uMediaID == entry.uMediaID; });
        if (first == i) RefreshIfUses(entry.uMediaID, plugin);
    }
    // True once nothing points into the range any more.
    return !UsesData(data, size);
}

void CAuEffectSlotHolder::ReleaseAll() noexcept {
    for (u32 i = 0; i < m_entries.Count(); ++i)
        Release(m_entries[i]);
    m_entries.Term();
}

void CAuEffectSlotHolder::Release(AuPluginMediaRecord& entry) noexcept {
    // Does nothing for an entry already released, so releasing it twice gives nothing back twice.
    if (!entry.pData || !g_pBankMgr) return;
    g_pBankMgr->ReleaseMedia(entry.uMediaID);
    if (entry.pHolder) g_pBankMgr->ReleaseHolder(entry.pHolder);
    // The index and media ID stay, so RefreshIfUses and the range checks pass over this entry.
    entry.pData = nullptr;
    entry.pHolder = nullptr;
}
