#include "platform/webview.h"

#include <brotli/decode.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "platform/app.h"

namespace quarnel::platform {
namespace {

constexpr std::string_view kTarget = "quarnel_lib::platform::webview";
constexpr std::string_view kAssetHost = "localhost";

// The script world of our own in every view: the page's scripts never run
// there, and its window has its own objects (the page cannot change what
// our code there calls).
constexpr const char* kWorld = "quarnel-view";
// The page channel's script message handler, in that world only.
constexpr const char* kChannelHandler = "channel";
// The function of that world that takes a navigation the top document
// announced (see own_world_script).
constexpr const char* kTakeOwn = "quarnelTakeOwn";

std::string channel_event_type(const PageChannel& channel) { return "quarnel-" + channel.id; }

// The script of our own world, run in every top-level document at its start
// (WebKit runs document-start scripts once the root element is there, before
// anything below it is parsed). It gives the document the frame policy and
// takes the page channel's texts to the client.
//
// The policy travels as a <meta http-equiv> in a head of our own, put in
// front and taken out again at once: WebKit applies such a policy as the
// element is inserted into the document's first head (document.head), keeps
// it once the element is gone, and the parser then builds the page's own
// head as usual. Frames inside the page are checked against their owner
// document's policy by WebKit's PolicyChecker, before the client's
// navigation policy is asked; srcdoc, about:blank and data: documents below
// take the policy over (checked here with WebKitGTK 2.50: a cross-origin
// frame navigating itself, a frame in a closed shadow root, a frame written
// into an about:blank one, a srcdoc's and a data: document's frames are all
// refused with "Refused to load ... frame-src"). A frame's own documents of
// another origin have their own policies: their frames are not covered,
// which is why the view counts a frame that was handed a response as a
// frame with a document of its own.
//
// In a view that decides navigations by their frame, the script also notes
// the top document's own navigations in the task that starts them, which is
// before WebKit asks the client's navigation policy (the policy then waits
// for this world's answer, see ask_top). With the Navigation API the
// navigate event names every navigation of the top that a document of the
// top's origin starts, whatever started it; WebKit 2.50 fires it for the
// fetch schemes only, as the standard says, and never for a navigation of
// the top that a frame of another origin starts (checked here over 270
// navigations: a frame of another host setting top.location after the
// user's click in it never was, while a script's location change, replace
// and window.open(_self), a link's click, a form's submit and a same-origin
// frame's top.location each always were). Otherwise, and for the
// other schemes, the user's click on a link of the top document and the
// submit of one of its forms, each aimed at the document itself, are noted.
// The page cannot reach this world's objects, but the DOM's named
// properties reach into it (a form control named "action" hides
// form.action; an element named "querySelector" hides the document's), so
// what is read after the page has started goes through the prototypes.
// A note is good for a few seconds, and not once the page has cancelled
// the event that made it; the policy takes each note once.
std::string announcing_script() {
    return R"JS(
    const notes = [];
    const keep = 5000;
    const nav = window.navigation || null;
    const fetchSchemes = ["about:", "blob:", "data:", "file:", "http:", "https:"];
    const attr = Element.prototype.getAttribute;
    const has = Element.prototype.hasAttribute;
    const query = Document.prototype.querySelector;
    const formGet = (name) => Object.getOwnPropertyDescriptor(HTMLFormElement.prototype, name).get;
    const prune = (now) => {
      while (notes.length > 0 && now - notes[0].at > keep) notes.shift();
    };
    const note = (url, post, withQuery, event) => {
      const now = performance.now();
      prune(now);
      notes.push({ url: String(url), post: post, withQuery: withQuery, event: event, at: now });
    };
    const announcedByNav = (url) => {
      try {
        return nav !== null && fetchSchemes.includes(new URL(url).protocol);
      } catch (e) {
        return false;
      }
    };
    const toSelf = (target) => {
      let name = target;
      if (!name) {
        const base = query.call(document, "base[target]");
        name = base ? attr.call(base, "target") : "";
      }
      name = String(name || "").toLowerCase();
      return name === "" || name === "_self" || name === "_top" || name === "_parent";
    };
    if (nav !== null) {
      nav.addEventListener("navigate", (e) => {
        if (e.hashChange || e.downloadRequest !== null) return;
        note(e.destination.url, e.formData !== null, true, e);
      });
    }
    window.addEventListener("click", (e) => {
      if (e.button !== 0 || e.ctrlKey || e.shiftKey || e.metaKey || e.altKey) return;
      for (const node of e.composedPath()) {
        if (!(node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement)) continue;
        if (!has.call(node, "href") || has.call(node, "download") || !toSelf(attr.call(node, "target"))) return;
        if (!announcedByNav(node.href)) note(node.href, false, true, e);
        return;
      }
    }, true);
    window.addEventListener("submit", (e) => {
      const form = e.target;
      const by = e.submitter;
      if (!(form instanceof HTMLFormElement)) return;
      const pick = (own, ownName, name) => (by && has.call(by, own) ? by[ownName] : formGet(name).call(form));
      const action = pick("formaction", "formAction", "action");
      const method = pick("formmethod", "formMethod", "method");
      const target = by && has.call(by, "formtarget") ? attr.call(by, "formtarget") : attr.call(form, "target");
      if (method === "dialog" || !toSelf(target) || announcedByNav(action)) return;
      // A GET form's fields replace the query of its action.
      note(action, method === "post", method === "post", e);
    }, true);
    const same = (a, b, withQuery) => {
      try {
        const x = new URL(a);
        const y = new URL(b);
        x.hash = "";
        y.hash = "";
        if (!withQuery) {
          x.search = "";
          y.search = "";
        }
        return x.href === y.href;
      } catch (e) {
        return false;
      }
    };
    globalThis.)JS" +
           std::string(kTakeOwn) + R"JS( = function (url, post) {
      prune(performance.now());
      const i = notes.findIndex((n) => n.post === post && !n.event.defaultPrevented && same(n.url, url, n.withQuery));
      if (i < 0) return false;
      notes.splice(i, 1);
      return true;
    };
)JS";
}

