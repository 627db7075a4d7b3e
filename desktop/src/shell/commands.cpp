#include "shell/commands.hpp"

#include "shell/log.hpp"
#include "shell/shell.hpp"

namespace vantrel {
namespace {

webview::Answer splash_state(Shell& shell) {
    {
        auto context = shell.launch_context.lock();
        if (context->has_value()) append_log((*context)->log_path, "splash connected");
    }
    SplashState copy = *shell.splash.lock();
    return webview::Answer::value(to_json(copy));
}

}  // namespace

webview::Answer not_ready_answer(const std::string& command) {
    return webview::Answer::refusal("命令 " + command + " 尚未接入，请稍后的版本再试。");
}

webview::Answer dispatch_command(webview::App& app, const std::string& command, const nlohmann::json& args) {
    Shell& shell = app.state<Shell>();
    if (command == "splash_state") return splash_state(shell);
    if (command == "submit_key") {
        auto key = args.find("key");
        if (key == args.end())
            return webview::Answer::refusal("command submit_key missing required argument key");
        if (!key->is_string())
            return webview::Answer::refusal("invalid argument key for command submit_key: expected a string");
        return not_ready_answer(command);
    }
    if (command == "retry" || command == "new_trial" || command == "open_logs") return not_ready_answer(command);
    return webview::Answer::refusal("unknown command: " + command);
}

}  // namespace vantrel
