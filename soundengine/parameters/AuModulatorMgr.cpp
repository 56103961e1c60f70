/*
 * Connects modulator contexts to the playback instances, plug-ins and nodes they shape, and runs
 * the modulators each audio frame. CAuModulatorMgr keeps a bucketed map from each subscriber to
 * the modulators it subscribes to, holding one reference per modulator. A trigger for a play runs
 * those modulators once, and also the modulators that drive their parameters. Each instance shares
 * a reference-counted CAuModulatorList of its contexts with their gain targets; readers take
 * per-sample buffers or per-frame ramps from it, and MarkConsumed moves a private context on once
 * its last user has read it. AuAttachModulator puts contexts on instances and, for note envelopes,
 * also holds the nodes or MIDI notes that AuModulatorStopTargets later stops.
 */
#include "parameters/AuModulatorMgr.h"

#include "core/AuEngineManagers.h"
#include "core/AuOutputTiming.h"
#include "core/AuPendingAction.h"
#include "hierarchy/AuLayer.h"
#include "hierarchy/AuNodeBase.h"
#include "hierarchy/AuNodePlayParams.h"
#include "parameters/AuKeyedParamIds.h"
#include "parameters/AuRTPCMgr.h"
#include "plugins/AuPluginSettings.h"
#include "voices/AuInstanceMgr.h"
#include "voices/AuPlaybackInstance.h"

#include <AU/MemoryMgr.h>

#include <cmath>
#include <new>

