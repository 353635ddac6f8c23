// The client as it ships, for the tests that build it with a test update key
// (and a version of their choosing). Besides, every 50 ms it reads the
// splash page's own state, whether the page has reported ready (its bar is
// full) and its status line, and writes it to standard output each time it
// changes: "splash: ready Downloading update 1.42.0…".
#include <glib.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "app/lib.h"
#include "platform/app.h"
#include "platform/webview.h"

namespace {

constexpr const char* kRead =
    "(document.getElementById('bar').classList.contains('done') ? 'ready ' : 'probing ') + "
    "document.getElementById('status').textContent";

std::string g_shown;

gboolean read_splash(gpointer) {
    auto* app = quarnel::platform::App::current();
    auto* w = app ? app->window("boot") : nullptr;
    if (!w || !w->webview()) return G_SOURCE_CONTINUE;
    webkit_web_view_evaluate_javascript(
        w->webview()->raw(), kRead, -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer) {
            JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (!value) return;
            char* text = jsc_value_to_string(value);
            if (text && g_shown != text) {
                g_shown = text;
                std::printf("splash: %s\n", text);
                std::fflush(stdout);
            }
            g_free(text);
            g_object_unref(value);
        },
        nullptr);
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    // On the default main context, which the client's event loop runs.
    g_timeout_add(50, read_splash, nullptr);
    quarnel::run(argc, argv);
}
