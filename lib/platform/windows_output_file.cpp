#if defined(_WIN32)

#include "platform/windows_output_file.hpp"

#include <cerrno>
#include <cstring>
#include <cwctype>
#include <vector>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include "io/output_file.hpp"
#include "platform/windows.hpp"

namespace qev::windows {

namespace {

// Tries made at a free temporary name before giving up with EEXIST.
constexpr int name_tries = 100;

// What a replaced file passes on to the new one; read-only files are
// refused, as a file without write permission is elsewhere.
constexpr DWORD kept_attributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

// FileRenameInfoEx, which some SDK headers declare only for a narrower
// target than the library's.
constexpr auto rename_info_ex = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

bool separator(wchar_t c) { return c == L'/' || c == L'\\'; }

// Where the last component of name begins: after its last separator, or
// after the drive of a drive-relative name ("C:name").
std::size_t last_component(const std::wstring& name) {
    const std::size_t slash = name.find_last_of(L"/\\");
    if (slash != std::wstring::npos) return slash + 1;
    return name.size() >= 2 && name[1] == L':' ? 2 : 0;
}

// Devices: names in the \\.\ namespace (pipes, serial ports, disks) and the
// reserved names, which stand for a device in any folder and with any
// extension ("nul.txt").
bool device(const std::wstring& name) {
    if (name.size() >= 4 && separator(name[0]) && separator(name[1]) && name[2] == L'.' &&
        separator(name[3])) {
        return true;
    }
    std::wstring base = name.substr(last_component(name));
    base = base.substr(0, base.find(L'.'));
    while (!base.empty() && (base.back() == L' ' || base.back() == L':')) base.pop_back();
    for (wchar_t& c : base) c = static_cast<wchar_t>(std::towupper(c));
    if (base == L"CON" || base == L"PRN" || base == L"AUX" || base == L"NUL" || base == L"CONIN$" ||
        base == L"CONOUT$") {
        return true;
    }
    return base.size() == 4 && (base.starts_with(L"COM") || base.starts_with(L"LPT")) &&
           base[3] >= L'1' && base[3] <= L'9';
}

struct destination {
    std::wstring name;
    bool in_place = false;
    bool exists = false;
    DWORD attributes = 0;
};

// The name of the file a symbolic link or junction leads to, or the link's
// own name when it leads nowhere (then the link is replaced).
std::wstring final_name(const std::wstring& link) {
    const HANDLE h =
        ::CreateFileW(link.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return link;
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFinalPathNameByHandleW(h, name.data(), static_cast<DWORD>(name.size()),
                                                    FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
        if (n == 0) {
            name = link;
            break;
        }
        if (n < name.size()) {
            name.resize(n);
            break;
        }
        name.resize(n);
    }
    ::CloseHandle(h);
    return name;
}

destination resolve(const char* path) {
    destination d{wide_name(path)};
    if (separator(d.name.back()) || device(d.name)) {
        d.in_place = true;
        return d;
    }
    for (int hops = 0;; ++hops) {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        if (!::GetFileAttributesExW(d.name.c_str(), GetFileExInfoStandard, &data)) {
            const DWORD error = ::GetLastError();
            // A new file, or one in a missing folder, whose creation says so.
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return d;
            throw io_error(errno_of(error));
        }
        d.exists = true;
        d.attributes = data.dwFileAttributes;
        if ((d.attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 || hops == 1) break;
        d.name = final_name(d.name);
    }
    d.in_place = (d.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return d;
}

void check(BOOL done) {
    if (!done) throw io_error(errno_of(::GetLastError()));
}

HANDLE handle_of(int fd) { return reinterpret_cast<HANDLE>(::_get_osfhandle(fd)); }

int descriptor_of(HANDLE h) {
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(h);
        throw io_error(EMFILE);
    }
    return fd;
}

void set_deleted_on_close(HANDLE h, bool deleted) {
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = deleted ? TRUE : FALSE;
    check(::SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition));
}

// Gives the open file h the name target, replacing what is there in one
// step. POSIX semantics (Windows 10 1709 and later, on NTFS) replace a file
// that other programs have open too, if they let it be deleted; the plain
// rename that stands in elsewhere refuses any file open elsewhere.
void rename_onto(HANDLE h, const std::wstring& target) {
    std::wstring full(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetFullPathNameW(target.c_str(), static_cast<DWORD>(full.size()),
                                           full.data(), nullptr);
        check(n != 0);
        if (n < full.size()) {
            full.resize(n);
            break;
        }
        full.resize(n);
    }
    const std::size_t name_bytes = full.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::memcpy(info->FileName, full.data(), name_bytes);
    const auto size = static_cast<DWORD>(buffer.size());
    if (::SetFileInformationByHandle(h, rename_info_ex, info, size)) return;
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_FUNCTION) {
        throw io_error(errno_of(error));
    }
    info->Flags = 0;
    info->ReplaceIfExists = TRUE;
    check(::SetFileInformationByHandle(h, FileRenameInfo, info, size));
}

} // namespace

output_file::output_file(const char* path) {
    const destination d = resolve(path);
    target_ = d.name;
    exists_ = d.exists;
    attributes_ = d.attributes;
    if (!d.in_place) {
        open_temporary();
        return;
    }
    if (separator(target_.back()) || (attributes_ & FILE_ATTRIBUTE_DIRECTORY) != 0)
        throw io_error(EISDIR);
    const HANDLE h =
        ::CreateFileW(target_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    check(h != INVALID_HANDLE_VALUE);
    fd_ = descriptor_of(h);
}

void output_file::open_temporary() {
    // Replacing needs no write permission on the file itself, but a
    // read-only file is one its owner asked to keep.
    if (exists_ && (attributes_ & FILE_ATTRIBUTE_READONLY) != 0) throw io_error(EACCES);
    const std::wstring folder = target_.substr(0, last_component(target_));
    HANDLE h = INVALID_HANDLE_VALUE;
    for (int tries = 0; h == INVALID_HANDLE_VALUE; ++tries) {
        if (tries == name_tries) throw io_error(EEXIST);
        const std::string name = detail::temporary_name();
        temporary_ = folder + std::wstring(name.begin(), name.end());
        // Shared with no one: nothing reads a file before it is whole.
        h = ::CreateFileW(temporary_.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) {
            const DWORD error = ::GetLastError();
            temporary_.clear();
            throw io_error(errno_of(error));
        }
    }
    // Marked for deletion until it takes the name, so that a writer killed
    // meanwhile leaves nothing behind; a filesystem that refuses the mark
    // has the file deleted by name on failure instead.
    try {
        set_deleted_on_close(h, true);
        deleted_on_close_ = true;
    } catch (const io_error&) {
    }
    fd_ = descriptor_of(h);
}

output_file::~output_file() {
    if (fd_ >= 0) ::_close(fd_);
    if (!temporary_.empty() && !deleted_on_close_) ::DeleteFileW(temporary_.c_str());
}

void output_file::commit() {
    if (!temporary_.empty()) {
        const HANDLE h = handle_of(fd_);
        if (deleted_on_close_) {
            set_deleted_on_close(h, false);
            deleted_on_close_ = false;
        }
        if (exists_ && (attributes_ & kept_attributes) != 0) {
            FILE_BASIC_INFO basic{};  // times left as they are
            basic.FileAttributes = attributes_ & kept_attributes;
            check(::SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic));
        }
        rename_onto(h, target_);
        temporary_.clear();
    }
    const int fd = fd_;
    fd_ = -1;
    if (::_close(fd) != 0) throw io_error(errno);
}

bool writes_in_place(const char* path) {
    try {
        return resolve(path).in_place;
    } catch (const io_error&) {
        return false;
    }
}

} // namespace qev::windows

#endif
