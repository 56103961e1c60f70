// A dynamic sequence: a playlist that the game edits while it plays, played item after item on
// one game object under one playing ID (index table 8, under that ID). The game edits the
// playlist under the sequence's own lock; everything else runs on the audio thread under g_csMain.
#pragma once

#include "core/AuObjectIndex.h"
#include "hierarchy/AuAction.h"
#include "hierarchy/AuContinuation.h"
#include "memory/AuArray.h"

#include <AU/SoundEngine.h>

#include <atomic>

class CAuAudioMgr;

// The commands of message 23.
enum AuDynamicSequenceCommand : u32 {
    AuDynamicSequenceCmd_Play = 0,
    AuDynamicSequenceCmd_Pause = 1,
    AuDynamicSequenceCmd_Resume = 2,
    AuDynamicSequenceCmd_Close = 3,
    AuDynamicSequenceCmd_Stop = 4,
    AuDynamicSequenceCmd_Break = 5,
    AuDynamicSequenceCmd_ItemsAdded = 6, // sent by UnlockPlaylist to a waiting sequence
};

class CAuDynamicSequence final : public CAuIndexable, public IAuAllActionTarget, public IAuItemSequence {
public:
    enum State : u32 {
        kStopped = 0,
        kPlaying = 1,
        kWaiting = 2, // the playlist ran dry while playing
    };
    using Playlist = AU::SoundEngine::DynamicSequence::Playlist;
    using PlaylistItem = AU::SoundEngine::DynamicSequence::PlaylistItem;

    // In the default pool and in table 8 under the playing ID, with the reference that the
    // sequence keeps on itself until it is closed and idle (or the engine ends). Null without memory.
    static CAuDynamicSequence* Create(AuPlayingID playingID, u32 type);

    u32 AddRef() override;
    u32 Release() override;

    // Game side.
    Playlist& GetPlaylist() { return m_playlist; }
    // The game's lock on the playlist; it holds a reference on the sequence while locked.
    void LockPlaylist();
    // False when the caller holds no lock.
    bool UnlockPlaylist();
    State GetState() const { return static_cast<State>(m_state.load(std::memory_order_acquire)); }
    // True for the caller that closed it first.
    bool MarkClosed() { return !m_bClosed.exchange(true); }
    bool IsClosed() const { return m_bClosed.load(); }

    // [audio thread] Message 22: the game object (with a reference); null for one not registered.
    void SetGameObj(CAuRegisteredObj* gameObj);
    // [audio thread] Message 23.
    void Execute(AuDynamicSequenceCommand command, i32 transitionMs, AuCurveInterpolation curve);
    // [audio thread] Stop, pause and resume of everything, for one game object or all (null).
    void ExecuteAllAction(AuActionExecKind kind, CAuRegisteredObj* gameObj) override;
    // [audio thread] The item instance reports.
    void OnItemEnd(const AuSequenceItem& item, bool playedToEnd, i32 delay) noexcept override;
    // Queues the hand-over to the next item where that item is due to start; the item is taken
    // from the playlist only then.
    bool OnItemNearsEnd(u32 serial, const AuNextItemStart& start) noexcept override;
    // [audio thread] The queued hand-over is due: takes the next item that can start and starts
    // it `start.delay` samples into the frame about to be rendered.
    void HandOver(u32 serial, AuNextItemStart start) noexcept;
    // [audio thread] The queued hand-over went without running (a stop, the engine's end).
    void HandOverDropped(u32 serial) noexcept;
    // The end-of-item callback.
    void NotifyItemEnd(u32 audioNodeID, void* customInfo) noexcept;
    bool SampleAccurate() const noexcept override { return m_uType == 0; }
    void TrackInstance(u32 serial, CAuPlaybackInstance* instance, bool live) noexcept override;

    // Termination: false when the sequence has given up its own reference already; else the
    // playing ID's pending count goes and the caller releases that reference.
    bool TakeOwnReferenceForTerm();

    // It gave up its own reference: what still holds it (an item's instance, the game's lock)
    // lets it go.
    bool Retired() const { return m_bRetired; }
    AuPlayingID PlayingID() const { return m_playingID; }
    u32 PauseDepth() const { return m_uPauseDepth; }
    // Sample-accurate sequences: one ID for every item until a stop or break; 0 when none.
    u32 ContinuationID() const { return m_uContinuationID; }
    CAuRegisteredObj* GameObj() const { return m_pGameObj; }
    // The next item has started ahead of the end of the one that plays.
    bool NextStarted() const { return m_bNextLed; }
    // The hand-over to the next item is queued: the item that plays nears its end.
    bool HandOverQueued() const { return m_uHandOverSerial != 0; }

private:
    CAuDynamicSequence(AuPlayingID playingID, u32 type);
    ~CAuDynamicSequence() override;

