// The Linux window shell: a GTK 3 window holding a WebKitGTK web view.
//
// The page reaches the bridge as `window.brivanta`: a script injected at document start
// gives it one function per bridge function, each posting {name, args} to the script
// message handler "brivanta" and returning the Promise of the reply (see app/README.md).
#if BRIVANTA_HAVE_WEBKIT

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "support/log.h"
#include "support/values.h"
#include "window_shell.h"

namespace bv {

namespace {

// Runs `f` on the thread that owns GTK's main context and returns its result (or throws
// its exception). Called from that thread, it runs `f` at once.
template <class F>
auto on_main(F&& f) -> std::invoke_result_t<F&> {
    using R = std::invoke_result_t<F&>;
    if (g_main_context_is_owner(g_main_context_default())) return f();
    std::packaged_task<R()> task(std::forward<F>(f));
    auto result = task.get_future();
    g_main_context_invoke(
        nullptr,
        [](gpointer p) -> gboolean {
            (*static_cast<std::packaged_task<R()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        &task);
    return result.get();
}

int clamp_to_int(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

std::runtime_error gerror_failure(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return std::runtime_error(text);
}

// "CSV Files (*.csv)" -> {"*.csv"}; "All files (*.*)" -> {"*"} (on these systems a file
// name needs no dot).
std::vector<std::string> filter_patterns(const std::string& label) {
    std::vector<std::string> out;
    auto open = label.rfind('(');
    auto close = label.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return out;
    std::string inner = label.substr(open + 1, close - open - 1);
    std::size_t pos = 0;
    while (pos <= inner.size()) {
        std::size_t end = inner.find_first_of("; ", pos);
        if (end == std::string::npos) end = inner.size();
        std::string p = inner.substr(pos, end - pos);
        if (p == "*.*") p = "*";
        if (!p.empty()) out.push_back(p);
        pos = end + 1;
    }
    return out;
}

// The window as the bridge sees it. Every operation runs on GTK's thread.
class GtkNativeWindow : public NativeWindow {
public:
    explicit GtkNativeWindow(GtkWindow* window) : window_(window) {
        g_signal_connect(window_, "window-state-event", G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer self) {
                             static_cast<GtkNativeWindow*>(self)->fullscreen_ =
                                 (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
                             return FALSE;
                         }),
                         this);
        g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                             static_cast<GtkNativeWindow*>(self)->window_ = nullptr;
                         }),
                         this);
    }

    std::string title() const override {
        return on_main([this] {
            const char* t = window_ ? gtk_window_get_title(window_) : nullptr;
            return std::string(t ? t : "");
        });
    }

    void set_title(const std::string& title) override {
        on_main([&] { gtk_window_set_title(live(), title.c_str()); });
    }

    std::pair<std::int64_t, std::int64_t> position() override {
        return on_main([this] {
            int x = 0, y = 0;
            gtk_window_get_position(live(), &x, &y);
            return std::pair<std::int64_t, std::int64_t>(x, y);
        });
    }

    void move(std::int64_t x, std::int64_t y) override {
        on_main([&] { gtk_window_move(live(), clamp_to_int(x), clamp_to_int(y)); });
    }

    void minimize() override {
        on_main([this] { gtk_window_iconify(live()); });
    }

    void toggle_fullscreen() override {
        on_main([this] {
            // The window manager restores the size and place on leaving full screen. The
            // state is taken as requested at once (a second toggle may come before the
            // window manager has answered the first); its state events correct it later.
            fullscreen_ = !fullscreen_;
            if (fullscreen_)
                gtk_window_fullscreen(live());
            else
                gtk_window_unfullscreen(live());
        });
    }

    void destroy() override {
        on_main([this] { gtk_widget_destroy(GTK_WIDGET(live())); });
    }

