// What Windows gives the library, in the terms the rest of it uses: files
// are C runtime descriptors (what qev::reader(int) and encode_to_descriptor
// take there too), names are UTF-8 and errors errno values. Compiled on
// Windows only; nothing here needs more than the Win32 API, so MinGW-w64 and
// MSVC build it alike.
#pragma once

#if defined(_WIN32)

#include <cstddef>
#include <cstdint>
#include <string>

namespace qev::windows {

// The errno value that a Win32 error code stands for, as open(), read() and
// write() would report it.
int errno_of(unsigned long win32_error);

// A UTF-8 name as the UTF-16 one the system takes. Throws io_error: ENOENT
// for an empty name (as open("") fails), EILSEQ for bytes that are not UTF-8.
std::wstring wide_name(const char* utf8);

// Opens path for reading, shared with other programs' readers, writers and
// deleters, and returns a binary-mode descriptor that the caller closes.
// Throws io_error: EISDIR for a folder, as reading one would.
int open_for_reading(const char* path);

// Up to n bytes at offset of the file that fd is open on, whatever fd's
// position (which this may move); 0 at the end. Throws io_error.
std::size_t read_at(int fd, void* dst, std::size_t n, std::uint64_t offset);
// Up to n bytes from fd's position on, as read() does; 0 at the end.
std::size_t read_some(int fd, void* dst, std::size_t n);
// Up to n bytes to fd at its position, as write() does.
std::size_t write_some(int fd, const void* src, std::size_t n);
// All of n bytes at offset, leaving fd's position where it is. Throws io_error.
void write_all_at(int fd, const void* src, std::size_t n, std::uint64_t offset);

// The processors this process may run on: its affinity mask, or every
// processor in every group when the process spans several.
unsigned usable_processors();

// Whether the page holding address is in the process's working set: memory
// committed but never touched is not.
bool resident(const void* address);

} // namespace qev::windows

#endif
