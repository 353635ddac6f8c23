// The tray-indicator library's start-up race, made to happen on purpose.
//
// libayatana-appindicator 0.5.92 asks for its session-bus connection
// (g_bus_get) and watches the tray's watcher name at the same time. When the
// watcher's name is seen first, it builds its watcher proxy with the
// connection it does not have yet: GLib prints "g_dbus_proxy_new: assertion
// 'G_IS_DBUS_CONNECTION (connection)' failed", the icon never registers and
// the library says nothing more. On a loaded machine that happens now and
// then; here the answer to the library's own g_bus_get is held back, which
// makes it happen every time.
//
// The test program exports g_bus_get (see tests/CMakeLists.txt), so the
// library, loaded later, calls this one; calls from anywhere else (GLib's
// own name watching among them) go straight through.
#include "indicator_bus.h"

#include <dlfcn.h>
#include <gio/gio.h>

#include <atomic>
#include <cstring>

namespace {

std::atomic<int> g_held_calls{0};
std::atomic<int> g_hold_ms{0};

using BusGetFn = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);

struct Held {
    GAsyncReadyCallback callback;
    gpointer data;
    GObject* source = nullptr;
    GAsyncResult* result = nullptr;
};

bool take_one_held_call() {
    int left = g_held_calls.load();
    while (left > 0 && !g_held_calls.compare_exchange_weak(left, left - 1)) {}
    return left > 0;
}

bool called_from_the_indicator_library(void* caller) {
    Dl_info info{};
    return dladdr(caller, &info) != 0 && info.dli_fname && std::strstr(info.dli_fname, "appindicator") != nullptr;
}

}  // namespace

namespace quarnel::testing {

void hold_indicator_bus(int calls, std::chrono::milliseconds hold) {
    g_hold_ms.store(static_cast<int>(hold.count()));
    g_held_calls.store(calls);
}

}  // namespace quarnel::testing

extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    static auto real = reinterpret_cast<BusGetFn>(dlsym(RTLD_NEXT, "g_bus_get"));
    if (!called_from_the_indicator_library(__builtin_return_address(0)) || !take_one_held_call()) {
        real(type, cancellable, callback, data);
        return;
    }
    real(
        type, cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer p) {
            auto* held = static_cast<Held*>(p);
            held->source = source ? G_OBJECT(g_object_ref(source)) : nullptr;
            held->result = G_ASYNC_RESULT(g_object_ref(result));
            GSource* later = g_timeout_source_new(static_cast<guint>(g_hold_ms.load()));
            g_source_set_callback(
                later,
                +[](gpointer p) -> gboolean {
                    auto* held = static_cast<Held*>(p);
                    held->callback(held->source, held->result, held->data);
                    return G_SOURCE_REMOVE;
                },
                held,
                +[](gpointer p) {
                    auto* held = static_cast<Held*>(p);
                    if (held->source) g_object_unref(held->source);
                    g_object_unref(held->result);
                    delete held;
                });
            g_source_attach(later, g_main_context_get_thread_default());
            g_source_unref(later);
        },
        new Held{callback, data});
}
