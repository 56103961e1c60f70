// The bus node of the hierarchy as the mixing side reads it. The hierarchy's bus implements it;
// mixing busses and voices hold one reference on it while they use it. Audio thread, g_csMain.
#pragma once

#include <AU/AuChannelConfig.h>
#include <AU/AuTypes.h>

struct AuEffectRecord;
class CAuPluginSettings;

// The bus properties the mixing side reads.
enum AuBusProperty : u32 {
    AuBusProperty_VoiceVolume = 0,
    AuBusProperty_BusVolume = 5,
    AuBusProperty_Centre = 11,
    AuBusProperty_PanLR = 20,
    AuBusProperty_PanFR = 21,
    AuBusProperty_DynamicThreshold = 32,
    AuBusProperty_DynamicRelease = 33,
    AuBusProperty_DynamicRatio = 34,
    AuBusProperty_PositioningEnabled = 64,
};

// No level: a frame without input, an envelope before its first frame.
constexpr f32 AU_MIX_SILENT_DB = -4096.0f;

// A bus's level window: every voice routed to it is lowered by the window's level, so that the
// level plays at full scale. A voice above the floor raises its own level by the ratio of its
// excess, and the loudest voice of the last frame holds the top for the quieter ones.
struct AuLevelWindow {
    f32 fTop = AU_MIX_SILENT_DB; // the level the bus's loudest voice set (its envelope)
    f32 fRatio = 0.0f;           // how much of a voice's excess over the floor lifts its level
    f32 fFloor = 0.0f;           // the lowest the level goes
    f32 fVolume = 1.0f;          // the bus's volume factor
};

// A dynamic-range bus's settings as the gain computer and the level window read them, made safe:
// a threshold not finite reads 0 and stays within +-kThresholdLimitDb, a ratio at or below 0 or
// not finite compresses nothing (1), a release not finite or negative falls at once (0).
struct AuDynamicRange {
    static constexpr f32 kThresholdLimitDb = 200.0f;
    f32 fThresholdDb = 0.0f;
    f32 fRatioTerm = 0.0f; // 1 - 1 / ratio
    f32 fReleaseSeconds = 0.0f;
};

class IAuMixBusNode {
public:
    virtual void AddRef() noexcept = 0;
    virtual void Release() noexcept = 0;
    virtual u32 BusNodeID() noexcept = 0;
    // Null at the top of the bus tree.
    virtual IAuMixBusNode* ParentBusNode() noexcept = 0;
    // 0: the bus takes its parent's, or its device's.
    virtual AuChannelConfig ChannelConfig() noexcept = 0;
    // The property as the node reads it now (its default when not set).
    virtual f32 GetProperty(u32 property) noexcept = 0;
    // The node keeps its own pan and centre (properties 11, 20, 21, 64).
    virtual bool HasPositioning() noexcept = 0;
    virtual bool IsMotionBus() noexcept = 0;
    // Dynamic-range processing: the flag, the release mode (true: in decibels), whether the
    // threshold, ratio or release changed since the last call, and the resulting gain handed back
    // as its two parts: the envelope and the bus's own volume the computer took off the peak.
    virtual bool HasDynamicRange() noexcept = 0;
    virtual bool ReleaseInDecibels() noexcept = 0;
    virtual bool TakeDynamicRangeChanged() noexcept = 0;
    virtual void SetDynamicRangeGain(f32 envelopeDb, f32 ownDb) noexcept = 0;
    // What a voice on this bus takes from it, in decibels: the voice volume (property 0) summed up
    // the bus chain, and the bus volume of a bus that has no mixing bus of its own.
    virtual f32 OutputBusVolumeDb() noexcept = 0;
    // False when no bus up the chain keeps a level window.
    virtual bool GetLevelWindow(AuLevelWindow& window) noexcept = 0;
    // The effect of an insert slot (0-3): its settings with one reference for the caller and the
    // slot's bypass; an empty record for an empty slot.
    virtual void GetInsertEffect(u32 slot, AuEffectRecord& record) noexcept = 0;
    virtual bool BypassAllEffects() noexcept = 0;
    // The settings of the node's mixer plug-in with one reference for the caller; an empty record
    // when the node has none.
    virtual void GetMixerPlugin(AuEffectRecord& record) noexcept = 0;
    // The plug-in settings linked to the node (found as the hierarchy finds them) with one
    // reference for the caller; null when none. Their parameters are what the bus brings of its
    // own to the mixer plug-in of the bus it is mixed into.
    virtual CAuPluginSettings* GetLinkedPluginSettings() noexcept = 0;

protected:
    ~IAuMixBusNode() = default;
};

// Non-zero while the mixer reads the bus values for every voice of a frame, a new number each
// frame: nothing changes a bus's values meanwhile, so a bus may work them out once for the frame
// and hand the same to each of its voices. Audio thread.
extern u32 g_uAuBusValuesPass;

// Properties 32 to 34 of the node, made safe.
AuDynamicRange AuReadDynamicRange(IAuMixBusNode& node) noexcept;

// How the aux sends reach their busses: the mixing bus node of a bus by ID with one reference,
// null when none. `foldedDb`: the bus volume of a bus that passes through to it, with that of the
// pass-through busses between, which the mixing bus never applies; 0 for a mixing bus.
using AuBusNodeLookup = IAuMixBusNode* (*)(u32 busID, f32& foldedDb);
