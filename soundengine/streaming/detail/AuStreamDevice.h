// Streaming devices, their I/O thread and the streams they serve.
//
// Lock order: a device's list lock, then a stream's lock, then the device lock. Counts and the
// waiting events change only under the device lock.
#pragma once

#include <AU/IAuStreamMgr.h>

#include "streaming/detail/AuIOMemory.h"

#include <windows.h>

#include <atomic>

class CAuStreamDevice;

// Stream flag bits that the device reads.
enum : u8 {
    AuStmFlagAutomatic = 1 << 0,
    AuStmFlagWrite = 1 << 1,
    AuStmFlagEndOfFile = 1 << 2,
    AuStmFlagToBeDestroyed = 1 << 3,
    AuStmFlagFileOpen = 1 << 4,
    AuStmFlagReadyForIO = 1 << 5,
    AuStmFlagCaching = 1 << 6,
    AuStmFlagRequiresScheduling = 1 << 7,
};

// A transfer's buffer no longer wanted (its data goes back when it completes), and one whose
// transfer has come back.
enum : u8 {
    AuStmBufCancelled = 1 << 0,
    AuStmBufDone = 1 << 1,
};

class CAuBufferedStream;

// One buffer of I/O memory that an automatic stream holds, linked in file order (or in issue
// order while its transfer is in flight).
struct AuStmBuffer {
    AuStmBuffer* pNext;
    AuIOBlock* pBlock;
    u64 uPosition; // of the data in the file
    u32 uOffset;   // of the data inside the block
    u32 uSize;
    u8 uFlags;
    // While it waits for another stream's transfer into its block: the next waiter (under the
    // device lock) and the stream to hand the data to.
    AuStmBuffer* pNextWaiter;
    CAuBufferedStream* pOwner;
};

// How a buffer for a stream's next read was found.
enum class AuFill : u8 {
    Cached,  // its data is there already
    Issue,   // a transfer into it must be issued
    Waiting, // another stream's transfer into the block is in flight; it comes with that one
};

// What the scheduler weighs for one stream.
struct AuSchedCandidate {
    bool bReady;
    f32 fDeadline; // milliseconds before the stream runs out; 0 when already starving
    u8 priority;
    i64 iLastTransfer;
};

// True when `candidate` should be served before `best` (both require scheduling).
bool AuSchedulerPrefers(const AuSchedCandidate& candidate, const AuSchedCandidate& best);

// An open to run on the I/O thread before the first transfer (the resolver deferred it).
struct AuDeferredOpen {
    u32 fileID;
    wchar_t* pszName; // null: open by id
    AuFileOpenFlags flags;
    bool bHasFlags;
    AuOpenMode openMode;
};

class CAuStmBase {
public:
    CAuStmBase(CAuStreamDevice* device, AuFileDescriptor* file);
    virtual ~CAuStmBase();
    bool CreateEvents();

    // I/O thread side, each under the stream's own lock.
    virtual void GetSchedInfo(i64 passTime, AuSchedCandidate& info) = 0;
    bool CanBeDestroyed();
    // Fills the transfer and returns true when the stream has one to run now; `token` names it
    // to the completion.
    virtual bool PrepareTransfer(AuTransferInfo& transfer, void*& buffer, AuIoHeuristics& heuristics,
                                 void*& token) = 0;
    virtual void TransferComplete(AURESULT result, u32 size, void* token) = 0;
    // The deferred open ran on the I/O thread; on success `opened` is the filled descriptor.
    virtual void FileOpened(AURESULT result, const AuFileDescriptor& opened) = 0;
    // The stream's own destroy, whichever interface it has.
    virtual void DestroyStream() = 0;

    u8 Flags() const { return m_flags.load(std::memory_order_acquire); }
    u8 Priority();
    AuFileDescriptor& File() { return *m_pFile; }
    AuDeferredOpen* TakeDeferredOpen();
    void SetDeferredOpen(AuDeferredOpen* record);
    void MarkFileOpen() { SetFlag(AuStmFlagFileOpen, true); }
    // The stream gives the descriptor back to its creator instead of freeing it.
    void DetachFile() { m_pFile = nullptr; }