    std::vector<std::string> save_file_dialog(const std::string& suggested_name,
                                              const std::vector<std::string>& filters) override {
        return on_main([&] {
            GtkFileChooserNative* chooser = gtk_file_chooser_native_new(nullptr, live(), GTK_FILE_CHOOSER_ACTION_SAVE,
                                                                        nullptr, nullptr);
            GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
            gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
            gtk_file_chooser_set_current_name(fc, suggested_name.c_str());
            for (const std::string& label : filters) {
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, label.c_str());
                for (const std::string& p : filter_patterns(label)) gtk_file_filter_add_pattern(filter, p.c_str());
                gtk_file_chooser_add_filter(fc, filter);   // takes ownership
            }
            std::vector<std::string> paths;
            if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
                if (char* name = gtk_file_chooser_get_filename(fc)) {
                    paths.emplace_back(name);
                    g_free(name);
                }
            }
            g_object_unref(chooser);
            return paths;
        });
    }

    bool set_icon(const std::filesystem::path& icon_file) override {
        return on_main([&] {
            if (!window_) return false;
            GError* error = nullptr;
            GdkPixbuf* icon = gdk_pixbuf_new_from_file(icon_file.c_str(), &error);
            if (!icon) throw gerror_failure(error, "cannot read the icon file");
            // The window's own icon, and the default of every window of the application.
            gtk_window_set_icon(window_, icon);
            gtk_window_set_default_icon(icon);
            g_object_unref(icon);
            return true;
        });
    }

private:
    GtkWindow* live() const {
        if (!window_) throw std::runtime_error("the window is gone");
        return window_;
    }

    GtkWindow* window_;          // null once destroyed; touched on GTK's thread only
    bool fullscreen_ = false;    // as last reported by the window system
};

// The page script that gives it `window.brivanta`.
std::string bridge_script() {
    std::string names;
    for (const std::string& n : bridge_function_names()) names += (names.empty() ? "'" : ", '") + n + "'";
    return R"JS((() => {
  'use strict';
  const handlers = window.webkit && window.webkit.messageHandlers;
  const channel = handlers && handlers.brivanta;
  if (!channel || window.brivanta) return;
  const call = (name, args) =>
    new Promise((resolve) => resolve(channel.postMessage(JSON.stringify({ name, args }))))
      .catch((e) => { throw e instanceof Error ? e : new Error(String(e)); });
  const api = {};
  for (const name of [)JS" + names + R"JS(]) api[name] = (...args) => call(name, args);
  Object.defineProperty(window, 'brivanta', { value: Object.freeze(api), enumerable: true });
})();
)JS";
}

// "http://127.0.0.1:8765/frontend/index.html" -> "http://127.0.0.1:8765/"
std::string origin_prefix(const std::string& url) {
    auto scheme = url.find("://");
    if (scheme == std::string::npos) return url;
    auto slash = url.find('/', scheme + 3);
    return slash == std::string::npos ? url + "/" : url.substr(0, slash + 1);
}

// WebKit's user-script patterns hold no port: "http://127.0.0.1:8765/" -> "http://127.0.0.1/*".
// The port is checked on every call instead.
std::string script_pattern(const std::string& origin) {
    auto host = origin.find("://");
    auto colon = origin.find(':', host == std::string::npos ? 0 : host + 3);
    std::string base = colon == std::string::npos ? origin : origin.substr(0, colon) + "/";
    return base + "*";
}

// Root inside a container without a usable GPU render node (none is passed in, or the
// namespace keeps root from it).
bool root_in_container_without_gpu() {
    if (geteuid() != 0) return false;
    const bool container =
        g_file_test("/.dockerenv", G_FILE_TEST_EXISTS) || g_file_test("/run/.containerenv", G_FILE_TEST_EXISTS);
    return container && access("/dev/dri/renderD128", R_OK | W_OK) != 0;
}

