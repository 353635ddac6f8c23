// The wake-up under the queues and watches whose receiving end lives on a
// GLib main context: a source of that context that a sender on any thread
// makes ready (g_source_set_ready_time is safe from any thread), so that a
// context blocked in its poll wakes at once and nothing polls. Several
// wake-ups between two turns of the context make one dispatch.
#pragma once

#include <glib.h>

namespace quarnel::wake {

// The receiver's source as the shared state holds it: set while the
// receiver is started; guarded by the shared state's mutex.
struct Slot {
    GSource* source = nullptr;

    void wake() const {
        if (source) g_source_set_ready_time(source, 0);
    }
    // Attaches the source to the context (this slot keeps the reference
    // g_source_new gave) and wakes it once.
    void attach(GSource* s, GMainContext* context) {
        source = s;
        g_source_attach(s, context);
        wake();
    }
    // No further dispatch; the source is let go.
    void detach() {
        if (!source) return;
        g_source_destroy(source);
        g_source_unref(source);
        source = nullptr;
    }
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() {
        if (source) g_source_unref(source);
    }
};

// A new, unattached source named `name` that calls Run(*data) on its
// context after each wake-up; data is deleted with the source.
template <typename Data, void (*Run)(Data&)>
GSource* make_source(const char* name, Data* data) {
    static GSourceFuncs funcs = {nullptr,
                                 nullptr,
                                 [](GSource* source, GSourceFunc, gpointer p) -> gboolean {
                                     g_source_set_ready_time(source, -1);
                                     Run(*static_cast<Data*>(p));
                                     return G_SOURCE_CONTINUE;
                                 },
                                 nullptr,
                                 nullptr,
                                 nullptr};
    GSource* source = g_source_new(&funcs, sizeof(GSource));
    g_source_set_callback(source, nullptr, data, [](gpointer p) { delete static_cast<Data*>(p); });
    g_source_set_name(source, name);
    return source;
}

}  // namespace quarnel::wake
