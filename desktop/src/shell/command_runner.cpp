#include "shell/command_runner.hpp"

#include <memory>
#include <system_error>

#include "platform/child.hpp"
#include "platform/thread.hpp"
#include "shell/log.hpp"
#include "shell/runtime_discovery.hpp"
#include "shell/utf8.hpp"

namespace vantrel {

namespace {

using Json = nlohmann::json;

std::string join_args(const std::vector<std::string>& args) {
    std::string out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) out += ' ';
        out += args[i];
    }
    return out;
}

}  // namespace

const Json& reply_member(const Json& value, const char* name) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(name);
    return it == value.end() ? null_value : *it;
}

bool reply_ok(const Json& reply) {
    const Json& ok = reply_member(reply, "ok");
    return ok.is_boolean() && ok.get<bool>();
}

std::string first_reply_line(std::string_view text) {
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::size_t i = 0;
        char32_t cp;
        std::size_t len;
        while (i < line.size() && (len = utf8_next(line, i, cp)) && is_unicode_space(cp)) i += len;
        if (i < line.size() && line[i] == '{') return std::string(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return {};
}

std::string error_message(const Json& reply) {
    const Json& nested = reply_member(reply_member(reply, "data"), "message");
    if (nested.is_string()) return nested.get<std::string>();
    const Json& top = reply_member(reply, "message");
    if (top.is_string()) return top.get<std::string>();
    return "未知错误";
}

// Two choices of this runner:
// - No time limit: a command that never exits keeps its caller waiting. The commands are sign-in
//   calls that may wait on the network or on a keychain prompt the user has to answer, and every
//   caller runs off the event-loop thread, so a limit would only cut such calls short.
// - A failing read of the output pipe (as opposed to output without a reply) stops reading: the
//   shell's end of the pipe is closed, the child is waited for, "output read failed: <system text>"
//   is logged and the call fails with "读取 vantrel 的输出失败：<system text>".
Outcome<Json> run_json(const LaunchContext& context, const std::vector<std::string>& args,
                       const std::optional<std::string>& input) {
    const std::string echo = join_args(args);
    append_log(context.log_path, "$ vantrel " + echo);

    std::vector<std::string> full_args;
    full_args.reserve(args.size() + 1);
    full_args.emplace_back("--json");
    full_args.insert(full_args.end(), args.begin(), args.end());
    platform::Command command = build_command(context, full_args);
    command.std_in = input ? platform::Stdio::pipe() : platform::Stdio::null();
    command.std_out = platform::Stdio::pipe();
    command.std_err = open_log_for_child(context.log_path);

    std::error_code ec;
    platform::Child child = platform::spawn(command, ec);
    command.std_err = platform::Stdio::null();  // our handle on the log is not needed any more
    if (!child) {
        return Outcome<Json>::failure("无法启动 " + context.program.u8string() + "：" + ec.message());
    }

    // The input goes in from a thread of its own, so a child that prints much before reading cannot
    // block both sides. Without a thread it is written here (it fits the pipe's buffer in practice).
    // The thread is not waited for: it ends once the input is written or the child has gone.
    if (input) {
        struct PendingInput {
            platform::File pipe;
            std::string data;
            void write() {
                std::error_code write_ec;
                pipe.write_all(data, write_ec);  // a child that exits early just loses its input
                pipe.close();
            }
        };
        auto pending = std::make_shared<PendingInput>(PendingInput{std::move(child.stdin_pipe()), *input + "\n"});
        if (!platform::start_detached([pending] { pending->write(); })) pending->write();
    }

    platform::File out = child.take_stdout();
    std::string raw;
    std::error_code read_ec;
    platform::read_to_end(out, raw, read_ec);
    out.close();

    std::optional<int> status = child.wait(ec);
    if (read_ec) {
        append_log(context.log_path, "output read failed: " + read_ec.message());
        return Outcome<Json>::failure("读取 vantrel 的输出失败：" + read_ec.message());
    }
    if (!status) return Outcome<Json>::failure(ec.message());

    std::string text = decode_utf8_lossy(raw);
    Json reply = Json::parse(first_reply_line(text), nullptr, /*allow_exceptions=*/false);
    if (!reply.is_discarded()) return Outcome<Json>::success(std::move(reply));

    const std::string code = std::to_string(static_cast<std::int32_t>(*status));
    append_log(context.log_path, "unexpected output (exit " + code + "): " + utf8_prefix(text, 500));
    return Outcome<Json>::failure("命令 `vantrel " + echo + "` 没有返回结果（退出码 " + code + "）。");
}

}  // namespace vantrel
