// The game's low-level I/O object: the file location resolver and the blocking I/O hook of its
// streaming device at once. Files are found in the loaded packages first, then on disk through the
// file-location paths.
#pragma once

#include <AU/AuFilePackageLowLevelIO.h>

class CAuFilePackageLowLevelIOBlocking
    : public CAuFilePackageLowLevelIO<CAuDefaultIOHookBlocking, CAuDiskPackage> {
public:
    // The caller creates the device with this object as its hook and hands the ID back here, so that
    // Term destroys that device.
    void SetDeviceID(u32 deviceID) { m_deviceID = deviceID; }
    // Off: every file opens on the caller's thread.
    void SetDeferredOpen(bool allowed) { m_bAsyncOpen = allowed; }
    bool IsDeferredOpen() const { return m_bAsyncOpen; }
    // The packages' streams go before the device, which waits for every stream.
    void Term() {
        UnloadAllFilePackages();
        CAuDefaultIOHookBlocking::Term();
    }
};
