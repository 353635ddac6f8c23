#include "platform/tray_icon.h"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <mutex>
#include <system_error>
#include <utility>

#include "base/log.h"
#include "base/text.h"

namespace quarnel::platform {
namespace {

// The parts of the indicator library's C interface that we call.
using NewFn = GObject* (*)(const gchar* id, const gchar* icon_name, int category, const gchar* icon_theme_path);
using SetStatusFn = void (*)(GObject* indicator, int status);
using SetMenuFn = void (*)(GObject* indicator, GtkMenu* menu);
using SetTitleFn = void (*)(GObject* indicator, const gchar* title);

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;
constexpr const char* kImageName = "quarnel-tray";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr std::string_view kTarget = "quarnel_lib::platform::tray_icon";

struct Library {
    NewFn make = nullptr;
    SetStatusFn set_status = nullptr;
    SetMenuFn set_menu = nullptr;
    SetTitleFn set_title = nullptr;
};

std::expected<Library, std::string> load_library() {
    static std::mutex mutex;
    static std::optional<std::expected<Library, std::string>> loaded;
    std::lock_guard l(mutex);
    if (loaded) return *loaded;
    void* handle = nullptr;
    std::string first_error;
    for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1", "libayatana-appindicator3.so",
                             "libappindicator3.so"}) {
        handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (handle) break;
        const char* e = dlerror();
        if (first_error.empty()) first_error = e ? e : name;
    }
    if (!handle) {
        loaded = std::unexpected(first_error);
        return *loaded;
    }
    Library lib;
    lib.make = reinterpret_cast<NewFn>(dlsym(handle, "app_indicator_new_with_path"));
    lib.set_status = reinterpret_cast<SetStatusFn>(dlsym(handle, "app_indicator_set_status"));
    lib.set_menu = reinterpret_cast<SetMenuFn>(dlsym(handle, "app_indicator_set_menu"));
    lib.set_title = reinterpret_cast<SetTitleFn>(dlsym(handle, "app_indicator_set_title"));
    if (!lib.make || !lib.set_status || !lib.set_menu || !lib.set_title) {
        loaded =
            std::unexpected(std::string("the tray-indicator library lacks app_indicator_new_with_path, "
                                        "app_indicator_set_status, app_indicator_set_menu or "
                                        "app_indicator_set_title"));
        return *loaded;
    }
    loaded = lib;
    return *loaded;
}

// A left click reaches the item as the host's call of Activate, which the
// indicator library itself refuses as unknown: we answer it before the
// library sees it. The filter runs on GDBus's worker thread.
struct ActivateFilter {
    std::function<void()> on_activate;
};

GDBusMessage* filter_activate(GDBusConnection* connection, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
    if (g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
        g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0)
        return message;
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    auto* fn = new std::function<void()>(static_cast<ActivateFilter*>(data)->on_activate);
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer p) -> gboolean {
            auto* f = static_cast<std::function<void()>*>(p);
            if (*f) (*f)();
            return G_SOURCE_REMOVE;
        },
        fn, +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    g_object_unref(message);
    return nullptr;
}

std::expected<void, std::string> write_image(const Icon& icon, const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(ec.message());
    GdkPixbuf* pb = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                             icon.width * 4, nullptr, nullptr);
    if (!pb) return std::unexpected(std::string("the icon image could not be made"));
    GError* error = nullptr;
    std::string file = (dir / (std::string(kImageName) + ".png")).string();
    gboolean ok = gdk_pixbuf_save(pb, file.c_str(), "png", &error, nullptr);
    g_object_unref(pb);
    if (!ok) return std::unexpected(text::take_error(error));
    return {};
}

}  // namespace

