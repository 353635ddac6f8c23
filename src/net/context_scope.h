// The network clients' private main contexts: one is made the thread default
// for the scope of one operation, so that whatever libsoup creates meanwhile
// lands on it.
#pragma once

#include <glib.h>

namespace quarnel::net {

class ContextScope {
public:
    explicit ContextScope(GMainContext* ctx) : ctx_(ctx) { g_main_context_push_thread_default(ctx_); }
    ~ContextScope() { g_main_context_pop_thread_default(ctx_); }
    ContextScope(const ContextScope&) = delete;
    ContextScope& operator=(const ContextScope&) = delete;

private:
    GMainContext* ctx_;
};

}  // namespace quarnel::net
