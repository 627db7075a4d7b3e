/*
 * Assembles the desktop program and runs it to its end. A builder receives the shared Shell state,
 * the command handler and a setup step that opens the main window; the configuration is built on a
 * thread with its own stack size, and its embedded files are checked there. Then the app is built
 * and its event loop runs. Failures on the way go through stop, which ends the process. Hooks may
 * replace the command handler, observe navigation and page loads, or add steps after setup and at
 * exit.
 */
#include "shell/app.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <pthread.h>
#endif

#include "platform/child.hpp"
#include "platform/stop_requests.hpp"
#include "shell/commands.hpp"
#include "shell/launch.hpp"
#include "shell/missing_engine.hpp"
#include "shell/missing_page.hpp"
#include "shell/navigation.hpp"
#include "shell/page_failure.hpp"
#include "shell/page_probe.hpp"
#include "shell/shell.hpp"
#include "shell/workbench.hpp"
#include "vantrel/product.hpp"

namespace vantrel {

// Defined by the build from splash/ and desktop/icons/.
webview::AssetTable embedded_assets();
webview::AssetTable embedded_icons();

namespace {

// Paths looked up in the embedded table at start. A file added to the page is checked only if it
// is listed here too.
const char* const kServedFiles[] = {
    "/index.html", "/splash.js", "/splash.css", "/wordmark.svg", "/app-tile.png",
    "/fonts/MonaSans.woff2", "/fonts/JetBrainsMono.woff2",
    "/fonts/MONA-SANS-LICENSE.txt", "/fonts/JETBRAINS-MONO-LICENSE.txt",
};

// Unlike the served paths, these names have no leading slash; each is looked up exactly as
// written.
const char* const kIconFiles[] = {
    "icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico",
};

// Every listed entry of `table` is present and inflates.
template <std::size_t N>
void check_embedded(const webview::AssetTable& table, const char* const (&paths)[N], const char* what) {
    // The inflated bytes are dropped: the point is that a damaged file fails at start, not when it
    // is first asked for.
    for (const char* path : paths) {
        const webview::Asset* asset = table.find(path);
        if (!asset || !webview::inflate(*asset))
            throw std::runtime_error(std::string("embedded ") + what + " damaged or missing: " + path);
    }
}

// Exits with status 101. std::exit does not unwind the stack, so destructors of the callers'
// locals do not run.
[[noreturn]] void stop(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::exit(101);
}

}  // namespace

std::string content_security_policy() {
    // Images may also come from data: URLs; scripts, styles and fonts may not. connect-src 'none'
    // blocks fetch, XMLHttpRequest and WebSocket from the page, even to its own origin.
    return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; "
           "connect-src 'none'";
}

// Throws when a listed file or icon is absent or does not inflate; run_desktop turns that into its
// stop message.
webview::Config build_context() {
    webview::Config config;
    config.product_name = product::kProductName;
    config.version = product::kVersion;
    config.identifier = product::kIdentifier;
    config.content_security_policy = content_security_policy();
    config.assets = embedded_assets();
    config.icons = embedded_icons();
    check_embedded(config.assets, kServedFiles, "file");
    check_embedded(config.icons, kIconFiles, "icon");
    config.missing_page = missing_page;
    config.capabilities.push_back(webview::Capability{
        "vantrel-desktop",
        "Vantrel desktop: native window for the local workbench (assistant, engine, isolated Pi agent)",
        {"core:default"}});
    return config;
}

// The handlers for page load and load failure are left unset, as they need the running app;
// run_desktop adds them in its setup step.
webview::WindowOptions main_window_options() {
    webview::WindowOptions options;
    options.label = kMainWindow;
    options.title = product::kProductName;
    options.asset = "/index.html";
    options.width = 1320;
    options.height = 880;
    options.min_width = 960;
    options.min_height = 640;
    options.on_navigation = allow_navigation;
    options.on_quiet_navigation = allow_quiet_navigation;
    options.on_new_window = refuse_new_window;
    return options;
}

// Blocks until `fn` has finished, which is why its address can be handed to the thread without a
// copy. False means `fn` did not run. `fn` must not let an exception out, as nothing on the new
// thread catches it.
bool run_on_thread(std::size_t stack_size, const std::function<void()>& fn) {
#ifdef _WIN32
    struct Box { const std::function<void()>* fn; };
    Box box{&fn};
    // The flag makes stack_size the reserved address space; without it the size would be the part
    // committed at the start.
    HANDLE thread = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, static_cast<unsigned>(stack_size),
        [](void* p) -> unsigned { (*static_cast<Box*>(p)->fn)(); return 0; }, &box,
        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread) return false;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    return true;
#else
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    // A refused size, such as one below the system's minimum, skips the creation but still reaches
    // the destroy call below.
    bool ok = pthread_attr_setstacksize(&attr, stack_size) == 0;
    pthread_t thread;
    ok = ok && pthread_create(&thread, &attr,
                              [](void* p) -> void* {
                                  (*static_cast<const std::function<void()>*>(p))();
                                  return nullptr;
                              },
                              const_cast<std::function<void()>*>(&fn)) == 0;
    pthread_attr_destroy(&attr);
    if (!ok) return false;
    pthread_join(thread, nullptr);
    return true;
#endif
}

