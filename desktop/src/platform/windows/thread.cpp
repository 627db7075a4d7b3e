#include "platform/thread.hpp"

#include <process.h>
#include <windows.h>

#include <memory>

namespace vantrel::platform {

namespace {

unsigned __stdcall run(void* p) {
    std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(p));
    (*fn)();
    return 0;
}

}  // namespace

bool start_detached(std::function<void()> fn) {
    auto owned = std::make_unique<std::function<void()>>(std::move(fn));
    // _beginthreadex rather than CreateThread: the C runtime sets up its per-thread data.
    auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, run, owned.get(), 0, nullptr));
    if (!thread) return false;
    owned.release();  // the thread owns it now
    ::CloseHandle(thread);
    return true;
}

}  // namespace vantrel::platform
