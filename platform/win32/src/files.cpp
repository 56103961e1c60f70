/*
 * Emulates the platform's file calls over POSIX descriptors. CreateFileW turns access and creation
 * mode into open flags and checks a process-wide share table keyed by device and inode. It does
 * the check, the open and the new entry under the table's lock, then registers a File that owns
 * the descriptor and that entry. The File's destructor removes the entry and closes the
 * descriptor. ReadFile and WriteFile go through TransferAll, which transfers at an offset when an
 * OVERLAPPED gives one and at the file pointer otherwise. Errno values become platform codes
 * through ErrorFromErrno.
 */
#include "kernel_object.h"
#include "text.h"

#include <win32_paths.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace win32 {
namespace {

// The file's identity and how it was opened, for the platform's share rules.
struct OpenFile {
    // Device and inode name the file itself, so two paths to one file, such as a hard link, meet
    // the same entries.
    dev_t device;
    ino_t inode;
    DWORD access;
    DWORD share;
    // The File that added this entry; its destructor removes every entry with this owner.
    const void* owner;
};

struct ShareTable {
    // Held across CreateFileW's check, open and insertion, and across each File's removal of its
    // entries.
    std::mutex lock;
    std::vector<OpenFile> open;
};

// Never destroyed: a file may be closed from an exit handler, after the statics made since it was
// registered are gone.
ShareTable& TheShareTable() {
    static auto* table = new ShareTable;
    return *table;
}

// True when either side forbids what the other does: the new access must be allowed by a's share
// mode, and a's access by the new share mode. Example: a holds GENERIC_READ with share
// FILE_SHARE_READ; a new GENERIC_WRITE request conflicts by the second test, whatever it shares.
bool Conflicts(const OpenFile& a, DWORD access, DWORD share) {
    return ((access & GENERIC_READ) && !(a.share & FILE_SHARE_READ)) ||
           ((access & GENERIC_WRITE) && !(a.share & FILE_SHARE_WRITE)) ||
           ((a.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) ||
           ((a.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE));
}

struct File : KernelObject {
    ~File() override {
        ShareTable& table = TheShareTable();
        {
            std::lock_guard guard(table.lock);
            // Erasing under the table lock keeps this from racing CreateFileW's scan and push.
            std::erase_if(table.open, [this](const OpenFile& f) { return f.owner == this; });
        }
        close(fd);
    }
    // Set once by CreateFileW; access keeps the requested GENERIC_* bits that ReadFile and
    // WriteFile check.
    int fd = -1;
    DWORD access = 0;
};

DWORD ErrorFromErrno(int error, const std::string& path) {
    switch (error) {
    case ENOENT: {
        // The platform tells a missing file from a missing folder.
        size_t slash = path.find_last_of('/');
        // Parent examples: "a/b/c" gives "a/b", "/x" gives "/", and "x" gives ".".
        std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        struct stat info;
        // A parent that is an existing folder means only the last part is missing.
        return stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                         : ERROR_PATH_NOT_FOUND;
    }
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
        return ERROR_DISK_FULL;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        // Every other errno, EACCES and EPERM among them, reports access denied.
        return ERROR_ACCESS_DENIED;
    }
}

// Returns null, with ERROR_INVALID_HANDLE set, for a handle that is unknown or is not a file.
std::shared_ptr<File> LookupFile(HANDLE handle) {
    auto file = Lookup<File>(handle);
    if (!file) SetLastError(ERROR_INVALID_HANDLE);
    return file;
}

} // namespace

} // namespace win32

using win32::File;

