#include "platform/stop_requests.hpp"

namespace vantrel::platform {

// A GUI program has no console to receive Ctrl+C or Ctrl+Break from; a session that ends closes
// its windows, and the owned children end with the process through their job.
void watch_stop_requests(std::function<void()>) {}

}  // namespace vantrel::platform
