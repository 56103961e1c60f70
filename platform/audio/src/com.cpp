// COM creation of the audio classes, task memory, identifiers and the stand-in's test controls.
#include "internal.h"

#include <audio_test_control.h>
#include <dsound.h>
#include <ksmedia.h>
#include <mmdeviceapi.h>
#include <win32_modules.h>
#include <xaudio2.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Class and interface identifiers are the stand-in's own; only the sub-formats are file values.
const CLSID CLSID_XAudio2 = {0x6c1d7a01, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xa2, 0x01}};
const CLSID CLSID_XAudio2_Debug = {
    0x6c1d7a01, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xa2, 0x02}};
const IID IID_IXAudio2 = {0x6c1d7a01, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xa2, 0x03}};
const CLSID CLSID_DirectSound8 = {
    0x6c1d7a02, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xb3, 0x01}};
const IID IID_IDirectSound8 = {0x6c1d7a02, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xb3, 0x02}};
const IID IID_IDirectSoundBuffer = {
    0x6c1d7a02, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xb3, 0x03}};
const IID IID_IDirectSoundBuffer8 = {
    0x6c1d7a02, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xb3, 0x04}};
const CLSID CLSID_MMDeviceEnumerator = {
    0x6c1d7a03, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xc4, 0x01}};
const IID IID_IMMDeviceEnumerator = {
    0x6c1d7a03, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xc4, 0x02}};
const IID IID_IMMDevice = {0x6c1d7a03, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xc4, 0x03}};
const IID IID_IMMNotificationClient = {
    0x6c1d7a03, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xc4, 0x04}};
const GUID KSCATEGORY_AUDIO = {0x6c1d7a04, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xd5, 0x01}};
const GUID KSCATEGORY_RENDER = {0x6c1d7a04, 0x3b52, 0x4e0a, {0x91, 0x2f, 0x5d, 0x40, 0x7e, 0x11, 0xd5, 0x02}};
const GUID KSDATAFORMAT_SUBTYPE_PCM = {
    0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};