HANDLE CreateFileW(LPCWSTR path, DWORD access, DWORD shareMode, LPSECURITY_ATTRIBUTES, DWORD creation, DWORD,
                   HANDLE) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Lengths of 32767 characters or more are refused before any conversion.
    if (wcslen(path) >= 32767) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return INVALID_HANDLE_VALUE;
    }
    std::string native = win32::NativePath(path);
    if (native.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    int flags = O_CLOEXEC;
    bool reads = access & GENERIC_READ, writes = access & GENERIC_WRITE;
    // With neither bit set the file still opens read-only, so a handle with access 0 can serve
    // size queries.
    flags |= reads && writes ? O_RDWR : writes ? O_WRONLY : O_RDONLY;
    // Truncation stays out of the open flags and is applied with ftruncate once the descriptor is
    // open.
    bool truncate = false;
    switch (creation) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT;
        truncate = true;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    // Without O_CREAT, open fails with ENOENT when the file is missing.
    case TRUNCATE_EXISTING:
        truncate = true;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Truncating needs write access, so CREATE_ALWAYS or TRUNCATE_EXISTING without GENERIC_WRITE
    // is refused before the file is touched.
    if (truncate && !writes) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }

    // Checked and opened under one lock so two openers in this process cannot both pass.
    win32::ShareTable& table = win32::TheShareTable();
    std::lock_guard guard(table.lock);
    struct stat info;
    bool existed = stat(native.c_str(), &info) == 0;
    // Folders cannot be opened through this call and report access denied.
    if (existed && S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (existed) {
        for (const win32::OpenFile& other : table.open) {
            if (other.device == info.st_dev && other.inode == info.st_ino &&
                win32::Conflicts(other, access, shareMode)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
        }
    }
    // The 0644 mode only applies when O_CREAT makes a new file.
    int fd = open(native.c_str(), flags, 0644);
    if (fd < 0) {
        SetLastError(win32::ErrorFromErrno(errno, native));
        return INVALID_HANDLE_VALUE;
    }
    // fstat refills info from the descriptor: a file created just now had no earlier stat, and the
    // table entry needs its device and inode.
    if ((truncate && ftruncate(fd, 0) != 0) || fstat(fd, &info) != 0) {
        // errno is read before close, which may change it.
        DWORD error = win32::ErrorFromErrno(errno, native);
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<File>();
    file->fd = fd;
    file->access = access;
    table.open.push_back({info.st_dev, info.st_ino, access, shareMode, file.get()});
    // Success still sets a last error: ERROR_ALREADY_EXISTS when OPEN_ALWAYS or CREATE_ALWAYS
    // found the file, otherwise ERROR_SUCCESS.
    SetLastError(existed && (creation == OPEN_ALWAYS || creation == CREATE_ALWAYS) ? ERROR_ALREADY_EXISTS
                                                                                   : ERROR_SUCCESS);
    return win32::RegisterObject(std::move(file));
}

namespace {

// Whole transfers at an offset (or the file pointer when `offset` is negative); stops early only
// at the end of the file or on an error.
template <typename Transfer> bool TransferAll(Transfer transfer, size_t size, int64_t offset, DWORD& done) {
    // transfer gets the bytes done so far and the position, where -1 means the file pointer;
    // positional calls advance by done. Example: with size 10, a first call moving 6 and a second
    // returning 0 leave done at 6 and return true.
    done = 0;
    while (done < size) {
        ssize_t n = transfer(done, offset < 0 ? -1 : offset + static_cast<int64_t>(done));
        if (n < 0) {
            // Interrupted calls are retried without counting anything.
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) break;
        done += static_cast<DWORD>(n);
    }
    return true;
}

int64_t OffsetOf(LPOVERLAPPED overlapped) {
    if (!overlapped) return -1;
    // Example: OffsetHigh 1 and Offset 0 give 4294967296.
    return static_cast<int64_t>((uint64_t{overlapped->OffsetHigh} << 32) | overlapped->Offset);
}

} // namespace

BOOL ReadFile(HANDLE handle, LPVOID buffer, DWORD toRead, LPDWORD read, LPOVERLAPPED overlapped) {
    auto file = win32::LookupFile(handle);
    if (!file) return FALSE;
    // The count pointer may be null only when an OVERLAPPED is given, which then takes the count
    // in InternalHigh.
    if ((!buffer && toRead > 0) || (!read && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(file->access & GENERIC_READ)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto* bytes = static_cast<char*>(buffer);
    DWORD done = 0;
    bool ok = TransferAll(
        [&](DWORD at, int64_t offset) {
            return offset < 0 ? ::read(file->fd, bytes + at, toRead - at)
                              : pread(file->fd, bytes + at, toRead - at, offset);
        },
        toRead, OffsetOf(overlapped), done);
    // The count is reported even when the transfer failed part way.
    if (read) *read = done;
    if (overlapped) overlapped->InternalHigh = done;
    if (!ok) {
        SetLastError(win32::ErrorFromErrno(errno, ""));
        return FALSE;
    }
    // A short read at end of file still succeeds, with the count below toRead.
    return TRUE;
}

BOOL WriteFile(HANDLE handle, LPCVOID buffer, DWORD toWrite, LPDWORD written, LPOVERLAPPED overlapped) {
    auto file = win32::LookupFile(handle);
    if (!file) return FALSE;
    if ((!buffer && toWrite > 0) || (!written && !overlapped)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!(file->access & GENERIC_WRITE)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    auto* bytes = static_cast<const char*>(buffer);
    DWORD done = 0;
    bool ok = TransferAll(
        [&](DWORD at, int64_t offset) {
            return offset < 0 ? ::write(file->fd, bytes + at, toWrite - at)
                              : pwrite(file->fd, bytes + at, toWrite - at, offset);
        },
        toWrite, OffsetOf(overlapped), done);
    if (written) *written = done;
    if (overlapped) overlapped->InternalHigh = done;
    // A short write with no error means the device took no more bytes, reported as a full disk.
    if (!ok || done < toWrite) {
        SetLastError(ok ? ERROR_DISK_FULL : win32::ErrorFromErrno(errno, ""));
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileSizeEx(HANDLE handle, LARGE_INTEGER* size) {
    auto file = win32::LookupFile(handle);
    if (!file) return FALSE;
    struct stat info;
    // A null size and a failed fstat both report an invalid parameter.
    if (!size || fstat(file->fd, &info) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    size->QuadPart = info.st_size;
    return TRUE;
}

DWORD GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size)) return INVALID_FILE_SIZE;
    if (sizeHigh) *sizeHigh = static_cast<DWORD>(size.QuadPart >> 32);
    // A low half of 0xFFFFFFFF equals INVALID_FILE_SIZE, so success clears the last error to let
    // callers tell them apart. Example: a size of 0x1FFFFFFFF returns 0xFFFFFFFF with the high
    // half set to 1.
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF);
}

BOOL SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, LARGE_INTEGER* newPosition, DWORD method) {
    auto file = win32::LookupFile(handle);
    if (!file) return FALSE;
    int whence = method == FILE_BEGIN     ? SEEK_SET
                 : method == FILE_CURRENT ? SEEK_CUR
                 : method == FILE_END     ? SEEK_END
                                          : -1;
    // An unknown method, or a seek that lseek rejects, such as one before the start, leaves at
    // negative and fails.
    off_t at = whence < 0 ? -1 : lseek(file->fd, distance.QuadPart, whence);
    if (at < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (newPosition) newPosition->QuadPart = at;
    return TRUE;
}

DWORD GetFileAttributesW(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    std::string native = win32::NativePath(path);
    struct stat info;
    if (native.empty() || stat(native.c_str(), &info) != 0) {
        SetLastError(native.empty() ? ERROR_PATH_NOT_FOUND : win32::ErrorFromErrno(errno, native));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // Read-only here means the calling process cannot write the file now, as access() judges it.
    if (access(native.c_str(), W_OK) != 0) attributes |= FILE_ATTRIBUTE_READONLY;
    // FILE_ATTRIBUTE_NORMAL is returned only when no other bit is set.
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

BOOL DeleteFileW(LPCWSTR path) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string native = win32::NativePath(path);
    if (unlink(native.c_str()) != 0) {
        SetLastError(win32::ErrorFromErrno(errno, native));
        return FALSE;
    }
    return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES) {
    if (!path) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string native = win32::NativePath(path);
    if (mkdir(native.c_str(), 0755) != 0) {
        // An existing entry reports ERROR_ALREADY_EXISTS here, not the ERROR_FILE_EXISTS that
        // ErrorFromErrno gives.
        SetLastError(errno == EEXIST ? ERROR_ALREADY_EXISTS : win32::ErrorFromErrno(errno, native));
        return FALSE;
    }
    return TRUE;
}
