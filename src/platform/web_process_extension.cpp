// Our module in WebKit's web processes: WebKit loads it into every web
// process of the client's web contexts (webview.cpp names its folder, which
// holds nothing else), where it runs before any page does. It does two
// things there:
//
// - With "shared-memory" set in the context's initialisation data, it turns
//   on SharedArrayBuffer for the whole process: the constructor, and shared
//   memory going to workers and message ports. (Without it JavaScriptCore
//   2.50 still makes shared WebAssembly memory, whose buffer is a
//   SharedArrayBuffer, but sends it nowhere: DataCloneError.) It has to be
//   now: JavaScriptCore's options are frozen once the process has made its
//   first script runtime, which WebKit does before it creates the process's
//   first page (changing one later kills the process, checked with
//   WebKitGTK 2.50).
// - It keeps every frame inside a page from asking for media capture. The
//   client cannot tell a frame's request from the top document's (WebKitGTK
//   names neither the frame nor the origin of a request), so frames do not
//   get to ask: in each realm of a frame, before any of the frame's scripts
//   runs there, getUserMedia and getDisplayMedia of its MediaDevices are
//   replaced by ones that refuse. Every realm a frame can reach gets this,
//   the about:blank frames it makes included (their window objects are
//   cleared too, when first touched). The top document's realm, the only
//   one left as it is, is out of reach of frames of other origins; a frame
//   of the top document's own origin that calls it asks as the top
//   document, whose code it could run anyway.
#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* kFrameGuard = R"JS((function () {
  "use strict";
  if (typeof MediaDevices !== "function") return;
  const proto = MediaDevices.prototype;
  const refuse = function () {
    return Promise.reject(new DOMException("media capture is not allowed in frames", "NotAllowedError"));
  };
  for (const name of ["getUserMedia", "getDisplayMedia"]) {
    if (name in proto)
      Object.defineProperty(proto, name, { value: refuse, writable: false, configurable: false, enumerable: true });
  }
})();
)JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage*, WebKitFrame* frame, gpointer) {
    if (webkit_frame_is_main_frame(frame)) return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    if (!context) return;
    JSCValue* result = jsc_context_evaluate(context, kFrameGuard, -1);
    if (result) g_object_unref(result);
    g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension*,
                                                                               GVariant* settings) {
    gboolean shared_memory = FALSE;
    if (settings && g_variant_is_of_type(settings, G_VARIANT_TYPE_VARDICT))
        g_variant_lookup(settings, "shared-memory", "b", &shared_memory);
    if (shared_memory && !jsc_options_set_boolean("useSharedArrayBuffer", TRUE))
        g_warning("quarnel web process: SharedArrayBuffer could not be turned on");
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     nullptr);
}
