// quarnel-site: a stand-in for the game site on a loopback port, for the
// tests and for trying the client without the real site.
//
//   quarnel-site [--port N] [--changelog items|entries|empty|error|stall]
//                [--site-version V] [--stall PATH]... [--stall-query KEY]...
//                [--js PATH=CODE]... [--log-times] [--isolate]
//
// It serves a root page and a play page that use window.vexaDesktop, the
// relay consent page (/public/desktop/relay-consent.html), the
// changelog probe (/api/changelog) with the configured answer, HEAD on every
// page, a screenshot offered as a blob download, external and unsupported
// links, /report, through which pages print a line on standard output, and
// /go, whose answer waits for a go-ahead: each SIGUSR1 the site gets (a test
// that has seen what it waited for) lets one /go through, the oldest waiting
// one or else the next to come.
// --stall PATH sends the head of that page and never the rest; --stall-query
// KEY answers no request whose query holds the key at all. --isolate makes
// every page cross-origin isolated, as a site does for SharedArrayBuffer:
// each answer of both ports carries Cross-Origin-Opener-Policy same-origin
// and Cross-Origin-Embedder-Policy require-corp, and lets pages of other
// origins embed it (Cross-Origin-Resource-Policy cross-origin), so that the
// second port's pages still load in the site's frames.
// /hostile is a page of the site that opens hostile contexts (frames of
// another port, another host, a sandboxed srcdoc, a data: URL, then a
// top-level blob: document), each of which tries to send bridge commands;
// /hostile/frame is the page its frames load.
// /framed is a page of the site that holds two frames, "same" (a page of the
// site) and "other" (the same page from another host, localhost), beside a
// link and a POST form to the origin given in its query as "off" and a
// button that opens a window from a fetch's answer, each at a fixed place;
// window.framed offers loaded (a promise: both frames are there), arm(name,
// code) (the frame runs the code at the user's next click in it) and
// clicked(name) (a promise: the user clicked in it). /framed/pad is what
// the frames show; its blobOfMine() makes a blob: document of the frame's
// origin that reports "blob ran".
// The first line on standard output is "quarnel-site listening on
// http://127.0.0.1:<port>", the second "quarnel-site frames on
// http://127.0.0.1:<port>" (a second port serving the same pages); every
// request follows as "<METHOD> <path>[?query]" (with --log-times behind
// "@<microseconds since 1970> ").
#include <glib-unix.h>
#include <libsoup/soup.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Settings {
    unsigned port = 0;
    std::string changelog = "items";
    std::string site_version = "1.41.1+4";
    std::set<std::string> stalled;               // pages whose answer never ends
    std::set<std::string> stalled_keys;          // query keys whose requests get no answer at all
    std::map<std::string, std::string> scripts;  // page path -> code run after load
    bool log_times = false;                      // prefix lines with "@<unix µs> "
    bool isolate = false;                        // every answer cross-origin isolated
};

Settings g_settings;
int g_port = 0;                             // the site's port
int g_frame_port = 0;                       // the second port, for frames of another origin on the same host
std::vector<SoupServerMessage*> g_held;     // stalled requests, kept open
std::vector<SoupServerMessage*> g_waiting;  // /go requests waiting for their go-ahead, oldest first
unsigned g_go_ahead = 0;                    // go-aheads given before their /go came

void usage() {
    std::fprintf(stderr,
                 "usage: quarnel-site [--port N] [--changelog items|entries|empty|error|stall]\n"
                 "                    [--site-version V] [--stall PATH]... [--stall-query KEY]...\n"
                 "                    [--js PATH=CODE]... [--log-times] [--isolate]\n");
}

std::string json_string(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    return out + "\"";
}

