#include "shell/missing_engine.hpp"

#include <cstdio>
#include <cstdlib>

#include "platform/app_dirs.hpp"
#include "shell/log.hpp"
#include "vantrel/product.hpp"
#include "webview/webview.hpp"

namespace vantrel {

std::string missing_engine_text() {
    return std::string("Vantrel 无法启动：这台电脑上没有可用的 Microsoft Edge WebView2 运行时。\n\n"
                       "请从 ") +
           kWebView2Download + " 下载并安装 WebView2 运行时（常青版），然后重新打开 Vantrel。";
}

std::string missing_engine_log_line(const std::string& reason) {
    return "error: cannot start without the WebView2 runtime: " + reason + "; the user was pointed to " +
           kWebView2Download;
}

void report_missing_engine(const std::string& reason) {
    append_log(prepare_log_path(platform::app_log_dir(product::kIdentifier)), missing_engine_log_line(reason));
    webview::show_error_box(product::kProductName, missing_engine_text());
    std::fflush(stdout);
    std::fflush(stderr);
    // Threads may be running (a failure can come after the build): end without static destructors.
    std::_Exit(kMissingEngineStatus);
}

}  // namespace vantrel