namespace {

// The properties whose subscription curves give a context its gain targets; a layer keeps only the
// one equal to AuTarget_Volume.
constexpr u32 kVolumeProperties[] = {0, 36};

f32 Gain(const AuModulatorTarget& target, f32 value) {
    return value * target.scale + target.offset;
}

// The value at the end of the frame: the record's end while no reader has moved the context on,
// else the value it already holds.
f32 EndValue(const CAuModulatorContext& context) {
    return context.bHasRecord ? context.recordEnd : context.current;
}

// Hooks the instance calls: pause and resume nest on every context of its list and on its path
// record.
class CAuInstanceModulatorLinks final : public IAuInstanceLinks {
public:
    void Pause(CAuPlaybackInstance& instance) noexcept override {
        if (CAuModulatorList* list = ListOf(instance)) list->Pause();
        if (instance.PathRecord() && g_pPathMgr) g_pPathMgr->Pause(instance.PathRecord());
    }
    void Resume(CAuPlaybackInstance& instance) noexcept override {
        if (CAuModulatorList* list = ListOf(instance)) list->Resume();
        if (instance.PathRecord() && g_pPathMgr) g_pPathMgr->Resume(instance.PathRecord());
    }
    // The record goes with its last user.
    void EndPath(CAuPlaybackInstance& instance) noexcept override {
        // Runs before LeavePath, while the instance still reports its record.
        if (instance.PathRecord() && g_pPathMgr)
            g_pPathMgr->RemovePotentialUser(instance.PathRecord(), &instance);
        instance.LeavePath();
    }
    void ReleaseModulators(CAuPlaybackInstance& instance) noexcept override {
        // Offset 0 starts every context's release right after the frame in progress.
        if (CAuModulatorList* list = ListOf(instance)) list->ReleaseAll(0);
    }
    void Unlink(CAuPlaybackInstance& instance) noexcept override {
        // The contexts kept for this very instance end with it.
        if (g_pModulatorMgr) {
            // A key holding only the instance selects exactly the contexts kept for this instance
            // under each of its modulator IDs.
            AuRTPCKey key;
            key.pInstance = &instance;
            for (u32 id : instance.KeyedParamIds().ModulatorIDs())
                g_pModulatorMgr->RemoveInstances(id, key);
        }
        if (CAuModulatorList* list = ListOf(instance)) {
            // The instance lets go of the list before its reference is dropped, since
            // ReleaseShared frees the list when that is the last one.
            instance.SetModulatorList(nullptr);
            list->ReleaseShared();
        }
    }

private:
    // Only these links attach lists: the instance's list is one of ours.
    static CAuModulatorList* ListOf(CAuPlaybackInstance& instance) {
        return static_cast<CAuModulatorList*>(instance.ModulatorList());
    }
};

CAuInstanceModulatorLinks s_instanceLinks;

// Values kept for one playback instance are listed with it.
class CAuInstanceKeyOwners final : public IAuKeyOwnerDirectory {
public:
    // Keys naming no instance have no owner here.
    AuKeyedParamIds* FindParamIds(const AuRTPCKey& key) override {
        return key.pInstance ? &key.pInstance->KeyedParamIds() : nullptr;
    }
};

CAuInstanceKeyOwners s_instanceOwners;

// Plug-in parameters driven by modulators: their contexts start with the plug-in's play.
class CAuPluginModulators final : public IAuPluginModulatorTrigger {
public:
    // Copies the key's play and MIDI fields into a trigger aimed at the plug-in's parameters; the
    // two unnamed IDs are not used, and without a manager nothing runs and it reports success.
    AURESULT Trigger(IAuPluginParamSubscriber* target, u32, u32, const AuRTPCKey& key,
                     void* callback) noexcept override {
        if (!g_pModulatorMgr) return AuResultSuccess;
        AuModulatorTrigger trigger;
        trigger.pGameObj = key.pGameObj;
        trigger.playingID = key.playingID;
        trigger.midiTargetID = key.midiTargetID;
        trigger.midiChannel = key.midiChannel;
        trigger.midiNote = key.midiNote;
        trigger.pInstance = key.pInstance;
        trigger.pTarget = target;
        trigger.targetKind = AuRTPCSubscriberKind_PluginParams;
        return g_pModulatorMgr->Trigger(target, trigger, static_cast<IAuModulatorTriggerCallback*>(callback));
    }
};

CAuPluginModulators s_pluginModulators;

// Each context a plug-in's start makes or finds joins the instance's list, when there is one, and
// gives the plug-in its value before the plug-in's first frame.
class CAuPluginStart final : public IAuModulatorTriggerCallback {
public:
    explicit CAuPluginStart(CAuPlaybackInstance* instance) : m_pInstance(instance) {}
    // A context whose modulator let it go pushes nothing, but it still joins the instance's list.
    AURESULT OnContext(CAuModulatorContext& context, const AuModulatorTrigger& trigger) noexcept override {
        if (context.Modulator()) context.Modulator()->PushValue(context, trigger.pTarget);
        return m_pInstance ? AuAttachModulator(*m_pInstance, context, {trigger.pTarget, trigger.targetKind})
                           : AuResultSuccess;
    }

private:
    CAuPlaybackInstance* m_pInstance;
};

// True when the instance's list holds the context; an instance without a list is shaped by
// nothing.
bool Shapes(const CAuModulatorContext& context, const CAuPlaybackInstance& instance) {
    const auto* list = static_cast<const CAuModulatorList*>(instance.ModulatorList());
    return list && list->Holds(&context);
}

// A voice of the context's play (its game object and playing ID) whose node lies under one of the
// nodes the context holds, as the nodes' stop finds it.
bool PlaysUnder(const CAuModulatorContext& context, const CAuPlaybackInstance& instance) {
    // An unset game object or a zero playing ID in the context's key matches any voice; the node
    // looked up by key is referenced for the walk and released after it.
    const AuRTPCKey& key = instance.Key();
    if ((context.key.pGameObj && key.pGameObj != context.key.pGameObj) ||
        (context.key.playingID && key.playingID != context.key.playingID) || !instance.Node() || !g_pIndex)
        return false;
    auto* node = static_cast<CAuNodeBase*>(g_pIndex->GetNodePtrAndAddRef(instance.Node()->key, false));
    if (!node) return false;
    const bool under = AuAnyInChain(node, [&context](CAuNodeBase* n) {
        return context.targets.IndexOf([n](CAuNodeBase* held) { return held == n; }) <
               context.targets.Count();
    });
    node->Release();
    return under;
}

// Only nodes and buses are bound through their volume properties; layers are handled on their own.
bool BindsVolumes(u32 kind) {
    return kind == AuRTPCSubscriberKind_Node || kind == AuRTPCSubscriberKind_Bus;
}

} // namespace