    CAuStmBase* m_pNextStream = nullptr; // the device's list, under its list lock

protected:
    void SetFlag(u8 flag, bool on);
    bool HasFlag(u8 flag) const { return Flags() & flag; }
    // Recomputes requires-scheduling and ready-for-I/O from the stream's state, telling the
    // device about a change of readiness. Under the stream's lock.
    void UpdateSchedulingState(bool requiresScheduling, bool ready);
    // Releases the lock while waiting; returns with it held again.
    void WaitUnderLock();
    void WakeWaiters();
    AURESULT CopyName(const wchar_t* name);
    // Both stream interfaces' get info.
    void FillInfo(AuStreamInfo& info);

    CRITICAL_SECTION m_lock;
    HANDLE m_hWaitEvent = nullptr;
    u32 m_uWaiters = 0;
    AuFileDescriptor* m_pFile;
    AuDeferredOpen* m_pDeferredOpen = nullptr;
    wchar_t* m_pszName = nullptr;
    CAuStreamDevice* m_pDevice;
    i64 m_iIOStartTime = 0;
    u8 m_priority = 50;
    u32 m_uIOInFlight = 0; // transfers of this stream the hook has not given back yet
    // Written under the stream's lock, read by the scheduler under the list lock only.
    std::atomic<u8> m_flags{0};
};

class CAuReadStream final : public CAuStmBase, public AU::IAuStdStream {
public:
    CAuReadStream(CAuStreamDevice* device, AuFileDescriptor* file, u32 blockSize);
    ~CAuReadStream() override = default;

    void Destroy() override;
    void GetInfo(AuStreamInfo& info) override { FillInfo(info); }
    AuFileDescriptor* GetFileDescriptor() override { return m_pFile; }
    AURESULT SetStreamName(const wchar_t* name) override;
    u32 GetBlockSize() override { return m_uBlockSize; }
    AURESULT Read(void* buffer, u32 size, bool wait, u8 priority, f32 deadline, u32& outSize) override;
    AURESULT Write(void* buffer, u32 size, bool wait, u8 priority, f32 deadline, u32& outSize) override;
    u64 GetPosition(bool* endOfFile) override;
    AURESULT SetPosition(i64 moveOffset, AuMoveMethod moveMethod, i64* realOffset) override;
    void Cancel() override;
    void* GetData(u32& size) override;
    AuStmStatus GetStatus() override;

    void GetSchedInfo(i64 passTime, AuSchedCandidate& info) override;
    bool PrepareTransfer(AuTransferInfo& transfer, void*& buffer, AuIoHeuristics& heuristics,
                         void*& token) override;
    void TransferComplete(AURESULT result, u32 size, void* token) override;
    void FileOpened(AURESULT result, const AuFileDescriptor& opened) override;
    void DestroyStream() override { Destroy(); }

private:
    AURESULT Execute(bool write, void* buffer, u32 size, bool wait, u8 priority, f32 deadline, u32& outSize);
    void SetStatus(AuStmStatus status);
    void CutAtEndOfFile();
    f32 EffectiveDeadline(i64 now) const;

    u32 m_uBlockSize;
    u8* m_pBuffer = nullptr;
    u64 m_uPosition = 0;
    u32 m_uRequestedSize = 0;
    u32 m_uIssued = 0; // bytes handed to transfers; ahead of those transferred on a deferred device
    u32 m_uTransferred = 0;
    // A transfer of the operation failed: the error shows once the others are back, so that none
    // writes into a buffer its caller already took back.
    bool m_bFailed = false;
    f32 m_fDeadline = 0;
    AuStmStatus m_status = AuStmStatusIdle;
};

// An automatic stream: the I/O thread keeps it filled ahead of its consumer with buffers of the
// device's I/O memory, read in file order and round its loop.
class CAuBufferedStream final : public CAuStmBase, public AU::IAuAutoStream {
public:
    CAuBufferedStream(CAuStreamDevice* device, AuFileDescriptor* file, u32 blockSize, AuCacheKey cacheKey,
                      const AuAutoStmHeuristics& heuristics);
    ~CAuBufferedStream() override;
    // 2 when the settings cannot be met with the file's block size and the device's granularity.
    AURESULT SetBufferConstraints(const AuAutoStmBufSettings* settings);

