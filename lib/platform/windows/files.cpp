// The platform layer's files on Windows. Descriptors are the C runtime's,
// which qev::reader(int) and encode_to_descriptor take there too, always in
// binary mode; names are UTF-8 and become UTF-16 for the system; errors are
// the errno values POSIX would give. Windows has no unnamed files and no
// signals that interrupt a wait. docs/platforms.md says where the write rule
// differs.

#include "platform/files.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cwctype>
#include <functional>
#include <vector>

#include "platform/windows/windows.hpp"

#include <fcntl.h>
#include <io.h>
#include <process.h>

namespace qev::platform {

namespace {

// A single ReadFile or WriteFile moves at most this many bytes (its count is
// a DWORD); the callers' loops do the rest.
constexpr std::size_t max_transfer = std::size_t{1} << 30;

// FileRenameInfoEx, which some SDK headers declare only for a narrower
// target than the library's.
constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// What a replaced file passes on to the new one. Read-only files are not
// replaced (check_replaceable), as files without write permission are not
// elsewhere.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

int errno_of(DWORD error) {
    switch (error) {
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

[[noreturn]] void fail() { throw io_error(errno_of(::GetLastError())); }

// Why name could not be opened as a file: a folder cannot be (access is
// denied), and opening one elsewhere says what it is.
[[noreturn]] void fail_to_open(const std::wstring& name) {
    const DWORD error = ::GetLastError();
    const DWORD attributes = ::GetFileAttributesW(name.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw io_error(EISDIR);
    throw io_error(errno_of(error));
}

// A UTF-8 name as the UTF-16 one the system takes: ENOENT for an empty name
// (as open("") fails), EILSEQ for bytes that are not UTF-8.
std::wstring wide(std::string_view utf8) {
    if (utf8.empty()) throw io_error(ENOENT);
    const auto bytes = static_cast<int>(std::min<std::size_t>(utf8.size(), INT_MAX));
    const int units =
        ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, nullptr, 0);
    if (units <= 0) throw io_error(EILSEQ);
    std::wstring name(static_cast<std::size_t>(units), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), bytes, name.data(), units);
    return name;
}

std::string narrow(std::wstring_view utf16) {
    const auto units = static_cast<int>(utf16.size());
    const int bytes =
        ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), units, nullptr, 0, nullptr, nullptr);
    std::string name(static_cast<std::size_t>(std::max(bytes, 0)), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, utf16.data(), units, name.data(), bytes, nullptr, nullptr);
    return name;
}

HANDLE handle_of(int fd) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE) throw io_error(EBADF);
    return h;
}

// A descriptor that owns h, which is closed if none can be had.
descriptor descriptor_of(HANDLE h, int flags) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw io_error(EMFILE);
    }
    return descriptor(fd);
}

OVERLAPPED at(std::uint64_t offset) {
    OVERLAPPED o{};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return o;
}

// Devices: names in the \\.\ namespace (pipes, serial ports, disks) and the
// reserved names, which stand for a device in any folder and with any
// extension ("nul.txt").
bool device(std::wstring_view name) {
    const auto separator = [](wchar_t c) { return c == L'/' || c == L'\\'; };
    if (name.size() >= 4 && separator(name[0]) && separator(name[1]) && name[2] == L'.' &&
        separator(name[3])) {
        return true;
    }
    const std::size_t slash = name.find_last_of(L"/\\:");
    std::wstring base(name.substr(slash == std::wstring_view::npos ? 0 : slash + 1));
    base = base.substr(0, base.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$") {
        return true;
    }
    return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) &&
           base[3] >= L'1' && base[3] <= L'9';
}

// The name of what a handle is open on, as the system resolved it.
std::wstring final_name(HANDLE h) {
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) fail();
        const bool fits = n < name.size();
        name.resize(n);
        if (fits) return name;
    }
}

// folder's name joined to name.
std::wstring in_folder(int folder, const char* name) {
    return final_name(handle_of(folder)) + L"\\" + wide(name);
}