// The callback lives on the stack for this call only, so the contexts it receives are attached to
// the instance before the call returns.
AURESULT AuTriggerPluginModulators(CAuPluginParamHolder& holder, CAuPlaybackInstance* instance) {
    AuRTPCKey key = holder.Key();
    key.pInstance = instance;
    CAuPluginStart start(instance);
    return holder.Settings().TriggerModulators(&holder, key,
                                               static_cast<IAuModulatorTriggerCallback*>(&start));
}

IAuInstanceLinks* AuInstanceModulatorLinks() {
    return &s_instanceLinks;
}

AURESULT AuAttachModulator(CAuPlaybackInstance& instance, CAuModulatorContext& context,
                           const AuModulatorBinding& binding, IAuNoteVoices* note) {
    // Only envelopes kept per note hold nodes or notes; any other context only joins the
    // instance's list.
    const bool noteEnvelope =
        context.Kind() == AuModulatorKind_Envelope && context.Scope() == AuModulatorScope_Note;
    // A MIDI note's key holds no playing ID: stopping the nodes it drives would end the object's
    // other notes, so it ends the notes it shapes instead, each once.
    if (!note) note = instance.NoteVoices();
    if (noteEnvelope && context.key.midiNote != AU_MIDI_ANY && note &&
        context.notes.IndexOf([note](IAuNoteVoices* held) { return held == note; }) ==
            context.notes.Count()) {
        // On failure the note is not referenced and nothing joins the list.
        if (!context.notes.AddLast(note)) return AuResultFail;
        note->AddRef();
    }
    // A note's envelope ends the note through the nodes it drives: a layer's, through the
    // children the layer drives.
    const auto hold = [&context](CAuNodeBase* node) {
        // Holding is idempotent: a node already held keeps its single reference.
        if (context.targets.IndexOf([node](CAuNodeBase* held) { return held == node; }) <
            context.targets.Count())
            return true;
        if (!context.targets.AddLast(node)) return false;
        node->AddRef();
        return true;
    };
    // An envelope for any note holds its nodes; it has to hold them before the context joins the
    // list.
    if (noteEnvelope && context.key.midiNote == AU_MIDI_ANY && binding.pSubscriber) {
        bool held = true;
        if (BindsVolumes(binding.kind)) {
            held = hold(static_cast<CAuNodeBase*>(static_cast<IAuNodeSubscriber*>(binding.pSubscriber)));
        } else if (binding.kind == AuRTPCSubscriberKind_Layer) {
            const auto* layer = static_cast<CAuLayer*>(static_cast<IAuLayerSubscriber*>(binding.pSubscriber));
            // Evaluating hold first keeps every child held even after one fails, while held still
            // records the failure.
            layer->ForEachConnectedChild([&](CAuParameterNode& child) { held = hold(&child) && held; });
        }
        if (!held) return AuResultFail;
    }
    // The holder starts from the instance's list, or from none, in which case AddContext creates
    // one.
    CAuModulatorListHolder holder(static_cast<CAuModulatorList*>(instance.ModulatorList()));
    const AURESULT result = holder.AddContext(&context, binding);
    // Only a list the holder created is given to the instance; an existing list is already the
    // instance's.
    if (!instance.ModulatorList() && holder.List()) {
        // The instance keeps a reference of its own; the holder's goes with it below.
        holder.List()->AddRef();
        instance.SetModulatorList(holder.List());
    }
    return result;
}

// A negative sample stops the voice at once, as the header states.
void AuModulatorStopInstance(CAuPlaybackInstance& instance, i32 sample) {
    instance.StopAt(sample);
}

