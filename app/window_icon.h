// The icon thread: gives the window the application's icon shortly after it appears.
#pragma once

#include <filesystem>
#include <functional>

#include "native_window.h"

namespace bv {

// Sets the icon on the window and as the default of the application's windows. Returns
// false when no window or no icon could be had (nothing is logged then); throws on failure.
using ApplyWindowIcon = std::function<bool(NativeWindow& window, const std::filesystem::path& icon_file)>;

// Body of the icon thread. Logs "❌ Icono no encontrado: {path}" at once when the file is
// missing; otherwise waits half a second, applies the icon and logs the outcome.
void force_icon_aggressive(NativeWindow& window, const std::filesystem::path& icon_file, const ApplyWindowIcon& apply);

}  // namespace bv
