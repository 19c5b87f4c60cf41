// Linux (and other non-Windows systems): no .NET, no application user model; dialogs are
// GTK message dialogs when a display can be opened, else the same text on standard error.
#ifndef _WIN32

#include "platform.h"

#include <string>
#include <string_view>

#include "dialog_texts.h"
#include "support/log.h"

#if BRIVANTA_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace bv::platform {

namespace {

enum class DialogKind { yes_no_warning, ok_error };

// Shows a modal dialog; returns true when the user answered Yes.
bool show_dialog(std::string_view title, std::string_view text, DialogKind kind) {
#if BRIVANTA_HAVE_WEBKIT
    if (gtk_init_check(nullptr, nullptr)) {
        const bool yes_no = kind == DialogKind::yes_no_warning;
        GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                                   yes_no ? GTK_MESSAGE_WARNING : GTK_MESSAGE_ERROR,
                                                   yes_no ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK, "%s",
                                                   std::string(text).c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        const gint answer = gtk_dialog_run(GTK_DIALOG(dialog));
        gtk_widget_destroy(dialog);
        while (gtk_events_pending()) gtk_main_iteration();
        return answer == GTK_RESPONSE_YES;
    }
#endif
    log_error(std::string(title) + "\n\n" + std::string(text));
    return false;
}

void open_in_browser(std::string_view url) {
#if BRIVANTA_HAVE_WEBKIT
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(std::string(url).c_str(), nullptr, &error)) {
        log_error(std::string("Cannot open ") + std::string(url) + ": " + (error ? error->message : "unknown error"));
        if (error) g_error_free(error);
    }
#else
    (void)url;
#endif
}

}  // namespace

void load_dotnet_assemblies() {}

void setup_app_identity() {
#if BRIVANTA_HAVE_WEBKIT
    // The X11 class and the application name: the desktop groups the window under
    // Brivanta rather than under a generic program.
    g_set_prgname("brivanta");
    g_set_application_name("Brivanta");
#endif
    check_dotnet_runtime();
}

void check_dotnet_runtime() {}

void show_webview2_dialog() {
    if (show_dialog(WEBVIEW2_DIALOG_TITLE, WEBVIEW2_DIALOG_TEXT, DialogKind::yes_no_warning))
        open_in_browser(WEBVIEW2_DOWNLOAD_URL);
}

void show_start_error_dialog(const std::string& text) {
    show_dialog(START_ERROR_TITLE, text, DialogKind::ok_error);
}

bool apply_window_icon(NativeWindow& window, const std::filesystem::path& icon_file) {
    return window.set_icon(icon_file);
}

}  // namespace bv::platform

#endif  // !_WIN32