// The indicator library can miss its registration at start-up: when it
// hears of the tray's watcher before its own bus connection is in, it never
// asks the watcher (GLib's critical "g_dbus_proxy_new: assertion
// 'G_IS_DBUS_CONNECTION (connection)' failed"), says nothing, and only a tray
// that restarts would bring the icon. Seen about once in twenty starts, more
// often on a loaded machine. Building the indicator again does not mend it:
// the missed one is never let go and keeps its object path, and a tray that
// came later read an empty menu there after the next change. So the icon is
// built once, and a tray that is on the bus but has not taken it after
// register_wait is asked on the library's behalf, once each time it comes
// onto the bus.
struct TrayIcon::Impl {
    Library lib;
    Options options;
    GObject* indicator = nullptr;
    GtkMenu* menu = nullptr;  // our reference, handed to the indicator
    gulong connection_handler = 0;
    GDBusConnection* bus = nullptr;
    guint filter = 0;
    guint watch = 0;
    bool watcher = false;
    // The registration made on the library's behalf: its wait, its calls
    // while they run, and whether the watcher took it.
    guint register_timer = 0;
    GCancellable* pending = nullptr;
    bool registered_by_us = false;

    ~Impl() {
        stop_registration();
        if (indicator) {
            g_signal_handler_disconnect(indicator, connection_handler);
            g_object_unref(indicator);
        }
        if (menu) g_object_unref(menu);
        if (watch) g_bus_unwatch_name(watch);
        if (bus) {
            if (filter) g_dbus_connection_remove_filter(bus, filter);
            g_object_unref(bus);
        }
    }

    bool connected() const {
        gboolean connected = FALSE;
        g_object_get(indicator, "connected", &connected, nullptr);
        return connected || registered_by_us;
    }

    void changed() {
        if (options.on_change) options.on_change();
    }

    void stop_registration() {
        if (register_timer) g_source_remove(register_timer);
        register_timer = 0;
        if (pending) {
            g_cancellable_cancel(pending);
            g_object_unref(pending);
            pending = nullptr;
        }
        registered_by_us = false;
    }