file_status status_of(DWORD attributes, std::uint64_t size) {
    const file_kind kind = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? file_kind::link
                           : (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0   ? file_kind::other
                                                                            : file_kind::regular;
    // Read-only files are writable by no one; there are no owners to speak of.
    const std::uint32_t mode = (attributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0666;
    return {kind, size, mode, 0, 0, attributes};
}

std::optional<file_status> attributes_of(const std::wstring& name, bool follow) {
    if (device(name)) return file_status{file_kind::other, 0, 0666, 0, 0, 0};
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(name.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = ::GetLastError();
        // A new file, or one in a missing folder, whose creation says so.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return std::nullopt;
        throw io_error(errno_of(error));
    }
    file_status s = status_of(data.dwFileAttributes,
                              (std::uint64_t{data.nFileSizeHigh} << 32) | data.nFileSizeLow);
    if (follow && s.kind == file_kind::link) {
        const HANDLE h =
            ::CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) fail();
        BY_HANDLE_FILE_INFORMATION info{};
        const BOOL got = ::GetFileInformationByHandle(h, &info);
        ::CloseHandle(h);
        if (!got) fail();
        s = status_of(info.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_REPARSE_POINT},
                      (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow);
    }
    return s;
}

} // namespace

descriptor::~descriptor() {
    if (fd_ >= 0) ::_close(fd_);
}

void descriptor::close() {
    const int fd = std::exchange(fd_, -1);
    if (::_close(fd) != 0) throw io_error(errno);
}

void close_file(int fd) noexcept { ::_close(fd); }

descriptor open_for_reading(const char* path, const interrupt_handler&) {
    const std::wstring name = wide(path);
    // Shared as POSIX files are: another program may write, rename, delete
    // or replace the file while it is read.
    const HANDLE h = ::CreateFileW(name.c_str(), GENERIC_READ,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_to_open(name);
    return descriptor_of(h, _O_RDONLY);
}

std::optional<file_extent> regular_extent(int fd) {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    if (h == INVALID_HANDLE_VALUE || ::GetFileType(h) != FILE_TYPE_DISK) return std::nullopt;
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h, &size) || size.QuadPart <= 0) return std::nullopt;
    const long long position = ::_lseeki64(fd, 0, SEEK_CUR);
    if (position < 0) return std::nullopt;
    return file_extent{static_cast<std::uint64_t>(position),
                       static_cast<std::uint64_t>(std::max(size.QuadPart - position, 0LL))};
}

std::size_t read_some(int fd, void* dst, std::size_t n, const interrupt_handler&) {
    const int got = ::_read(fd, dst, static_cast<unsigned>(std::min(n, max_transfer)));
    if (got < 0) throw io_error(errno);
    return static_cast<std::size_t>(got);
}

std::size_t read_some_at(int fd, void* dst, std::size_t n, std::uint64_t offset) {
    OVERLAPPED o = at(offset);
    DWORD got = 0;
    if (!::ReadFile(handle_of(fd), dst, static_cast<DWORD>(std::min(n, max_transfer)), &got, &o)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) return 0;
        throw io_error(errno_of(error));
    }
    return got;
}

void skip(int fd, std::uint64_t n) {
    if (::_lseeki64(fd, static_cast<long long>(n), SEEK_CUR) < 0) throw io_error(errno);
}

void write_all(int fd, std::span<const std::byte> bytes, const interrupt_handler& on_interrupt) {
    while (!bytes.empty()) {
        const int put =
            ::_write(fd, bytes.data(), static_cast<unsigned>(std::min(bytes.size(), max_transfer)));
        if (put < 0) throw io_error(errno);
        const auto written = static_cast<std::size_t>(put);
        if (written < bytes.size() && on_interrupt) on_interrupt();
        bytes = bytes.subspan(written);
    }
}

void write_all_at(int fd, std::span<const std::span<const std::byte>> pieces, std::uint64_t offset,
                  const interrupt_handler&) {
    const HANDLE h = handle_of(fd);
    for (std::span<const std::byte> piece : pieces) {
        while (!piece.empty()) {
            OVERLAPPED o = at(offset);
            DWORD put = 0;
            if (!::WriteFile(h, piece.data(),
                             static_cast<DWORD>(std::min(piece.size(), max_transfer)), &put, &o)) {
                fail();
            }
            if (put == 0) throw io_error(ENOSPC);
            piece = piece.subspan(put);
            offset += put;
        }
    }
}