    void Destroy() override;
    void GetInfo(AuStreamInfo& info) override { FillInfo(info); }
    AuFileDescriptor* GetFileDescriptor() override { return m_pFile; }
    void GetHeuristics(AuAutoStmHeuristics& heuristics) override;
    AURESULT SetHeuristics(const AuAutoStmHeuristics& heuristics) override;
    AURESULT SetMinimalBufferSize(u32 minBufferSize) override;
    AURESULT SetStreamName(const wchar_t* name) override { return CopyName(name); }
    u32 GetBlockSize() override { return m_uFileBlockSize; }
    AURESULT QueryBufferingStatus(u32& numBytesAvailable) override;
    u32 GetNominalBuffering() override;
    AURESULT Start() override;
    AURESULT Stop() override;
    u64 GetPosition(bool* endOfStream) override;
    AURESULT SetPosition(i64 moveOffset, AuMoveMethod moveMethod, i64* realOffset) override;
    AURESULT GetBuffer(void*& buffer, u32& size, bool wait) override;
    AURESULT ReleaseBuffer() override;

    void GetSchedInfo(i64 passTime, AuSchedCandidate& info) override;
    bool PrepareTransfer(AuTransferInfo& transfer, void*& buffer, AuIoHeuristics& heuristics,
                         void*& token) override;
    void TransferComplete(AURESULT result, u32 size, void* token) override;
    void FileOpened(AURESULT result, const AuFileDescriptor& opened) override;
    void DestroyStream() override { Destroy(); }
    // Another stream's transfer into the block `waiter` waits on came back.
    void WaitEnded(AURESULT result, AuStmBuffer* waiter);

    // A caching stream holds the first `bytes` of its file (whole buffers) for pinning; its
    // throughput makes the device's target length hold them.
    void MakeCaching(u32 bytes, f32 throughput);
    void SetPriority(u8 priority);
    u32 HeldBytes();
    // Bytes a caching stream holds and must hold; false once a transfer or the open has failed.
    bool PinStatus(u32& held, u32& target);
    // Stops the stream and gives back its newest buffers until `bytes` are freed; the bytes freed.
    u32 GiveBack(u32 bytes);
    // Stops reading but keeps what the stream holds.
    void Hold();
    bool StartedOnce();

private:
    bool Looping() const { return m_uLoopEnd > m_uLoopStart; }
    // Bytes of a buffer the consumer gets: a looping stream's buffer ends at the loop end.
    u32 UsableSize(const AuStmBuffer& buffer) const;
    u64 Wrap(u64 position) const;
    u64 NextReadPosition() const;
    AuStmBuffer* FirstNotGranted() const;
    void Recount();
    void UpdateState();
    // Gives every held buffer after `keep` back to the device (all that are not granted when null
    // and `keep` is the last granted one).
    void DropAfter(AuStmBuffer* keep);
    void Flush();
    // Marks the transfers in flight from `first` on cancelled and tells the device.
    void CancelFrom(AuStmBuffer* first);
    AuStmBuffer* LastValidInFlight() const;
    bool ValidInFlight() const { return LastValidInFlight() != nullptr; }
    // A transfer left the hook or was served from the cache: buffers whose data is there join the
    // held list in issue order, cancelled ones go back.
    void AddInFlight(AuStmBuffer* buffer);
    void Drain();
    // Under the stream's lock: a buffer of cached data for the next read, taken without I/O.
    bool ServeFromCache();
    // Takes the next buffer for the I/O thread or from the cache; under the stream's lock.
    AuStmBuffer* NextBuffer(bool cachedOnly, AuFill& fill);
    // A buffer whose data has come (or failed) leaves the transfers in flight; under the lock.
    void Filled(AURESULT result, AuStmBuffer* buffer);
    void Append(AuStmBuffer* buffer);
    f32 TargetBytes() const;

