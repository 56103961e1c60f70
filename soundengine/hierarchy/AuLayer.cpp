/*
 * Implements layers and the layer container that owns them. A layer has associations, each a child
 * ID, a connected child pointer and an optional curve, plus an optional crossfade parameter. It
 * connects only to children its owner holds. It subscribes to RTPC for its curves and crossfade
 * parameter, then sets mute levels on the playback instances under each playing associated child.
 * The container reads its layers after its child list, connects each new child to every layer, and
 * plays all children at once.
 */
#include "hierarchy/AuLayer.h"

#include "banks/AuBankFormat.h"
#include "core/AuEngineManagers.h"
#include "hierarchy/AuSound.h"
#include "parameters/AuParamCurve.h"
#include "parameters/AuRTPCMgr.h"
#include "voices/AuPlaybackInstance.h"

#include <AU/MemoryMgr.h>

#include <cstring>
#include <new>

namespace {

// The layer ID, an empty curve list, the crossfade parameter and its type, no association.
constexpr u32 kSmallestLayer = 4 + 2 + 4 + 1 + 4;
// Each association: its child and its point count.
constexpr u32 kSmallestAssociation = 8;
// When full, the layer array grows by 8 slots at a time.
constexpr u32 kLayerGrowth = 8;

// Properties 0, 2, 3 and 4 by bits 0 to 3 of a value record's mask.
constexpr u32 kLayerTargets[] = {0, 2, 3, 4};

// Recurses through parent categories down to leaf nodes and visits each instance in their lists;
// any other category visits nothing.
template <class Visit> void ForEachInstance(CAuNodeBase& node, Visit visit) {
    switch (node.Category()) {
    case AuNodeCategory_Sound:
    case AuNodeCategory_LeafType17:
        for (CAuPlaybackInstance* i = static_cast<CAuLeafNode&>(node).FirstInstance(); i; i = i->NextOfNode())
            visit(*i);
        return;
    case AuNodeCategory_Grouping:
    case AuNodeCategory_RandomSequence:
    case AuNodeCategory_Switch:
    case AuNodeCategory_LayerContainer: {
        auto& parent = static_cast<CAuParentNode&>(node);
        for (u32 c = 0; c < parent.GetChildCount(); ++c)
            ForEachInstance(*parent.Child(c), visit);
        return;
    }
    default:
        return;
    }
}

bool Plays(const CAuNodeBase& node) {
    return node.Activity() && node.Activity()->playing != 0;
}

// Reads three 4-byte fields at offsets 0, 4 and 8 with memcpy, so the payload needs no alignment.
AuBankCurvePoint ReadPoint(const u8* at) {
    AuBankCurvePoint point;
    memcpy(&point.x, at, 4);
    memcpy(&point.y, at + 4, 4);
    memcpy(&point.interpolation, at + 8, 4);
    return point;
}

} // namespace

// ---- The layer ----

CAuLayer* CAuLayer::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuLayer));
    if (!memory) return nullptr;
    auto* layer = new (memory) CAuLayer(id);
    // The layer is in its table as soon as it exists, before its values are read.
    g_pIndex->Table(AuIndexLayers).Add(layer);
    return layer;
}

CAuLayer::~CAuLayer() {
    // Disconnects every child before the unsubscribe and before the curves go.
    SetOwner(nullptr);
    if (g_pRTPCMgr) g_pRTPCMgr->UnSubscribeRTPC(this);
    for (Association& association : m_associations)
        FreeCurve(association);
    m_associations.Term();
}

u32 CAuLayer::AddRef() {
    return AddRefIn(g_pIndex->Table(AuIndexLayers));
}

u32 CAuLayer::Release() {
    return ReleaseIn(g_pIndex->Table(AuIndexLayers));
}

// Linear search; IndexOf returns Count when nothing matches.
CAuLayer::Association* CAuLayer::Find(u32 childID) {
    const u32 at = m_associations.IndexOf([childID](const Association& a) { return a.childID == childID; });
    return at < m_associations.Count() ? &m_associations[at] : nullptr;
}

