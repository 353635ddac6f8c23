#include "relay/agent.h"

#include <glib.h>

#include "base/log.h"

namespace quarnel::relay::agent {

void run(platform::App&, std::string, StopReceiver stop, std::shared_ptr<RelayStats>) {
    GMainContext* context = g_main_context_get_thread_default();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    auto stopped = [&stop] { return stop.value() || stop.sender_gone(); };
    if (!stopped()) {
        stop.start(context, [&] {
            if (stopped()) g_main_loop_quit(loop);
        });
        g_main_loop_run(loop);
        stop.stop();
    }
    g_main_loop_unref(loop);
    log::info("quarnel_lib::relay::agent", "relay: agent stopped");
}

}  // namespace quarnel::relay::agent