std::string own_world_script(const WebViewOptions& options) {
    std::string policy = "null";
    if (options.frame_schemes) {
        std::string sources;
        for (const auto& scheme : *options.frame_schemes) sources += (sources.empty() ? "" : " ") + scheme + ":";
        if (sources.empty()) sources = "'none'";
        policy = text::json_quote("frame-src " + sources + "; object-src " + sources);
    }
    std::string type = options.page_channel ? text::json_quote(channel_event_type(*options.page_channel)) : "null";
    return R"JS((function () {
  "use strict";
  const policy = )JS" +
           policy + R"JS(;
  const type = )JS" +
           type + R"JS(;
  const announcing = )JS" +
           (options.on_framed_navigation ? "true" : "false") + R"JS(;
  if (policy !== null) {
    try {
      const root = document.documentElement;
      const ns = "http://www.w3.org/1999/xhtml";
      const head = document.createElementNS(ns, "head");
      const meta = document.createElementNS(ns, "meta");
      meta.setAttribute("http-equiv", "Content-Security-Policy");
      meta.setAttribute("content", policy);
      root.insertBefore(head, root.firstChild);
      head.appendChild(meta);
      head.remove();
    } catch (e) {
      // a document without a root element has no frames either
    }
  }
  if (type !== null) {
    const handler = window.webkit.messageHandlers.)JS" +
           std::string(kChannelHandler) + R"JS(;
    document.addEventListener(type, function (e) {
      e.stopImmediatePropagation();
      if (typeof e.detail === "string") handler.postMessage(e.detail);
    }, true);
  }
  if (announcing) {)JS" +
           announcing_script() + R"JS(  }
})();
)JS";
}

// What the asset scheme serves; replaced by register_asset_scheme.
struct AssetTable {
    std::vector<Asset> assets;
    std::string csp;
};

AssetTable& asset_table() {
    static AssetTable table;
    return table;
}

std::string content_type(std::string_view mime) {
    std::string type(mime);
    if (type.starts_with("text/")) type += "; charset=utf-8";
    return type;
}