const CAuLayer::Association* CAuLayer::Find(u32 childID) const {
    return const_cast<CAuLayer*>(this)->Find(childID);
}

CAuParameterNode* CAuLayer::ConnectedChild(u32 childID) const {
    const Association* association = Find(childID);
    return association ? association->pChild : nullptr;
}

bool CAuLayer::HasCurve(u32 childID) const {
    const Association* association = Find(childID);
    return association && association->pCurve;
}

// The curve was placement-new'ed, so it is destroyed explicitly, then freed. The pointer is nulled
// so a second call does nothing.
void CAuLayer::FreeCurve(Association& association) {
    if (!association.pCurve) return;
    association.pCurve->~CAuParamCurve();
    AU::MemoryMgr::Free(g_DefaultPoolId, association.pCurve);
    association.pCurve = nullptr;
}

// An association already connected, a layer without an owner and a child not in the node table all
// return success unchanged. A child under another parent fails. A child with no parent stays
// unconnected until the container's AddChildByID calls ConnectChild. The reference from the lookup
// is released, so pChild is kept without one.
AURESULT CAuLayer::Connect(Association& association) {
    if (association.pChild || !m_pOwner) return AuResultSuccess;
    CAuIndexable* found = g_pIndex->GetPtrAndAddRef(AuIndexNodes, association.childID);
    if (!found) return AuResultSuccess;
    auto* child = static_cast<CAuParameterNode*>(static_cast<CAuNodeBase*>(found));
    AURESULT result = AuResultSuccess;
    // A child not yet added connects when its container takes it.
    if (child->Parent() && child->Parent() != m_pOwner) {
        result = AuResultFail;
    } else if (child->Parent()) {
        association.pChild = child;
        if ((result = child->AddAssociatedLayer(this)) != AuResultSuccess) association.pChild = nullptr;
    }
    child->Release();
    return result;
}

// Leaves the association and its curve in place; only the link goes.
void CAuLayer::Disconnect(Association& association) {
    if (!association.pChild) return;
    association.pChild->RemoveAssociatedLayer(this);
    association.pChild = nullptr;
}

// Unlinking everything first means no child stays linked to the old owner. Connect results are
// ignored here.
void CAuLayer::SetOwner(CAuLayerContainer* owner) {
    for (Association& association : m_associations)
        Disconnect(association);
    m_pOwner = owner;
    if (!owner) return;
    // A child that another parent holds stays unconnected; the others still connect.
    for (Association& association : m_associations)
        Connect(association);
}

// An unknown child ID is not an error.
AURESULT CAuLayer::ConnectChild(u32 childID) {
    Association* association = Find(childID);
    return association ? Connect(*association) : AuResultSuccess;
}

// EraseOrdered keeps the other associations in their order.
AURESULT CAuLayer::RemoveChild(u32 childID) {
    const u32 at = m_associations.IndexOf([childID](const Association& a) { return a.childID == childID; });
    if (at == m_associations.Count()) return AuResultUnknownObject;
    Disconnect(m_associations[at]);
    FreeCurve(m_associations[at]);
    m_associations.EraseOrdered(at);
    return AuResultSuccess;
}

// A new association is appended, then connected; if connecting fails, it is removed again. A count
// of 0 frees the curve. Otherwise the curve is reused or created; if Set fails, it is freed and
// the association is left without a curve. Playing instances then get new levels.
AURESULT CAuLayer::SetChildAssoc(u32 childID, const AuBankCurvePoint* points, u32 count) {
    Association* association = Find(childID);
    if (!association) {
        association = m_associations.AddLast(Association{childID, nullptr, nullptr});
        if (!association) return AuResultNoMemory;
        const AURESULT result = Connect(*association);
        if (result != AuResultSuccess) {
            m_associations.EraseOrdered(m_associations.Count() - 1);
            return result;
        }
    }
    if (count == 0) {
        FreeCurve(*association);
    } else {
        if (!association->pCurve) {
            void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuParamCurve));
            if (!memory) return AuResultNoMemory;
            association->pCurve = new (memory) CAuParamCurve();
        }
        const AURESULT result = association->pCurve->Set(points, count, AuCurveScaling_None);
        if (result != AuResultSuccess) {
            FreeCurve(*association);
            return result;
        }
    }
    if (association->pChild && Plays(*association->pChild)) RefreshLevels();
    return AuResultSuccess;
}