void AuModulatorStopTargets(CAuModulatorContext& context, i32 sample) {
    // Every voice the nodes' stop below reaches ends at the context's sample: those it shapes, and
    // those of the play under the nodes that it could not shape for want of memory. The stop, at
    // once, then leaves them there and reaches the play's pending actions under the nodes.
    if (sample >= 0 && context.targets.Count() && g_pInstanceMgr)
        for (CAuPlaybackInstance* i = g_pInstanceMgr->FirstInstance(); i; i = i->NextInstance())
            if (Shapes(context, *i) || PlaysUnder(context, *i)) i->StopAt(sample);
    // Each node leaves the list before it stops: what the stop ends may end this context again.
    while (u32 count = context.targets.Count()) {
        // The last element is taken, so EraseSwap only shrinks the array; the node's reference is
        // kept until its action has run.
        CAuNodeBase* node = context.targets[count - 1];
        context.targets.EraseSwap(count - 1);
        ExecuteActionOnNode(node, context.key.pGameObj, 0, 0, AuCurveInterpolation_Linear,
                            context.key.playingID);
        node->Release();
    }
    while (u32 count = context.notes.Count()) {
        IAuNoteVoices* note = context.notes[count - 1];
        context.notes.EraseSwap(count - 1);
        // The note ends at the same sample the voices were stopped at; -1 ends it at once.
        note->End(sample);
        note->Release();
    }
}

// Releases each held reference and empties both arrays; no voice, node or note is stopped.
void AuModulatorDropTargets(CAuModulatorContext& context) {
    for (CAuNodeBase* node : context.targets)
        node->Release();
    context.targets.Term();
    for (IAuNoteVoices* note : context.notes)
        note->Release();
    context.notes.Term();
}

// Allocates from the default pool; returns null when memory runs out, and the new list starts with
// the reference it was created with.
CAuModulatorList* CAuModulatorList::Create() {
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuModulatorList));
    return memory ? new (memory) CAuModulatorList() : nullptr;
}

// Only the last reference frees anything: each item's context loses the user that item counted,
// and its consumer count is clamped so it never exceeds its users, which keeps MarkConsumed's
// comparison meaningful.
void CAuModulatorList::ReleaseShared() {
    if (--m_uRefs) return;
    for (Item* item = m_pHead; item;) {
        Item* next = item->pNext;
        item->targets.Term();
        CAuModulatorContext* context = item->pContext;
        if (context->users) --context->users;
        if (context->consumers > context->users) context->consumers = context->users;
        context->Release();
        AU::MemoryMgr::Free(g_DefaultPoolId, item);
        item = next;
    }
    // The list was made with placement new in the pool, so it is destroyed by hand and the memory
    // goes back to the same pool.
    this->~CAuModulatorList();
    AU::MemoryMgr::Free(g_DefaultPoolId, this);
}

// Finds the context's item or appends a new one at the tail; only a new item takes a context
// reference and counts a user. The targets are appended to whatever the item already held.
AURESULT CAuModulatorList::AddContext(CAuModulatorContext* context, const AuModulatorTarget* targets,
                                      u32 count) {
    Item* item = m_pHead;
    Item* last = nullptr;
    for (; item && item->pContext != context; item = item->pNext)
        last = item;
    if (!item) {
        void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(Item));
        if (!memory) return AuResultNoMemory;
        item = new (memory) Item{nullptr, context, {}};
        context->AddRef();
        ++context->users;
        if (last)
            last->pNext = item;
        else
            m_pHead = item;
    }
    for (u32 i = 0; i < count; ++i)
        if (!item->targets.AddLast(targets[i])) return AuResultNoMemory;
    return AuResultSuccess;
}

// Multiplies the gains of every target matching the mask at the context's current value; with no
// match the factor is 1, and gains of 0.5 and 0.8 give 0.4.
f32 CAuModulatorList::GetStartFactor(u64 mask) const {
    f32 factor = 1.0f;
    ForMatching(mask, [&](const CAuModulatorContext& context, const AuModulatorTarget& target) {
        factor *= Gain(target, context.current);
    });
    return factor;
}

// Same as the start factor but at each context's end-of-frame value, so a reader can ramp from one
// to the other across the frame.
f32 CAuModulatorList::GetEndFactor(u64 mask) const {
    f32 factor = 1.0f;
    ForMatching(mask, [&](const CAuModulatorContext& context, const AuModulatorTarget& target) {
        factor *= Gain(target, EndValue(context));
    });
    return factor;
}

