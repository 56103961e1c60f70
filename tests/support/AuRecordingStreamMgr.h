// A stream manager for tests of stream pinning: every call goes to the engine's own manager, and
// the pin calls are recorded and, unless told to forward them, answered 1 without a cache.
// Installed over AU::IAuStreamMgr::m_pStreamMgr by the test, which puts the engine's back before
// the engine's Term.
#pragma once

#include <AU/IAuStreamMgr.h>

#include <mutex>
#include <vector>

namespace au_test {

// Stands between the engine and its stream manager `real`, passing every call on to it, except the
// three pin calls (pin, unpin and priority change). Those are always logged first and then
// answered AuResultSuccess without touching any cache, or passed on to `real` when `forward` is
// set. Each call is logged under `m_lock`, so a test can read the log with Calls() or empty it
// with Clear() while the engine keeps calling. Destroy also goes to `real`, so it tears down the
// engine's manager, not this wrapper.
class RecordingStreamMgr final : public AU::IAuStreamMgr {
public:
    // One logged call. `bytes` is only set for a pin that came with flags, and `oldPriority` only
    // for a 'C'. Both are 0 otherwise, so the defaulted == can compare a whole expected log.
    struct Call {
        char op; // 'P' pin, 'U' unpin, 'C' priority change
        u32 file;
        u8 priority;
        u8 oldPriority;
        u32 bytes;
        bool operator==(const Call&) const = default;
    };
    explicit RecordingStreamMgr(AU::IAuStreamMgr* real) : m_real(real) {}
    ~RecordingStreamMgr() override = default;

    // When false, the pin calls never reach `real`. When true, they are still logged, and the
    // answer is whatever `real` returns.
    bool forward = false;
    // Returns a copy taken under the lock, so the caller can look at it while new calls keep
    // arriving.
    std::vector<Call> Calls() {
        std::lock_guard guard(m_lock);
        return m_calls;
    }
    void Clear() {
        std::lock_guard guard(m_lock);
        m_calls.clear();
    }

    void Destroy() override { m_real->Destroy(); }
    void* GetStreamMgrProfile() override { return m_real->GetStreamMgrProfile(); }
    AURESULT CreateStd(u32 fileID, AuFileOpenFlags* flags, AuOpenMode mode, AU::IAuStdStream*& stream,
                       bool sync) override {
        return m_real->CreateStd(fileID, flags, mode, stream, sync);
    }
    AURESULT CreateStd(const wchar_t* name, AuFileOpenFlags* flags, AuOpenMode mode,
                       AU::IAuStdStream*& stream, bool sync) override {
        return m_real->CreateStd(name, flags, mode, stream, sync);
    }
    AURESULT CreateAuto(u32 fileID, AuFileOpenFlags* flags, const AuAutoStmHeuristics& heuristics,
                        AuAutoStmBufSettings* buffers, AU::IAuAutoStream*& stream, bool sync) override {
        return m_real->CreateAuto(fileID, flags, heuristics, buffers, stream, sync);
    }
    AURESULT CreateAuto(const wchar_t* name, AuFileOpenFlags* flags, const AuAutoStmHeuristics& heuristics,
                        AuAutoStmBufSettings* buffers, AU::IAuAutoStream*& stream, bool sync) override {
        return m_real->CreateAuto(name, flags, heuristics, buffers, stream, sync);
    }
    AURESULT PinFileInCache(u32 fileID, AuFileOpenFlags* flags, u8 priority) override {
        // Logs before it answers, so a pin that `real` then refuses still shows up in the log.
        Record({'P', fileID, priority, 0, flags ? flags->uNumBytesToPin : 0});
        return forward ? m_real->PinFileInCache(fileID, flags, priority) : AuResultSuccess;
    }
    AURESULT UnpinFileInCache(u32 fileID, u8 priority) override {
        Record({'U', fileID, priority, 0, 0});
        return forward ? m_real->UnpinFileInCache(fileID, priority) : AuResultSuccess;
    }
    AURESULT UpdateCachingPriority(u32 fileID, u8 priority, u8 oldPriority) override {
        Record({'C', fileID, priority, oldPriority, 0});
        return forward ? m_real->UpdateCachingPriority(fileID, priority, oldPriority) : AuResultSuccess;
    }
    AURESULT GetBufferStatusForPinnedFile(u32 fileID, f32& percent, bool& full) override {
        return m_real->GetBufferStatusForPinnedFile(fileID, percent, full);
    }
    AURESULT CreateCaching(u32 fileID, AuFileOpenFlags* flags, u8 priority,
                           AU::IAuAutoStream*& stream) override {
        return m_real->CreateCaching(fileID, flags, priority, stream);
    }

private:
    void Record(const Call& call) {
        std::lock_guard guard(m_lock);
        m_calls.push_back(call);
    }
    // Not owned: the destructor leaves it alone.
    AU::IAuStreamMgr* m_real;
    std::mutex m_lock;
    std::vector<Call> m_calls;
};

} // namespace au_test
