// Texts of the start-up dialogs and the pages they offer. Standard headers only: the
// Win32 file includes this when compiled on its own.
#pragma once

#include <string>
#include <string_view>

namespace bv {

inline constexpr std::string_view DOTNET_DIALOG_TITLE = "Componente faltante: .NET Desktop Runtime";
inline constexpr std::string_view DOTNET_DIALOG_TEXT =
    "Brivanta requiere '.NET Desktop Runtime 6.0' (VERSION DESKTOP) para funcionar.\n\n"
    "Es posible que hayas instalado la version 'Console' o 'Runtime' normal, pero esta aplicacion "
    "necesita especificamente la version 'DESKTOP'.\n\n"
    "Tambien asegúrate de tener instalado 'WebView2 Runtime'.\n\n"
    "¿Deseas descargar el instalador correcto ahora?";
inline constexpr std::string_view DOTNET_DOWNLOAD_URL = "https://dotnet.microsoft.com/en-us/download/dotnet/6.0";

inline constexpr std::string_view WEBVIEW2_DIALOG_TITLE = "Componente faltante: WebView2";
inline constexpr std::string_view WEBVIEW2_DIALOG_TEXT =
    "Brivanta ha detectado que falta 'WebView2 Runtime' en este PC.\n\n"
    "Este componente es necesario para renderizar los graficos.\n\n"
    "¿Deseas descargar el instalador de Microsoft ahora?";
inline constexpr std::string_view WEBVIEW2_DOWNLOAD_URL =
    "https://developer.microsoft.com/en-us/microsoft-edge/webview2/";

inline constexpr std::string_view START_ERROR_TITLE = "Error de Inicio";

// The start-error text: the failure's own text, in its own letter case.
inline std::string start_error_text(std::string_view failure) {
    return "Error crítico al iniciar: " + std::string(failure);
}

}  // namespace bv