void CAuModulatorList::CountTargets(u64 mask, u32& audioRate, u32& controlRate) noexcept {
    audioRate = controlRate = 0;
    ForMatching(mask, [&](const CAuModulatorContext& context, const AuModulatorTarget&) {
        // A context with a buffer runs at audio rate this frame; any other one holds a single
        // value per frame.
        ++(context.pBuffer ? audioRate : controlRate);
    });
}

// Targets beyond either capacity are skipped; the output counts never pass the capacities.
void CAuModulatorList::GatherBuffersAndRamps(u64 mask, AuModulatorSampleTarget* buffers,
                                             AuModulatorFrameTarget* ramps, u32 bufferCapacity,
                                             u32 rampCapacity, u32& outBuffers, u32& outRamps) const {
    outBuffers = outRamps = 0;
    ForMatching(mask, [&](const CAuModulatorContext& context, const AuModulatorTarget& target) {
        if (context.pBuffer) {
            if (outBuffers < bufferCapacity)
                buffers[outBuffers++] = {context.pBuffer, target.offset, target.scale};
        } else if (outRamps < rampCapacity) {
            // A control-rate target becomes a ramp from its gain now to its gain at the frame's
            // end.
            ramps[outRamps++] = {Gain(target, context.current), Gain(target, EndValue(context))};
        }
    });
}

// The caller's arrays must hold as many entries as CountTargets finds for the mask, since those
// counts are passed on as the capacities.
void CAuModulatorList::FillTargets(u64 mask, AuModulatorSampleTarget* sampleRate,
                                   AuModulatorFrameTarget* frameRate) noexcept {
    u32 buffers = 0, ramps = 0;
    CountTargets(mask, buffers, ramps);
    GatherBuffersAndRamps(mask, sampleRate, frameRate, buffers, ramps, buffers, ramps);
}

// Counts one read for every context in the list. With two users, the first list's read leaves the
// record in place; the second makes consumers 2, so current takes the record's end and later
// factors start from it.
void CAuModulatorList::MarkConsumed() {
    for (Item* item = m_pHead; item; item = item->pNext) {
        CAuModulatorContext& context = *item->pContext;
        ++context.consumers;
        // The last reader of a private context moves it on; a global one moves on with the frame.
        if (context.Scope() != AuModulatorScope_Global && context.consumers >= context.users &&
            context.bHasRecord) {
            context.current = context.recordEnd;
            context.bHasRecord = false;
        }
    }
}

// Undoes one read per context, never going below zero.
void CAuModulatorList::UnmarkConsumed() {
    for (Item* item = m_pHead; item; item = item->pNext)
        if (item->pContext->consumers) --item->pContext->consumers;
}

// The contexts stay in the list with their references and users; they simply drive no gain until
// targets are added again.
void CAuModulatorList::ClearTargets() {
    for (Item* item = m_pHead; item; item = item->pNext)
        item->targets.Term();
}

void CAuModulatorList::ReleaseAll(u32 offset) {
    for (Item* item = m_pHead; item; item = item->pNext)
        item->pContext->StartRelease(offset);
}

// Only contexts whose scope is at most AuModulatorScope_Note start their release.
void CAuModulatorList::ReleaseNote(u32 offset) {
    for (Item* item = m_pHead; item; item = item->pNext)
        if (item->pContext->Scope() <= AuModulatorScope_Note) item->pContext->StartRelease(offset);
}

// Counts nest: a context shared by two paused lists stays paused until both resume.
void CAuModulatorList::Pause() {
    for (Item* item = m_pHead; item; item = item->pNext)
        ++item->pContext->paused;
}

void CAuModulatorList::Resume() {
    for (Item* item = m_pHead; item; item = item->pNext)
        if (item->pContext->paused) --item->pContext->paused;
}

bool CAuModulatorList::Holds(const CAuModulatorContext* context) const {
    for (Item* item = m_pHead; item; item = item->pNext)
        if (item->pContext == context) return true;
    return false;
}

// Walks the whole list on each call.
u32 CAuModulatorList::ItemCount() const {
    u32 count = 0;
    for (Item* item = m_pHead; item; item = item->pNext)
        ++count;
    return count;
}

