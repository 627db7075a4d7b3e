/*
 * Starts a detached std::thread and turns the exception of a failed start into false.
 */
#include "platform/thread.hpp"

#include <system_error>
#include <thread>

namespace vantrel::platform {

bool start_detached(std::function<void()> fn) {
    try {
        std::thread(std::move(fn)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace vantrel::platform
