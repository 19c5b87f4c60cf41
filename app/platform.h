// What the desktop shell needs from the operating system: the application's identity,
// the .NET runtime check, the start-up dialogs and the window icon. One implementation
// per system: platform_win32.cpp (Windows) and platform_posix.cpp (Linux and others).
// Standard headers only.
#pragma once

#include <filesystem>
#include <string>

#include "native_window.h"

namespace bv::platform {

// Loads the .NET assemblies a .NET-hosted window shell works with. Failures are ignored.
void load_dotnet_assemblies();

// Gives the process its own application identity, then runs check_dotnet_runtime().
void setup_app_identity();

// Returns when the .NET runtime is usable or not needed; otherwise shows the .NET runtime
// dialog (opening the download page on Yes) and ends the process with status 1.
void check_dotnet_runtime();

// The two dialogs of a failed window start. They only show themselves (the WebView2 one
// opens the download page on Yes); the caller ends the process.
void show_webview2_dialog();
void show_start_error_dialog(const std::string& text);

// Sets the window's icon (window and window class on Windows; window and application
// default on GTK). False when no window or no icon could be had; throws on failure.
bool apply_window_icon(NativeWindow& window, const std::filesystem::path& icon_file);

}  // namespace bv::platform