std::optional<std::string> decode(const Asset& asset) {
    std::string out(asset.size, '\0');
    std::size_t size = out.size();
    auto* dst = reinterpret_cast<std::uint8_t*>(out.data());
    if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size, dst) !=
            BROTLI_DECODER_RESULT_SUCCESS ||
        size != asset.size) {
        return std::nullopt;
    }
    return out;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
    const AssetTable& table = asset_table();
    const char* requested = webkit_uri_scheme_request_get_path(request);
    std::string path = requested ? requested : "";
    auto it = std::ranges::find(table.assets, path, &Asset::key);
    const Asset* found = it == table.assets.end() ? nullptr : &*it;
    std::optional<std::string> bytes = found ? decode(*found) : std::nullopt;
    if (!bytes) {
        if (found) log::error(kTarget, "embedded asset {} does not decode", path);
        GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no embedded asset %s", path.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    // The decoded body is handed over, not copied again.
    auto* body = new std::string(std::move(*bytes));
    gsize length = body->size();
    GBytes* data = g_bytes_new_with_free_func(
        body->data(), length, +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    g_bytes_unref(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    g_object_unref(stream);
    std::string type = content_type(found->mime);
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", table.csp.c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// A download in flight: the hook is copied so that it outlives the view.
struct DownloadState {
    std::function<void(DownloadEvent&)> hook;
    std::string url;
    std::optional<std::filesystem::path> path;
    bool failed = false;
};

std::optional<std::filesystem::path> path_of_file_uri(const char* uri) {
    if (!uri) return std::nullopt;
    gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
    if (!file) return std::nullopt;
    std::filesystem::path p(file);
    g_free(file);
    return p;
}

class WebKitView;

constexpr const char* kViewKey = "quarnel-webview";

// A question to the top document's own world that the view waits for: its
// frames and what it announced, for a navigation or a new window, or what a
// just committed document is. The view drops `view` when it goes first.
struct TopQuestion {
    enum class For { Navigation, Window, Document } what;
    WebKitView* view;
    WebKitPolicyDecision* decision;  // a navigation's
    std::string uri;
    std::uint64_t generation;  // of the top document it was asked in
};

// Turns one of WebKit's features on or off by its identifier; one this
// WebKit does not have is left alone, with a warning.
void set_feature(WebKitSettings* settings, std::string_view id, bool on) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    bool found = false;
    for (gsize i = 0; i < webkit_feature_list_get_length(all) && !found; ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        found = id == webkit_feature_get_identifier(feature);
        if (found) webkit_settings_set_feature_enabled(settings, feature, on);
    }
    webkit_feature_list_unref(all);
    if (!found) log::warn(kTarget, "this WebKit has no feature {}", id);
}

// "scheme://host[:port]", or "scheme:" for a URL without a host: what a log
// line may say of a URL (its path and query may carry anything).
std::string origin_of(const Url& url) {
    if (!url.host()) return url.scheme() + ":";
    std::string out = url.scheme() + "://" + *url.host();
    if (url.port()) out += ":" + std::to_string(*url.port());
    return out;
}

WebKitView* view_of(WebKitWebView* raw) { return static_cast<WebKitView*>(g_object_get_data(G_OBJECT(raw), kViewKey)); }

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer);
WebKitWebContext* shared_memory_context();

// Where WebKit's web processes find our module (web_process_extension.cpp),
// from the program's folder: a folder of its own beside the Steamworks
// library, in the build tree as in an install.
constexpr const char* kExtensionFolder = "../lib/Quarnel/web-process";
constexpr const char* kExtensionFile = "libquarnel_web_process.so";

// The folder of our module, when it is there (looked for once). Without it
// pages get no shared memory and the frames inside them are not kept from
// asking for media capture, so every capture is refused.
const std::optional<std::string>& extension_folder() {
    static const std::optional<std::string> folder = []() -> std::optional<std::string> {
        std::error_code ec;
        auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
        auto dir = (program.parent_path() / kExtensionFolder).lexically_normal();
        if (!ec && std::filesystem::is_regular_file(dir / kExtensionFile, ec)) return dir.string();
        log::warn(kTarget,
                  "the web process module {} is missing: pages get no shared memory, and media capture is refused",
                  (dir / kExtensionFile).string());
        return std::nullopt;
    }();
    return folder;
}

bool g_mock_capture = false;  // tests only: WebKit's fake capture devices

// A page-less view holding a started web process of each kind (without and
// with shared memory) for the next view of that kind; see start_web_process.
WebKitWebView* g_started[2] = {nullptr, nullptr};

// "microphone and camera", for the log line of a media capture request.
std::string capture_kinds(const MediaCapture& capture) {
    std::string kinds;
    for (auto [on, kind] : {std::pair{capture.microphone, "microphone"}, std::pair{capture.camera, "camera"},
                            std::pair{capture.screen, "screen"}}) {
        if (on) kinds += (kinds.empty() ? "" : " and ") + std::string(kind);
    }
    return kinds.empty() ? "media" : kinds;
}

// A document's URL without what may carry a secret (its query, fragment
// and user part), for log lines.
std::string shown_document(const std::optional<Url>& document) {
    if (!document) return "no document";
    std::string out = document->scheme() + ":";
    if (document->host()) out += "//" + *document->host();
    if (document->port()) out += ":" + std::to_string(*document->port());
    return out + document->path();
}

class WebKitView final : public WebView {
public:
    WebKitView(Window& window, WebViewOptions options) : window_(window), options_(std::move(options)) {}

    ~WebKitView() override {
        for (auto* question : asking_) question->view = nullptr;
        if (counts_) {
            g_cancellable_cancel(counts_);
            g_object_unref(counts_);
        }
        if (!view_) return;
        g_object_set_data(G_OBJECT(view_), kViewKey, nullptr);
        g_signal_handlers_disconnect_by_data(view_, this);
        if (content_) {
            g_signal_handlers_disconnect_by_data(content_, this);
            g_object_unref(content_);
        }
        g_object_unref(view_);
    }

    // Builds the WebKit view, in the web process of the related view when
    // one is given; it stays owned by this object (one reference) and by the
    // widget tree it is put into.
    GtkWidget* build(WebKitWebView* related) {
        // A process started for the next view of this kind takes this one;
        // the process then lives as long as its views do.
        WebKitWebView*& started = g_started[options_.shared_memory ? 1 : 0];
        if (!related) related = started;
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        if (options_.frame_schemes || options_.page_channel || options_.on_framed_navigation) {
            WebKitUserScript* own = webkit_user_script_new_for_world(
                own_world_script(options_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, own);
            webkit_user_script_unref(own);
        }
        if (options_.page_channel) {
            webkit_user_content_manager_register_script_message_handler_in_world(content, kChannelHandler, kWorld);
            g_signal_connect(content, "script-message-received::channel", G_CALLBACK(on_channel_message), this);
            content_ = WEBKIT_USER_CONTENT_MANAGER(g_object_ref(content));
        }
        if (options_.init_script) {
            WebKitUserScript* script =
                webkit_user_script_new(options_.init_script->c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(content, script);
            webkit_user_script_unref(script);
        }
        WebKitSettings* settings = webkit_settings_new();
        if (options_.user_agent) webkit_settings_set_user_agent(settings, options_.user_agent->c_str());
        webkit_settings_set_javascript_can_access_clipboard(settings, options_.clipboard);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, options_.script_windows);
        if (options_.navigation_api) set_feature(settings, "NavigationAPI", true);
        if (options_.on_media_capture) webkit_settings_set_enable_media_stream(settings, TRUE);
        if (g_mock_capture) {
            webkit_settings_set_enable_mock_capture_devices(settings, TRUE);
            // A capture waits for the view's window to have the focus, which
            // another test's window may hold.
            set_feature(settings, "GetUserMediaRequiresFocus", false);
        }
        // A related view takes the other view's web context (one of the same
        // kind, see create_webview_window); WebKit refuses being given both.
        GtkWidget* widget =
            GTK_WIDGET(related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager",
                                              content, "settings", settings, nullptr)
                               : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_of(options_),
                                              "user-content-manager", content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        if (started && related == started) g_object_unref(std::exchange(started, nullptr));
        view_ = WEBKIT_WEB_VIEW(g_object_ref_sink(widget));
        g_object_set_data(G_OBJECT(view_), kViewKey, this);

        if (options_.background_color) {
            GdkRGBA rgba;
            if (gdk_rgba_parse(&rgba, options_.background_color->c_str())) {
                rgba.alpha = 1.0;
                webkit_web_view_set_background_color(view_, &rgba);
            } else {
                log::warn(kTarget, "ignoring unusable background colour {}", *options_.background_color);
            }
        }

        g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
        g_signal_connect(view_, "create", G_CALLBACK(on_create), this);
        g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
        g_signal_connect(view_, "load-failed", G_CALLBACK(on_load_failed), this);
        g_signal_connect(view_, "notify::title", G_CALLBACK(on_title), this);
        g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), this);
        g_signal_connect(view_, "query-permission-state", G_CALLBACK(on_permission_query), this);
        // The view takes the mouse events, so the window never sees a press:
        // note it here for window drags started by the page.
        g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
        if (options_.zoom_hotkeys) {
            g_signal_connect(view_, "key-press-event", G_CALLBACK(on_zoom_key), this);
            g_signal_connect(view_, "scroll-event", G_CALLBACK(on_zoom_scroll), this);
        }
        if (options_.drag_drop) {
            g_signal_connect(view_, "drag-motion", G_CALLBACK(on_drag_motion), this);
            g_signal_connect(view_, "drag-drop", G_CALLBACK(on_drag_drop), this);
        }
        return widget;
    }

    void load() {
        if (options_.asset) {
            webkit_web_view_load_uri(view_, asset_url(*options_.asset).c_str());
        } else if (options_.url) {
            webkit_web_view_load_uri(view_, options_.url->to_string().c_str());
        }
    }

    std::expected<void, std::string> evaluate_script(
        const std::string& script, std::function<void(std::expected<void, std::string>)> done) override {
        window_.app().check_loop_thread();
        if (!view_ || !gtk_widget_get_parent(GTK_WIDGET(view_)))
            return std::unexpected(std::string("the web view is gone"));
        auto* cb = done ? new std::function<void(std::expected<void, std::string>)>(std::move(done)) : nullptr;
        webkit_web_view_evaluate_javascript(
            view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            +[](GObject* source, GAsyncResult* result, gpointer data) {
                GError* error = nullptr;
                JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
                if (value) g_object_unref(value);
                std::expected<void, std::string> outcome;
                if (error) outcome = std::unexpected(text::take_error(error));
                if (auto* fn = static_cast<std::function<void(std::expected<void, std::string>)>*>(data)) {
                    (*fn)(std::move(outcome));
                    delete fn;
                }
            },
            cb);
        return {};
    }

    std::expected<void, std::string> navigate(const Url& url) override {
        window_.app().check_loop_thread();
        if (!view_) return std::unexpected(std::string("the web view is gone"));
        webkit_web_view_load_uri(view_, url.to_string().c_str());
        return {};
    }

    std::optional<std::string> url() const override {
        window_.app().check_loop_thread();
        const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
        if (!uri || !*uri) return std::nullopt;
        return std::string(uri);
    }

    std::optional<std::string> document_url() const override { return committed_; }

    WebKitWebView* raw() const override { return view_; }

    const WebViewOptions& options() const { return options_; }

    // The web context that a view of these options runs in.
    static WebKitWebContext* context_of(const WebViewOptions& options) {
        return options.shared_memory ? shared_memory_context() : web_context();
    }

private:
    // Hooks are copied before they run: a hook may close the window, which
    // destroys this object.
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return self->decide_response(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto url = Url::parse(uri ? uri : "");
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
            webkit_policy_decision_ignore(decision);
            if (url) self->offer_new_window(*url, webkit_navigation_action_is_user_gesture(action));
            return TRUE;
        }
        g_object_ref(decision);
        WebKitWebView* view = self->view_;
        g_object_ref(view);
        auto hook = self->options_.on_navigation;
        NavigationDecision verdict = NavigationDecision::Allow;
        if (hook) verdict = url ? hook(*url) : NavigationDecision::Refuse;
        bool alive = view_of(view) == self;
        if (verdict == NavigationDecision::ByFrame && (!alive || !self->options_.on_framed_navigation || !url))
            verdict = NavigationDecision::Refuse;
        if (verdict == NavigationDecision::ByFrame) {
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            bool post = g_strcmp0(webkit_uri_request_get_http_method(request), "POST") == 0;
            self->decide_by_frame(decision, *url, webkit_navigation_action_is_redirect(action), post);
        } else if (verdict == NavigationDecision::Refuse) {
            webkit_policy_decision_ignore(decision);
        } else {
            self->note_loading(*url);
            webkit_policy_decision_use(decision);
        }
        g_object_unref(view);
        g_object_unref(decision);
        return TRUE;
    }

    // What the view knows at the policy of a navigation's frame. WebKitGTK
    // 2.50 does not say (a subframe's and the top's navigation look alike
    // here: no frame name, the same type, gesture flag and headers), so this
    // rests on what WebKit does, checked here against it:
    // - it refuses a frame's navigation that its owner document's frame-src
    //   or object-src does not list before it asks the client, whoever made
    //   it, and every top document gets the frame policy at its start (see
    //   own_world_script), which the srcdoc, about:blank and data: documents
    //   below take over;
    // - a frame gets a document of its own only through a response, which
    //   the client decides (decide_response) before any of it is parsed, or
    //   as a srcdoc, which the client allows (note_loading), or written by a
    //   document of its parent's origin; the web process asks for these on
    //   the same connection, in order, before the frame's document can make
    //   a navigation;
    // - a frame of another site navigates the top only after the user has
    //   clicked into it, and it has had its response by then;
    // - window.length in our own world counts the frames of the top
    //   document's tree (not those in its shadow trees) as they are when the
    //   count is read, after the navigation was asked for;
    // - what the top document announces in our own world (see
    //   own_world_script) it notes in the task that starts the navigation,
    //   so the note is there when the question reaches that world after the
    //   policy was asked.
    // So: after a frame's response or a srcdoc the frames may make any
    // navigation, of themselves or of the top; a redirect is the server's.
    // Otherwise only the top document (or what it wrote into one of its
    // frames) can have made it, to the top document itself, or, where the
    // frame policy lets frames go, to one of its frames on the frame's
    // first way there, which the count tells. A frame of a shadow tree on
    // its first way to a scheme that frames may load is taken for the top
    // (the site's own choice of URL; for a page off the site that opens the
    // browser instead of the frame). Whatever the frames: a navigation that
    // the top document announced with this URL (and method) is its own.
    void decide_by_frame(WebKitPolicyDecision* decision, const Url& url, bool redirect, bool post) {
        if (redirect) return decide_framed(decision, url, Frame::Unknown);
        if (!framed_ && options_.frame_schemes &&
            std::ranges::find(*options_.frame_schemes, url.scheme()) == options_.frame_schemes->end())
            return decide_framed(decision, url, Frame::Main);
        std::string uri = url.to_string();
        ask_top(new TopQuestion{TopQuestion::For::Navigation, this, decision, uri, generation_},
                "[window.length, typeof " + std::string(kTakeOwn) + " === \"function\" && " + kTakeOwn + "(" +
                    text::json_quote(uri) + ", " + (post ? "true" : "false") + ")]");
    }

    // Only a frame loads a srcdoc, which gets no response: its document is
    // the page's, written into an attribute, but may be anyone's.
    void note_loading(const Url& url) {
        if (url.scheme() == "about" && url.path() == "srcdoc") framed_ = true;
    }

    // Asks the hook and carries its answer out on the decision.
    void decide_framed(WebKitPolicyDecision* decision, const Url& url, Frame frame) {
        auto hook = options_.on_framed_navigation;
        auto document = committed_;
        WebKitWebView* view = view_;
        g_object_ref(view);
        FrameDecision answer = hook(url, frame, document);
        bool alive = view_of(view) == this;
        g_object_unref(view);
        if (answer == FrameDecision::Load) {
            if (alive) note_loading(url);
            webkit_policy_decision_use(decision);
        } else if (answer == FrameDecision::AtResponse && frame == Frame::Unknown && alive) {
            note_by_frame(url.to_string().c_str());
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
    }

    // Evaluates the script in the top document's own world (where the page
    // cannot change what it returns) and carries on with the question once
    // the answer is there. For a navigation nothing goes ahead meanwhile:
    // WebKit waits for the decision.
    void ask_top(TopQuestion* question, const std::string& script) {
        if (!counts_) counts_ = g_cancellable_new();
        if (question->decision) g_object_ref(question->decision);
        asking_.push_back(question);
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, kWorld, nullptr, counts_, on_top_answered,
                                            question);
    }

    static std::string text_at(JSCValue* array, guint index) {
        JSCValue* item = jsc_value_object_get_property_at_index(array, index);
        std::string out;
        if (jsc_value_is_string(item)) {
            gchar* t = jsc_value_to_string(item);
            out = t ? t : "";
            g_free(t);
        }
        g_object_unref(item);
        return out;
    }

    static void on_top_answered(GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<TopQuestion> question(static_cast<TopQuestion*>(data));
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
        bool array = value && jsc_value_is_array(value);
        WebKitView* self = question->view;
        if (self) std::erase(self->asking_, question.get());
        // A document committed meanwhile: the answer is not of the document
        // the question was about.
        bool current = self && self->generation_ == question->generation;
        if (question->what == TopQuestion::For::Document) {
            TopDocument doc{question->uri, array ? text_at(value, 0) : "", array ? text_at(value, 1) : ""};
            if (value) g_object_unref(value);
            if (current && array && self->options_.on_top_document) {
                auto hook = self->options_.on_top_document;
                hook(doc);
            }
            return;
        }
        bool none = false, own = false;
        if (array) {
            JSCValue* frames = jsc_value_object_get_property_at_index(value, 0);
            JSCValue* announced = jsc_value_object_get_property_at_index(value, 1);
            none = jsc_value_is_number(frames) && jsc_value_to_int32(frames) == 0;
            own = jsc_value_is_boolean(announced) && jsc_value_to_boolean(announced);
            g_object_unref(frames);
            g_object_unref(announced);
        }
        if (value) g_object_unref(value);
        // A frame handed a response meanwhile: the count does not tell.
        bool main = current && (own || (none && !self->framed_));
        auto url = Url::parse(question->uri);
        if (question->decision) {
            if (self && url)
                self->decide_framed(question->decision, *url, main ? Frame::Main : Frame::Unknown);
            else
                webkit_policy_decision_ignore(question->decision);
            g_object_unref(question->decision);
        } else if (self && url) {
            if (main) {
                auto hook = self->options_.on_new_window;
                if (hook) hook(*url);
            } else {
                self->drop_window(*url);
            }
        }
    }

    // A request for a new window is never granted; its URL goes to the hook
    // when the user's click made it, or when the top document did (see
    // on_new_window).
    void offer_new_window(const Url& url, bool user_gesture) {
        if (!options_.on_new_window) return;
        if (user_gesture) {
            auto hook = options_.on_new_window;
            hook(url);
        } else if (!framed_) {
            ask_top(new TopQuestion{TopQuestion::For::Window, this, nullptr, url.to_string(), generation_},
                    "[window.length, false]");
        } else {
            drop_window(url);
        }
    }

    // A window request that no one can say the top document made: refused,
    // and said so once per top document.
    void drop_window(const Url& url) {
        if (std::exchange(dropped_window_generation_, generation_) == generation_) return;
        log::info(kTarget, "refused a window for {}: the page has frames, and the request may have come from one",
                  origin_of(url));
    }

    // Asks our own world of the top document just committed what it is.
    void read_top_document(const char* uri) {
        if (!options_.on_top_document) return;
        ask_top(new TopQuestion{TopQuestion::For::Document, this, nullptr, uri ? uri : "", generation_},
                "[self.origin, Object.getOwnPropertyDescriptor(Document.prototype, \"referrer\").get.call(document)]");
    }

    // The navigations left to the frame's response, by request URI, oldest
    // first. A subframe load that fails before its response leaves its
    // entry behind; the oldest go when there are too many.
    void note_by_frame(const char* uri) {
        if (by_frame_.size() >= 64) by_frame_.erase(by_frame_.begin());
        by_frame_.emplace_back(uri ? uri : "");
    }

    bool take_by_frame(const char* uri) {
        auto it = std::ranges::find(by_frame_, std::string_view(uri ? uri : ""));
        if (it == by_frame_.end()) return false;
        by_frame_.erase(it);
        return true;
    }

    // Asks the framed hook about a navigation that was left to its
    // response, now that the frame is known. The hook may close the window,
    // which destroys this object: `alive` tells whether it is still there.
    bool framed_allows(const char* uri, Frame frame, bool& alive) {
        auto hook = options_.on_framed_navigation;
        auto document = committed_;
        auto url = Url::parse(uri ? uri : "");
        WebKitWebView* view = view_;
        g_object_ref(view);
        bool allow = hook && url && hook(*url, frame, document) == FrameDecision::Load;
        alive = view_of(view) == this;
        g_object_unref(view);
        return allow;
    }

    gboolean decide_response(WebKitPolicyDecision* decision) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        bool main = webkit_response_policy_decision_is_main_frame_main_resource(response);
        // A frame is handed a document: whatever it holds may navigate from
        // now on (the response comes before anything of it is parsed).
        if (!main) framed_ = true;
        if (!take_by_frame(uri)) return FALSE;  // WebKit's own handling
        g_object_ref(decision);
        bool alive = true;
        if (framed_allows(uri, main ? Frame::Main : Frame::Sub, alive)) {
            webkit_policy_decision_use(decision);
        } else {
            if (alive && main) refused_main_load_ = true;
            webkit_policy_decision_ignore(decision);
        }
        g_object_unref(decision);
        return TRUE;
    }

    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        auto url = Url::parse(uri ? uri : "");
        if (url)
            static_cast<WebKitView*>(data)->offer_new_window(*url, webkit_navigation_action_is_user_gesture(action));
        return nullptr;
    }

    static void on_channel_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
        JSCValue* value = webkit_javascript_result_get_js_value(result);
        if (!value || !jsc_value_is_string(value)) return;
        gchar* text = jsc_value_to_string(value);
        std::string message = text ? text : "";
        g_free(text);
        auto hook = static_cast<WebKitView*>(data)->options_.on_page_message;
        if (hook) hook(message);
    }

    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        const char* uri = webkit_web_view_get_uri(view);
        if (event == WEBKIT_LOAD_STARTED) self->refused_main_load_ = false;
        if (event == WEBKIT_LOAD_COMMITTED) {
            self->committed_.reset();
            if (uri && *uri) self->committed_ = uri;
            // A new top document: the frames of the last one are gone.
            self->framed_ = false;
            ++self->generation_;
            self->read_top_document(uri);
        }
        // A load refused at its response was never the page's.
        if (event == WEBKIT_LOAD_FINISHED && std::exchange(self->refused_main_load_, false)) return;
        auto hook = self->options_.on_page_load;
        if (!hook) return;
        if (event == WEBKIT_LOAD_STARTED)
            hook(PageLoad::Started, uri ? uri : "");
        else if (event == WEBKIT_LOAD_COMMITTED)
            hook(PageLoad::Committed, uri ? uri : "");
        else if (event == WEBKIT_LOAD_FINISHED)
            hook(PageLoad::Finished, uri ? uri : "");
    }

    // A refused or cancelled navigation keeps the current page: no error
    // page. Network failures show WebKit's own page, unless the load was
    // left to the frame's response (load failures are the main frame's)
    // and the hook refuses it now.
    static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
        auto* self = static_cast<WebKitView*>(data);
        if (error && error->domain != WEBKIT_POLICY_ERROR && self->take_by_frame(failing_uri)) {
            bool alive = true;
            if (!self->framed_allows(failing_uri, Frame::Main, alive)) {
                if (alive) self->refused_main_load_ = true;
                return TRUE;
            }
        }
        if (!error) return FALSE;
        if (error->domain == WEBKIT_POLICY_ERROR) return TRUE;
        if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) return TRUE;
        if (auto hook = self->options_.on_load_failed) hook(failing_uri ? failing_uri : "", error->message);
        return FALSE;
    }

    // Media capture goes by the view's hook, and only where our module keeps
    // the frames inside the page from asking (a request does not say who
    // asks).
    bool grants(const MediaCapture& capture) const {
        auto hook = options_.on_media_capture;
        return hook && extension_folder() && hook(capture);
    }

    // Requests of other kinds (notifications, geolocation and the like)
    // get WebKit's own answer.
    static gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer data) {
        if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;
        auto* self = static_cast<WebKitView*>(data);
        auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
        MediaCapture capture;
        capture.microphone = webkit_user_media_permission_is_for_audio_device(media);
        capture.camera = webkit_user_media_permission_is_for_video_device(media);
        capture.screen = webkit_user_media_permission_is_for_display_device(media);
        if (self->committed_) {
            if (auto url = Url::parse(*self->committed_)) capture.document = std::move(*url);
        }
        std::string label = self->window_.label();
        g_object_ref(request);
        bool granted = self->grants(capture);
        log::info(kTarget, "{} {} capture for {} in the {} window", granted ? "granted" : "refused",
                  capture_kinds(capture), shown_document(capture.document), label);
        if (granted)
            webkit_permission_request_allow(request);
        else
            webkit_permission_request_deny(request);
        g_object_unref(request);
        return TRUE;
    }

    // WebKit asks this for the page's permission queries and, before it
    // asks for a capture, for its own; answering "denied" does not keep the
    // request from coming (checked with WebKitGTK 2.50).
    static gboolean on_permission_query(WebKitWebView*, WebKitPermissionStateQuery* query, gpointer data) {
        const char* name = webkit_permission_state_query_get_name(query);
        MediaCapture capture;
        if (g_strcmp0(name, "microphone") == 0)
            capture.microphone = true;
        else if (g_strcmp0(name, "camera") == 0)
            capture.camera = true;
        else
            return FALSE;  // WebKit's own answer
        if (WebKitSecurityOrigin* origin = webkit_permission_state_query_get_security_origin(query)) {
            gchar* text = webkit_security_origin_to_string(origin);
            if (auto url = Url::parse(text ? text : "")) capture.document = std::move(*url);
            g_free(text);
        }
        bool granted = static_cast<WebKitView*>(data)->grants(capture);
        webkit_permission_state_query_finish(
            query, granted ? WEBKIT_PERMISSION_STATE_GRANTED : WEBKIT_PERMISSION_STATE_DENIED);
        return TRUE;
    }

    static void on_title(WebKitWebView* view, GParamSpec*, gpointer data) {
        auto hook = static_cast<WebKitView*>(data)->options_.on_title_changed;
        if (!hook) return;
        const char* title = webkit_web_view_get_title(view);
        hook(title ? title : "");
    }

    static gboolean on_button_press(GtkWidget*, GdkEventButton* e, gpointer data) {
        if (e->type == GDK_BUTTON_PRESS)
            static_cast<WebKitView*>(data)->window_.note_button_press(e->button, e->x_root, e->y_root, e->time);
        return FALSE;
    }

    static void zoom_by(WebKitWebView* view, double factor) {
        webkit_web_view_set_zoom_level(view, std::clamp(webkit_web_view_get_zoom_level(view) * factor, 0.25, 5.0));
    }

    static gboolean on_zoom_key(GtkWidget* widget, GdkEventKey* e, gpointer) {
        if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
        auto* view = WEBKIT_WEB_VIEW(widget);
        switch (e->keyval) {
            case GDK_KEY_plus:
            case GDK_KEY_equal:
            case GDK_KEY_KP_Add: zoom_by(view, 1.1); return TRUE;
            case GDK_KEY_minus:
            case GDK_KEY_KP_Subtract: zoom_by(view, 1 / 1.1); return TRUE;
            case GDK_KEY_0:
            case GDK_KEY_KP_0: webkit_web_view_set_zoom_level(view, 1.0); return TRUE;
            default: return FALSE;
        }
    }

    static gboolean on_zoom_scroll(GtkWidget* widget, GdkEventScroll* e, gpointer) {
        if (!(e->state & GDK_CONTROL_MASK)) return FALSE;
        if (e->direction == GDK_SCROLL_UP)
            zoom_by(WEBKIT_WEB_VIEW(widget), 1.1);
        else if (e->direction == GDK_SCROLL_DOWN)
            zoom_by(WEBKIT_WEB_VIEW(widget), 1 / 1.1);
        else
            return FALSE;
        return TRUE;
    }

    static bool carries_files(GdkDragContext* ctx) {
        for (GList* t = gdk_drag_context_list_targets(ctx); t; t = t->next) {
            gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(t->data));
            bool files = g_strcmp0(name, "text/uri-list") == 0;
            g_free(name);
            if (files) return true;
        }
        return false;
    }

    static gboolean on_drag_motion(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
        if (!carries_files(ctx)) return FALSE;
        gdk_drag_status(ctx, GDK_ACTION_COPY, time);
        return TRUE;
    }

    static gboolean on_drag_drop(GtkWidget*, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
        if (!carries_files(ctx)) return FALSE;
        gtk_drag_finish(ctx, TRUE, FALSE, time);
        return TRUE;
    }

    Window& window_;
    WebViewOptions options_;
    WebKitWebView* view_ = nullptr;
    std::optional<std::string> committed_;  // the main frame's document
    std::vector<std::string> by_frame_;
    bool refused_main_load_ = false;  // the main frame's load in progress was refused
    // A frame inside the top document has (had) a document of its own.
    bool framed_ = false;
    std::uint64_t generation_ = 0;  // top documents committed
    // The top document in whose time a window request was last dropped
    // (none yet: a number no generation reaches).
    std::uint64_t dropped_window_generation_ = ~std::uint64_t{0};
    std::vector<TopQuestion*> asking_;
    GCancellable* counts_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;  // with the page channel
};