    AuCacheKey m_cacheKey;
    u32 m_uFileBlockSize;
    u32 m_uBlockSize; // the file's block size and the buffer settings' one together
    f32 m_fThroughput;
    u32 m_uLoopStart = 0;
    u32 m_uLoopEnd = 0;
    u64 m_uExpectedPosition = 0;
    u32 m_uTransferSize = 0;
    u32 m_uMinBufferSize = 0;
    AuAutoStmBufSettings m_settings{};
    bool m_bHasSettings = false;
    u32 m_uBufferedBytes = 0;
    AuStmBuffer* m_pHead = nullptr;
    AuStmBuffer* m_pTail = nullptr;
    u32 m_uNumBuffers = 0;
    u32 m_uNumGranted = 0;
    u8 m_uMinNumBuffers = 1;
    bool m_bRunning = false;
    bool m_bError = false;
    bool m_bStartedOnce = false;
    u32 m_uPinBytes = 0; // a caching stream's limit; 0 for others
    // Buffers whose transfers are in flight, in issue order (one at most on a blocking device).
    AuStmBuffer* m_pFlightHead = nullptr;
    AuStmBuffer* m_pFlightTail = nullptr;
};

class CAuStreamDevice {
public:
    CAuStreamDevice() = default;
    virtual ~CAuStreamDevice() = default;
    CAuStreamDevice(const CAuStreamDevice&) = delete;
    CAuStreamDevice& operator=(const CAuStreamDevice&) = delete;

    // One scheduling pass and at most one transfer, on the I/O thread.
    virtual void PerformIO() = 0;
    // Frees the streams marked for destruction that allow it; true when none is left.
    virtual bool CanBeDestroyed();
    virtual void OnThreadStart();
    virtual AURESULT Init(const AuDeviceSettings& settings, u32 deviceID,
                          AU::StreamMgr::IAuLowLevelIOHook* hook);
    // Waits for the I/O thread, which ends only once every stream is gone, then frees the device.
    virtual void Destroy();
    virtual CAuReadStream* CreateStd(AuFileDescriptor* file, AuOpenMode openMode);
    // 31 for a negative file size, 2 when the stream cannot be made.
    virtual AURESULT CreateAuto(AuFileDescriptor* file, AuCacheKey cacheKey,
                                const AuAutoStmHeuristics& heuristics, const AuAutoStmBufSettings* settings,
                                CAuBufferedStream*& stream);
    // The stream behind a pinned file, cached under the file's id (and language). 2 on a device
    // without read-ahead (target length 0), which could never hold the bytes.
    virtual AURESULT CreateCaching(AuFileDescriptor* file, AuCacheKey cacheKey, u32 bytesToPin, u8 priority,
                                   CAuBufferedStream*& stream);
    u32 MaxPinnedBytes() const { return m_uMaxPinnedBytes; }
    // Stream-manager memory for the stream of a new file: after cleaning up and stopping the
    // lowest-priority stream below `threshold` when the first try fails.
    void* AllocStream(u32 size, u8 threshold);
    // What the caching streams hold now.
    u32 PinnedBytesInUse();

    // Readiness counts of standard and automatic streams, under the device lock.
    void StdStreamReady(bool ready);
    // Under the stream's lock: asks the hook to end the stream's transfers in flight (only the one
    // of `token`, when given). A blocking device's transfers end inside perform-I/O: nothing to do.
    virtual void CancelTransfers(CAuStmBase* stream, void* token, bool allOfFile);
    void AutoStreamReady(bool ready);
    void FlushCache();

    // Buffers of I/O memory for automatic streams; each takes the device lock. A block whose
    // transfer is in flight takes the buffer among its waiters; with `cachedOnly` only data already
    // there is taken. No free block sets memory-blocked.
    AuStmBuffer* GetBuffer(CAuBufferedStream* stream, AuCacheKey cacheKey, u64 position, u32 size,
                           u32 minSize, u32 blockSize, bool endOfFile, bool cachedOnly, AuFill& fill);
    // The transfer into the buffer ended; a failed one leaves no cached data behind. Returns the
    // buffers that waited on it, for the caller to hand over once it holds no stream's lock.
    AuStmBuffer* EndFill(AuStmBuffer* buffer, bool succeeded);
    // Gives buffers back (a list linked through pNext), clearing the memory-blocked flag.
    void ReturnBuffers(AuStmBuffer* buffers);
    void ClearMemoryBlocked();
    bool MemoryBlocked();
    f32 TargetBufferLength() const { return m_fTargetBufferLength; }

