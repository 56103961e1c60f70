// The exported dialogue resolution: on the caller's thread, under a reference to the dialogue
// event, without the engine's lock (bank loading replaces a tree only once it holds no reference).
#include "core/AuObjectIndex.h"
#include "hierarchy/AuDialogueEvent.h"

#include <AU/MemoryMgr.h>
#include <AU/SoundEngine.h>

namespace {

// Returns the dialogue event with a reference added, or null when there is no index or the ID is
// unknown. Every caller must Release what it gets back.
CAuDialogueEvent* LookUpDialogueEvent(u32 eventID) {
    return g_pIndex
               ? static_cast<CAuDialogueEvent*>(g_pIndex->GetPtrAndAddRef(AuIndexDialogueEvents, eventID))
               : nullptr;
}

// The event name is hashed to an ID. The result is 0 unless count equals the tree's depth and the
// name array is non-null, except when count is 0. Each null or empty value name becomes 0. A
// failed allocation also returns 0. The path is resolved with the event's key.
template <class Char>
u32 ResolveByName(const Char* eventName, const Char** valueNames, u32 count, u32 sequence) {
    CAuDialogueEvent* event = LookUpDialogueEvent(AU::SoundEngine::GetIDFromString(eventName));
    if (!event) return 0;
    u32 node = 0;
    if (count == event->Tree().Depth() && (count == 0 || valueNames)) {
        u32* values =
            count ? static_cast<u32*>(AU::MemoryMgr::Malloc(g_DefaultPoolId, count * u32{sizeof(u32)}))
                  : nullptr;
        if (values || count == 0) {
            for (u32 i = 0; i < count; ++i)
                values[i] =
                    valueNames[i] && valueNames[i][0] ? AU::SoundEngine::GetIDFromString(valueNames[i]) : 0;
            node = event->Tree().ResolvePath(event->key, values, count, sequence);
            if (values) AU::MemoryMgr::Free(g_DefaultPoolId, values);
        }
    }
    event->Release();
    return node;
}

} // namespace

namespace AU::SoundEngine::DynamicDialogue {

// The values go to ResolvePath unchecked. The reference keeps the tree alive while it is resolved
// and is released afterwards.
u32 ResolveDialogueEvent(AuUniqueID eventID, const u32* argValues, u32 count, u32 idSequence) {
    CAuDialogueEvent* event = LookUpDialogueEvent(eventID);
    if (!event) return 0;
    const u32 node = event->Tree().ResolvePath(eventID, argValues, count, idSequence);
    event->Release();
    return node;
}

u32 ResolveDialogueEvent(const char* eventName, const char** argValueNames, u32 count, u32 idSequence) {
    return ResolveByName(eventName, argValueNames, count, idSequence);
}

u32 ResolveDialogueEvent(const wchar_t* eventName, const wchar_t** argValueNames, u32 count, u32 idSequence) {
    return ResolveByName(eventName, argValueNames, count, idSequence);
}

} // namespace AU::SoundEngine::DynamicDialogue
