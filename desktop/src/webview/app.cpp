#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <thread>

#include "platform/app_dirs.hpp"
#include "platform/thread.hpp"
#include "webview/core.hpp"

namespace vantrel::webview {

std::string AssetOrigin::url_for(const std::string& path) const {
    return scheme + "://" + host + path;
}

void Core::post(std::function<void()> fn) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(post_mutex_);
        posted_.push_back(std::move(fn));
        if (!wake_pending_) wake = wake_pending_ = true;
    }
    if (wake) backend::wake(shared_from_this());
}

void Core::drain() {
    std::deque<std::function<void()>> work;
    {
        std::lock_guard<std::mutex> lock(post_mutex_);
        work.swap(posted_);
        wake_pending_ = false;
    }
    for (auto& fn : work) fn();
}

void Core::dispatch(std::string message_json, std::function<void(const std::string&)> reply) {
    // Parsed here, so a message that is not ours is refused without starting any work.
    auto parsed = parse_bridge_call(message_json, bridge_token());
    if (auto* error = std::get_if<std::string>(&parsed)) {
        reply(answer_envelope(Answer::refusal(*error)));
        return;
    }
    auto self = shared_from_this();
    auto work = [self, call = std::get<BridgeCall>(std::move(parsed)), reply]() {
        Answer answer = Answer::refusal("");
        App app(self);
        try {
            answer = self->handler ? self->handler(app, call.command, call.args)
                                   : Answer::refusal("unknown command: " + call.command);
        } catch (const std::exception& e) {
            answer = Answer::refusal("command " + call.command + " failed: " + e.what());
        } catch (...) {
            answer = Answer::refusal("command " + call.command + " failed");
        }
        std::string envelope = answer_envelope(answer);
        self->post([reply, envelope]() { reply(envelope); });
    };
    if (!platform::start_detached(std::move(work)))
        reply(answer_envelope(Answer::refusal("cannot run the command: no thread")));
}

std::shared_ptr<Window> App::window(const std::string& label) const {
    std::lock_guard<std::mutex> lock(core_->windows_mutex);
    auto it = core_->windows.find(label);
    return it == core_->windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> App::create_window(const WindowOptions& options, std::string& error) const {
    if (window(options.label)) {
        error = "a window labelled " + options.label + " already exists";
        return nullptr;
    }
    auto window = backend::create_window(core_, options, error);
    if (window) {
        std::lock_guard<std::mutex> lock(core_->windows_mutex);
        core_->windows[options.label] = window;
    }
    return window;
}

void App::post(std::function<void()> fn) const { core_->post(std::move(fn)); }

const Config& App::config() const { return core_->config; }

std::optional<std::filesystem::path> App::data_dir() const { return platform::app_data_dir(core_->config.identifier); }

std::optional<std::filesystem::path> App::log_dir() const { return platform::app_log_dir(core_->config.identifier); }

void* App::find_state(std::type_index type) const {
    auto it = core_->states.find(type);
    return it == core_->states.end() ? nullptr : it->second.get();
}

Builder::Builder() = default;

Builder& Builder::invoke_handler(CommandHandler handler) {
    handler_ = std::move(handler);
    return *this;
}

Builder& Builder::setup(SetupStep step) {
    setup_ = std::move(step);
    return *this;
}

Builder& Builder::init_script(std::string script) {
    init_scripts_.push_back(std::move(script));
    return *this;
}

Builder& Builder::on_engine_failure(std::function<void(const std::string&)> handler) {
    engine_failure_ = std::move(handler);
    return *this;
}

std::optional<App> Builder::build(Config config, std::string& error) {
    auto core = std::make_shared<Core>();
    core->config = std::move(config);
    core->states = states_;
    core->handler = handler_;
    core->init_scripts = init_scripts_;
    core->engine_failure = engine_failure_;
    if (!backend::init(core, error)) return std::nullopt;
    App app(core);
    if (setup_) {
        if (auto failure = setup_(app)) {
            error = *failure;
            return std::nullopt;
        }
    }
    return app;
}

void run(App app, std::function<void(App&, RunEvent)> on_event) {
    backend::run_loop();
    if (on_event) on_event(app, RunEvent::exit);
    std::fflush(stdout);  // not fflush(nullptr): it would wait for a thread blocked reading stdin
    std::fflush(stderr);
    // Launch threads and command handlers may still be running: end the process without
    // running static destructors underneath them (their answers would be posted into
    // destroyed queues).
    std::_Exit(0);
}

}  // namespace vantrel::webview
