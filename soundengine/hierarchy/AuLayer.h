// Layers and the layer container (hierarchy type 9). The container plays all its children at
// once; each layer crossfades some of them over one game parameter (each child's level is its
// curve at the parameter's value for the instance's key) and may drive their volume, pitch and
// filters through game-parameter curves of its own. Layers live in index table 5; everything
// else runs on the audio thread or the bank thread under g_csMain.
#pragma once

#include "hierarchy/AuContainer.h"
#include "parameters/AuRTPCSubscriber.h"

class CAuLayerContainer;
class CAuParamCurve;
class CAuPlaybackInstance;
struct AuBankCurvePoint;

class CAuLayer final : public CAuIndexable, public IAuLayerSubscriber {
public:
    // From the default pool, entered in index table 5 with one reference; null without memory.
    static CAuLayer* Create(u32 id);
    // Leaves its owner's children and every game parameter.
    ~CAuLayer() override;
    u32 AddRef() override;
    u32 Release() override;

    // The layer data of a type-9 record, its ID first: 7 for a record that ends early or counts
    // more than it holds, 52 without memory, else what a subscription or a connection gives.
    AURESULT SetInitialValues(AuRecordCursor& cursor);
    // Follows another crossfade parameter (0: none); a failed subscription leaves none. The
    // associated children's instances take their levels again.
    AURESULT SetCrossfadeParam(u32 paramID, u8 drivingType);
    // Finds or adds the child's association (52 when it cannot be added), connects a new one (its
    // failure removes it again), sets the curve (no points: none, the child's level is left alone).
    AURESULT SetChildAssoc(u32 childID, const AuBankCurvePoint* points, u32 count);
    // Disconnects every association, then connects them to the new owner's children.
    void SetOwner(CAuLayerContainer* owner);
    // The association of the child connects, when there is one: 2 for a child of another parent.
    AURESULT ConnectChild(u32 childID);
    // 16 when the layer has no association of the child.
    AURESULT RemoveChild(u32 childID);

    // Step 9 of an associated child's values: the layer's curves on volume, pitch and the two
    // filters (as selected), then the child's crossfade level under this layer. [audio thread]
    void GetAudioParameters(CAuParameterNode& child, AuAccumulatedValues& values);
    // A connected child plays something.
    bool HasActiveAssociation() const;
    // The modulators that drive the layer's curves start for an associated child's play; what
    // they give acts on the layer's volume. [audio thread]
    void TriggerModulators(const AuModulatorTrigger& trigger, IAuModulatorTriggerCallback* callback);

    bool IsActiveForRTPC() noexcept override;
    // Every instance of an active associated child that the key reaches takes the child's curve
    // at the value as its level under this layer. [audio thread]
    void SetCrossfadePosition(f32 value, const AuRTPCKey& key, const CAuRTPCFilter* filter) noexcept override;
    // A change of one of the layer's own curves reaches the active associated children as a
    // difference. [audio thread]
    void SetParamFromRTPC(u32 propertyID, u32 paramID, f32 value, const AuRTPCKey& key,
                          const CAuRTPCFilter* filter) noexcept override;
    void RefreshActiveChildren(u32 propertyID) noexcept override;

    u32 CrossfadeParam() const { return m_crossfadeParam; }
    u64 TargetMask() const { return m_targetMask; }
    CAuLayerContainer* Owner() const { return m_pOwner; }
    u32 NumAssociations() const { return m_associations.Count(); }
    // The connected child of an association, null when there is none or it is not connected.
    CAuParameterNode* ConnectedChild(u32 childID) const;
    // Each child an association is connected to, in the layer's order.
    template <class Visit> void ForEachConnectedChild(Visit visit) const {
        for (const Association& association : m_associations)
            if (association.pChild) visit(*association.pChild);
    }
    bool HasCurve(u32 childID) const;

private:
    explicit CAuLayer(u32 id) : CAuIndexable(id) {}
    struct Association {
        u32 childID;
        CAuParameterNode* pChild; // not counted: the child leaves its container first
        CAuParamCurve* pCurve;    // null without points
    };
    Association* Find(u32 childID);
    const Association* Find(u32 childID) const;
    AURESULT Connect(Association& association);
    void Disconnect(Association& association);
    static void FreeCurve(Association& association);
    // The child's level for the key; `found` whether a value of the parameter applied.
    f32 LevelAt(const Association& association, const AuRTPCKey& key, bool& found) const;
    // Each active associated child's instances take their levels at their own keys.
    void RefreshLevels();
    AURESULT ReadCurves(AuRecordCursor& cursor);

    AuArray<Association> m_associations;
    u64 m_targetMask = 0;
    CAuLayerContainer* m_pOwner = nullptr;
    u32 m_crossfadeParam = 0;
    u8 m_crossfadeType = 0;
};

class CAuLayerContainer : public CAuContainerBase {
public:
    // From the default pool, entered in the node table; null without memory.
    static CAuLayerContainer* Create(u32 id);
    explicit CAuLayerContainer(u32 id) : CAuContainerBase(id) {}
    // Each layer loses its owner and this container's reference.
    ~CAuLayerContainer() override;

    AuNodeCategory Category() override { return AuNodeCategory_LayerContainer; }
    // 9, 21, 5, 23, else 1.
    AURESULT CanAddChild(CAuNodeBase* child) override;
    // 14 for ID 0, 15 for an unknown node, else the parent node's add; then every layer connects
    // the child.
    AURESULT AddChildByID(u32 id) override;
    // Every layer drops the child's association, then the parent node's removal.
    void RemoveChild(CAuNodeBase* child) override;
    // Every child at once: 1 when one played or there is none, else the last child's result.
    AURESULT Play(AuNodePlayParams& params) override;

    // The type-9 payload after the ID.
    AURESULT SetInitialValues(const u8* payload, u32 size);
    // Takes the caller's reference; 2 when the array cannot grow (the reference is dropped).
    AURESULT AddLayer(CAuLayer* layer);
    u32 NumLayers() const { return m_layers.Count(); }
    CAuLayer* Layer(u32 i) const { return m_layers[i]; }

private:
    AuArray<CAuLayer*> m_layers;
};

AuHierarchyLoaderEntry AuLayerContainerLoaderEntry();
