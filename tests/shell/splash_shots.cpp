// Renders the splash as the client shows it, against a loopback stand-in for
// the game site, and saves two pictures: the probe in progress
// (splash.png) and the failure panel (splash-failure.png).
//
//   splash_shots <folder>        (needs a display, e.g. under xvfb-run)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <filesystem>

#include "platform/webkit_harness.h"
#include "platform/webview.h"
#include "shell/boot.h"

namespace {

using namespace std::chrono_literals;
using namespace quarnel;
using quarnel::testing::eval;
using quarnel::testing::run_for;
using quarnel::testing::run_until;

// The web view's own rendering of what it shows (the view fills the window).
bool save(platform::Window* w, const std::filesystem::path& file) {
    struct Shot {
        bool done = false;
        cairo_surface_t* surface = nullptr;
    } shot;
    webkit_web_view_get_snapshot(
        w->webview()->raw(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* s = static_cast<Shot*>(data);
            GError* error = nullptr;
            s->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (error) {
                std::fprintf(stderr, "snapshot: %s\n", error->message);
                g_error_free(error);
            }
            s->done = true;
        },
        &shot);
    if (!run_until([&] { return shot.done; }) || !shot.surface) return false;
    bool ok = cairo_surface_write_to_png(shot.surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
    if (ok) {
        std::printf("%s (%dx%d)\n", file.c_str(), cairo_image_surface_get_width(shot.surface),
                    cairo_image_surface_get_height(shot.surface));
    }
    cairo_surface_destroy(shot.surface);
    return ok;
}

platform::Window* open(platform::App& app, const std::string& origin) {
    if (platform::Window* old = app.window(boot::kLabel)) gtk_widget_destroy(GTK_WIDGET(old->gtk()));
    auto view = boot::webview_options(app);
    view.init_script = boot::config_script(origin, config::context().version.to_string());
    view.on_navigation = [](const Url& url) {
        return boot::navigation_decision(url) == boot::Navigation::Allow ? platform::NavigationDecision::Allow
                                                                         : platform::NavigationDecision::Refuse;
    };
    auto w = platform::create_webview_window(app, boot::window_options(), std::move(view));
    if (!w) {
        std::fprintf(stderr, "splash: %s\n", w.error().c_str());
        std::exit(1);
    }
    return *w;
}

bool settle(platform::Window* w, const std::string& condition) {
    WebKitWebView* view = w->webview()->raw();
    return run_until([&] {
        return !webkit_web_view_is_loading(view) && gtk_widget_get_mapped(GTK_WIDGET(view)) &&
               eval(view, "String(document.fonts.status === 'loaded' && (" + condition + "))") == "true";
    });
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: splash_shots <folder>\n");
        return 2;
    }
    std::filesystem::path out = argv[1];
    if (!quarnel::testing::init_gui()) {
        std::fprintf(stderr, "splash_shots: no display\n");
        return 1;
    }
    auto app = quarnel::testing::make_app();

    // Probing: the site takes its time, so the bar keeps sweeping.
    quarnel::testing::TestServer site;
    site.on("/api/changelog", quarnel::testing::TestServer::Response{200, "", "", true});
    platform::Window* w = open(*app, site.origin());
    if (!settle(w, "document.getElementById('status').textContent === 'Connecting\\u2026'")) return 1;
    // The sweep held with its highlight near the middle of the bar.
    eval(w->webview()->raw(), "var a = document.getAnimations()[0]; a.pause(); a.currentTime = 560; 0");
    run_for(200ms);
    if (!save(w, out / "splash.png")) return 1;

    // Nobody answers: the failure panel.
    w = open(*app, "http://127.0.0.1:" + std::to_string(quarnel::testing::closed_port()));
    if (!settle(w, "document.body.classList.contains('failed')")) return 1;
    run_for(300ms);
    if (!save(w, out / "splash-failure.png")) return 1;
    return 0;
}