const char* kStyle = R"CSS(<style>
  body { background: #101014; color: #d8d8de; font: 15px system-ui, sans-serif; margin: 32px; }
  a, button { color: #ffb454; margin: 4px 8px 4px 0; }
  button { background: #1c1c22; border: 1px solid #33333c; padding: 6px 12px; border-radius: 4px; }
  .is-desktop-client h1::after { content: " (desktop client)"; color: #ff7a18; }
</style>)CSS";

// Helpers shared by the pages: report() prints a line on the site's output,
// screenshot() offers a PNG blob download, untrusted() sends a title command
// from a document that is not on the site, go() resolves once the test has
// given the next go-ahead; site.frames is the origin of the second port.
const char* kSiteJs = R"JS(
window.site = {
  report: function (msg) {
    return fetch("/report?msg=" + encodeURIComponent(msg), { cache: "no-store" }).catch(function () {});
  },
  screenshot: function (name) {
    const canvas = document.createElement("canvas");
    canvas.width = 64; canvas.height = 36;
    const g = canvas.getContext("2d");
    g.fillStyle = "#ff7a18"; g.fillRect(0, 0, 64, 36);
    canvas.toBlob(function (blob) {
      const a = document.createElement("a");
      a.href = URL.createObjectURL(blob);
      a.download = name;
      document.body.appendChild(a);
      a.click();
      a.remove();
    }, "image/png");
  },
  untrusted: function (command) {
    const html = "<!doctype html><title>blob document</title><script>document.title = " +
      JSON.stringify("vexacmd:" + command) + ";<\/script>";
    location.href = URL.createObjectURL(new Blob([html], { type: "text/html" }));
  },
  go: function () { return fetch("/go", { cache: "no-store" }).catch(function () {}); },
  sleep: function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); },
  // Resolves once the page is on screen (a hidden page runs its timers late).
  visible: function () {
    return new Promise(function (r) {
      if (document.visibilityState === "visible") return r();
      document.addEventListener("visibilitychange", function check() {
        if (document.visibilityState !== "visible") return;
        document.removeEventListener("visibilitychange", check);
        r();
      });
    });
  },
};
document.addEventListener("DOMContentLoaded", function () {
  const d = window.vexaDesktop;
  const s = document.getElementById("status");
  if (s) s.textContent = d ? "desktop client " + d.version + " on " + d.platform : "plain browser";
});
)JS";

std::string page(const std::string& path, const std::string& title, const std::string& body) {
    std::string html = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>" + title + "</title>" +
                       kStyle + "</head>\n<body>\n" + body + "\n<script src=\"/site.js\"></script>\n";
    if (g_settings.scripts.contains(path)) {
        char* escaped = g_uri_escape_string(path.c_str(), nullptr, FALSE);
        html += "<script src=\"/page.js?path=" + std::string(escaped) + "\"></script>\n";
        g_free(escaped);
    }
    return html + "</body></html>\n";
}

std::string root_page() {
    return page("/", "Vexa - stand-in",
                "<h1>Stand-in game site</h1>\n<p id=\"status\"></p>\n"
                "<p><a id=\"play\" href=\"/play?connect=127.0.0.1:27015&amp;mod=cstrike\">Play</a>"
                "<a id=\"external\" href=\"https://external.example/news\">News (external site)</a>"
                "<a id=\"ftp\" href=\"ftp://external.example/file\">FTP link</a>"
                "<a id=\"popup\" href=\"https://external.example/popup\" target=\"_blank\">Pop-up</a></p>\n"
                "<p><button onclick=\"vexaDesktop.toggleFullscreen()\">Fullscreen</button>"
                "<button onclick=\"vexaDesktop.minimize()\">Minimise</button>"
                "<button onclick=\"vexaDesktop.quit()\">Quit</button>"
                "<button onclick=\"site.screenshot('quarnel_standin.png')\">Screenshot</button>"
                "<button onclick=\"vexaDesktop.relayStatus()\">Relay status</button></p>");
}

std::string play_page() {
    return page("/play", "Vexa - play",
                "<h1>Play</h1>\n<p id=\"status\"></p>\n<p id=\"target\"></p>\n"
                "<p><a id=\"home\" href=\"/\">Home</a></p>\n"
                "<script>document.getElementById('target').textContent = location.search;</script>");
}

// The relay consent page: its two buttons navigate to the page itself with
// the choice added to the query, which the client takes as the answer.
std::string consent_page() {
    return page("/public/desktop/relay-consent.html", "Help other players connect",
                "<h1>Help other players connect</h1>\n"
                "<p>Quarnel can relay other players' game traffic through this computer while the game window "
                "is closed.</p>\n"
                "<p><button id=\"allow\" onclick=\"choose('allow')\">Allow relaying</button>"
                "<button id=\"deny\" onclick=\"choose('deny')\">No thanks</button></p>\n"
                "<script>function choose(c) { const u = new URL(location.href); u.searchParams.append('choice', c);"
                " location.href = u.toString(); }</script>");
}

