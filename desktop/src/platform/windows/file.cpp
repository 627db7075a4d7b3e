/*
 * Gives one Win32 handle a single owner: a move takes it through release, which leaves the source
 * empty, while assignment and destruction close what is held. Reads and writes report through an
 * error code and refuse a closed file.
 */
#include "platform/file.hpp"

#include "platform/windows/win32.hpp"

namespace vantrel::platform {

File::File(File&& other) noexcept : handle_(other.release()) {}

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = other.release();
    }
    return *this;
}

File::~File() { close(); }

bool File::is_open() const noexcept { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }

File::native_handle_type File::release() noexcept {
    void* h = handle_;
    handle_ = nullptr;
    return h;
}

void File::close() noexcept {
    if (is_open()) ::CloseHandle(handle_);
    handle_ = nullptr;
}

std::size_t File::read(char* buffer, std::size_t size, std::error_code& ec) noexcept {
    ec.clear();
    if (!is_open()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return 0;
    }
    // The system call counts in a DWORD, so one read is capped at 1 GiB; asked for 3 GiB, it
    // returns at most 1 and the caller must read on.
    DWORD want = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD got = 0;
    if (!::ReadFile(handle_, buffer, want, &got, nullptr)) {
        DWORD err = ::GetLastError();
        // Returned as 0 with ec clear, so ec alone tells the end from a failure.
        if (err == ERROR_BROKEN_PIPE || err == ERROR_HANDLE_EOF) return 0;  // the writer closed its end
        ec = win32::error(err);
        return 0;
    }
    return got;
}

bool File::write_all(std::string_view data, std::error_code& ec) noexcept {
    ec.clear();
    if (!is_open()) {
        ec = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    while (!data.empty()) {
        DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
        DWORD written = 0;
        if (!::WriteFile(handle_, data.data(), chunk, &written, nullptr)) {
            ec = win32::last_error();
            return false;
        }
        data.remove_prefix(written);
    }
    return true;
}

}  // namespace vantrel::platform
