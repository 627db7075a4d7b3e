#include "platform/child.hpp"

#include <algorithm>
#include <cwctype>
#include <mutex>

#include "platform/command_line.hpp"
#include "platform/env.hpp"
#include "platform/windows/win32.hpp"

namespace vantrel::platform {

namespace {

// A handle owned during spawn.
struct Handle {
    HANDLE h = nullptr;
    Handle() = default;
    explicit Handle(HANDLE handle) : h(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    void reset(HANDLE next = nullptr) {
        if (h) ::CloseHandle(h);
        h = next;
    }
    HANDLE release() {
        HANDLE out = h;
        h = nullptr;
        return out;
    }
};

// An inheritable duplicate of `source` for the child, so the shell's own handle stays private.
std::error_code inheritable_copy(HANDLE source, Handle& out) {
    HANDLE copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), source, ::GetCurrentProcess(), &copy, 0, TRUE,
                           DUPLICATE_SAME_ACCESS))
        return win32::last_error();
    out.reset(copy);
    return {};
}

// The environment block for CreateProcessW: NAME=value strings sorted by name without regard to
// case (as Windows keeps them), each ended by a NUL, the block by one more.
std::wstring environment_block(const EnvPairs& env) {
    std::vector<std::pair<std::wstring, std::wstring>> wide;
    wide.reserve(env.size());
    for (const auto& [name, value] : env) wide.emplace_back(win32::widen(name), win32::widen(value));
    auto upper = [](const std::wstring& s) {
        std::wstring u = s;
        for (auto& c : u) c = static_cast<wchar_t>(std::towupper(c));
        return u;
    };
    std::stable_sort(wide.begin(), wide.end(),
                     [&](const auto& a, const auto& b) { return upper(a.first) < upper(b.first); });
    std::wstring block;
    for (const auto& [name, value] : wide) {
        block += name;
        block += L'=';
        block += value;
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// The job of the shell's owned children. Its one handle is private to the shell (never
// inherited), so the system ends every process in it, and whatever they started, when the shell
// ends, however it ends.
struct OwnedJob {
    std::mutex mutex;  // held from the start of an owned child until it is in the job
    HANDLE job = nullptr;
    bool tried = false;
    bool closing = false;

    // The job, created on first use; nullptr when the system refuses one.
    HANDLE get() {
        if (!tried) {
            tried = true;
            job = ::CreateJobObjectW(nullptr, nullptr);
            JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
            limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
            if (job && !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
                ::CloseHandle(job);
                job = nullptr;
            }
        }
        return job;
    }
};

// Never destroyed: closing the handle at exit would end the children anyway, and threads may
// still start children while the process exits.
OwnedJob& owned_job() {
    static OwnedJob* instance = new OwnedJob;
    return *instance;
}

}  // namespace

void end_owned_children() {
    OwnedJob& owned = owned_job();
    std::lock_guard<std::mutex> lock(owned.mutex);
    owned.closing = true;
    if (owned.job) ::TerminateJobObject(owned.job, 1);
}

Child::Child(Child&& other) noexcept
    : process_(other.process_),
      pid_(other.pid_),
      status_(other.status_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    other.process_ = nullptr;
    other.pid_ = -1;
    other.status_.reset();
}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        reset();
        process_ = other.process_;
        pid_ = other.pid_;
        status_ = other.status_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.process_ = nullptr;
        other.pid_ = -1;
        other.status_.reset();
    }
    return *this;
}

Child::~Child() { reset(); }

// Windows has no zombies: closing the process handle is all a release needs.
void Child::reset() noexcept {
    stdin_.close();
    stdout_.close();
    stderr_.close();
    if (process_) ::CloseHandle(process_);
    process_ = nullptr;
    pid_ = -1;
    status_.reset();
}

bool Child::valid() const noexcept { return process_ != nullptr; }

std::optional<int> Child::reap(bool block, std::error_code& ec) {
    ec.clear();
    if (status_) return status_;
    if (!process_) {
        ec = std::make_error_code(std::errc::no_child_process);
        return std::nullopt;
    }
    DWORD r = ::WaitForSingleObject(process_, block ? INFINITE : 0);
    if (r == WAIT_TIMEOUT) return std::nullopt;
    if (r != WAIT_OBJECT_0) {
        ec = win32::last_error();
        return std::nullopt;
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) {
        ec = win32::last_error();
        return std::nullopt;
    }
    status_ = static_cast<int>(code);
    return status_;
}

std::optional<int> Child::wait(std::error_code& ec) { return reap(true, ec); }

std::optional<int> Child::try_wait(std::error_code& ec) { return reap(false, ec); }

bool Child::terminate(std::error_code& ec) {
    ec.clear();
    if (status_) return true;
    if (!process_) {
        ec = std::make_error_code(std::errc::no_child_process);
        return false;
    }
    if (!::TerminateProcess(process_, 1)) {
        DWORD err = ::GetLastError();
        // Refused because the process has already ended: that counts as success.
        if (::WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
            ec = win32::error(err);
            return false;
        }
    }
    return reap(true, ec).has_value();
}

