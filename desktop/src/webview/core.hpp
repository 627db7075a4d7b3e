#pragma once
// Shared inside the framework: the application's core and the backend's entry points.

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "webview/webview.hpp"

namespace vantrel::webview {

struct Core : std::enable_shared_from_this<Core> {
    Config config;
    std::map<std::type_index, std::shared_ptr<void>> states;
    CommandHandler handler;
    std::vector<std::string> init_scripts;
    std::function<void(const std::string&)> engine_failure;

    std::mutex windows_mutex;
    std::map<std::string, std::shared_ptr<Window>> windows;

    // Work for the UI thread, drained there after a wake-up.
    void post(std::function<void()> fn);
    void drain();

    // Handles one bridge message: the handler runs on a worker thread and `reply` gets the envelope
    // on the UI thread. A message without this process's token, or a malformed one, is answered at
    // once on the calling thread (the UI thread) and reaches no handler.
    void dispatch(std::string message_json, std::function<void(const std::string&)> reply);

private:
    std::mutex post_mutex_;
    std::deque<std::function<void()>> posted_;
    bool wake_pending_ = false;
};

namespace backend {
bool init(const std::shared_ptr<Core>& core, std::string& error);
void wake(const std::shared_ptr<Core>& core);  // any thread: have drain() run on the UI thread
std::shared_ptr<Window> create_window(const std::shared_ptr<Core>& core, const WindowOptions& options,
                                      std::string& error);
void run_loop();
}  // namespace backend

}  // namespace vantrel::webview