    // A tray on the bus gets register_wait to take the icon.
    void await_tray() {
        if (register_timer) g_source_remove(register_timer);
        register_timer = 0;
        if (!watcher || connected()) return;
        register_timer = g_timeout_add(
            static_cast<guint>(options.register_wait.count()),
            +[](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                self->register_timer = 0;
                if (self->watcher && !self->connected()) self->register_for_library();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    void register_for_library();

    void build() {
        indicator =
            lib.make(options.id.c_str(), kImageName, kCategoryApplicationStatus, options.image_dir.string().c_str());
        lib.set_status(indicator, kStatusActive);
        lib.set_title(indicator, options.tooltip.c_str());
        if (menu) lib.set_menu(indicator, menu);
        // libayatana-appindicator (0.5.92 here) says FALSE about 0.15 s after
        // the icon is built when no host is on the bus, TRUE once a host has
        // taken it, and FALSE when the host's name leaves the bus; it
        // registers again by itself when a host comes back.
        connection_handler = g_signal_connect(indicator, "connection-changed",
                                              G_CALLBACK(+[](GObject*, gboolean connected, gpointer data) {
                                                  auto* self = static_cast<Impl*>(data);
                                                  if (connected && self->register_timer) {
                                                      g_source_remove(self->register_timer);
                                                      self->register_timer = 0;
                                                  }
                                                  self->changed();
                                              }),
                                              this);
    }
};

TrayIcon::TrayIcon(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TrayIcon::~TrayIcon() = default;

std::expected<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(Options options, GtkMenu* menu) {
    if (menu) g_object_ref_sink(menu);
    auto impl = std::make_unique<Impl>();
    impl->menu = menu;
    auto lib = load_library();
    if (!lib) return std::unexpected(lib.error());
    if (auto r = write_image(options.image, options.image_dir); !r)
        return std::unexpected("could not write the icon image: " + r.error());
    impl->lib = *lib;
    impl->options = std::move(options);
    GError* error = nullptr;
    impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!impl->bus) return std::unexpected("no session bus: " + text::take_error(error));
    impl->filter = g_dbus_connection_add_filter(
        impl->bus, filter_activate, new ActivateFilter{impl->options.on_activate},
        +[](gpointer p) { delete static_cast<ActivateFilter*>(p); });
    // Whether a tray is there is known at once (a caller deciding whether
    // the user can come back through it asks right away), then followed by
    // our own watch of its name: the indicator library does not say whether
    // it saw the watcher and failed to register with it.
    if (GVariant* r =
            g_dbus_connection_call_sync(impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kWatcherName),
                                        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr)) {
        gboolean owned = FALSE;
        g_variant_get(r, "(b)", &owned);
        impl->watcher = owned;
        g_variant_unref(r);
    }
    impl->watch = g_bus_watch_name_on_connection(
        impl->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            if (std::exchange(self->watcher, true)) return;
            self->await_tray();
            self->changed();
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<Impl*>(data);
            if (!std::exchange(self->watcher, false)) return;
            self->stop_registration();
            self->changed();
        },
        impl.get(), nullptr);
    impl->build();
    impl->await_tray();
    return std::unique_ptr<TrayIcon>(new TrayIcon(std::move(impl)));
}

void TrayIcon::set_tooltip(const std::string& text) {
    impl_->options.tooltip = text;
    impl_->lib.set_title(impl_->indicator, text.c_str());
}

void TrayIcon::set_menu(GtkMenu* menu) {
    g_object_ref_sink(menu);
    impl_->lib.set_menu(impl_->indicator, menu);
    if (impl_->menu) g_object_unref(impl_->menu);
    impl_->menu = menu;
}

bool TrayIcon::connected() const { return impl_->connected(); }

bool TrayIcon::watcher_on_bus() const { return impl_->watcher; }

namespace {

// The path the indicator library exports its item at: its id with every
// character but letters and digits made "_", under its own prefix.
std::string item_path(const std::string& id) {
    std::string path = "/org/ayatana/NotificationItem/";
    for (char c : id) path += g_ascii_isalnum(c) ? c : '_';
    return path;
}

struct Registration {
    TrayIcon::Impl* impl;
    std::string path;
};

// The reply to a call of the registration; none when the call failed, and
// the registration is over then. A cancelled call belongs to an icon that is
// gone, or to a watcher that left, whose state is not touched (the icon may
// be freed).
GVariant* reply_of(GObject* bus, GAsyncResult* result, const Registration& r) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
    if (reply) return reply;
    bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    if (!cancelled) g_clear_object(&r.impl->pending);
    return nullptr;
}

}  // namespace

// Asks our own item object for its id first (it is on the bus only once
// the library has its connection), then has the tray's watcher take it.
// Both calls are answered on this thread's context; an ended icon, or the
// watcher leaving, cancels them. The icon counts as connected from the
// watcher's answer until the watcher leaves the bus.
void TrayIcon::Impl::register_for_library() {
    if (pending || registered_by_us) return;
    log::info(kTarget, "tray: the tray has not taken the icon yet - registering it with the tray directly");
    pending = g_cancellable_new();
    auto* r = new Registration{this, item_path(options.id)};
    g_dbus_connection_call(
        bus, g_dbus_connection_get_unique_name(bus), r->path.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 5000,
        pending,
        +[](GObject* bus, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Registration> r(static_cast<Registration*>(data));
            GVariant* id = reply_of(bus, result, *r);
            if (!id) return;
            g_variant_unref(id);
            Impl* impl = r->impl;
            GVariant* item = g_variant_new("(s)", r->path.c_str());
            g_dbus_connection_call(
                impl->bus, kWatcherName, "/StatusNotifierWatcher", kWatcherName, "RegisterStatusNotifierItem", item,
                nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, impl->pending,
                +[](GObject* bus, GAsyncResult* result, gpointer data) {
                    std::unique_ptr<Registration> r(static_cast<Registration*>(data));
                    GVariant* reply = reply_of(bus, result, *r);
                    if (!reply) return;
                    g_variant_unref(reply);
                    Impl* impl = r->impl;
                    g_clear_object(&impl->pending);
                    impl->registered_by_us = true;
                    impl->changed();
                },
                r.release());
        },
        r);
}

}  // namespace quarnel::platform
