// What to tell the user when the window shell fails to start.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace bv {

enum class StartFailure {
    dotnet_interop,  // the failure names the .NET hosting layer: the runtime check decides
    webview2,        // the web-view runtime is missing or broken
    generic,         // anything else: the failure's own text is shown
};

// Names of the .NET hosting layer that a .NET-hosted window shell goes through: the host
// resolver library and the runtime library it loads. A failure whose text names either
// comes from .NET, not from the window itself.
inline constexpr std::string_view DOTNET_INTEROP_NAMES[] = {"hostfxr", "coreclr"};

// The tests run on the lower-cased text, in this order: .NET layer, then "webview2" or
// "edge", else generic.
StartFailure classify_start_failure(std::string_view failure_text);

// What the classification leads to. Each dialog only shows itself (and opens a download
// page on Yes); check_dotnet_runtime returns when the runtime is usable and otherwise
// ends the process itself.
struct StartFailureActions {
    std::function<void()> check_dotnet_runtime;
    std::function<void()> show_webview2_dialog;
    std::function<void(const std::string& text)> show_start_error_dialog;
};

// Classifies the failure, runs what it leads to and returns the process's exit status.
int handle_start_failure(std::string_view failure_text, const StartFailureActions& actions);

}  // namespace bv