Child spawn(const Command& command, std::error_code& ec) {
    ec.clear();
    const std::string program = command.program.u8string();
    std::string quote_error;
    auto line = windows_command_line(program, command.args, quote_error);
    if (!line) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return Child();
    }
    std::wstring wide_line = win32::widen(*line);
    std::wstring env_block =
        environment_block(build_environment(current_environment(), command.env_remove, command.env_set));

    // The child's three standard handles, inheritable; for pipes also the shell's ends.
    Handle child_ends[3];
    Handle parent_ends[3];
    const Stdio* streams[3] = {&command.std_in, &command.std_out, &command.std_err};
    const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 3; ++i) {
        switch (streams[i]->kind()) {
            case Stdio::Kind::inherit: {
                HANDLE own = ::GetStdHandle(std_ids[i]);
                if (own && own != INVALID_HANDLE_VALUE) {
                    if ((ec = inheritable_copy(own, child_ends[i]))) return Child();
                }
                break;
            }
            case Stdio::Kind::null: {
                SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
                Handle nul(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &sa, OPEN_EXISTING, 0, nullptr));
                if (!nul.h) {
                    ec = win32::last_error();
                    return Child();
                }
                child_ends[i].reset(nul.release());
                break;
            }
            case Stdio::Kind::pipe: {
                HANDLE read_end = nullptr, write_end = nullptr;
                if (!::CreatePipe(&read_end, &write_end, nullptr, 0)) {
                    ec = win32::last_error();
                    return Child();
                }
                Handle r(read_end), w(write_end);
                // stdin: the child reads; stdout/stderr: the child writes.
                Handle& child_side = i == 0 ? r : w;
                if ((ec = inheritable_copy(child_side.h, child_ends[i]))) return Child();
                parent_ends[i].reset(i == 0 ? w.release() : r.release());
                break;
            }
            case Stdio::Kind::file: {
                const File* file = streams[i]->file();
                if (!file || !file->is_open()) {
                    ec = std::make_error_code(std::errc::bad_file_descriptor);
                    return Child();
                }
                if ((ec = inheritable_copy(file->native_handle(), child_ends[i]))) return Child();
                break;
            }
        }
    }

    // Only the three standard handles are inherited, whatever else is inheritable in this process.
    std::vector<HANDLE> inherit;
    for (auto& h : child_ends) {
        if (h.h && std::find(inherit.begin(), inherit.end(), h.h) == inherit.end()) inherit.push_back(h.h);
    }
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_storage(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
        ec = win32::last_error();
        return Child();
    }
    struct AttrGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!inherit.empty() &&
        !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        ec = win32::last_error();
        return Child();
    }

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = child_ends[0].h;
    si.StartupInfo.hStdOutput = child_ends[1].h;
    si.StartupInfo.hStdError = child_ends[2].h;
    si.lpAttributeList = attrs;

    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (command.no_window) flags |= CREATE_NO_WINDOW;
    // An owned child starts suspended and runs only once it is in the job, so nothing it starts
    // can escape the job.
    std::unique_lock<std::mutex> job_lock;
    HANDLE job = nullptr;
    if (command.owned) {
        OwnedJob& owned = owned_job();
        job_lock = std::unique_lock<std::mutex>(owned.mutex);
        if (owned.closing) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return Child();
        }
        job = owned.get();
        if (job) flags |= CREATE_SUSPENDED;
    }
    // A program given with a folder is started as named; a bare name is looked up by the system.
    std::wstring application = command.program.has_parent_path() ? win32::widen(program) : std::wstring();
    PROCESS_INFORMATION pi{};
    BOOL ok = FALSE;
    DWORD err = 0;
    // ERROR_INTERNAL_ERROR means the new process ended while it was being set up, before any of the
    // program's code ran (Wine's loader does this now and then under load): trying again is safe.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) ::Sleep(50);
        ok = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), wide_line.data(), nullptr,
                              nullptr, inherit.empty() ? FALSE : TRUE, flags, env_block.data(), nullptr,
                              &si.StartupInfo, &pi);
        err = ok ? 0 : ::GetLastError();
        if (err != ERROR_INTERNAL_ERROR) break;
    }
    if (!ok) {
        ec = win32::error(err);
        return Child();
    }
    if (job) {
        // A shell that itself runs in a job that forbids nesting cannot place the child: it then
        // runs outside the job rather than not at all.
        ::AssignProcessToJobObject(job, pi.hProcess);
        ::ResumeThread(pi.hThread);
    }
    ::CloseHandle(pi.hThread);

    Child child;
    child.process_ = pi.hProcess;
    child.pid_ = static_cast<long>(pi.dwProcessId);
    child.stdin_ = File(parent_ends[0].release());
    child.stdout_ = File(parent_ends[1].release());
    child.stderr_ = File(parent_ends[2].release());
    return child;
}

}  // namespace vantrel::platform
