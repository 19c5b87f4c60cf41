/*
 * Checks that the icon file exists, waits, then hands window and file to the apply callback and
 * logs the result; a std::exception from the callback ends in the log.
 */
#include "window_icon.h"

#include <chrono>
#include <string>
#include <system_error>
#include <thread>

#include "support/log.h"

namespace bv {

void force_icon_aggressive(NativeWindow& window, const std::filesystem::path& icon_file, const ApplyWindowIcon& apply) {
    std::error_code ec;
    // With ec, a failed lookup returns false instead of throwing, so it is logged as a missing
    // file.
    if (!std::filesystem::exists(icon_file, ec)) {
        log_line("\u274C Icono no encontrado: " + icon_file.string());
        return;
    }
    // The shell may still be building its native window.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    try {
        if (!apply(window, icon_file)) return;
        log_line("\u2705 Icono inyectado exitosamente (Instancia + Clase).");
    } catch (const std::exception& e) {
        log_line(std::string("\u26A0\uFE0F Error al forzar icono: ") + e.what());
    }
}

}  // namespace bv
