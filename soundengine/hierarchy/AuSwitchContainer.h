// The switch container (hierarchy type 6): for each game object it plays the children grouped
// under the current value of a switch group or a state group and, when it follows changes, stops
// and starts them while they play. Audio thread or g_csMain, as the node base says.
#pragma once

#include "hierarchy/AuContainer.h"
#include "memory/AuPoolList.h"
#include "parameters/AuStateMgr.h"
#include "parameters/AuSwitchMgr.h"

class AuExternalSourceArray;

// Node flags C bit 4: the group is re-evaluated while children play.
constexpr u8 AU_NODE_C_FOLLOW_CHANGES = 0x10;

// Packed settings byte of a child.
constexpr u8 AU_SWITCH_MODE_MASK = 0x07;
constexpr u8 AU_SWITCH_FIRST_ONLY = 0x08;
constexpr u8 AU_SWITCH_CONTINUE = 0x10; // continues across a change to a package that holds it too
// The mode that stops a child with its fade-out; every other mode lets it play to its end.
constexpr u8 AU_SWITCH_MODE_STOP = 1;

// A {group type, group ID} that a choice of children depended on, as NotifyChildren's second
// argument collects them (an AuArray<AuGameSyncRef>*, null when the caller keeps none).
struct AuGameSyncRef {
    u32 groupType;
    u32 groupID;
};

class CAuSwitchContainer : public CAuContainerBase, public CAuSwitchAware, public CAuPreparationAware {
public:
    struct Package {
        u32 value;
        u32* pChildren; // default pool
        u32 count;
    };
    struct ChildSettings {
        u32 childID;
        u32 fadeOutMs;
        u32 fadeInMs;
        u8 packed;
    };
    // A play that follows changes: what its children are started again with after a change.
    // Holds a reference on the game object, one on the external sources, one pending action on
    // the playing ID and, for a walk's play, one on the walk's list.
    struct PlayRecord {
        CAuRegisteredObj* pGameObj;
        AuPlayingID playingID;
        u32 customWords[3];
        AuExternalSourceArray* pExternalSources;
        u32 linkedID;
        CAuContinuationList* pWalk;
        AuPlayPath path; // where the walk stood at this container
        bool bHeld;      // the walk is held here during a change
        bool bPaused;    // a change starts its new children paused
    };

    // From the default pool, entered in the node table; null without memory.
    static CAuSwitchContainer* Create(u32 id);
    explicit CAuSwitchContainer(u32 id);
    // Follows nothing more; frees the packages, settings and records.
    ~CAuSwitchContainer() override;

    AuNodeCategory Category() override { return AuNodeCategory_Switch; }
    // 9, 21, 5, 23, else 1.
    AURESULT CanAddChild(CAuNodeBase* child) override;
    // Every per-play record ends, then the node base's release.
    void ClearStateTransitions() override;
    // The child's settings go with it; the packages keep its ID (a play skips what is gone).
    void RemoveChild(CAuNodeBase* child) override;
    // Without a list in arg2 a switch group tells every child of every package. Otherwise, and
    // always for a state group, the group is noted in the list of arg2 (when given) and only the
    // package of the value that applies (else the default's) is told: the value of the game object
    // with ID arg3 (0xFFFFFFFF none), or arg5 when arg4 names this group as just changed.
    bool NotifyChildren(void* arg1, void* arg2, u32 arg3, u32 arg4, u32 arg5) override;
    // Stop and break end the matching records, pause and resume mark and unmark them, then the
    // children hear it.
    AURESULT ExecuteAction(const AuActionExec& exec) override;
    AURESULT ExecuteActionExcept(const AuActionExec& exec) override;
    // Without game-sync preparation every child; with it, the prepared values' packages, and the
    // packages of values prepared later while this node is.
    AURESULT PrepareData() override;
    void UnPrepareData() override;
    AURESULT Play(AuNodePlayParams& params) override;

    // The follower's change: with follow-changes set, each object concerned moves to the new
    // value's children. [audio thread]
    void SetSwitch(u32 switchID, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override;
    // A value of the group was prepared or unprepared while this node is prepared.
    AURESULT ModifyActiveState(u32 valueID, bool prepare) noexcept override;

    // The type-6 payload after the ID.
    AURESULT SetInitialValues(const u8* payload, u32 size);
    // 31 for a type other than 0 and 1 (nothing stored then).
    AURESULT SetSwitchGroup(u32 groupID, u32 groupType);
    void SetDefaultValue(u32 value) { m_defaultValue = value; }
    void SetFollowChanges(bool on) { SetFlagsC(AU_NODE_C_FOLLOW_CHANGES, on); }
    bool IsFollowingChanges() const { return (m_flagsC & AU_NODE_C_FOLLOW_CHANGES) != 0; }
    // Appends the child to the value's package (made when missing): 57 when it is there, 2
    // without memory.
    AURESULT AddToPackage(u32 value, u32 childID);
    // Replaces the child's entry or adds one; 2 without memory.
    AURESULT SetChildSettings(u32 childID, u8 flags, u8 mode, u32 fadeOutMs, u32 fadeInMs);

    u32 GroupID() const { return m_groupID; }
    u32 GroupType() const { return m_groupType; }
    u32 DefaultValue() const { return m_defaultValue; }
    const Package* FindPackage(u32 value) const;
    u32 NumPackages() const { return m_packages.Count(); }
    const ChildSettings* FindSettings(u32 childID) const;
    u32 NumPlayRecords() const { return m_records.Count(); }
    // The walk of the object's record, null when none holds one.
    CAuContinuationList* RecordedWalk(const CAuRegisteredObj* gameObj) const;
    u32 PrepareCount() const { return m_uPrepareCount; }

private:
    Package* FindPackageMutable(u32 value);
    // The package of the value, else the default's; `used` becomes the value it belongs to.
    const Package* PackageOrDefault(u32 value, u32& used) const;
    // Advances the object's repetition state for `value`: true for the first play in a row.
    bool Advance(CAuRegisteredObj* gameObj, u32 value);
    // `walk`: the child starts a branch of the request's walk.
    AURESULT PlayPackageChild(u32 childID, AuNodePlayParams& params, bool walk = false,
                              bool continued = false);
    // The plays of the child that a change made for a paused play and that wait for their delay
    // wait paused (its instances start paused): the play's resume lets them go.
    void PausePendingPlays(u32 childID, CAuRegisteredObj* gameObj, AuPlayingID playingID);
    // Marks or unmarks the records of the object (all for none) and the playing ID (all for 0).
    void SetRecordsPaused(const AuActionExec& exec, bool byPlayingID);
    // Makes the play's record, or finds the one a walk that comes back here made.
    AURESULT RecordPlay(const AuNodePlayParams& params, bool walk);
    void ChangeForObject(CAuRegisteredObj* gameObj, u32 newValue) noexcept;
    // Ends the records the predicate accepts: each gives back what it held.
    template <class Accepts> void EndRecords(Accepts accepts);
    AURESULT PreparePackage(const Package& package);
    void UnpreparePackage(const Package& package);
    static bool Contains(const Package& package, u32 childID);

    AuPoolList<Package> m_packages;
    AuPoolList<ChildSettings> m_settings;
    AuPoolList<PlayRecord> m_records;
    u32 m_uPrepareCount = 0;
    u32 m_groupType = 0;
    u32 m_groupID = 0;
    u32 m_defaultValue = 0;
};

AuHierarchyLoaderEntry AuSwitchLoaderEntry();
