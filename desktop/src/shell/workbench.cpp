#include "shell/workbench.hpp"

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/child.hpp"
#include "platform/thread.hpp"
#include "shell/command_runner.hpp"
#include "shell/engine_warmup.hpp"
#include "shell/log.hpp"
#include "shell/runtime_discovery.hpp"
#include "shell/shell.hpp"
#include "shell/utf8.hpp"
#include "webview/webview.hpp"

namespace vantrel {

namespace {

constexpr std::size_t kFirstLineBuffer = 8192;

bool valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = utf8_next(text, i, cp);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t start = 0;
    char32_t cp;
    std::size_t len;
    while (start < text.size() && (len = utf8_next(text, start, cp)) && is_unicode_space(cp)) start += len;
    std::size_t end = text.size();
    while (end > start) {
        // step back over one code point (valid UTF-8 here)
        std::size_t back = end - 1;
        while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
        if (!utf8_next(text, back, cp) || !is_unicode_space(cp)) break;
        end = back;
    }
    return text.substr(start, end - start);
}

// Drops a character cut off at the end of `text` (a UTF-8 lead byte without all its continuation bytes).
void drop_cut_character(std::string& text) {
    std::size_t lead = text.size();
    for (int back = 0; back < 4 && lead > 0; ++back) {
        unsigned char c = static_cast<unsigned char>(text[--lead]);
        if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for its lead
        std::size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
        if (text.size() - lead < need) text.resize(lead);
        return;
    }
}

// Reads and drops the rest of the server's output, so it never blocks on a full pipe.
void drain(platform::File out) {
    auto pipe = std::make_shared<platform::File>(std::move(out));
    // No thread: the pipe closes here, and the server learns of it when it next writes.
    platform::start_detached([pipe] {
        char buffer[kFirstLineBuffer];
        std::error_code ec;
        while (pipe->read(buffer, sizeof buffer, ec) > 0) {
        }
    });
}

}  // namespace

bool workbench_address_allowed(std::string_view address) {
    // Read as the engine reads it, an address passing a prefix test alone could still name another
    // host ("http://127.0.0.1:1@evil.example/" carries user information). So the authority must be
    // exactly 127.0.0.1 and a port, ended by the path, query, fragment or the end of the address.
    constexpr std::string_view prefix = kWorkbenchPrefix;
    if (address.substr(0, prefix.size()) != prefix) return false;
    std::size_t i = prefix.size();
    unsigned long port = 0;
    std::size_t digits = 0;
    for (; i < address.size() && address[i] >= '0' && address[i] <= '9' && digits < 6; ++i, ++digits)
        port = port * 10 + static_cast<unsigned long>(address[i] - '0');
    if (digits == 0 || digits > 5 || port == 0 || port > 65535) return false;
    if (i < address.size() && address[i] != '/' && address[i] != '?' && address[i] != '#') return false;
    // No white space or control character anywhere (the engine would drop or re-encode them).
    for (std::size_t at = 0; at < address.size();) {
        char32_t cp;
        std::size_t len = utf8_next(address, at, cp);
        if (len == 0 || cp < 0x21 || (cp >= 0x7f && cp <= 0x9f) || is_unicode_space(cp)) return false;
        at += len;
    }
    auto url = webview::Url::parse(address);
    return url && url->scheme == "http" && url->host == "127.0.0.1" && url->username.empty() &&
           url->password.empty();
}

Announcement judge_announcement(std::string_view line) {
    Announcement out;
    nlohmann::json reply = nlohmann::json::parse(trim_unicode_space(line), nullptr, /*allow_exceptions=*/false);
    if (reply.is_discarded()) {
        out.child = Announcement::Child::terminate;
        out.error = "工作台没有正常启动。" + utf8_prefix(line, 300);
        return out;
    }
    if (!reply_ok(reply)) {
        out.child = Announcement::Child::terminate;
        out.error = error_message(reply);
        return out;
    }
    const nlohmann::json& url = reply_member(reply_member(reply, "data"), "url");
    if (!url.is_string()) {
        out.child = Announcement::Child::release;
        out.error = "工作台没有返回地址";
        return out;
    }
    const std::string& address = url.get_ref<const std::string&>();
    if (!workbench_address_allowed(address)) {
        out.child = Announcement::Child::terminate;
        out.error = "拒绝打开非本机地址 " + address;
        return out;
    }
    out.url = address;
    return out;
}