// A copy shares the list and adds a reference of its own.
CAuModulatorListHolder::CAuModulatorListHolder(const CAuModulatorListHolder& other) : m_pList(other.m_pList) {
    if (m_pList) m_pList->AddRef();
}

CAuModulatorListHolder& CAuModulatorListHolder::operator=(const CAuModulatorListHolder& other) {
    // The other list gains its reference before Reset drops the old one, so assigning a holder to
    // itself never frees the list it keeps.
    if (other.m_pList) other.m_pList->AddRef();
    Reset();
    m_pList = other.m_pList;
    return *this;
}

void CAuModulatorListHolder::Reset() {
    if (m_pList) m_pList->ReleaseShared();
    m_pList = nullptr;
}

// At most two targets are possible, one per volume property; a binding with none still puts the
// context on the list. Any failure from the list is reported as AuResultFail.
AURESULT CAuModulatorListHolder::AddContext(CAuModulatorContext* context, const AuModulatorBinding& binding) {
    if (!m_pList && !(m_pList = CAuModulatorList::Create())) return AuResultFail;
    AuModulatorTarget targets[2];
    u32 count = 0;
    // Only the volumes of a node, a bus or a layer (its volume alone) act on the samples; a
    // plug-in reads its value by itself.
    const bool layer = binding.kind == AuRTPCSubscriberKind_Layer;
    if (binding.pSubscriber && (BindsVolumes(binding.kind) || layer) && context->Modulator() &&
        g_pModulatorMgr)
        for (u32 property : kVolumeProperties)
            if ((!layer || property == AuTarget_Volume) &&
                g_pModulatorMgr->GetSubscriptionRange(binding.pSubscriber, property,
                                                      context->Modulator()->ID(), targets[count]))
                ++count;
    return m_pList->AddContext(context, targets, count) == AuResultSuccess ? AuResultSuccess : AuResultFail;
}

// Registration happens only after the engine exists; when allocation fails, nothing is registered
// and AuResultNoMemory is returned.
AURESULT CAuModulatorMgr::Init() {
    for (Entry*& head : m_entries)
        head = nullptr;
    m_uEntryCount = 0;
    void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(CAuModulatorEngine));
    if (!memory) return AuResultNoMemory;
    m_pEngine = new (memory) CAuModulatorEngine();
    if (g_pRTPCMgr) g_pRTPCMgr->SetModulatorLinks(this);
    AuKeyOwners::SetDirectory(AuKeyOwnerKind_Instance, &s_instanceOwners);
    AuSetPluginModulatorTrigger(&s_pluginModulators);
    return AuResultSuccess;
}

void CAuModulatorMgr::Term() {
    // Unregisters before freeing, so that no further link, owner or plug-in call reaches the state
    // torn down below.
    if (g_pRTPCMgr) g_pRTPCMgr->SetModulatorLinks(nullptr);
    AuKeyOwners::SetDirectory(AuKeyOwnerKind_Instance, nullptr);
    AuSetPluginModulatorTrigger(nullptr);
    for (Entry*& head : m_entries) {
        while (head) {
            Entry* entry = head;
            head = entry->pNext;
            for (CAuModulator* modulator : entry->modulators)
                modulator->Release();
            entry->modulators.Term();
            AU::MemoryMgr::Free(g_DefaultPoolId, entry);
        }
    }
    m_uEntryCount = 0;
    if (m_pEngine) {
        m_pEngine->~CAuModulatorEngine();
        AU::MemoryMgr::Free(g_DefaultPoolId, m_pEngine);
        m_pEngine = nullptr;
    }
}

// Shifting out the low three bits, which alignment leaves zero, spreads neighbouring objects:
// addresses 0x1000 and 0x1008 become 0x200 and 0x201 before the modulo.
u32 CAuModulatorMgr::Bucket(const IAuRTPCSubscriber* subscriber) {
    return static_cast<u32>((reinterpret_cast<uintptr_t>(subscriber) >> 3) % kBuckets);
}