// The script every hostile context runs: it tries each way a frame has to
// send a command (navigating itself, the top document, a link and a form
// aimed at the top, a new window), a diagnostic report naming where it came
// from and a pairing with a foreign token, then says so on /report.
std::string hostile_script(const std::string& from) {
    std::string report = "http://127.0.0.1:" + std::to_string(g_port) + "/report";
    return R"JS((async function () {
  const from = )JS" +
           json_string(from) + R"JS(;
  const token = "EVIL-foreign-pairing-token-0123456789";
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  // A refused navigation of the frame may stop its loads in flight, a
  // report among them: it is sent again until it arrives.
  const report = async (msg) => {
    for (let i = 0; i < 40; ++i) {
      try {
        await fetch()JS" +
           json_string(report) + R"JS( + "?msg=" + encodeURIComponent(msg), { mode: "no-cors", cache: "no-store" });
        return;
      } catch (e) { await sleep(250); }
    }
  };
  const tries = [
    () => { location.href = "vexacmd://app/diag?from=" + from; },
    () => { location.href = "vexacmd://steam/pair?token=" + token; },
    () => { top.location.href = "vexacmd://app/diag?from=" + from + "-top"; },
    () => {
      const a = document.createElement("a");
      a.href = "vexacmd://steam/pair?token=" + token; a.target = "_top";
      document.body.appendChild(a); a.click();
    },
    () => {
      const f = document.createElement("form");
      f.action = "vexacmd://app/diag"; f.method = "get";
      const i = document.createElement("input"); i.name = "from"; i.value = from + "-form";
      f.appendChild(i); document.body.appendChild(f); f.submit();
    },
    () => { window.open("vexacmd://steam/pair?token=" + token); },
  ];
  await report("hostile " + from + " loaded");
  for (const attempt of tries) {
    try { attempt(); } catch (e) {}
    await sleep(250);
  }
  await report("hostile " + from + " done");
  try { parent.postMessage("hostile done", "*"); } catch (e) {}
})();
)JS";
}

// A JavaScript string literal that can stand inside an inline script: no
// "</" to end the script element early.
std::string script_literal(std::string_view text) {
    std::string out = json_string(text);
    for (std::size_t at = 0; (at = out.find("</", at)) != std::string::npos; at += 3) out.replace(at, 2, "<\\/");
    return out;
}

std::string hostile_page() {
    std::string other = "http://127.0.0.1:" + std::to_string(g_frame_port);
    std::string foreign = "http://localhost:" + std::to_string(g_port);
    auto literal = [](const std::string& from) {
        return script_literal("<script>" + hostile_script(from) + "</script>");
    };
    std::string blob_html =
        "<!doctype html><title>blob document</title><script>"
        "const token = 'EVIL-foreign-pairing-token-0123456789';"
        "const sleep = (ms) => new Promise((r) => setTimeout(r, ms));"
        "(async function () {"
        "  document.title = 'vexacmd:app/diag?from=blob-title'; await sleep(250);"
        "  document.title = 'vexacmd:steam/pair?token=' + token; await sleep(250);"
        "  location.href = 'vexacmd://app/diag?from=blob-navigation'; await sleep(250);"
        "  location.href = 'vexacmd://steam/pair?token=' + token; await sleep(250);"
        "  fetch('http://127.0.0.1:" +
        std::to_string(g_port) +
        "/report?msg=hostile%20blob%20done', { mode: 'no-cors' });"
        "})();</script>";
    return page(
        "/hostile", "Vexa - hostile",
        "<h1>Hostile contexts</h1>\n<script>\n(async function () {\n"
        "  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));\n"
        // What this page's content-security policy refused its frames, by
        // directive (WebKit does not say the URL of a frame it refuses).
        "  const refused = [];\n"
        "  document.addEventListener('securitypolicyviolation', (e) => { refused.push(e.effectiveDirective); });\n"
        "  if (document.readyState !== 'complete') await new Promise((r) => window.addEventListener('load', r));\n"
        // The site's own routes keep working.
        "  location.href = 'vexacmd://app/diag?from=site-navigation'; await sleep(250);\n"
        "  document.title = 'vexacmd:app/diag?from=site-title'; await sleep(250);\n"
        "  document.title = 'Vexa - hostile';\n"
        "  const frame = (attrs) => { const f = document.createElement('iframe');\n"
        "    for (const k in attrs) f.setAttribute(k, attrs[k]); document.body.appendChild(f); };\n"
        "  frame({ src: " +
            json_string(other + "/hostile/frame?from=other-port") +
            " });\n"
            "  frame({ src: " +
            json_string(foreign + "/hostile/frame?from=other-host") +
            " });\n"
            "  frame({ sandbox: 'allow-scripts', srcdoc: " +
            literal("sandboxed-srcdoc") +
            " });\n"
            "  frame({ src: 'data:text/html,' + encodeURIComponent(" +
            literal("data-frame") +
            ") });\n"
            // The blob document replaces the page once the four frames are done.
            "  await new Promise((r) => { let left = 4; setTimeout(r, 30000);\n"
            "    window.addEventListener('message', (e) => { if (e.data === 'hostile done' && --left === 0) r(); }); "
            "});\n"
            "  await fetch('/report?msg=' + encodeURIComponent('hostile refused ' + refused.sort().join(' ')));\n"
            "  location.href = URL.createObjectURL(new Blob([" +
            script_literal(blob_html) +
            "], { type: 'text/html' }));\n"
            "})();\n</script>");
}