std::optional<std::uint64_t> offset_writable(int) {
    // The C runtime keeps to itself whether a descriptor appends, and
    // writing such a file at offsets would overwrite it: a caller's
    // descriptor takes its bytes in order. (The file writer's own files are
    // written at offsets all the same: it knows them.)
    return std::nullopt;
}

void seek_to(int fd, std::uint64_t position) {
    if (::_lseeki64(fd, static_cast<long long>(position), SEEK_SET) < 0) throw io_error(errno);
}

std::optional<file_status> link_status(const char* path) {
    return attributes_of(wide(path), false);
}

file_status status(const char* path) {
    const std::optional<file_status> s = attributes_of(wide(path), true);
    if (!s) throw io_error(ENOENT);
    return *s;
}

std::string link_target(const char* path) {
    // Where the link leads in the end, links after it followed too.
    const HANDLE h =
        ::CreateFileW(wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail();
    std::wstring target;
    try {
        target = final_name(h);
    } catch (...) {
        ::CloseHandle(h);
        throw;
    }
    ::CloseHandle(h);
    return narrow(target);
}

std::uint64_t process_id() { return static_cast<std::uint64_t>(::_getpid()); }

descriptor open_in_place(const char* path, const interrupt_handler&) {
    const std::string_view utf8(path);
    // As open(path, "wb") fails on a name ending in a separator.
    if (!utf8.empty() && is_separator(utf8.back())) throw io_error(EISDIR);
    const std::wstring name = wide(utf8);
    const HANDLE h =
        ::CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      device(name) ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail_to_open(name);
    return descriptor_of(h, _O_WRONLY);
}

descriptor open_folder(const char* path, const interrupt_handler&) {
    const HANDLE h = ::CreateFileW(wide(path).c_str(), FILE_TRAVERSE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail();
    return descriptor_of(h, _O_RDONLY);
}

void check_replaceable(int folder, const char* name) {
    const DWORD attributes = ::GetFileAttributesW(in_folder(folder, name).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0)
        throw io_error(EACCES);
}

descriptor unnamed_file(int, std::uint32_t, const interrupt_handler&) { return descriptor(); }

bool link_unnamed(int, int, const char*) {
    // Never reached: unnamed_file() gives no such files.
    throw io_error(ENOSYS);
}

descriptor create_new(int folder, const char* name, std::uint32_t, const interrupt_handler&) {
    // Shared with no other writer: nothing else writes a file before it is
    // whole. Readable, for the copy that a file which cannot be replaced gets.
    const HANDLE h = ::CreateFileW(in_folder(folder, name).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                                   FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        if (::GetLastError() == ERROR_FILE_EXISTS) return descriptor();
        fail();
    }
    return descriptor_of(h, _O_RDWR);
}

int rename_in(int folder, const char* from, const char* to) noexcept {
    try {
        const HANDLE h = ::CreateFileW(in_folder(folder, from).c_str(), DELETE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE) return errno_of(::GetLastError());
        const std::wstring target = in_folder(folder, to);
        const std::size_t name_bytes = target.size() * sizeof(wchar_t);
        std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
        auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
        info->RootDirectory = nullptr;
        info->FileNameLength = static_cast<DWORD>(name_bytes);
        std::memcpy(info->FileName, target.data(), name_bytes);
        const auto size = static_cast<DWORD>(buffer.size());
        // POSIX semantics (Windows 10 1709 and later, on NTFS) replace a
        // file that others have open, where they let it be deleted; the
        // plain rename that stands in elsewhere replaces only a file that
        // nobody has open.
        info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
        BOOL renamed = ::SetFileInformationByHandle(h, rename_info_ex, info, size);
        DWORD error = renamed ? 0 : ::GetLastError();
        if (error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED ||
            error == ERROR_INVALID_FUNCTION) {
            info->Flags = 0;
            info->ReplaceIfExists = TRUE;
            renamed = ::SetFileInformationByHandle(h, FileRenameInfo, info, size);
            error = renamed ? 0 : ::GetLastError();
        }
        ::CloseHandle(h);
        if (renamed) return 0;
        // The old file is open in a program that does not let it be
        // deleted, or (with the plain rename) open at all: ETXTBSY, not the
        // EACCES of a folder that takes no file, on which the writer writes
        // the file in place instead, under the eyes of whoever has it open.
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) return ETXTBSY;
        return errno_of(error);
    } catch (const io_error& e) {
        return e.error_number;
    } catch (...) {
        return ENOMEM;
    }
}

void remove_in(int folder, const char* name) noexcept {
    try {
        ::DeleteFileW(in_folder(folder, name).c_str());
    } catch (...) {
    }
}

// Holding the old file open would keep it from being replaced by the plain
// rename; nor does Windows drop a file's pages while the rename waits.
descriptor hold(int, const char*) noexcept { return descriptor(); }

descriptor open_to_overwrite(int folder, const char* name, const interrupt_handler&) {
    const HANDLE h = ::CreateFileW(in_folder(folder, name).c_str(), GENERIC_WRITE,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) fail();
    return descriptor_of(h, _O_WRONLY);
}

void set_size(int fd, std::uint64_t size) {
    if (::_chsize_s(fd, static_cast<long long>(size)) != 0) throw io_error(errno);
}

descriptor duplicate(int fd) {
    descriptor copy(::_dup(fd));
    if (!copy) throw io_error(errno);
    return copy;
}

namespace {

bool identity(HANDLE h, BY_HANDLE_FILE_INFORMATION& info) {
    return ::GetFileInformationByHandle(h, &info) != 0;
}

} // namespace

bool same_file(int folder, const char* name, int fd) noexcept {
    try {
        const HANDLE h = ::CreateFileW(
            in_folder(folder, name).c_str(), 0,
            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
            FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) return false;
        BY_HANDLE_FILE_INFORMATION named{}, open{};
        const bool known = identity(h, named) && identity(handle_of(fd), open);
        ::CloseHandle(h);
        return known && named.dwVolumeSerialNumber == open.dwVolumeSerialNumber &&
               named.nFileIndexHigh == open.nFileIndexHigh &&
               named.nFileIndexLow == open.nFileIndexLow;
    } catch (...) {
        return false;
    }
}

bool is_regular(int fd) noexcept {
    const auto h = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    BY_HANDLE_FILE_INFORMATION info{};
    return h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_DISK && identity(h, info) &&
           (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// Windows has no folder of links that stand for open files.
bool holds_open_files(const char*) noexcept { return false; }

void for_each_name(int folder, const std::function<void(const char* name)>& visit) {
    WIN32_FIND_DATAW found{};
    const HANDLE search =
        ::FindFirstFileW((final_name(handle_of(folder)) + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return;
    try {
        do {
            visit(narrow(found.cFileName).c_str());
        } while (::FindNextFileW(search, &found));
    } catch (...) {
        ::FindClose(search);
        throw;
    }
    ::FindClose(search);
}

descriptor open_to_inspect(int folder, const char* name) noexcept {
    try {
        const HANDLE h =
            ::CreateFileW(in_folder(folder, name).c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        if (h == INVALID_HANDLE_VALUE) return descriptor();
        return descriptor_of(h, _O_RDONLY);
    } catch (...) {
        return descriptor();
    }
}

// Windows' locks bar other handles, the writer's own among them, from the
// bytes they cover, and their owner is a handle rather than an open file:
// none is taken. A writer killed mid-write leaves its temporary behind.
lock_result lock_whole(int, bool) noexcept { return lock_result::unsupported; }

void keep_attributes(int fd, const file_status& old) {
    if ((old.attributes & kept_attributes) == 0) return;
    FILE_BASIC_INFO basic{};  // times of 0 are left as they are
    basic.FileAttributes = old.attributes & kept_attributes;
    if (!::SetFileInformationByHandle(handle_of(fd), FileBasicInfo, &basic, sizeof basic)) fail();
}

} // namespace qev::platform