const GUID KSDATAFORMAT_SUBTYPE_IEEE_FLOAT = {
    0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

namespace audio {
namespace {

// Failure queues and device settings that tests set; every field is read and written under mutex.
// ClearInjectedFailures resets the numbers to 0, and for refusedChannels 0 means that no count is
// refused.
struct Controls {
    std::mutex mutex;
    // Each entry serves one failure: the first matching entry is removed when it is used, so two
    // entries for one class fail two creations.
    std::vector<std::pair<CLSID, HRESULT>> creationFailures;
    std::vector<std::pair<std::string, HRESULT>> callFailures;
    unsigned deviceChannels = 0;
    DWORD speakerConfig = 0;
    unsigned refusedChannels = 0;
};

// Never destroyed, as every table of the stand-in: an engine may be ended from an exit handler.
Controls& Control() {
    static auto* controls = new Controls;
    return *controls;
}

// Written by any thread that creates or frees an object, read by tests once the threads are done:
// relaxed is enough for a count.
std::atomic<long> g_liveObjects{0};

// The module name is marked as loaded before create runs; create receives the requested interface
// identifier and the output pointer.
struct ClassEntry {
    const CLSID* classId;
    const char* module;
    HRESULT (*create)(REFIID, void**);
};

// Searched in order, and the first row whose identifier equals the requested one is used. Both
// XAudio2 identifiers share one creation function.
const ClassEntry kClasses[] = {
    {&CLSID_XAudio2, "XAudio2_7.dll", CreateXAudio2},
    {&CLSID_XAudio2_Debug, "XAudio2_7.dll", CreateXAudio2},
    {&CLSID_DirectSound8, "dsound.dll", CreateDirectSound8},
    {&CLSID_MMDeviceEnumerator, "MMDevAPI.dll", CreateDeviceEnumerator},
};

} // namespace

// Creation passes +1 and freeing passes -1.
void CountObject(int change) {
    g_liveObjects.fetch_add(change, std::memory_order_relaxed);
}

// Matches call names by string content and removes the first matching entry. S_OK means no failure
// is queued; callers return any nonzero result as the call's own.
HRESULT InjectedFailure(const char* call) {
    Controls& controls = Control();
    std::lock_guard<std::mutex> lock(controls.mutex);
    for (auto it = controls.callFailures.begin(); it != controls.callFailures.end(); ++it) {
        if (it->first == call) {
            HRESULT result = it->second;
            controls.callFailures.erase(it);
            return result;
        }
    }
    return S_OK;
}

// result is written only when true is returned.
bool CreationFails(REFCLSID classId, HRESULT* result) {
    Controls& controls = Control();
    std::lock_guard<std::mutex> lock(controls.mutex);
    for (auto it = controls.creationFailures.begin(); it != controls.creationFailures.end(); ++it) {
        if (it->first == classId) {
            *result = it->second;
            controls.creationFailures.erase(it);
            return true;
        }
    }
    return false;
}

unsigned DeviceChannelsSetting() {
    std::lock_guard<std::mutex> lock(Control().mutex);
    return Control().deviceChannels;
}

DWORD SpeakerConfigSetting() {
    std::lock_guard<std::mutex> lock(Control().mutex);
    return Control().speakerConfig;
}

bool ChannelCountRefused(unsigned channels) {
    std::lock_guard<std::mutex> lock(Control().mutex);
    // A stored 0 refuses nothing, so a query for 0 channels is never refused.
    return Control().refusedChannels != 0 && Control().refusedChannels == channels;
}

} // namespace audio

// The checks run in a fixed order: the output pointer, aggregation, the class, the context, then
// an injected failure. A queued creation failure is therefore consumed only when the class is
// known and an in-process server is allowed.
HRESULT CoCreateInstance(REFCLSID classId, IUnknown* outer, DWORD context, REFIID riid, LPVOID* object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    for (const audio::ClassEntry& entry : audio::kClasses) {
        if (!(*entry.classId == classId)) continue;
        // A known class without the in-process flag reports the same result as an unknown class.
        if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
        HRESULT failure;
        if (audio::CreationFails(classId, &failure)) return failure;
        // Creating the first object loads the class's library.
        win32::MarkBuiltinModuleLoaded(entry.module);
        return entry.create(riid, object);
    }
    // Identifiers not found in kClasses are not registered here.
    return REGDB_E_CLASSNOTREG;
}

LPVOID CoTaskMemAlloc(SIZE_T size) {
    // Zero bytes still give a block that can be freed.
    return std::malloc(size ? size : 1);
}

void CoTaskMemFree(LPVOID block) {
    std::free(block);
}

namespace audiotest {

// Consumed by the next CoCreateInstance of this class that passes the context check.
void FailNextCreation(REFCLSID classId, HRESULT result) {
    std::lock_guard<std::mutex> lock(audio::Control().mutex);
    audio::Control().creationFailures.emplace_back(classId, result);
}

// call must match the name the object passes to InjectedFailure, for example
// "IMMDeviceEnumerator::GetDefaultAudioEndpoint".
void FailNextCall(const char* call, HRESULT result) {
    std::lock_guard<std::mutex> lock(audio::Control().mutex);
    audio::Control().callFailures.emplace_back(call, result);
}

// The inner scope releases the controls mutex before ResetDefaultEndpoint takes the endpoint
// state's own mutex, so the two are never held together here.
void ClearInjectedFailures() {
    {
        audio::Controls& controls = audio::Control();
        std::lock_guard<std::mutex> lock(controls.mutex);
        controls.creationFailures.clear();
        controls.callFailures.clear();
        controls.deviceChannels = 0;
        controls.speakerConfig = 0;
        controls.refusedChannels = 0;
    }
    audio::ResetDefaultEndpoint();
}

void SetDeviceChannels(unsigned channels) {
    std::lock_guard<std::mutex> lock(audio::Control().mutex);
    audio::Control().deviceChannels = channels;
}

void SetSpeakerConfig(DWORD config) {
    std::lock_guard<std::mutex> lock(audio::Control().mutex);
    audio::Control().speakerConfig = config;
}

// Passing 0 turns the refusal off.
void RefuseChannelCount(unsigned channels) {
    std::lock_guard<std::mutex> lock(audio::Control().mutex);
    audio::Control().refusedChannels = channels;
}

void RaiseCriticalError(HRESULT error) {
    audio::RaiseCriticalErrors(error);
}

void SimulateDefaultDeviceChanged(EDataFlow flow, ERole role, const wchar_t* deviceId) {
    audio::NotifyDefaultDeviceChanged(flow, role, deviceId);
}

// Counts registrations, so one client registered twice counts twice.
size_t NotificationClientCount() {
    return audio::RegisteredClientCount();
}

size_t LiveObjectCount() {
    return static_cast<size_t>(audio::g_liveObjects.load(std::memory_order_relaxed));
}

} // namespace audiotest