// Drops the old subscription first. A paramID of 0 clears the parameter. If subscribing fails,
// m_crossfadeParam stays 0 and m_crossfadeType keeps its old value. RefreshLevels runs in every
// case; without a parameter it sets each instance to level 1.0.
AURESULT CAuLayer::SetCrossfadeParam(u32 paramID, u8 drivingType) {
    if (!g_pRTPCMgr) return AuResultFail;
    if (m_crossfadeParam) g_pRTPCMgr->UnSubscribeProperty64(this);
    m_crossfadeParam = 0;
    AURESULT result = AuResultSuccess;
    if (paramID) {
        result = g_pRTPCMgr->SubscribeProperty64(this, paramID, drivingType);
        if (result == AuResultSuccess) {
            m_crossfadeParam = paramID;
            m_crossfadeType = drivingType;
        }
    }
    RefreshLevels();
    return result;
}

// A u16 count of bindings. A target at or past AU_TARGET_NONE is consumed and ignored. The mask
// bit is set before subscribing, so it is kept even without an RTPC manager.
AURESULT CAuLayer::ReadCurves(AuRecordCursor& cursor) {
    u16 count = 0;
    if (!cursor.Read(count)) return AuResultBadHeader;
    for (u32 i = 0; i < count; ++i) {
        AuCurveBinding binding;
        if (!cursor.Read(binding)) return AuResultBadHeader;
        if (binding.target >= AU_TARGET_NONE) continue;
        m_targetMask |= u64{1} << binding.target;
        if (!g_pRTPCMgr) continue;
        const AURESULT result = g_pRTPCMgr->SubscribeRTPC(this, binding, AuRTPCSubscriberKind_Layer,
                                                          AuTargetRange(binding.target));
        if (result != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

// Payload: the ID (skipped), curves, u32 crossfade parameter, u8 type, u32 association count, then
// for each association a u32 child ID, a u32 point count and the points.
AURESULT CAuLayer::SetInitialValues(AuRecordCursor& cursor) {
    if (!cursor.Skip(4)) return AuResultBadHeader;
    AURESULT result = ReadCurves(cursor);
    if (result != AuResultSuccess) return result;
    u32 crossfade = 0, associations = 0;
    u8 type = 0;
    // Each association needs at least 8 bytes: with 20 bytes left, at most 2 fit.
    if (!cursor.Read(crossfade) || !cursor.Read(type) || !cursor.Read(associations) ||
        cursor.Left() / kSmallestAssociation < associations)
        return AuResultBadHeader;
    if (crossfade && (result = SetCrossfadeParam(crossfade, type)) != AuResultSuccess) return result;
    // Grows only by the shortfall. With 3 associations, capacity 4 and 5 new ones, it grows by 4.
    if (m_associations.Count() + associations > m_associations.Capacity() &&
        !m_associations.Grow(m_associations.Count() + associations - m_associations.Capacity()))
        return AuResultNoMemory;
    for (u32 a = 0; a < associations; ++a) {
        u32 childID = 0, count = 0;
        // A division check, as above, so count * AU_BANK_CURVE_POINT_SIZE cannot overflow the
        // bytes left.
        if (!cursor.Read(childID) || !cursor.Read(count) || cursor.Left() / AU_BANK_CURVE_POINT_SIZE < count)
            return AuResultBadHeader;
        const u8* bytes = cursor.Take(count * AU_BANK_CURVE_POINT_SIZE);
        AuBankCurvePoint* points = nullptr;
        if (count) {
            points = static_cast<AuBankCurvePoint*>(
                AU::MemoryMgr::Malloc(g_DefaultPoolId, count * u32{sizeof(AuBankCurvePoint)}));
            if (!points) return AuResultNoMemory;
            for (u32 p = 0; p < count; ++p)
                points[p] = ReadPoint(bytes + p * AU_BANK_CURVE_POINT_SIZE);
        }
        result = SetChildAssoc(childID, points, count);
        // The temporary points are freed whatever SetChildAssoc returned.
        if (points) AU::MemoryMgr::Free(g_DefaultPoolId, points);
        if (result != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

// Uses the key's value of the crossfade parameter, or its default when the key has none, and
// reports which in `found`. Requires an RTPC manager and a curve.
f32 CAuLayer::LevelAt(const Association& association, const AuRTPCKey& key, bool& found) const {
    f32 value = 0.0f;
    found = g_pRTPCMgr->FindRTPCValue(m_crossfadeParam, key, value);
    if (!found) value = g_pRTPCMgr->GetDefaultValue(m_crossfadeParam);
    return association.pCurve->Convert(value);
}

// Bit b of values.mask selects property kLayerTargets[b], added only when the layer has a curve
// for it. For example, bit 1 adds property 2. A crossfade level is then set for the child's
// association, if it has a curve.
void CAuLayer::GetAudioParameters(CAuParameterNode& child, AuAccumulatedValues& values) {
    if (!g_pRTPCMgr) return;
    for (u32 bit = 0; bit < 4; ++bit) {
        const u32 target = kLayerTargets[bit];
        if ((values.mask >> bit & 1) && (m_targetMask >> target & 1))
            values.values[target] += g_pRTPCMgr->GetRTPCConvertedValue(this, target, values.key);
    }
    const Association* association = Find(child.key);
    if (!association || !association->pCurve || !m_crossfadeParam) return;
    bool found = false;
    const f32 level = LevelAt(*association, values.key, found);
    // A level the parameter's default gives at full is no level at all.
    if (level == 1.0f && !found) return;
    values.SetLevel(this, level);
}

void CAuLayer::TriggerModulators(const AuModulatorTrigger& trigger, IAuModulatorTriggerCallback* callback) {
    if (!g_pModulatorMgr) return;
    // A copy: the child's own chain goes on with its own target.
    AuModulatorTrigger own = trigger;
    own.pTarget = static_cast<IAuLayerSubscriber*>(this);
    own.targetKind = AuRTPCSubscriberKind_Layer;
    g_pModulatorMgr->Trigger(own.pTarget, own, callback);
}

bool CAuLayer::HasActiveAssociation() const {
    for (const Association& association : m_associations)
        if (association.pChild && Plays(*association.pChild)) return true;
    return false;
}

// Active only with an owner that has an activity and at least one playing associated child.
bool CAuLayer::IsActiveForRTPC() noexcept {
    return m_pOwner && m_pOwner->Activity() && HasActiveAssociation();
}

void CAuLayer::SetCrossfadePosition(f32 value, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept {
    for (const Association& association : m_associations) {
        if (!association.pChild || !association.pCurve || !Plays(*association.pChild)) continue;
        // One evaluation per child: every instance the key reaches takes the same level.
        const f32 level = association.pCurve->Convert(value);
        ForEachInstance(*association.pChild, [&](CAuPlaybackInstance& instance) {
            const AuRTPCKey& own = instance.Key();
            // A key without a game object matches every instance.
            if (key.pGameObj && own.pGameObj != key.pGameObj) return;
            if (!key.MatchesSubKey(own)) return;
            if (filter && filter->SkipKey(own)) return;
            instance.SetMuteLevel(this, level, false);
        });
    }
}

// Level 1.0 for associations without a curve or when there is no crossfade parameter, so clearing
// either unmutes the instances.
void CAuLayer::RefreshLevels() {
    if (!g_pRTPCMgr) return;
    for (const Association& association : m_associations) {
        if (!association.pChild || !Plays(*association.pChild)) continue;
        ForEachInstance(*association.pChild, [&](CAuPlaybackInstance& instance) {
            bool found = false;
            const f32 level =
                association.pCurve && m_crossfadeParam ? LevelAt(association, instance.Key(), found) : 1.0f;
            instance.SetMuteLevel(this, level, false);
        });
    }
}

void CAuLayer::SetParamFromRTPC(u32 propertyID, u32 paramID, f32 value, const AuRTPCKey& key,
                                const CAuRTPCFilter* filter) noexcept {
    // Accepts property 0 and 2 to 4 only.
    if (propertyID != 0 && (propertyID < 2 || propertyID > 4)) return;
    const AuRTPCSubscription* subscription = g_pRTPCMgr->FindSubscription(this, propertyID);
    if (!subscription) return;
    // Told before the value is stored: the curves still give the value the key had.
    const f32 now = CAuNodeBase::EvaluateRTPCCurves(paramID, *subscription, key);
    // Children get the difference between the new value and the current curve value, not the value
    // itself.
    const AuParamChange change{propertyID, value - now, key, false, true, filter};
    for (const Association& association : m_associations)
        if (association.pChild && Plays(*association.pChild)) association.pChild->ParamNotification(change);
}

void CAuLayer::RefreshActiveChildren(u32 propertyID) noexcept {
    // The generic property is the crossfade, so its change is a level refresh.
    if (propertyID == AU_RTPC_PROPERTY_GENERIC) {
        RefreshLevels();
        return;
    }
    for (const Association& association : m_associations)
        if (association.pChild && Plays(*association.pChild)) association.pChild->RecalcProps(propertyID);
}

// ---- The container ----

CAuLayerContainer* CAuLayerContainer::Create(u32 id) {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuLayerContainer));
    if (!memory) return nullptr;
    auto* node = new (memory) CAuLayerContainer(id);
    // The container is in the node table as soon as it exists, before its values are read.
    node->AddToIndex();
    return node;
}

CAuLayerContainer::~CAuLayerContainer() {
    // Each layer is unlinked before its reference is given back.
    for (CAuLayer* layer : m_layers) {
        layer->SetOwner(nullptr);
        layer->Release();
    }
    m_layers.Term();
}

// Checked in this order, so a full container reports too many children even for a child that has a
// parent.
AURESULT CAuLayerContainer::CanAddChild(CAuNodeBase* child) {
    if (GetChildCount() >= AU_MAX_CHILDREN) return AuResultTooManyChildren;
    if (child->Parent()) return AuResultChildHasParent;
    if (FindChild(child->key)) return AuResultAlreadyAChild;
    if (child->key == key) return AuResultCannotBeOwnChild;
    return AuResultSuccess;
}

AURESULT CAuLayerContainer::AddChildByID(u32 id) {
    const AURESULT result = CAuContainerBase::AddChildByID(id);
    if (result != AuResultSuccess) return result;
    // This is where a child that had no parent during Connect gets linked to each layer.
    for (CAuLayer* layer : m_layers)
        layer->ConnectChild(id);
    return AuResultSuccess;
}

void CAuLayerContainer::RemoveChild(CAuNodeBase* child) {
    if (!child) return;
    // Layers drop the child's associations before the base class removes it; a layer with no
    // association for it just returns an error that is ignored.
    for (CAuLayer* layer : m_layers)
        layer->RemoveChild(child->key);
    CAuContainerBase::RemoveChild(child);
}

AURESULT CAuLayerContainer::Play(AuNodePlayParams& params) {
    bool refused = false;
    const bool walk = IsWalk(params, refused);
    if (refused) return AuResultFail;
    const u32 children = GetChildCount();
    if (children == 0) return walk ? ContinueWalk(params.pContinuation, params) : AuResultSuccess;
    const bool continued = walk && ContinuedWalk(params);
    AURESULT last = AuResultFail;
    u32 played = 0;
    // The count is checked again on every pass because a child's play can shrink the child list.
    for (u32 i = 0; i < children && i < GetChildCount(); ++i) {
        // Every category a container accepts is a parameter node.
        auto* child = static_cast<CAuParameterNode*>(Child(i));
        // The reference keeps the child alive through its own play.
        child->AddRef();
        AuNodePlayParams copy = params;
        // In a walk each child is a branch; the walk goes on after the last branch.
        last = walk ? PlayInWalk(*child, copy, continued) : child->ExecutePlay(copy);
        child->Release();
        if (last == AuResultSuccess) ++played;
    }
    if (walk && !played) return ContinueWalk(params.pContinuation, params);
    // Success if any child played; otherwise the last child's result.
    return played ? AuResultSuccess : last;
}

// Takes the layer's reference: if growing fails, the layer is unlinked and released, so the caller
// must not use it afterwards.
AURESULT CAuLayerContainer::AddLayer(CAuLayer* layer) {
    if (m_layers.Count() == m_layers.Capacity() && !m_layers.Grow(kLayerGrowth)) {
        layer->SetOwner(nullptr);
        layer->Release();
        return AuResultFail;
    }
    m_layers.AddLast(layer);
    return AuResultSuccess;
}

AURESULT CAuLayerContainer::SetInitialValues(const u8* payload, u32 size) {
    AuRecordCursor cursor(payload, size);
    if (!cursor.Skip(4)) return AuResultBadHeader;
    AURESULT result = SetNodeBaseParams(cursor, false);
    if (result != AuResultSuccess) return result;
    if ((result = SetChildren(cursor)) != AuResultSuccess) return result;
    u32 layers = 0;
    // Each layer takes at least kSmallestLayer bytes, so a count that cannot fit is refused before
    // any layer is created.
    if (!cursor.Read(layers) || cursor.Left() / kSmallestLayer < layers) return AuResultBadHeader;
    for (u32 n = 0; n < layers; ++n) {
        // The ID is read without advancing, because the layer's SetInitialValues skips it itself.
        const u8* at = cursor.At();
        const u32 layerID = u32(at[0]) | u32(at[1]) << 8 | u32(at[2]) << 16 | u32(at[3]) << 24;
        CAuLayer* layer = CAuLayer::Create(layerID);
        if (!layer) return AuResultFail;
        // The owner is set before the read, so associations can connect to children SetChildren
        // has already added.
        layer->SetOwner(this);
        if ((result = layer->SetInitialValues(cursor)) != AuResultSuccess) {
            layer->SetOwner(nullptr);
            layer->Release();
            return result;
        }
        // Layers added before a failure stay in m_layers and are released by the destructor.
        if ((result = AddLayer(layer)) != AuResultSuccess) return result;
    }
    return AuResultSuccess;
}

namespace {

CAuIndexable* CreateLayerContainer(u32 id, const u8*, u32) {
    return CAuLayerContainer::Create(id);
}

AURESULT ReadLayerContainer(CAuIndexable& object, const u8* payload, u32 size, bool) {
    auto& node = static_cast<CAuLayerContainer&>(object);
    const AURESULT result = node.SetInitialValues(payload, size);
    // A container refused after its child list lets its children go, so that the loader's
    // release destroys it.
    if (result != AuResultSuccess) node.RemoveAllChildren();
    return result;
}

} // namespace

AuHierarchyLoaderEntry AuLayerContainerLoaderEntry() {
    // No addToIndex: Create enters the container in its table itself, under g_csMain.
    return {AuIndexNodes, &CreateLayerContainer, &ReadLayerContainer, nullptr, nullptr};
}
