#include "platform/webkit_harness.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace quarnel::testing {

bool init_gui() {
    static bool ok = [] {
        // Kept for the whole program: WebKit's processes live as long.
        static TempDir home("quarnel-gui");
        static SessionBus bus;
        setenv("HOME", home.path().c_str(), 1);
        for (const char* v : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                              "XDG_DOWNLOAD_DIR"})
            unsetenv(v);
        setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        setenv("NO_AT_BRIDGE", "1", 1);
        setenv("GTK_A11Y", "none", 1);
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // A ticking source so that a blocking iteration wakes up regularly.
    guint tick = g_timeout_add(
        5, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (true) {
        if (done()) {
            ok = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    return ok;
}

void run_for(std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    run_until([&] { return std::chrono::steady_clock::now() >= until; }, time + 1s);
}

std::string eval(WebKitWebView* view, const std::string& script, std::chrono::milliseconds timeout) {
    struct Result {
        bool done = false;
        std::string text;
    } result;
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* r = static_cast<Result*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (error) {
                r->text = std::string("error: ") + error->message;
                g_error_free(error);
            } else if (value) {
                gchar* s = jsc_value_to_string(value);
                r->text = s ? s : "";
                g_free(s);
                g_object_unref(value);
            }
            r->done = true;
        },
        &result);
    if (!run_until([&] { return result.done; }, timeout)) throw std::runtime_error("script did not finish: " + script);
    return result.text;
}

void press_key(WebKitWebView* view, unsigned keyval, unsigned modifiers) {
    GtkWidget* widget = GTK_WIDGET(view);
    gtk_widget_grab_focus(widget);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkDisplay* display = gdk_window_get_display(window);
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkKeymapKey* keys = nullptr;
    gint n = 0;
    guint16 code = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &n) && n > 0)
        code = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->key.window = GDK_WINDOW(g_object_ref(window));
        e->key.send_event = FALSE;
        e->key.time = GDK_CURRENT_TIME;
        e->key.state = modifiers;
        e->key.keyval = keyval;
        e->key.hardware_keycode = code;
        gdk_event_set_device(e, gdk_seat_get_keyboard(seat));
        gtk_widget_event(widget, e);
        gdk_event_free(e);
    }
}

void click(WebKitWebView* view, unsigned button, double x, double y) {
    GtkWidget* widget = GTK_WIDGET(view);
    GdkWindow* window = gtk_widget_get_window(widget);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
    gint ox = 0, oy = 0;
    gdk_window_get_origin(window, &ox, &oy);
    for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* e = gdk_event_new(type);
        e->button.window = GDK_WINDOW(g_object_ref(window));
        e->button.time = GDK_CURRENT_TIME;
        e->button.x = x;
        e->button.y = y;
        e->button.x_root = ox + x;
        e->button.y_root = oy + y;
        e->button.button = button;
        gdk_event_set_device(e, gdk_seat_get_pointer(seat));
        gtk_widget_event(widget, e);
        gdk_event_free(e);
    }
}

std::unique_ptr<platform::App> make_app(std::optional<platform::AppInfo> info) {
    platform::Builder b;
    b.info = info ? std::move(*info) : config::context().app_info();
    return platform::App::for_tests(std::move(b));
}

TestServer::TestServer(const std::string& address) : address_(address) {
    server_ = soup_server_new(nullptr, nullptr);
    soup_server_add_handler(server_, nullptr, reinterpret_cast<SoupServerCallback>(&TestServer::serve), this, nullptr);
    GSocketAddress* addr = g_inet_socket_address_new_from_string(address.c_str(), 0);
    GError* error = nullptr;
    if (!soup_server_listen(server_, addr, static_cast<SoupServerListenOptions>(0), &error)) {
        std::string m = error ? error->message : "listen failed";
        if (error) g_error_free(error);
        g_object_unref(addr);
        throw std::runtime_error("test server on " + address + ": " + m);
    }
    g_object_unref(addr);
    GSList* uris = soup_server_get_uris(server_);
    if (uris) port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
}

TestServer::~TestServer() {
    for (auto* msg : stalled_) g_object_unref(msg);
    soup_server_disconnect(server_);
    g_object_unref(server_);
}

std::string TestServer::origin() const { return "http://" + address_ + ":" + std::to_string(port_); }

void TestServer::on(const std::string& path, Handler handler) { handlers_[path] = std::move(handler); }

void TestServer::on(const std::string& path, Response fixed) {
    on(path, [fixed = std::move(fixed)](const Request&) { return fixed; });
}

std::size_t TestServer::count(const std::string& method, const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : requests_)
        if (r.method == method && r.path == path) ++n;
    return n;
}

void TestServer::serve(SoupServer*, SoupServerMessage* msg, const char* path, void*, void* data) {
    auto* self = static_cast<TestServer*>(data);
    Request req;
    req.method = soup_server_message_get_method(msg);
    req.path = path ? path : "";
    GUri* uri = soup_server_message_get_uri(msg);
    if (const char* q = g_uri_get_query(uri)) req.query = q;
    SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
    if (const char* o = soup_message_headers_get_one(in, "Origin")) req.origin = o;
    if (const char* ua = soup_message_headers_get_one(in, "User-Agent")) req.user_agent = ua;
    self->requests_.push_back(req);

    Response resp{404, "text/plain", "not found", false};
    if (auto it = self->handlers_.find(req.path); it != self->handlers_.end()) resp = it->second(req);
    if (resp.stall) {
        soup_server_message_pause(msg);
        self->stalled_.push_back(SOUP_SERVER_MESSAGE(g_object_ref(msg)));
        return;
    }
    if (resp.delay.count() > 0) {
        struct Later {
            SoupServerMessage* msg;
            Response resp;
        };
        soup_server_message_pause(msg);
        auto* later = new Later{SOUP_SERVER_MESSAGE(g_object_ref(msg)), resp};
        g_timeout_add(
            static_cast<guint>(resp.delay.count()),
            +[](gpointer data) -> gboolean {
                auto* l = static_cast<Later*>(data);
                answer(l->msg, l->resp);
                soup_server_message_unpause(l->msg);
                g_object_unref(l->msg);
                delete l;
                return G_SOURCE_REMOVE;
            },
            later);
        return;
    }
    answer(msg, resp);
}

void TestServer::answer(SoupServerMessage* msg, const Response& resp) {
    SoupMessageHeaders* out = soup_server_message_get_response_headers(msg);
    soup_message_headers_append(out, "Access-Control-Allow-Origin", "*");
    if (!resp.location.empty()) soup_message_headers_append(out, "Location", resp.location.c_str());
    for (const auto& [name, value] : resp.headers) soup_message_headers_append(out, name.c_str(), value.c_str());
    soup_server_message_set_status(msg, resp.status, nullptr);
    soup_server_message_set_response(msg, resp.content_type.c_str(), SOUP_MEMORY_COPY, resp.body.data(),
                                     resp.body.size());
}

}  // namespace quarnel::testing
