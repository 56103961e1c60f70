// A dialogue event (hierarchy type 15, index table 9): the decision tree through which the game
// resolves a line of dialogue from argument values.
#pragma once

#include "core/AuObjectIndex.h"
#include "hierarchy/AuDecisionTree.h"

class CAuDialogueEvent : public CAuIndexable {
public:
    // In the default pool, without a tree and outside the index; null without memory.
    static CAuDialogueEvent* Create(u32 id);
    // Into index table 9, once its tree is read: the game's thread resolves it without the lock.
    void AddToIndex();

    u32 AddRef() override;
    u32 Release() override;
    // The whole payload: ID, u8 probability, u32 argument count, 5 bytes per argument, u32 tree
    // size, u8 mode, the tree. 1; 7 when the record ends first or its tree is malformed; 52
    // without memory.
    AURESULT ReadBankData(const u8* payload, u32 size);

    const CAuDecisionTree& Tree() const { return m_tree; }

private:
    explicit CAuDialogueEvent(u32 id) : CAuIndexable(id) {}
    ~CAuDialogueEvent() override = default;

    CAuDecisionTree m_tree;
};
