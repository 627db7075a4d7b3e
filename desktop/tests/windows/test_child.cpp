// A child program for the Windows process tests. Modes (first argument):
//   args               prints its arguments after the mode as one JSON array of strings (UTF-8)
//   echo               copies standard input to standard output until end of input
//   ignore-input MS    never reads standard input; sleeps MS milliseconds and exits 0
//   handle VALUE       exits 0 if VALUE (decimal) is not an open handle in this process, 3 if it is
//   env NAME           prints the variable's value, or "<unset>"
//   exit N             exits with status N
//   sleep MS           sleeps MS milliseconds and exits 0
//   stderr-lines ID N  writes N lines "child ID line I ccc..." to standard error, one write each
//   reply              prints a progress line, then {"ok":true,"data":{"input":<first input line>}}
//   print-exit TEXT N  prints TEXT as it is and exits with status N (further arguments are ignored)
//   until-eof          reads standard input to its end, then exits 0
//   spawn OWNED ARGS   starts this program with ARGS as a child (owned when OWNED is "owned"; its
//                      standard input and output are this one's), prints "<own id> <child id>",
//                      then reads standard input to its end and exits 0

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/child.hpp"
#include "platform/fs.hpp"
#include "platform/windows/win32.hpp"

namespace {

using vantrel::platform::win32::narrow;

void write_all(HANDLE h, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        DWORD n = 0;
        if (!::WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr)) return;
        done += n;
    }
}

std::string read_all(HANDLE h, bool first_line_only) {
    std::string out;
    char buffer[65536];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(h, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
        out.append(buffer, n);
        if (first_line_only && out.find('\n') != std::string::npos) break;
    }
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
    if (args.empty()) return 2;
    const std::string& mode = args[0];
    if (mode == "args") {
        write_all(out, nlohmann::json(std::vector<std::string>(args.begin() + 1, args.end())).dump() + "\n");
        return 0;
    }
    if (mode == "echo") {
        char buffer[65536];
        for (;;) {
            DWORD n = 0;
            if (!::ReadFile(in, buffer, sizeof buffer, &n, nullptr) || n == 0) break;
            write_all(out, std::string(buffer, n));
        }
        return 0;
    }
    if ((mode == "ignore-input" || mode == "sleep") && args.size() == 2) {
        ::Sleep(static_cast<DWORD>(std::stoul(args[1])));
        return 0;
    }
    if (mode == "handle" && args.size() == 2) {
        HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::stoull(args[1])));
        DWORD flags = 0;
        return ::GetHandleInformation(h, &flags) ? 3 : 0;
    }
    if (mode == "env" && args.size() == 2) {
        wchar_t value[4096];
        DWORD n = ::GetEnvironmentVariableW(argv[2], value, 4096);
        write_all(out, (n == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::string("<unset>")
                                                                             : narrow(std::wstring(value, n))) + "\n");
        return 0;
    }
    if (mode == "exit" && args.size() == 2) return static_cast<int>(std::stol(args[1]));
    if (mode == "stderr-lines" && args.size() == 3) {
        int lines = std::stoi(args[2]);
        for (int i = 0; i < lines; ++i)
            write_all(err, "child " + args[1] + " line " + std::to_string(i) + " " + std::string(100, 'c') + "\n");
        return 0;
    }
    if (mode == "print-exit" && args.size() >= 3) {
        write_all(out, args[1]);
        return static_cast<int>(std::stol(args[2]));
    }
    if (mode == "until-eof") {
        read_all(in, false);
        return 0;
    }
    if (mode == "spawn" && args.size() >= 3) {
        vantrel::platform::Command command;
        command.program = *vantrel::platform::executable_dir() / L"vantrel_test_child.exe";
        command.args.assign(args.begin() + 2, args.end());
        command.owned = args[1] == "owned";
        command.no_window = true;
        command.std_err = vantrel::platform::Stdio::null();
        std::error_code ec;
        vantrel::platform::Child child = vantrel::platform::spawn(command, ec);
        if (!child) return 4;
        write_all(out, std::to_string(::GetCurrentProcessId()) + " " + std::to_string(child.id()) + "\n");
        read_all(in, false);
        return 0;
    }
    if (mode == "reply") {
        std::string input = read_all(in, true);
        if (auto nl = input.find('\n'); nl != std::string::npos) input.resize(nl);
        write_all(out, "progress...\n");
        write_all(out, nlohmann::json{{"ok", true}, {"data", {{"input", input}}}}.dump() + "\n");
        return 0;
    }
    return 2;
}
