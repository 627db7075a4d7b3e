#include "shell/launch.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <variant>

#include "platform/thread.hpp"
#include "shell/command_runner.hpp"
#include "shell/log.hpp"
#include "shell/runtime_discovery.hpp"
#include "shell/shell.hpp"
#include "shell/splash_state.hpp"
#include "shell/workbench.hpp"
#include "vantrel/product.hpp"
#include "webview/webview.hpp"

namespace vantrel {

namespace {

using Json = nlohmann::json;

bool is_true(const Json& value) { return value.is_boolean() && value.get<bool>(); }

bool is_auth_failed(const Json& reply) {
    const Json& kind = reply_member(reply, "kind");
    return kind.is_string() && kind.get_ref<const std::string&>() == "auth_failed";
}

void push(const webview::App& app, const char* kind, std::string text, std::string detail) {
    set_splash(app, kind, std::move(text), std::move(detail));
}

SplashState key_view(std::string text, std::string detail) { return {"needKey", std::move(text), std::move(detail)}; }

SplashState stored_key_rejected(const LaunchContext& context, const std::string& why) {
    append_log(context.log_path, "stored key rejected: " + why);
    return key_view("保存的密钥已失效", "可以粘贴新的密钥，或重新领取试用");
}

LaunchFailure failure(const LaunchContext& context, std::string message) { return {context, std::move(message)}; }

// The context stored in the shell, resolved (under the lock) when there is none yet.
std::optional<LaunchFailure> prepare(const webview::App& app, LaunchContext& out) {
    auto stored = app.state<Shell>().launch_context.lock();
    if (!stored->has_value()) {
        auto resolved = resolve_runner(app.log_dir());
        if (!resolved) return LaunchFailure{std::nullopt, resolved.error()};
        *stored = std::move(resolved).value();
    }
    out = **stored;
    return std::nullopt;
}

// The last stage; the window leaves the splash page on success.
LaunchEnd open_workbench(const webview::App& app, const LaunchContext& context) {
    push(app, "status", "正在打开工作台", "助手、CAD 引擎和 Pi Agent 都在本机运行。");
    auto started = start_workbench(app, context);
    if (started) return WorkbenchStarted{context, std::move(started).value()};
    if (is_invalid_key_error(started.error())) return stored_key_rejected(context, started.error());
    return failure(context, started.error());
}

LaunchEnd keychain_sign_in(const webview::App& app, const LaunchContext& context) {
    push(app, "status", "正在读取已保存的密钥",
         "检测到命令行版保存在钥匙串里的密钥。如果系统询问是否允许访问，请选择“允许”。");
    auto reply = run_json(context, {"auth", "from-keychain"});
    if (!reply) return failure(context, reply.error());
    if (reply_ok(reply.value())) {
        append_log(context.log_path, "using the key from the keychain");
        return open_workbench(app, context);
    }
    append_log(context.log_path, "keychain key not used: " + error_message(reply.value()));
    if (is_auth_failed(reply.value())) return key_view("钥匙串里保存的密钥已失效", "可以粘贴新的密钥，或领取试用");
    return key_view("没能读取钥匙串里保存的密钥", "可能没有允许访问；可以再试一次并选择“允许”，或直接粘贴密钥");
}

LaunchEnd trial_sign_in(const webview::App& app, const LaunchContext& context) {
    push(app, "status", "正在创建试用账户", "领取试用额度，密钥只保存在这台电脑上。");
    auto reply = run_json(context, {"onboard", "--agent", "desktop"});
    if (!reply) return failure(context, reply.error());
    if (reply_ok(reply.value())) return open_workbench(app, context);
    std::string message = error_message(reply.value());
    append_log(context.log_path, "onboard failed: " + message);
    return key_view("没能自动领取试用密钥", message);
}

}  // namespace

SignInRoute route_after_status(const Json& reply, bool skip_keychain) {
    if (!reply_ok(reply)) return is_auth_failed(reply) ? SignInRoute::key_rejected : SignInRoute::failed;
    const Json& data = reply_member(reply, "data");
    if (!reply_member(data, "key_source").is_null()) return SignInRoute::open_workbench;
    if (is_true(reply_member(data, "keychain_key")) && !skip_keychain) return SignInRoute::keychain;
    return SignInRoute::trial;
}

bool is_invalid_key_error(std::string_view text) {
    return text.find("invalid_key") != std::string_view::npos ||
           text.find("API key is invalid") != std::string_view::npos;
}

LaunchEnd launch_sequence(const webview::App& app) {
    LaunchContext context;
    if (auto failed = prepare(app, context)) return *std::move(failed);
    append_log(context.log_path,
               std::string("Vantrel ") + product::kVersion + " starting (" + context.program.u8string() + ")");
    push(app, "status", "正在启动本地引擎", "第一次打开时，系统会检查内置组件，可能需要一两分钟。之后几秒即可启动。");

    auto status = run_json(context, {"auth", "status"});
    if (!status) return failure(context, status.error());
    switch (route_after_status(status.value(), app.state<Shell>().skip_keychain.load())) {
    case SignInRoute::open_workbench:
        return open_workbench(app, context);
    case SignInRoute::keychain:
        return keychain_sign_in(app, context);
    case SignInRoute::trial:
        return trial_sign_in(app, context);
    case SignInRoute::key_rejected:
        return stored_key_rejected(context, error_message(status.value()));
    case SignInRoute::failed:
        break;
    }
    return failure(context, error_message(status.value()));
}

void run_launch(const webview::App& app) {
    Shell& shell = app.state<Shell>();
    if (shell.launching.exchange(true)) return;
    LaunchEnd end;
    try {
        end = launch_sequence(app);
    } catch (const std::exception& e) {  // out of memory and the like: still one error view
        end = LaunchFailure{std::nullopt, e.what()};
    }
    // Released before anything the end leads to reaches the page: a retry from the key view, the
    // error view or a failed workbench page then always starts a new launch.
    shell.launching.store(false);
    if (auto* started = std::get_if<WorkbenchStarted>(&end)) {
        show_workbench(app, started->context, started->address);
    } else if (auto* view = std::get_if<SplashState>(&end)) {
        set_splash(app, std::move(view->kind), std::move(view->text), std::move(view->detail));
    } else if (const auto& failed = std::get<LaunchFailure>(end); failed.context) {
        append_log(failed.context->log_path, "error: " + failed.message);
        push(app, "error", failed.message, failed.context->log_path.u8string());
    } else {
        push(app, "error", failed.message, "");
    }
}

void spawn_launch(const webview::App& app) {
    if (!platform::start_detached([app]() { run_launch(app); })) {
        std::fprintf(stderr, "cannot start a launch thread\n");
        std::fflush(stderr);
        std::abort();
    }
}

}  // namespace vantrel