gboolean on_download_destination(WebKitDownload* d, gchar* suggested, gpointer data) {
    auto* st = static_cast<DownloadState*>(data);
    const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
    std::filesystem::path base = dir ? dir : g_get_home_dir();
    gchar* name = g_path_get_basename(suggested && *suggested ? suggested : "download");
    DownloadEvent ev{DownloadEvent::Kind::Requested, st->url, base / name, std::nullopt, false};
    g_free(name);
    st->hook(ev);
    gchar* uri = ev.destination.empty() ? nullptr : g_filename_to_uri(ev.destination.c_str(), nullptr, nullptr);
    if (!uri) {
        webkit_download_cancel(d);
        return TRUE;
    }
    webkit_download_set_destination(d, uri);
    g_free(uri);
    st->path = ev.destination;
    return TRUE;
}

void on_download_created(WebKitDownload*, gchar* uri, gpointer data) {
    if (auto p = path_of_file_uri(uri)) static_cast<DownloadState*>(data)->path = *p;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<DownloadState*>(data)->failed = true; }

void on_download_finished(WebKitDownload*, gpointer data) {
    auto* st = static_cast<DownloadState*>(data);
    DownloadEvent ev{DownloadEvent::Kind::Finished, st->url, {}, st->path, !st->failed};
    auto hook = st->hook;
    hook(ev);
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
    WebKitWebView* raw = webkit_download_get_web_view(download);
    WebKitView* view = raw ? view_of(raw) : nullptr;
    if (!view || !view->options().on_download) return;  // WebKit's own handling
    auto* state = new DownloadState{view->options().on_download, "", std::nullopt, false};
    if (WebKitURIRequest* req = webkit_download_get_request(download)) {
        const char* uri = webkit_uri_request_get_uri(req);
        state->url = uri ? uri : "";
    }
    g_object_set_data_full(
        G_OBJECT(download), "quarnel-download", state, +[](gpointer p) { delete static_cast<DownloadState*>(p); });
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_download_destination), state);
    g_signal_connect(download, "created-destination", G_CALLBACK(on_download_created), state);
    g_signal_connect(download, "failed", G_CALLBACK(on_download_failed), state);
    g_signal_connect(download, "finished", G_CALLBACK(on_download_finished), state);
}