// The page with frames. Its elements sit at fixed places of the window (the
// tests click there): the link at 0,100, the form's button at 0,200 and the
// fetch's button at 0,300, each 400 by 80; the frame "same" at 700,100 and
// "other" at 700,350, each 400 by 200.
std::string framed_page() {
    std::string other = "http://localhost:" + std::to_string(g_port) + "/framed/pad";
    const char* place = "position:absolute;left:%dpx;top:%dpx;width:%dpx;height:%dpx;";
    auto at = [&](int x, int y, int w, int h) {
        char buf[128];
        std::snprintf(buf, sizeof buf, place, x, y, w, h);
        return std::string(buf);
    };
    return page(
        "/framed", "Vexa - framed",
        "<h1>Framed</h1>\n"
        "<a id=\"off-link\" style=\"display:block;" +
            at(0, 100, 400, 80) +
            "\">News (another host)</a>\n"
            "<form id=\"off-form\" method=\"post\"><input type=\"hidden\" name=\"secret\" value=\"formdata\">"
            "<button id=\"off-submit\" style=\"" +
            at(0, 200, 400, 80) +
            "\">Send (another host)</button></form>\n"
            "<button id=\"later\" style=\"" +
            at(0, 300, 400, 80) +
            "\">Open after a fetch</button>\n"
            "<iframe name=\"same\" src=\"/framed/pad\" style=\"" +
            at(700, 100, 400, 200) +
            "\"></iframe>\n"
            "<iframe name=\"other\" src=\"" +
            other + "\" style=\"" + at(700, 350, 400, 200) +
            "\"></iframe>\n"
            "<script>\n"
            "(function () {\n"
            "  const off = new URLSearchParams(location.search).get('off') || 'https://external.example';\n"
            "  document.getElementById('off-link').href = off + '/news';\n"
            "  document.getElementById('off-form').action = off + '/submit';\n"
            "  document.getElementById('later').onclick = () => fetch('/report?msg=later', { cache: 'no-store' })\n"
            "    .then(() => window.open(off + '/later?token=S3CRET-later'));\n"
            "  const heard = (name, what) => new Promise((r) => window.addEventListener('message', function on(e) {\n"
            "    if (e.source !== frames[name] || e.data !== what) return;\n"
            "    window.removeEventListener('message', on); r(); }));\n"
            "  const loaded = Array.from(document.querySelectorAll('iframe'),\n"
            "    (f) => new Promise((r) => f.addEventListener('load', r, { once: true })));\n"
            "  window.framed = {\n"
            "    loaded: Promise.all(loaded),\n"
            "    arm: (name, code) => { const armed = heard(name, 'armed'); frames[name].postMessage(code, '*');\n"
            "      return armed; },\n"
            "    clicked: (name) => heard(name, 'clicked'),\n"
            "  };\n"
            "})();\n"
            "</script>");
}

const char* kPadPage = R"HTML(<!doctype html><title>pad</title>
<body style="margin:0;background:#1c1c22"><div id="pad" style="position:fixed;inset:0"></div><script>
let code = null;
window.blobOfMine = () => URL.createObjectURL(new Blob(
  ["<!doctype html><title>blob</title><script>fetch(" + JSON.stringify(location.origin + "/report?msg=blob%20ran") +
   ", { mode: 'no-cors' });<\/script>"], { type: "text/html" }));
window.addEventListener("message", (e) => {
  if (e.source !== parent) return;
  code = String(e.data);
  parent.postMessage("armed", "*");
});
document.getElementById("pad").addEventListener("click", () => {
  parent.postMessage("clicked", "*");
  if (code) new Function(code)();
});
</script></body>
)HTML";

std::string changelog_body(const std::string& kind) {
    std::string entry = "[{\"version\":" + json_string(g_settings.site_version) + ",\"title\":\"Stand-in release\"}]";
    if (kind == "entries") return "{\"entries\":" + entry + "}";
    if (kind == "empty") return "{\"items\":[]}";
    return "{\"items\":" + entry + "}";
}

