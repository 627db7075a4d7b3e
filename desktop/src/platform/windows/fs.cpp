#include "platform/fs.hpp"

#include "platform/windows/win32.hpp"

namespace vantrel::platform {

std::optional<std::uint64_t> file_size(const std::filesystem::path& path) {
    // Opening follows links, as the size of the file a link names is wanted.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    LARGE_INTEGER size{};
    BOOL ok = ::GetFileSizeEx(h, &size);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return static_cast<std::uint64_t>(size.QuadPart);
}

bool is_existing_file(const std::filesystem::path& path) {
    // A link to a folder carries the directory attribute itself, so it does not count either.
    DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool create_directories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

bool rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

File open_append(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end of the file as it then
    // stands, so concurrent writers never overwrite each other. The handle is not inheritable.
    HANDLE h = ::CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = win32::last_error();
        return File();
    }
    return File(h);
}

std::filesystem::path temp_dir() {
    wchar_t buffer[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buffer);
    if (n == 0 || n > MAX_PATH + 1) return std::filesystem::path(L"C:\\Windows\\Temp");
    std::wstring dir(buffer, n);
    if (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    return std::filesystem::path(dir);
}

std::optional<std::filesystem::path> executable_dir() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return std::nullopt;
        if (n < buffer.size()) {
            buffer.resize(n);
            break;
        }
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
    std::filesystem::path exe(buffer);
    if (!exe.has_parent_path()) return std::nullopt;
    return exe.parent_path();
}

namespace {

// A folder reported by one of the GetXxxDirectoryW calls (length without the NUL, or the size
// needed when the buffer is too small).
std::optional<std::filesystem::path> reported_dir(UINT (WINAPI* get)(LPWSTR, UINT)) {
    std::wstring buffer(MAX_PATH, L'\0');
    UINT n = get(buffer.data(), static_cast<UINT>(buffer.size()));
    if (n >= buffer.size()) {
        buffer.resize(n);
        n = get(buffer.data(), static_cast<UINT>(buffer.size()));
    }
    if (n == 0 || n >= buffer.size()) return std::nullopt;
    buffer.resize(n);
    return std::filesystem::path(buffer);
}

}  // namespace

std::optional<std::filesystem::path> windows_dir() { return reported_dir(::GetWindowsDirectoryW); }

std::optional<std::filesystem::path> system_dir() { return reported_dir(::GetSystemDirectoryW); }

}  // namespace vantrel::platform