// Readies a web context of ours before anything runs in it: our download
// handling, the asset scheme, and our module in its web processes, with
// shared memory on or off.
void prepare_context(WebKitWebContext* ctx, bool shared_memory) {
    g_signal_connect(ctx, "download-started", G_CALLBACK(on_download_started), nullptr);
    webkit_web_context_register_uri_scheme(ctx, kAssetScheme, serve_asset, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
    webkit_security_manager_register_uri_scheme_as_secure(security, kAssetScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kAssetScheme);
    if (const auto& folder = extension_folder()) {
        webkit_web_context_set_web_extensions_directory(ctx, folder->c_str());
        GVariantDict settings;
        g_variant_dict_init(&settings, nullptr);
        g_variant_dict_insert(&settings, "shared-memory", "b", shared_memory);
        webkit_web_context_set_web_extensions_initialization_user_data(ctx, g_variant_dict_end(&settings));
    }
}

// The web context of the views with shared memory. WebKitGTK 2.50 gives a
// cross-origin-isolated document a web process of its own, but turns
// SharedArrayBuffer on in no process (only its Cocoa port does so in such a
// process), and no feature or setting does; JavaScriptCore's option turns
// it on for a whole process, and has to be set before the process's first
// page is created. A web process's environment is the client's at the
// moment WebKit starts it, which the client neither chooses nor hears of
// before (initialize-web-extensions is emitted once the process runs), so
// the option is set by our module, in the processes of this context alone:
// every process here is started for one of its views. Which of them is an
// isolated one, WebKit does not say before the process's first page, when
// it is too late to choose; so each one has it. Its frames of other origins
// share the page's process: WebKit's site isolation (a feature, unstable in
// 2.50) never finishes loading a page with a frame of another site here.
WebKitWebContext* shared_memory_context() {
    static WebKitWebContext* context = [] {
        WebKitWebContext* ctx = webkit_web_context_new_with_website_data_manager(
            webkit_web_context_get_website_data_manager(web_context()));
        prepare_context(ctx, true);
        return ctx;
    }();
    return context;
}

}  // namespace