void run_desktop(const AssemblyHooks& hooks) {
    if (auto missing = webview::missing_engine()) report_missing_engine(*missing);

    webview::Builder builder;
    builder.on_engine_failure(report_missing_engine);
    builder.manage(std::make_shared<Shell>());
    // A handler from the hooks takes the place of dispatch_command altogether; it is not tried
    // first and then passed on.
    builder.invoke_handler(hooks.commands ? hooks.commands : webview::CommandHandler(dispatch_command));
    for (const auto& script : hooks.init_scripts) builder.init_script(script);
    // Captures a copy of the hooks, so the step does not depend on the caller's object. A returned
    // text is a failure, nullopt a success.
    builder.setup([hooks](webview::App& app) -> std::optional<std::string> {
        auto options = main_window_options();
        options.on_page_load = [app, extra = hooks.on_page_load](const webview::Url& url, webview::PageLoad phase) {
            on_page_load(app, url, phase);
            if (extra) extra(url, phase);
        };
        options.on_load_failed = [app, extra = hooks.on_load_failed](const webview::LoadFailure& failure) {
            on_load_failed(app, failure);
            if (extra) extra(failure);
        };
        if (hooks.on_navigation) {
            // Wraps a decision so that the hook sees the address and the verdict but cannot change
            // it: `decide` runs first, and its answer is what is returned.
            auto watch = [observe = hooks.on_navigation](std::function<bool(const webview::Url&)> decide) {
                return [observe, decide](const webview::Url& url) {
                    bool allowed = decide(url);
                    observe(url, allowed);
                    return allowed;
                };
            };
            options.on_navigation = watch(options.on_navigation);
            options.on_quiet_navigation = watch(options.on_quiet_navigation);
        }
        std::string error;
        // A window that cannot be made ends the setup here, before a launch starts or the hook
        // runs.
        if (!app.create_window(options, error)) return "cannot create the window main: " + error;
        if (hooks.launch_at_setup) spawn_launch(app);
        if (hooks.after_setup) hooks.after_setup(app);
        return std::nullopt;
    });

    std::optional<webview::Config> context;
    std::string failure;
    // Both locals are captured by reference, which holds because run_on_thread waits. Exceptions
    // cannot cross threads, so they are caught inside and carried out as text; an empty `context`
    // is the sign of failure.
    bool started = run_on_thread(kContextStackSize, [&context, &failure]() {
        try {
            context = build_context();
        } catch (const std::exception& e) {
            failure = e.what();
        } catch (...) {
            failure = "unknown failure";
        }
    });
    if (!started) stop("cannot start the thread that builds the configuration");
    if (!context) stop("failed to build the configuration: " + failure);

    std::string error;
    auto app = builder.build(std::move(*context), error);
    if (!app) stop("failed to build Vantrel desktop: " + error);

    // Asked to stop (SIGTERM, SIGINT): the same orderly end as the user closing the window.
    platform::watch_stop_requests([app = *app] {
        // The lookup may find no window, in which case there is nothing to close.
        if (auto window = app.window(kMainWindow)) window->close();
    });
    webview::run(*app, [hooks](webview::App& app, webview::RunEvent event) {
        if (event != webview::RunEvent::exit) return;
        // The hook comes first, before the workbench is stopped and the owned children are ended,
        // so it can still use them.
        if (hooks.on_exit) hooks.on_exit(app);
        stop_workbench(app.state<Shell>());
        // A tool call or warm-up still running, and anything a launch starts from now on, ends here.
        platform::end_owned_children();
    });
}

}  // namespace vantrel