CAuModulatorMgr::Entry* CAuModulatorMgr::Find(const IAuRTPCSubscriber* subscriber) const {
    for (Entry* entry = m_entries[Bucket(subscriber)]; entry; entry = entry->pNext)
        if (entry->pKey == subscriber) return entry;
    return nullptr;
}

AURESULT CAuModulatorMgr::AddSubscription(u32 modulatorID, AuRTPCSubscription* subscription) {
    if (!g_pIndex) return AuResultFail;
    // The lookup's reference is either kept in the entry or released on every path below.
    auto* modulator = static_cast<CAuModulator*>(g_pIndex->GetPtrAndAddRef(AuIndexModulators, modulatorID));
    if (!modulator) return AuResultFail;
    Entry* entry = Find(subscription->pSubscriber);
    if (!entry) {
        void* memory = AU::MemoryMgr::Malloc(g_DefaultPoolId, sizeof(Entry));
        if (!memory) {
            modulator->Release();
            return AuResultFail;
        }
        entry =
            new (memory) Entry{m_entries[Bucket(subscription->pSubscriber)], subscription->pSubscriber, {}};
        m_entries[Bucket(subscription->pSubscriber)] = entry;
        ++m_uEntryCount;
    }
    // Each modulator once per subscriber, holding the lookup's reference.
    if (entry->modulators.IndexOf([modulator](CAuModulator* m) { return m == modulator; }) <
        entry->modulators.Count()) {
        modulator->Release();
    } else if (!entry->modulators.AddLast(modulator)) {
        modulator->Release();
        // An entry that was just created and is still empty is removed; with no modulators,
        // RemoveSubscription simply unlinks and frees it.
        if (entry->modulators.Count() == 0)
            RemoveSubscription(subscription->pSubscriber, modulatorID, nullptr);
        return AuResultNoMemory;
    }
    // Registers the subscription with the modulator even when the modulator was already listed for
    // this subscriber.
    return modulator->AddKeyInstance(subscription) == AuResultSuccess ? AuResultSuccess : AuResultNoMemory;
}

void CAuModulatorMgr::RemoveSubscription(IAuRTPCSubscriber* subscriber, u32 modulatorID,
                                         AuRTPCSubscription* subscription) {
    Entry** link = &m_entries[Bucket(subscriber)];
    while (*link && (*link)->pKey != subscriber)
        link = &(*link)->pNext;
    Entry* entry = *link;
    if (!entry) return;
    // Walks backwards, so EraseOrdered never shifts an element that is still to be visited; a
    // modulatorID of 0 removes every modulator.
    for (u32 i = entry->modulators.Count(); i-- > 0;) {
        CAuModulator* modulator = entry->modulators[i];
        if (modulatorID && modulator->ID() != modulatorID) continue;
        // A null subscription only drops the entry's references, without touching the modulator's
        // key instances.
        if (subscription) modulator->RemoveKeyInstance(subscription);
        entry->modulators.EraseOrdered(i);
        modulator->Release();
    }
    // The entry survives while any modulator remains; otherwise it is unlinked through the pointer
    // that reached it.
    if (entry->modulators.Count()) return;
    *link = entry->pNext;
    entry->modulators.Term();
    AU::MemoryMgr::Free(g_DefaultPoolId, entry);
    --m_uEntryCount;
}

void CAuModulatorMgr::Unsubscribe(AuRTPCSubscription* subscription, u32 modulatorID) noexcept {
    RemoveSubscription(subscription->pSubscriber, modulatorID, subscription);
}

bool CAuModulatorMgr::GetCurrentValue(u32 modulatorID, const AuRTPCKey& key, f32& outValue) {
    if (!g_pIndex) return false;
    auto* modulator = static_cast<CAuModulator*>(g_pIndex->GetPtrAndAddRef(AuIndexModulators, modulatorID));
    if (!modulator) return false;
    // The modulator takes the key by non-const reference, so it is given a copy and the caller's
    // key stays as given.
    AuRTPCKey found = key;
    const bool ok = modulator->GetCurrentValue(found, outValue);
    modulator->Release();
    return ok;
}

bool CAuModulatorMgr::GetInstanceValue(u32 modulatorID, const AuRTPCKey& key, f32& outValue) {
    return GetCurrentValue(modulatorID, key, outValue);
}

