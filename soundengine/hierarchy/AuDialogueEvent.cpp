/*
 * Creates dialogue events in the default pool, keeps their reference counts in the dialogue-event
 * index table and reads their bank payload into the decision tree. The loader creates the object,
 * calls ReadBankData, and calls AddToIndex only after a successful read, so the object can be
 * found only once its tree is set.
 */
#include "hierarchy/AuDialogueEvent.h"

#include "hierarchy/AuRecordCursor.h"

#include <AU/MemoryMgr.h>

#include <new>

namespace {

// Bytes each argument description takes in the payload; they are skipped unread.
constexpr u32 kArgumentBytes = 5;

} // namespace

CAuDialogueEvent* CAuDialogueEvent::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuDialogueEvent));
    return memory ? new (memory) CAuDialogueEvent(id) : nullptr;
}

void CAuDialogueEvent::AddToIndex() {
    g_pIndex->Table(AuIndexDialogueEvents).Add(this);
}

u32 CAuDialogueEvent::AddRef() {
    return AddRefIn(g_pIndex->Table(AuIndexDialogueEvents));
}

u32 CAuDialogueEvent::Release() {
    return ReleaseIn(g_pIndex->Table(AuIndexDialogueEvents));
}

AURESULT CAuDialogueEvent::ReadBankData(const u8* payload, u32 size) {
    AuRecordCursor cursor(payload, size);
    u8 probability = 0;
    u32 arguments = 0;
    u32 treeSize = 0;
    u8 mode = 0;
    // The first 4 bytes hold the object ID, which Create already received.
    if (!cursor.Skip(4) || !cursor.Read(probability) || !cursor.Read(arguments)) return AuResultBadHeader;
    // The argument descriptions are for the authoring side only.
    if (u64{arguments} * kArgumentBytes > cursor.Left()) return AuResultBadHeader;
    // The u64 check above keeps arguments * 5 within u32 and within what is left. For example, 3
    // arguments skip 15 bytes.
    if (!cursor.Skip(arguments * kArgumentBytes) || !cursor.Read(treeSize) || !cursor.Read(mode))
        return AuResultBadHeader;
    // Null when fewer than treeSize bytes remain.
    const u8* tree = cursor.Take(treeSize);
    if (!tree) return AuResultBadHeader;
    m_tree.SetProbability(probability);
    m_tree.SetMode(mode);
    return m_tree.SetTree(tree, treeSize, arguments);
}