    // Command 0 (and the resumes that come back to it).
    void Play(i32 transitionMs, AuCurveInterpolation curve);
    // From `offset` samples on: takes items until one starts, notifying the end of each that
    // cannot. False when the playlist ran dry (the sequence then waits).
    bool PlayNext(i32 transitionMs, AuCurveInterpolation curve, i32 offset);
    // The next item out of the playlist into m_next; false when there is none (state 2 when
    // `waitWhenDry`).
    bool TakeNextItem(bool waitWhenDry);
    // The item started before the end of the one before it plays on as the current one.
    void Promote();
    // The item started ahead is let go (its instances stopped at once when `stop`): one not
    // heard yet (it does not overlap the item before it) goes back to the head of the playlist,
    // its end untold.
    void DropLedItem(bool stop);
    // The end of an item that plays nothing: told now, or, while the item before it still plays,
    // after that one's end.
    void EndSkipped(u32 audioNodeID, void* customInfo);
    void FlushSkipped();
    AURESULT StartItem(const PlaylistItem& item, i32 transitionMs, AuCurveInterpolation curve, i32 offset);
    void ActOnItemNode(u32 audioNodeID, AuActionExecKind kind, i32 transitionMs, AuCurveInterpolation curve);
    // The current item and the one started ahead of its end.
    void ActOnItems(AuActionExecKind kind, i32 transitionMs, AuCurveInterpolation curve);
    void ForgetCurrent();
    // What plays ends without leading on to a next item; retires the sequence once it is idle.
    void EndWhatPlays();
    // The queued hand-over, if any, will do nothing.
    void CancelHandOver();
    // The sequence's pause (with a fade of `fadeMs`) has paused the queued hand-over: it waits
    // from where the item's sound is held.
    void HoldHandOverWithTheItem(i32 fadeMs);
    // Gives up the playing ID's pending count and what belongs to the audio thread.
    void Retire();
    // Closed and idle: retired, and its own reference goes.
    void RetireWhenDone();
    void SetState(State state) { m_state.store(state, std::memory_order_release); }

    Playlist m_playlist;
    CRITICAL_SECTION m_lock;
    std::atomic<u32> m_state{kStopped};
    CAuRegisteredObj* m_pGameObj = nullptr;
    AuPlayingID m_playingID;
    std::atomic<bool> m_bClosed{false};
    u32 m_uType;
    PlaylistItem m_current{};
    PlaylistItem m_next{};
    u32 m_uPauseDepth = 0;
    u32 m_uContinuationID = 0;
    // Each started item's number; a stop moves it on, so that the items it stopped do not lead on.
    u32 m_uSerial = 0;
    u32 m_uCurrentSerial = 0;
    // m_next has started, due where m_current ends (or, when it overlaps, before).
    bool m_bNextLed = false;
    bool m_bNextOverlaps = false;
    // The item whose hand-over is queued (0: none), the instance that fades out under a
    // cross-fade into the next item (no reference: forgotten when it goes), and whether that
    // item has ended already (the hand-over comes after a delay).
    u32 m_uHandOverSerial = 0;
    CAuPlaybackInstance* m_pHandOverFrom = nullptr;
    CAuPendingAction* m_pHandOverRecord = nullptr; // while it waits in the audio manager's lists
    bool m_bCurrentEnded = false;
    // The item whose end is not told: it went back to the playlist.
    u32 m_uWithdrawnSerial = 0;
    // Instances of the newest item (serial m_uTrackedSerial), which a break stops.
    // Set while items are taken ahead: the ends of those that play nothing wait in m_skipped.
    bool m_bDeferEnds = false;
    struct Skipped {
        u32 audioNodeID;
        void* pCustomInfo;
    };
    AuArray<Skipped> m_skipped;
    static constexpr u32 kTrackedInstances = 4;
    CAuPlaybackInstance* m_tracked[kTrackedInstances] = {};
    u32 m_uNumTracked = 0;
    u32 m_uTrackedSerial = 0;
    bool m_bTrackedOverflow = false;
    std::atomic<u32> m_uGameLocks{0};
    bool m_bRetired = false;
};

// The handlers of messages 22 and 23, with drop functions that release the sequence.
void AuRegisterDynamicSequenceMsgHandlers(CAuAudioMgr& audioMgr);