void use_mock_capture_devices(bool on) { g_mock_capture = on; }

void start_web_process(bool shared_memory) {
    WebKitWebView*& started = g_started[shared_memory ? 1 : 0];
    if (started) return;
    WebKitWebContext* context = shared_memory ? shared_memory_context() : web_context();
    // A view starts its process with its first load, also outside a window.
    started = WEBKIT_WEB_VIEW(g_object_ref_sink(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr)));
    webkit_web_view_load_uri(started, "about:blank");
}

std::string asset_url(std::string_view key) {
    std::string url = std::string(kAssetScheme) + "://" + std::string(kAssetHost);
    if (!key.starts_with('/')) url += '/';
    url += key;
    return url;
}

WebKitWebContext* web_context() {
    static WebKitWebContext* context = [] {
        WebKitWebContext* ctx = webkit_web_context_get_default();
        prepare_context(ctx, false);
        return ctx;
    }();
    return context;
}

void register_asset_scheme(const AppInfo& info) {
    AssetTable& table = asset_table();
    table.assets = info.assets;
    table.csp = info.csp;
    web_context();  // registers the scheme, as the other context does when it is made
}

PageChannel new_page_channel() {
    gchar* id = g_uuid_string_random();
    PageChannel channel{id};
    g_free(id);
    return channel;
}

