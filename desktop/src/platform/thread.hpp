#pragma once
// Detached threads of the shell.

#include <functional>

namespace vantrel::platform {

// Runs `fn` on a new detached thread. False when no thread can be started; `fn` has then not run
// and is destroyed here.
// On Windows the thread is a plain system thread, not one of the C++ library's: under load the
// library's threads (mingw's winpthreads) now and then never begin or never finish their work
// (seen under Wine in about one of 700 threads), which would leave a launch, a command's answer
// or a drained pipe hanging for good. The thread may still use the library's mutexes.
bool start_detached(std::function<void()> fn);

}  // namespace vantrel::platform
