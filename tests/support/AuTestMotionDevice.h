// A motion device for tests: it records every call the engine makes on it, in order, with what
// it was handed. Register it with Register() after the engine started (the registry goes at Term).
// The engine calls it on its audio thread, the test reads from its own: one lock guards the log.
#pragma once

#include <AU/AuPluginTypes.h>
#include <AU/SoundEngine.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <vector>

class AuTestMotionDevice final : public AU::IAuMotionDevice {
public:
    struct Mix {
        u32 player;
        u32 channels;
        u16 frames;
        f32 level;
        f32 peak; // largest magnitude among the samples handed over
    };
    // What every device of the test shares.
    struct Log {
        std::mutex lock;
        std::vector<std::string> calls; // "init 0", "stop 0", "term 0", ...
        std::vector<Mix> mixes;
        std::vector<std::pair<u32, f32>> volumes;
        std::vector<std::pair<u32, std::wstring>> captures;
        u32 outputs = 0; // buffers of the motion outputs
        u32 renders = 0;
        u32 updates = 0;
        bool active = false; // what IsActive answers
        AURESULT initResult = AuResultSuccess;
        bool failCreate = false; // the creator gives null
        u32 live = 0;
        void* lastInitParams = nullptr;
        std::function<void(const char*)> onCall; // runs on the caller's thread, outside the lock
    };
    static Log& TheLog() {
        static Log log;
        return log;
    }
    static void Reset() {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        log.calls.clear();
        log.mixes.clear();
        log.volumes.clear();
        log.captures.clear();
        log.outputs = log.renders = log.updates = 0;
        log.active = false;
        log.initResult = AuResultSuccess;
        log.failCreate = false;
        log.lastInitParams = nullptr;
        log.onCall = nullptr;
    }
    static constexpr u32 kCompany = 0;
    static constexpr u32 kDevice = 406;
    static void Register() { AU::MotionEngine::RegisterMotionDevice(kCompany, kDevice, &Create); }

    static AU::IAuMotionDevice* Create(AU::IAuPluginMemAlloc* allocator) {
        if (TheLog().failCreate) return nullptr;
        void* block = allocator->Malloc(sizeof(AuTestMotionDevice));
        return block ? new (block) AuTestMotionDevice() : nullptr;
    }

    AURESULT Init(AU::IAuPluginMemAlloc*, u32 player, u32, void* initParams) override {
        m_player = player;
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        log.calls.push_back("init " + std::to_string(player));
        log.lastInitParams = initParams;
        ++log.live;
        return log.initResult;
    }
    AURESULT Term(AU::IAuPluginMemAlloc* allocator) override {
        Record("term");
        {
            Log& log = TheLog();
            std::lock_guard guard(log.lock);
            --log.live;
        }
        this->~AuTestMotionDevice();
        allocator->Free(this);
        return AuResultSuccess;
    }
    bool IsActive() noexcept override {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        return log.active;
    }
    void SetVolume(f32 gain) noexcept override {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        log.volumes.emplace_back(m_player, gain);
    }
    void MixVoice(const f32* samples, u32 channels, u16 frames, f32 level) noexcept override {
        f32 peak = 0.0f;
        for (u32 i = 0; i < u32{channels} * frames; ++i)
            peak = std::max(peak, std::abs(samples[i]));
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        log.mixes.push_back({m_player, channels, frames, level, peak});
    }
    void WriteOutput(const f32*, u16) noexcept override {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        ++log.outputs;
    }
    void Render() noexcept override {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        ++log.renders;
    }
    void Update() noexcept override {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        ++log.updates;
    }
    void Stop() noexcept override { Record("stop"); }
    void StartCapture(const wchar_t* name) noexcept override {
        Log& log = TheLog();
        std::lock_guard guard(log.lock);
        log.captures.emplace_back(m_player, name);
    }
    void StopCapture() noexcept override { Record("stop capture"); }

private:
    void Record(const char* what) {
        Log& log = TheLog();
        std::function<void(const char*)> onCall;
        {
            std::lock_guard guard(log.lock);
            log.calls.push_back(std::string(what) + " " + std::to_string(m_player));
            onCall = log.onCall;
        }
        if (onCall) onCall(what);
    }

    u32 m_player = 0;
};