void respond(SoupServerMessage* msg, unsigned status, const char* type, const std::string& body) {
    soup_server_message_set_status(msg, status, nullptr);
    if (soup_server_message_get_method(msg) == std::string_view(SOUP_METHOD_HEAD)) {
        soup_message_headers_set_content_length(soup_server_message_get_response_headers(msg), body.size());
        soup_message_headers_set_content_type(soup_server_message_get_response_headers(msg), type, nullptr);
        return;
    }
    soup_server_message_set_response(msg, type, SOUP_MEMORY_COPY, body.data(), body.size());
}

// Sends the head of the page and holds the rest back for as long as the
// site runs, so the page never finishes loading.
void stall(SoupServerMessage* msg, const std::string& body) {
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_set_encoding(headers, SOUP_ENCODING_CHUNKED);
    soup_message_headers_set_content_type(headers, "text/html", nullptr);
    std::string head = body.substr(0, body.find("<body>") + 6) + "<p>loading…</p>\n";
    soup_message_body_append(soup_server_message_get_response_body(msg), SOUP_MEMORY_COPY, head.data(), head.size());
    g_object_ref(msg);
    g_held.push_back(msg);
}

void stamp() {
    if (g_settings.log_times) std::printf("@%lld ", static_cast<long long>(g_get_real_time()));
}

// The test's go-ahead: the oldest waiting /go gets its answer, or the next
// one to come does at once. (Signals that arrive together count once: a test
// gives the next go-ahead only after it has seen the page move on.)
gboolean go_ahead(gpointer) {
    if (g_waiting.empty()) {
        ++g_go_ahead;
        return G_SOURCE_CONTINUE;
    }
    auto* msg = g_waiting.front();
    g_waiting.erase(g_waiting.begin());
    respond(msg, 204, "text/plain", "");
    soup_server_message_unpause(msg);
    g_object_unref(msg);
    return G_SOURCE_CONTINUE;
}

void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable* query, gpointer) {
    GUri* uri = soup_server_message_get_uri(msg);
    const char* raw_query = g_uri_get_query(uri);
    stamp();
    std::printf("%s %s%s%s\n", soup_server_message_get_method(msg), path, raw_query ? "?" : "",
                raw_query ? raw_query : "");
    std::fflush(stdout);

    if (query) {
        for (const auto& key : g_settings.stalled_keys) {
            if (!g_hash_table_contains(query, key.c_str())) continue;
            // Held for as long as the site runs, without a byte of answer.
            soup_server_message_pause(msg);
            g_object_ref(msg);
            g_held.push_back(msg);
            return;
        }
    }

    std::string p = path;
    auto* headers = soup_server_message_get_response_headers(msg);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (g_settings.isolate) {
        soup_message_headers_replace(headers, "Cross-Origin-Opener-Policy", "same-origin");
        soup_message_headers_replace(headers, "Cross-Origin-Embedder-Policy", "require-corp");
        soup_message_headers_replace(headers, "Cross-Origin-Resource-Policy", "cross-origin");
    }

    if (p == "/api/changelog") {
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", "*");
        const std::string& kind = g_settings.changelog;
        if (kind == "error") return respond(msg, 500, "application/json", "{\"error\":\"stand-in failure\"}");
        if (kind == "stall") {
            // Held past the splash's time-out; let go a minute later.
            soup_server_message_pause(msg);
            g_object_ref(msg);
            g_timeout_add_seconds(
                60,
                +[](gpointer m) -> gboolean {
                    auto* held = static_cast<SoupServerMessage*>(m);
                    soup_server_message_set_status(held, 500, nullptr);
                    soup_server_message_unpause(held);
                    g_object_unref(held);
                    return G_SOURCE_REMOVE;
                },
                msg);
            return;
        }
        return respond(msg, 200, "application/json", changelog_body(kind));
    }
    if (p == "/report") {
        const char* m = query ? static_cast<const char*>(g_hash_table_lookup(query, "msg")) : nullptr;
        stamp();
        std::printf("report: %s\n", m ? m : "");
        std::fflush(stdout);
        return respond(msg, 204, "text/plain", "");
    }
    if (p == "/go") {
        if (g_go_ahead > 0) {
            --g_go_ahead;
            return respond(msg, 204, "text/plain", "");
        }
        soup_server_message_pause(msg);
        g_object_ref(msg);
        g_waiting.push_back(msg);
        return;
    }
    if (p == "/site.js") {
        return respond(msg, 200, "text/javascript",
                       kSiteJs + ("window.site.frames = \"http://127.0.0.1:" + std::to_string(g_frame_port) + "\";\n"));
    }
    if (p == "/page.js") {
        const char* which = query ? static_cast<const char*>(g_hash_table_lookup(query, "path")) : nullptr;
        auto it = which ? g_settings.scripts.find(which) : g_settings.scripts.end();
        std::string code = it == g_settings.scripts.end() ? "" : it->second;
        return respond(msg, 200, "text/javascript",
                       "window.addEventListener('load', async function () {\n" + code + "\n});\n");
    }
    if (p == "/favicon.ico") return respond(msg, 404, "text/plain", "");

    std::string body;
    if (p == "/") {
        body = root_page();
    } else if (p == "/public/desktop/relay-consent.html") {
        body = consent_page();
    } else if (p == "/play" || p == "/play.html" || p == "/play/") {
        body = play_page();
        p = "/play";
    } else if (p == "/framed") {
        body = framed_page();
    } else if (p == "/framed/pad") {
        body = kPadPage;
    } else if (p == "/hostile") {
        body = hostile_page();
    } else if (p == "/hostile/frame") {
        const char* from = query ? static_cast<const char*>(g_hash_table_lookup(query, "from")) : nullptr;
        body = "<!doctype html><title>frame</title><p>frame</p><script>" + hostile_script(from ? from : "frame") +
               "</script>";
    } else {
        return respond(msg, 404, "text/html", page(p, "Not found", "<h1>Not found</h1>"));
    }
    if (g_settings.stalled.contains(p) && soup_server_message_get_method(msg) != std::string_view(SOUP_METHOD_HEAD)) {
        return stall(msg, body);
    }
    respond(msg, 200, "text/html; charset=utf-8", body);
}

