#pragma once
// The launch: from the splash page to the workbench, one stage at a time, each dead end ending in
// the key view or the error view.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "shell/launch_context.hpp"
#include "shell/splash_state.hpp"

namespace vantrel {

namespace webview {
class App;
}

// A launch that ends in the error view. Without a context (runtime not resolved) nothing is logged
// and the view shows no log path.
struct LaunchFailure {
    std::optional<LaunchContext> context;
    std::string message;
};

// A launch that ends with the window sent to the accepted workbench address.
struct WorkbenchStarted {
    LaunchContext context;
    std::string address;
};

// How a launch ends: the workbench, a view waiting for the user (the key view), or the error view.
using LaunchEnd = std::variant<WorkbenchStarted, SplashState, LaunchFailure>;

// Where the sign-in status reply leads.
enum class SignInRoute { open_workbench, keychain, trial, key_rejected, failed };
SignInRoute route_after_status(const nlohmann::json& reply, bool skip_keychain);

// True for a server error that means the stored key was refused.
bool is_invalid_key_error(std::string_view text);

// Starts run_launch on a new thread and returns at once. Stops the program when no thread can be made.
void spawn_launch(const webview::App& app);

// One launch unless another one is running: the sequence, then its end shown (a failure logged when
// a context exists) after the `launching` guard has been released, so that a retry from whatever
// the end leads to (the key view, the error view, or a page failure of the workbench) is never refused.
void run_launch(const webview::App& app);

// The stages: Prepare, CheckSignIn, KeychainSignIn or TrialSignIn, OpenWorkbench.
LaunchEnd launch_sequence(const webview::App& app);

}  // namespace vantrel
