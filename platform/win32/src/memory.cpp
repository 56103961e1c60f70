/*
 * Emulates virtual memory allocation with anonymous private mappings. Each mapping's length is
 * recorded under a lock, so VirtualFree can unmap or discard it by base address alone.
 */
#include <windows.h>

#include <sys/mman.h>

#include <mutex>
#include <unordered_map>

namespace {

// MEM_RELEASE takes no size, but unmapping needs one: remember each reservation's length.
struct Regions {
    std::mutex lock;
    std::unordered_map<void*, size_t> sizes;
};

// Never destroyed: memory may be released from an exit handler.
Regions& TheRegions() {
    static auto* regions = new Regions;
    return *regions;
}

} // namespace

LPVOID VirtualAlloc(LPVOID address, SIZE_T size, DWORD allocationType, DWORD protect) {
    // Placement at a given address is not supported, and reserving and committing both map at
    // once.
    if (address || size == 0 || !(allocationType & (MEM_COMMIT | MEM_RESERVE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int access = PROT_READ | PROT_WRITE;
    // Every other protection value maps memory readable and writable.
    if (protect == PAGE_NOACCESS)
        access = PROT_NONE;
    else if (protect == PAGE_READONLY)
        access = PROT_READ;
    void* base = mmap(nullptr, size, access, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    Regions& regions = TheRegions();
    std::lock_guard guard(regions.lock);
    regions.sizes[base] = size;
    return base;
}

BOOL VirtualFree(LPVOID address, SIZE_T size, DWORD freeType) {
    Regions& regions = TheRegions();
    std::lock_guard guard(regions.lock);
    // Only base addresses returned by VirtualAlloc are found; an address inside a region is
    // rejected.
    auto found = regions.sizes.find(address);
    if (found == regions.sizes.end()) {
        SetLastError(ERROR_INVALID_ADDRESS);
        return FALSE;
    }
    if (freeType == MEM_RELEASE) {
        if (size != 0) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        munmap(address, found->second);
        regions.sizes.erase(found);
        return TRUE;
    }
    if (freeType == MEM_DECOMMIT) {
        // A zero or too large size decommits the whole region. MADV_DONTNEED keeps the mapping but
        // drops its pages, which read back as zeros.
        if (size == 0 || size > found->second) size = found->second;
        madvise(address, size, MADV_DONTNEED);
        return TRUE;
    }
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
}
