#pragma once
// Requests from outside the program to stop it.

#include <functional>

namespace vantrel::platform {

// Has `on_stop` called, on a thread of its own, when the program is asked to stop: SIGTERM or
// SIGINT on POSIX. A second request ends the program at once by the signal's default action (its
// owned children end with it). A Windows GUI program gets no such request: nothing is watched.
// Called once, before the event loop starts.
void watch_stop_requests(std::function<void()> on_stop);

}  // namespace vantrel::platform
