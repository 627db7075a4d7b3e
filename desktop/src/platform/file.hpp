#pragma once
// Owned operating-system file handles and small blocking I/O helpers.

#include <cstddef>
#include <string>
#include <string_view>
#include <system_error>

namespace vantrel::platform {

// A move-only owner of one open file handle (a descriptor on POSIX, a HANDLE on Windows).
// All handles the platform layer opens are close-on-exec / not inheritable.
class File {
public:
#ifdef _WIN32
    using native_handle_type = void*;
#else
    using native_handle_type = int;
#endif

    File() noexcept = default;
    explicit File(native_handle_type handle) noexcept : handle_(handle) {}
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    bool is_open() const noexcept;
    explicit operator bool() const noexcept { return is_open(); }
    native_handle_type native_handle() const noexcept { return handle_; }
    native_handle_type release() noexcept;
    void close() noexcept;

    // Reads up to `size` bytes. Returns the count, 0 at end of file or on error (`ec` set).
    std::size_t read(char* buffer, std::size_t size, std::error_code& ec) noexcept;
    // Writes every byte (retrying short writes). Returns false and sets `ec` on failure.
    bool write_all(std::string_view data, std::error_code& ec) noexcept;

private:
#ifdef _WIN32
    native_handle_type handle_ = nullptr;
#else
    native_handle_type handle_ = -1;
#endif
};

// Reads until end of file. On a read error returns false with `ec` set; `out` keeps what arrived.
bool read_to_end(File& file, std::string& out, std::error_code& ec);

// Buffered reader of lines ending in "\n" (the line feed is not returned).
class LineReader {
public:
    explicit LineReader(File& file) noexcept : file_(&file) {}
    // Next line, or false at end of input / on error (`ec` set on error). A last line
    // without a line feed is returned as a line.
    bool next(std::string& line, std::error_code& ec);

private:
    File* file_;
    std::string buffer_;
    bool eof_ = false;
};

}  // namespace vantrel::platform