std::string page_channel_sender(const PageChannel& channel) {
    return R"JS((function () {
  const doc = document;
  const dispatch = EventTarget.prototype.dispatchEvent;
  const Message = CustomEvent;
  const type = )JS" +
           text::json_quote(channel_event_type(channel)) + R"JS(;
  return function (text) {
    if (typeof text === "string") dispatch.call(doc, new Message(type, { detail: text }));
  };
})())JS";
}

std::optional<std::string> decode_asset(const AppInfo& info, std::string_view key) {
    const Asset* asset = info.asset(key);
    if (!asset) return std::nullopt;
    return decode(*asset);
}

std::expected<Window*, std::string> create_webview_window(App& app, const WindowOptions& window, WebViewOptions view) {
    register_asset_scheme(app.info());
    WebKitWebView* related = nullptr;
    if (view.share_process_with) {
        Window* other = app.window(*view.share_process_with);
        if (other && other->webview()) related = other->webview()->raw();
        // A view with shared memory never joins a process without, nor the
        // other way round.
        if (related && webkit_web_view_get_context(related) != WebKitView::context_of(view)) related = nullptr;
    }
    WindowOptions hidden = window;
    hidden.visible = false;
    auto created = app.create_window(hidden);
    if (!created) return created;
    Window* w = *created;
    auto impl = std::make_unique<WebKitView>(*w, std::move(view));
    GtkWidget* widget = impl->build(related);
    gtk_container_add(GTK_CONTAINER(w->gtk()), widget);
    WebKitView* raw = impl.get();
    w->set_webview(std::move(impl));
    raw->load();
    if (window.visible) w->show();
    return w;
}

}  // namespace quarnel::platform