class GtkShell : public WindowShell {
public:
    void run(const WindowOptions& options, WindowAPI& bridge, std::function<void(NativeWindow&)> on_init) override {
        if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("GTK cannot open a display for the window");
        bridge_ = &bridge;
        origin_ = origin_prefix(options.url);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler_with_reply(content, "brivanta", nullptr);
        g_signal_connect(content, "script-message-with-reply-received::brivanta", G_CALLBACK(&GtkShell::on_message),
                         this);
        // Only the application's own pages get the bridge.
        const std::string allowed = script_pattern(origin_);
        const char* allow_list[] = {allowed.c_str(), nullptr};
        const std::string script = bridge_script();
        WebKitUserScript* user_script =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
        webkit_user_content_manager_add_script(content, user_script);
        webkit_user_script_unref(user_script);
        // Measuring the page in this window (bench/replay_play_app.sh): a script of ours run
        // after the page's own, its console lines on standard output.
        const char* bench_script = g_getenv("BRIVANTA_BENCH_SCRIPT");
        gchar* bench_text = nullptr;
        if (bench_script && g_file_get_contents(bench_script, &bench_text, nullptr, nullptr)) {
            WebKitUserScript* bench = webkit_user_script_new(bench_text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, allow_list,
                                                             nullptr);
            webkit_user_content_manager_add_script(content, bench);
            webkit_user_script_unref(bench);
            g_free(bench_text);
        }

        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
        g_object_unref(content);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_developer_extras(settings, options.debug);
        if (bench_script) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        if (root_in_container_without_gpu()) {
            // There WebKit's GPU compositing can come up with nothing to draw on and leave
            // the window blank, depending on the host's GL set-up; CPU rendering always
            // paints. WebKit's bubblewrap sandbox, which cannot create its namespaces
            // inside such a container, is off by default in this API version and stays so.
            webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        }
        GdkRGBA background;
        if (gdk_rgba_parse(&background, options.background_color.c_str()))
            webkit_web_view_set_background_color(view_, &background);
        g_signal_connect(view_, "web-process-terminated", G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer) {
                             log_error(r == WEBKIT_WEB_PROCESS_CRASHED ? "[SHELL] The page's web process crashed"
                                                                        : "[SHELL] The page's web process ended");
                         }),
                         nullptr);

        GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        GtkWindow* window = GTK_WINDOW(widget);
        gtk_window_set_title(window, options.title.c_str());
        gtk_window_set_default_size(window, options.width, options.height);
        GdkGeometry hints{};
        hints.min_width = options.min_width;
        hints.min_height = options.min_height;
        gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_resizable(window, options.resizable);
        gtk_window_set_decorated(window, !options.frameless);
        gtk_window_set_position(window, GTK_WIN_POS_CENTER);
        set_window_background(widget, options.background_color);
        // easy_drag: GTK has no drag-anywhere of its own, so there is nothing to turn off.
        gtk_container_add(GTK_CONTAINER(widget), GTK_WIDGET(view_));
        g_signal_connect(widget, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

        // Lives as long as the process: the initialisation and icon threads keep it.
        native_ = new GtkNativeWindow(window);
        on_init_ = std::move(on_init);

        webkit_web_view_load_uri(view_, options.url.c_str());
        gtk_widget_show_all(widget);
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* self = static_cast<GtkShell*>(p);
                std::thread([init = self->on_init_, window = self->native_] { init(*window); }).detach();
                return G_SOURCE_REMOVE;
            },
            this);
        gtk_main();
    }

private:
    static void set_window_background(GtkWidget* widget, const std::string& color) {
        GtkCssProvider* css = gtk_css_provider_new();
        const std::string rule = "window { background-color: " + color + "; }";
        if (gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr))
            gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                           GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
    }

    static void reply_error(WebKitScriptMessageReply* reply, const std::string& text) {
        webkit_script_message_reply_return_error_message(reply, text.c_str());
    }

    static gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                               gpointer data) {
        auto* self = static_cast<GtkShell*>(data);
        const char* uri = webkit_web_view_get_uri(self->view_);
        if (!uri || std::string(uri).rfind(self->origin_, 0) != 0) {
            reply_error(reply, "the window functions are only offered to the application's page");
            return TRUE;
        }
        ojson request;
        {
            char* text = jsc_value_to_string(message);
            request = ojson::parse(text ? text : "", nullptr, false);
            g_free(text);
        }
        const ojson* name = request.is_object() ? values::member(request, "name") : nullptr;
        const ojson* args = request.is_object() ? values::member(request, "args") : nullptr;
        if (!name || !name->is_string() || !args) {
            reply_error(reply, "malformed window function call");
            return TRUE;
        }
        try {
            // The page's call may run a nested loop (the save dialog) or end the process.
            ojson result = self->bridge_->call(name->get_ref<const std::string&>(), *args);
            const std::string json = result.dump(-1, ' ', false, ojson::error_handler_t::replace);
            JSCValue* value = jsc_value_new_from_json(jsc_value_get_context(message), json.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } catch (const std::exception& e) {
            reply_error(reply, e.what());
        }
        return TRUE;
    }

    WindowAPI* bridge_ = nullptr;
    std::string origin_;
    WebKitWebView* view_ = nullptr;
    GtkNativeWindow* native_ = nullptr;
    std::function<void(NativeWindow&)> on_init_;
};

}  // namespace

std::unique_ptr<WindowShell> make_window_shell() { return std::make_unique<GtkShell>(); }

}  // namespace bv

#endif  // BRIVANTA_HAVE_WEBKIT