    u32 Granularity() const { return m_uGranularity; }
    u32 ID() const { return m_deviceID; }
    f32 TicksPerMs() const { return m_fTicksPerMs; }
    AU::StreamMgr::IAuLowLevelIOHook* Hook() const { return m_pHook; }
    CAuIOMemory& IOMemory() { return m_ioMemory; }
    CRITICAL_SECTION& DeviceLock() { return m_lockDevice; }

protected:
    static DWORD IOThread(void* device);
    // Unlinks and frees every stream of the lists that may go; under the list lock. True when a
    // caching stream went.
    bool CleanStreams();
    // Under the list lock: the caching stream to serve now, or null.
    CAuBufferedStream* CachingPass();
    void FreeStream(CAuStmBase* stream);
    i64 Now() const;
    // Under the device lock.
    void SetMemoryBlocked(bool blocked);
    void StopThread();
    // One scheduling pass: the stream to serve now, or null.
    CAuStmBase* ChooseStream();
    // Runs a deferred open on the I/O thread; false when the stream has nothing to transfer.
    bool OpenDeferred(CAuStmBase* stream);

    HANDLE m_hThread = nullptr;
    CRITICAL_SECTION m_lockDevice;
    HANDLE m_hTermination = nullptr;
    HANDLE m_hSlotFree = nullptr;
    HANDLE m_hStdWaiting = nullptr;
    HANDLE m_hAutoWaiting = nullptr;
    u32 m_uStdWaiting = 0;
    u32 m_uAutoWaiting = 0;
    bool m_bMemoryBlocked = false;
    // Buffer records: one per view of the I/O memory a stream can hold, and one spare.
    AuStmBuffer* m_pBufferRecords = nullptr;
    AuStmBuffer* m_pFreeBuffers = nullptr;
    u32 m_uInFlight = 0;
    u32 m_uMaxConcurrentIO = 1;
    i64 m_iPassTime = 0; // I/O thread only
    CAuStmBase* m_pStreams = nullptr;
    CAuStmBase* m_pCachingStreams = nullptr;
    u32 m_uMaxPinnedBytes = 0xFFFFFFFFu;
    CRITICAL_SECTION m_lockLists;
    CAuIOMemory m_ioMemory;
    u32 m_uGranularity = 0;
    f32 m_fTargetBufferLength = 0;
    u32 m_deviceID = AU_INVALID_DEVICE_ID;
    AU::StreamMgr::IAuLowLevelIOHook* m_pHook = nullptr;
    f32 m_fTicksPerMs = 1.0f;
    bool m_bLocksReady = false;
};

class CAuBlockingStreamDevice final : public CAuStreamDevice {
public:
    AURESULT Init(const AuDeviceSettings& settings, u32 deviceID,
                  AU::StreamMgr::IAuLowLevelIOHook* hook) override;
    void PerformIO() override;

private:
    void RunTransfer(CAuStmBase* stream);
    AU::StreamMgr::IAuIOHookBlocking* m_pBlockingHook = nullptr;
    AuTransferInfo m_currentTransfer{};
};

class CAuDeferredStreamDevice;

// One read or write handed to the deferred hook, from issue to completion.
struct AuConcurrentTransfer {
    AuAsyncIOTransferInfo info; // its cookie is the record
    AuConcurrentTransfer* pNextFree;
    CAuStmBase* pStream;
    void* pToken; // the stream's name for the transfer
    CAuDeferredStreamDevice* pDevice;
    u64 uSequence; // issue order
    u8 flags;
};

enum : u8 {
    AuTransferCancelDone = 1 << 0,
    AuTransferIssued = 1 << 1,
};

// Up to the configured number of transfers in flight; the hook completes them on any thread.
class CAuDeferredStreamDevice final : public CAuStreamDevice {
public:
    AURESULT Init(const AuDeviceSettings& settings, u32 deviceID,
                  AU::StreamMgr::IAuLowLevelIOHook* hook) override;
    void Destroy() override;
    void PerformIO() override;
    void CancelTransfers(CAuStmBase* stream, void* token, bool allOfFile) override;

private:
    static void Completed(AuAsyncIOTransferInfo* transfer, AURESULT result);

    AU::StreamMgr::IAuIOHookDeferred* m_pDeferredHook = nullptr;
    AuConcurrentTransfer* m_pRecords = nullptr;
    AuConcurrentTransfer* m_pFreeRecords = nullptr;
    u64 m_uNextSequence = 0; // under the device lock
};