bool read_first_line(platform::File& out, std::string& line, bool& too_long, std::error_code& ec) {
    line.clear();
    too_long = false;
    char buffer[kFirstLineBuffer];
    while (true) {
        std::size_t n = out.read(buffer, sizeof buffer, ec);
        if (ec) return false;
        if (n == 0) return true;
        std::string_view chunk(buffer, n);
        std::size_t feed = chunk.find('\n');
        std::size_t take = feed == std::string_view::npos ? n : feed + 1;
        if (line.size() + take > kFirstLineLimit) {
            line.append(chunk.substr(0, kFirstLineLimit - line.size()));
            too_long = true;
            return true;
        }
        line.append(chunk.substr(0, take));
        if (feed != std::string_view::npos) return true;
    }
}

Outcome<std::string> start_workbench(const webview::App& app, const LaunchContext& context) {
    using Started = Outcome<std::string>;
    append_log(context.log_path, "$ vantrel --json ui --no-browser");
    platform::Command command = build_command(context, {"--json", "ui", "--no-browser"});
    command.env_set.emplace_back("VT_UI_WATCH_STDIN", "1");
    command.std_in = platform::Stdio::pipe();
    command.std_out = platform::Stdio::pipe();
    command.std_err = open_log_for_child(context.log_path);

    std::error_code ec;
    platform::Child child = platform::spawn(command, ec);
    command.std_err = platform::Stdio::null();  // our handle on the log is not needed any more
    if (!child) return Started::failure("无法启动工作台：" + ec.message());

    platform::File out = child.take_stdout();
    std::string line;
    bool too_long = false;
    if (!read_first_line(out, line, too_long, ec))
        return Started::failure("工作台输出读取失败：" + ec.message());  // child released
    if (too_long) drop_cut_character(line);
    if (!valid_utf8(line)) return Started::failure("工作台输出读取失败：stream did not contain valid UTF-8");
    if (too_long) {
        // No line feed within the limit: not a reply, whatever the bytes read so far would parse as.
        child.terminate(ec);
        return Started::failure("工作台没有正常启动。" + utf8_prefix(line, 300));
    }
    drain(std::move(out));

    Announcement announced = judge_announcement(line);
    if (announced.child == Announcement::Child::terminate) {
        child.terminate(ec);  // a failure here leaves nothing to do but release it
        return Started::failure(announced.error);
    }
    if (announced.child == Announcement::Child::release) return Started::failure(announced.error);

    {
        auto stored = app.state<Shell>().workbench_child.lock();
        *stored = std::move(child);  // an older server is released: its input closes and it ends
    }
    append_log(context.log_path, "workbench ready");
    return Started::success(announced.url);
}

void show_workbench(const webview::App& app, const LaunchContext& context, const std::string& address) {
    if (auto window = app.window("main")) {
        if (auto url = webview::Url::parse(address)) window->navigate(*url);
    }
    if (context.builtin_runtime) start_engine_warmup(app, context);
}

void stop_workbench(Shell& shell, std::chrono::milliseconds grace, std::chrono::milliseconds poll) {
    auto guard = shell.workbench_child.lock();
    if (!guard->has_value()) return;
    platform::Child child = std::move(**guard);
    guard->reset();
    child.close_stdin();
    const auto deadline = std::chrono::steady_clock::now() + grace;
    while (true) {
        std::error_code ec;
        if (std::chrono::steady_clock::now() >= deadline) {
            child.terminate(ec);  // terminate() also reaps the child
            break;
        }
        if (child.try_wait(ec)) break;  // a failed check is ignored: the deadline still ends the wait
        std::this_thread::sleep_for(poll);
    }
    // The lock is held until here, so a launch finishing during exit waits for it.
}

}  // namespace vantrel
