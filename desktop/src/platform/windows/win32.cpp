/*
 * Converts text between UTF-8 and UTF-16 and gives Win32 error codes a category, so that a
 * GetLastError value can travel in a std::error_code, show the system's text and compare equal to
 * std::errc values. Both conversions ask for the length first, then fill a string of that size.
 */
#include "platform/windows/win32.hpp"

namespace vantrel::platform::win32 {

std::wstring widen(std::string_view text) {
    // The system call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return {};
    // With an explicit length no terminator is counted: the two bytes of "é" give n = 1.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string narrow(std::wstring_view text) {
    if (text.empty()) return {};
    // The last two arguments must be null for CP_UTF8, or the call fails.
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

namespace {

class Win32Category : public std::error_category {
public:
    const char* name() const noexcept override { return "win32"; }

    std::string message(int code) const override {
        wchar_t* buffer = nullptr;
        // The system allocates the buffer, so the argument is the address of our pointer, hence
        // the cast. Inserts such as %1 stay as text, since no arguments are given to fill them.
        DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                   nullptr);
        std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring();
        if (buffer) ::LocalFree(buffer);
        // System messages end in a full stop and a line break; without them the text fits inside a
        // longer line.
        while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ' ||
                                 text.back() == L'.'))
            text.pop_back();
        // Shown unsigned, as Win32 codes are: -1 reads 4294967295.
        if (text.empty()) return "system error " + std::to_string(static_cast<unsigned long>(code));
        return narrow(text);
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (static_cast<DWORD>(code)) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_DRIVE:
            case ERROR_BAD_NETPATH:
            case ERROR_BAD_PATHNAME:
                return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
                return std::errc::permission_denied;
            case ERROR_BAD_EXE_FORMAT:
            case ERROR_EXE_MACHINE_TYPE_MISMATCH:
                return std::errc::executable_format_error;
            case ERROR_ALREADY_EXISTS:
            case ERROR_FILE_EXISTS:
                return std::errc::file_exists;
            case ERROR_BROKEN_PIPE:
            case ERROR_NO_DATA:
                return std::errc::broken_pipe;
            case ERROR_INVALID_HANDLE:
                return std::errc::bad_file_descriptor;
            case ERROR_INVALID_PARAMETER:
                return std::errc::invalid_argument;
            case ERROR_NOT_ENOUGH_MEMORY:
            case ERROR_OUTOFMEMORY:
                return std::errc::not_enough_memory;
            case ERROR_DIRECTORY:
                return std::errc::not_a_directory;
            default:
                // An unlisted code keeps its number in this category, so it equals no std::errc
                // value even where the numbers coincide.
                return std::error_condition(code, *this);
        }
    }
};

}  // namespace

const std::error_category& category() noexcept {
    // Categories compare by address, so one instance must serve the whole program.
    static const Win32Category instance;
    return instance;
}

}  // namespace vantrel::platform::win32
