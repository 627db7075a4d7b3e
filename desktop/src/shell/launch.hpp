#pragma once
// The launch: from the splash page to the workbench, one stage at a time, each dead end ending in
// the key view or the error view.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/launch_context.hpp"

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

// Where the sign-in status reply leads.
enum class SignInRoute { open_workbench, keychain, trial, key_rejected, failed };
SignInRoute route_after_status(const nlohmann::json& reply, bool skip_keychain);

// True for a server error that means the stored key was refused.
bool is_invalid_key_error(std::string_view text);

// Starts run_launch on a new thread and returns at once. Stops the program when no thread can be made.
void spawn_launch(const webview::App& app);

// One launch unless another one is running: the sequence, then its failure shown (and logged when
// a context exists), after the `launching` guard has been released.
void run_launch(const webview::App& app);

// The stages: Prepare, CheckSignIn, KeychainSignIn or TrialSignIn, OpenWorkbench.
std::optional<LaunchFailure> launch_sequence(const webview::App& app);

}  // namespace vantrel
