#include "support/tray_host.h"

#include <gio/gio.h>

#include <future>
#include <stdexcept>

namespace quarnel::testing {
namespace {

constexpr const char* kWatcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr int kCallTimeoutMs = 5000;

void method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
        const gchar* service = nullptr;
        g_variant_get(params, "(&s)", &service);
        TrayHost::Item item;
        // An item names its path (on the caller's connection) or its bus name.
        if (service && service[0] == '/') {
            item = {sender ? sender : "", service};
        } else {
            item = {service ? service : "", "/StatusNotifierItem"};
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", (item.service + item.path).c_str()), nullptr);
        self->add(std::move(item));
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                       gpointer data) {
    auto* self = static_cast<TrayHost*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        for (const auto& i : self->items()) g_variant_builder_add(&b, "s", (i.service + i.path).c_str());
        return g_variant_builder_end(&b);
    }
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

std::string text_of(GVariant* v) {
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(v, nullptr);
    gchar* printed = g_variant_print(v, FALSE);
    std::string out = printed;
    g_free(printed);
    return out;
}

}  // namespace

TrayHost::TrayHost(const std::string& bus_address) : address_(bus_address) {
    thread_ = std::thread([this] { serve(); });
    std::unique_lock l(mutex_);
    cv_.wait(l, [this] { return started_; });
    if (!problem_.empty()) {
        l.unlock();
        thread_.join();
        throw std::runtime_error("tray host: " + problem_);
    }
}

TrayHost::~TrayHost() {
    g_main_context_invoke(
        ctx_,
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
}

void TrayHost::serve() {
    ctx_ = g_main_context_new();
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    auto fail = [this](const std::string& what, GError* e) {
        std::lock_guard l(mutex_);
        problem_ = what + ": " + (e ? e->message : "unknown error");
        if (e) g_error_free(e);
        started_ = true;
        cv_.notify_all();
    };
    GError* e = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!bus_) return fail("bus", e);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, &e);
    guint reg = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &kVtable, this,
                                                  nullptr, &e);
    g_dbus_node_info_unref(node);
    if (!reg) return fail("register", e);
    GVariant* r =
        g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                    "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (!r) return fail("name", e);
    g_variant_unref(r);
    {
        std::lock_guard l(mutex_);
        started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_dbus_connection_unregister_object(bus_, reg);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    while (g_main_context_iteration(ctx_, FALSE)) {}
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
}

void TrayHost::add(Item item) {
    {
        std::lock_guard l(mutex_);
        items_.push_back(std::move(item));
    }
    cv_.notify_all();
}

std::vector<TrayHost::Item> TrayHost::items() const {
    std::lock_guard l(mutex_);
    return items_;
}

std::optional<TrayHost::Item> TrayHost::wait_for_item(std::chrono::milliseconds timeout) const {
    std::unique_lock l(mutex_);
    if (!cv_.wait_for(l, timeout, [this] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
}

std::optional<std::string> TrayHost::property(const Item& item, const std::string& name) const {
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.service.c_str(), item.path.c_str(), "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()),
                                    G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!r) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = text_of(v);
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
}

std::string TrayHost::menu_path(const Item& item) const { return property(item, "Menu").value_or(""); }

std::optional<std::vector<TrayHost::MenuEntry>> TrayHost::menu(const Item& item) const {
    std::string path = menu_path(item);
    if (path.empty() || path[0] != '/') return std::nullopt;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!r) return std::nullopt;
    guint revision = 0;
    GVariant* layout = nullptr;
    g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
    GVariant* children = g_variant_get_child_value(layout, 2);
    std::vector<MenuEntry> out;
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        GVariantDict d;
        g_variant_dict_init(&d, props);
        const gchar* s = nullptr;
        gboolean b = TRUE;
        gint32 n = 0;
        e.type = g_variant_dict_lookup(&d, "type", "&s", &s) ? s : "standard";
        if (g_variant_dict_lookup(&d, "label", "&s", &s)) e.label = s;
        if (g_variant_dict_lookup(&d, "enabled", "b", &b)) e.enabled = b;
        if (g_variant_dict_lookup(&d, "visible", "b", &b)) e.visible = b;
        if (g_variant_dict_lookup(&d, "toggle-type", "&s", &s)) e.toggle_type = s;
        if (g_variant_dict_lookup(&d, "toggle-state", "i", &n)) e.toggle_state = n;
        g_variant_dict_clear(&d);
        g_variant_unref(props);
        g_variant_unref(child);
        g_variant_unref(boxed);
        // Mnemonic marks ("_") are the toolkit's, not the text's.
        std::string plain;
        for (std::size_t k = 0; k < e.label.size(); ++k) {
            if (e.label[k] == '_' && k + 1 < e.label.size()) ++k;
            plain.push_back(e.label[k]);
        }
        e.label = plain;
        if (e.visible) out.push_back(std::move(e));
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(r);
    return out;
}

bool TrayHost::click(const Item& item, int id) const {
    std::string path = menu_path(item);
    if (path.empty()) return false;
    GVariant* r =
        g_dbus_connection_call_sync(bus_, item.service.c_str(), path.c_str(), "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, nullptr);
    if (!r) return false;
    g_variant_unref(r);
    return true;
}

std::optional<std::string> TrayHost::activate(const Item& item) const {
    GError* e = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus_, item.service.c_str(), item.path.c_str(),
                                              "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0),
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &e);
    if (!r) {
        std::string why = e ? e->message : "unknown error";
        if (e) g_error_free(e);
        return why;
    }
    g_variant_unref(r);
    return std::nullopt;
}

}  // namespace quarnel::testing