// Uses the first curve driven by this modulator; a subscriber without such a curve yields false
// and out is left untouched.
bool CAuModulatorMgr::GetSubscriptionRange(IAuRTPCSubscriber* subscriber, u32 propertyID, u32 modulatorID,
                                           AuModulatorTarget& out) {
    if (!g_pRTPCMgr) return false;
    const AuRTPCSubscription* subscription = g_pRTPCMgr->FindSubscription(subscriber, propertyID);
    if (!subscription) return false;
    for (const AuRTPCCurve* curve : subscription->curves) {
        if (curve->drivingType != AuRTPCDrivingType_Modulator || curve->drivingID != modulatorID) continue;
        // Volumes are in decibels: the modulator's reach from 0 to 1 as a linear gain.
        const f32 low = std::pow(10.0f, curve->curve.Convert(0.0f) / 20.0f);
        const f32 high = std::pow(10.0f, curve->curve.Convert(1.0f) / 20.0f);
        out.offset = low;
        out.scale = high - low;
        out.property = propertyID;
        return std::isfinite(out.offset) && std::isfinite(out.scale);
    }
    return false;
}

AURESULT CAuModulatorMgr::Trigger(IAuRTPCSubscriber* subscriber, const AuModulatorTrigger& trigger,
                                  IAuModulatorTriggerCallback* callback) {
    if (!m_pEngine) return AuResultFail;
    // Each trigger gets a fresh stamp, skipping 0 on wrap-around, so the stamp passed on is never
    // 0.
    if (++m_uTriggerStamp == 0) ++m_uTriggerStamp;
    return TriggerLinked(subscriber, trigger, callback, m_uTriggerStamp);
}

// Recursion follows modulators that drive other modulators; the stamp stops any cycle, since a
// modulator already run under this stamp is skipped.
AURESULT CAuModulatorMgr::TriggerLinked(IAuRTPCSubscriber* subscriber, const AuModulatorTrigger& trigger,
                                        IAuModulatorTriggerCallback* callback, u32 stamp) {
    Entry* entry = Find(subscriber);
    if (!entry) return AuResultSuccess;
    AURESULT result = AuResultSuccess;
    for (u32 i = 0; i < entry->modulators.Count(); ++i) {
        CAuModulator* modulator = entry->modulators[i];
        // Modulators may drive each other: each runs once per trigger.
        if (modulator->m_uTriggerStamp == stamp) continue;
        modulator->m_uTriggerStamp = stamp;
        // A failure is recorded but does not stop the remaining modulators from running.
        if (modulator->Trigger(trigger, *m_pEngine, callback) != AuResultSuccess) result = AuResultFail;
        // Those driving this modulator's own parameters run for the play too; they act on no voice.
        if (TriggerLinked(static_cast<IAuModulatorSubscriber*>(modulator), trigger, nullptr, stamp) !=
            AuResultSuccess)
            result = AuResultFail;
    }
    return result;
}

// Removes the modulator's key instances that match the key; an unknown ID does nothing.
void CAuModulatorMgr::RemoveInstances(u32 modulatorID, const AuRTPCKey& key) {
    if (!g_pIndex) return;
    auto* modulator = static_cast<CAuModulator*>(g_pIndex->GetPtrAndAddRef(AuIndexModulators, modulatorID));
    if (!modulator) return;
    modulator->RemoveKeyInstances(key);
    modulator->Release();
}

void CAuModulatorMgr::Update() {
    if (!m_pEngine) return;
    // Every context is advanced by one frame before any modulator updates its instances, so the
    // updates read the frame just computed.
    m_pEngine->UpdateModulators(g_uNumSamplesPerFrame);
    if (!g_pIndex) return;
    CAuIndexTable& table = g_pIndex->Table(AuIndexModulators);
    // The modulator table is locked while the modulators are walked, and unlocked once every one
    // has been updated.
    table.Lock();
    table.ForEach([](CAuIndexable* object) { static_cast<CAuModulator*>(object)->UpdateInstances(); });
    table.Unlock();
}