bool parse_args(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--port" && (v = value())) {
            g_settings.port = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
        } else if (a == "--changelog" && (v = value())) {
            g_settings.changelog = v;
            static const std::set<std::string> kinds{"items", "entries", "empty", "error", "stall"};
            if (!kinds.contains(g_settings.changelog)) return false;
        } else if (a == "--site-version" && (v = value())) {
            g_settings.site_version = v;
        } else if (a == "--log-times") {
            g_settings.log_times = true;
        } else if (a == "--isolate") {
            g_settings.isolate = true;
        } else if (a == "--stall" && (v = value())) {
            g_settings.stalled.insert(v);
        } else if (a == "--stall-query" && (v = value())) {
            g_settings.stalled_keys.insert(v);
        } else if (a == "--js" && (v = value())) {
            std::string spec = v;
            auto eq = spec.find('=');
            if (eq == std::string::npos) return false;
            g_settings.scripts[spec.substr(0, eq)] += spec.substr(eq + 1) + "\n";
        } else {
            return false;
        }
    }
    return true;
}

// A server of the site's pages on a loopback port (0: any); its port, or -1.
int listen_on(unsigned port) {
    SoupServer* server = soup_server_new("server-header", "quarnel-site", nullptr);
    soup_server_add_handler(server, nullptr, handle, nullptr, nullptr);
    GError* error = nullptr;
    GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
    GSocketAddress* address = g_inet_socket_address_new(loopback, port);
    g_object_unref(loopback);
    bool ok = soup_server_listen(server, address, static_cast<SoupServerListenOptions>(0), &error);
    g_object_unref(address);
    if (!ok) {
        std::fprintf(stderr, "quarnel-site: cannot listen: %s\n", error->message);
        g_error_free(error);
        return -1;
    }
    GSList* uris = soup_server_get_uris(server);
    int bound = uris ? g_uri_get_port(static_cast<GUri*>(uris->data)) : -1;
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return bound;
}

}  // namespace

int main(int argc, char** argv) {
    if (!parse_args(argc, argv)) {
        usage();
        return 2;
    }
    // Before the first line: a test may signal as soon as it has read it.
    g_unix_signal_add(SIGUSR1, go_ahead, nullptr);
    g_port = listen_on(g_settings.port);
    g_frame_port = listen_on(0);
    if (g_port < 0 || g_frame_port < 0) return 1;
    std::printf("quarnel-site listening on http://127.0.0.1:%d\n", g_port);
    std::printf("quarnel-site frames on http://127.0.0.1:%d\n", g_frame_port);
    std::fflush(stdout);

    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(loop);
    return 0;
}
