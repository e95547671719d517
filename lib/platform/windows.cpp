/*
 * Lets the rest of the library use C runtime descriptors, UTF-8 names and errno values on Windows.
 * Names pass through wide_name before CreateFileW, and an opened handle becomes a binary-mode
 * descriptor. handle_of turns a descriptor back into its handle for the positioned ReadFile and
 * WriteFile calls, whose offsets come from at. Every failure leaves as an io_error carrying an
 * errno value that errno_of maps from GetLastError.
 */
#if defined(_WIN32)

#include "platform/windows.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <psapi.h>

#include <fcntl.h>
#include <io.h>

#include "qev/qev.hpp"

namespace qev::windows {

namespace {

// A single ReadFile or WriteFile moves at most this many bytes (its count is
// a DWORD); larger requests are done in several calls by the callers' loops.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// _get_osfhandle gives INVALID_HANDLE_VALUE for a descriptor it does not know, reported as EBADF
// as a POSIX call would.
HANDLE handle_of(int fd) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) throw io_error(EBADF);
    return h;
}

// Splits the offset into the two 32-bit halves that OVERLAPPED carries: 0x100000010 gives Offset
// 0x10 and OffsetHigh 1.
OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

} // namespace

// Any code not listed becomes EIO, so an unmapped failure still reaches callers as an I/O error.
int errno_of(unsigned long win32_error) {
    switch (win32_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_BAD_PATHNAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_NETWORK_ACCESS_DENIED: return EACCES;
    case ERROR_WRITE_PROTECT: return EROFS;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_FILENAME_EXCED_RANGE: return ENAMETOOLONG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY: return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_INVALID_HANDLE: return EBADF;
    case ERROR_TOO_MANY_OPEN_FILES: return EMFILE;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return EPIPE;
    case ERROR_DIR_NOT_EMPTY: return ENOTEMPTY;
    case ERROR_NOT_SAME_DEVICE: return EXDEV;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION: return ENOSYS;
    default: return EIO;
    }
}

std::wstring wide_name(const char* utf8) {
    // The count is capped because MultiByteToWideChar takes an int; an explicit length, rather
    // than -1, keeps the terminator out of the result.
    const auto bytes = static_cast<int>(std::min<std::size_t>(std::strlen(utf8), INT_MAX));
    if (bytes == 0) throw io_error(ENOENT);
    // This first call, with no buffer, only counts UTF-16 units; with MB_ERR_INVALID_CHARS it
    // gives 0 on malformed UTF-8.
    const int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, bytes, nullptr, 0);
    if (units <= 0) throw io_error(EILSEQ);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, bytes, wide.data(), units);
    return wide;
}

int open_for_reading(const char* path) {
    const std::wstring name = wide_name(path);
    // Shared as POSIX files are: another program may write, rename or
    // delete the file while it is read.
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        // Saved first, since GetFileAttributesW below may overwrite the error of the failed open.
        const DWORD error = ::GetLastError();
        // A folder cannot be opened as a file: access is denied, where
        // reading one elsewhere says what it is.
        const DWORD attributes = ::GetFileAttributesW(name.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            throw io_error(EISDIR);
        throw io_error(errno_of(error));
    }
    // On success the descriptor owns the handle, and closing it closes the handle; on failure the
    // handle is still this function's, so it is closed here.
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw io_error(EMFILE);
    }
    return fd;
}

std::size_t read_at(int fd, void* dst, std::size_t n, std::uint64_t offset) {
    const HANDLE h = handle_of(fd);
    OVERLAPPED o = at(offset);
    DWORD got = 0;
    if (!::ReadFile(h, dst, static_cast<DWORD>(std::min(n, max_transfer)), &got, &o)) {
        const DWORD error = ::GetLastError();
        // A positioned read at or past the end fails with ERROR_HANDLE_EOF; it becomes the 0 that
        // pread would give.
        if (error == ERROR_HANDLE_EOF) return 0;
        throw io_error(errno_of(error));
    }
    return got;
}

std::size_t read_some(int fd, void* dst, std::size_t n) {
    // The count is cut to max_transfer, so the cast to unsigned never truncates; the caller loops
    // for the rest.
    const int got = ::_read(fd, dst, static_cast<unsigned>(std::min(n, max_transfer)));
    if (got < 0) throw io_error(errno);
    return static_cast<std::size_t>(got);
}

std::size_t write_some(int fd, const void* src, std::size_t n) {
    const int put = ::_write(fd, src, static_cast<unsigned>(std::min(n, max_transfer)));
    if (put < 0) throw io_error(errno);
    return static_cast<std::size_t>(put);
}

void write_all_at(int fd, const void* src, std::size_t n, std::uint64_t offset) {
    const HANDLE h = handle_of(fd);
    const auto* bytes = static_cast<const std::uint8_t*>(src);
    while (n > 0) {
        OVERLAPPED o = at(offset);
        DWORD put = 0;
        if (!::WriteFile(h, bytes, static_cast<DWORD>(std::min(n, max_transfer)), &put, &o))
            throw io_error(errno_of(::GetLastError()));
        // A successful write that moves no bytes would loop forever, so it is taken as a full
        // disk.
        if (put == 0) throw io_error(ENOSPC);
        bytes += put;
        n -= put;
        offset += put;
    }
}

unsigned usable_processors() {
    DWORD_PTR process_mask = 0, system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) &&
        process_mask != 0) {
        // A process that spans processor groups (the default from Windows 11
        // on, with more than 64 processors) has the mask of one group only.
        if (process_mask == system_mask && ::GetActiveProcessorGroupCount() > 1)
            return std::max<DWORD>(1, ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS));
        // A mask of 0b1011 on a machine with one group gives 3.
        return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process_mask)));
    }
    // Used when the affinity call fails or gives an empty mask; hardware_concurrency may report 0,
    // hence the floor of 1.
    return std::max(1u, std::thread::hardware_concurrency());
}

bool resident(const void* address) {
    PSAPI_WORKING_SET_EX_INFORMATION page{};
    page.VirtualAddress = const_cast<void*>(address);
    // A failed query reports the page as not resident rather than throwing.
    if (!::QueryWorkingSetEx(::GetCurrentProcess(), &page, sizeof page)) return false;
    return page.VirtualAttributes.Valid != 0;
}

} // namespace qev::windows

#endif
