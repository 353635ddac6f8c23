// The splash page: proves that the game site answers from this web view,
// reports the view's user agent and the site's live version to the client,
// and shows the status lines and errors the client sends.
//
// The client's configuration arrives as window.__BOOT_CFG__ (set before this
// script runs); commands go to the client by navigating to "<scheme>://...".
(function () {
  "use strict";

  var DEFAULT_ORIGIN = "https://vexa.example";
  var DEFAULT_HOST = "vexa.example";
  var DEFAULT_SCHEME = "vexacmd";
  var DEFAULT_TIMEOUT_MS = 12000;

  var TEXT_CONNECTING = "Connecting\u2026";
  var TEXT_RECONNECTING = "Reconnecting\u2026";
  var TEXT_LOADING = "Loading Quarnel\u2026";
  var TITLE_UNREACHABLE = "Can\u2019t reach the servers";
  var MESSAGE_UNREACHABLE = "Check your internet connection, then try again. If you use a VPN, a proxy " +
    "or strict DNS filtering, that can block the connection too.";
  var TITLE_TIMEOUT = "The servers aren\u2019t responding";
  var TITLE_ERROR = "Something went wrong";
  var MESSAGE_ERROR = "Unknown error";

  function byId(id) { return document.getElementById(id); }

  function filled(value) {
    return value !== undefined && value !== null && value !== "";
  }

  // Configuration, read once.
  var cfg = window.__BOOT_CFG__;
  if (!cfg || typeof cfg !== "object") cfg = {};
  var origin = typeof cfg.origin === "string" && cfg.origin !== "" ? cfg.origin : DEFAULT_ORIGIN;
  var scheme = filled(cfg.scheme) ? String(cfg.scheme) : DEFAULT_SCHEME;
  var timeoutMs = filled(cfg.timeoutMs) && isFinite(Number(cfg.timeoutMs)) ? Number(cfg.timeoutMs) : DEFAULT_TIMEOUT_MS;
  var builtVersion = filled(cfg.version) ? String(cfg.version) : "";

  var attempts = 0;
  var settled = false;
  var liveVersion = null;

  var body = document.body;
  var bar = byId("bar");
  var statusLine = byId("status");

  function send(command) {
    try {
      window.location.href = scheme + "://" + command;
    } catch (e) {
      // The client never sees it; nothing else to do.
    }
  }

  function setStatus(text) {
    statusLine.textContent = text;
  }

  function showVersion() {
    var text = "";
    if (liveVersion && builtVersion && liveVersion !== builtVersion) {
      text = "v" + liveVersion + " \u00b7 build " + builtVersion;
    } else if (liveVersion || builtVersion) {
      text = "v" + (liveVersion || builtVersion);
    }
    byId("version").textContent = text;
  }

  function hostOf(text) {
    try {
      return new URL(text).host;
    } catch (e) {
      return text;
    }
  }

  function showFailure(title, message) {
    settled = true;
    body.classList.add("failed");
    byId("fail-title").textContent = title;
    byId("fail-message").textContent = message;
  }

  function succeed() {
    if (settled) return;
    settled = true;
    bar.classList.add("done");
    setStatus(TEXT_LOADING);
    var command = "boot/ready?ua=" + encodeURIComponent(navigator.userAgent || "");
    if (liveVersion) command += "&sitever=" + encodeURIComponent(liveVersion);
    send(command);
  }

  function versionFrom(data) {
    if (!data || typeof data !== "object") return null;
    // "entries" only stands in for a missing "items", not for one of another type.
    var list = data.items !== undefined && data.items !== null ? data.items : data.entries;
    if (!Array.isArray(list) || list.length === 0) return null;
    var first = list[0];
    return first && first.version ? String(first.version) : null;
  }

  // The weaker check after the changelog failed: any answer at all will do.
  function fallbackProbe() {
    var controller = new AbortController();
    var timedOut = false;
    var timer = setTimeout(function () {
      timedOut = true;
      controller.abort();
    }, timeoutMs);
    fetch(origin + "/?_boot=" + Date.now(), {
      method: "HEAD",
      mode: "no-cors",
      cache: "no-store",
      redirect: "follow",
      signal: controller.signal
    }).then(function () {
      clearTimeout(timer);
      succeed();
    }, function () {
      clearTimeout(timer);
      if (settled) return;
      if (timedOut) {
        showFailure(TITLE_TIMEOUT, DEFAULT_HOST + " didn\u2019t answer within " + Math.round(timeoutMs / 1000) +
          " seconds. It may be under load, or something on your network is blocking it.");
      } else {
        showFailure(TITLE_UNREACHABLE, MESSAGE_UNREACHABLE);
      }
    });
  }

  function probe() {
    attempts += 1;
    body.classList.remove("failed");
    bar.classList.remove("done");
    setStatus(attempts === 1 ? TEXT_CONNECTING : TEXT_RECONNECTING);

    var controller = new AbortController();
    var timer = setTimeout(function () { controller.abort(); }, timeoutMs);
    fetch(origin + "/api/changelog", {
      mode: "cors",
      cache: "no-store",
      redirect: "follow",
      signal: controller.signal
    }).then(function (response) {
      if (!response.ok) throw new Error("HTTP " + response.status);
      return response.json();
    }).then(function (data) {
      clearTimeout(timer);
      var version = versionFrom(data);
      if (version) {
        liveVersion = version;
        showVersion();
      }
      succeed();
    }).catch(function () {
      clearTimeout(timer);
      if (settled) return;
      fallbackProbe();
    });
  }

  function retry() {
    settled = false;
    probe();
  }

  // What the client calls.
  window.__boot = {
    status: function (text) {
      setStatus(text === undefined || text === null ? "" : String(text));
    },
    error: function (message) {
      showFailure(TITLE_ERROR, filled(message) ? String(message) : MESSAGE_ERROR);
    }
  };

  byId("minimise").addEventListener("click", function () { send("boot/minimize"); });
  byId("close").addEventListener("click", function () { send("boot/quit"); });
  byId("retry").addEventListener("click", retry);
  byId("browser").addEventListener("click", function () { send("boot/browser"); });
  byId("quit").addEventListener("click", function () { send("boot/quit"); });
  byId("drag").addEventListener("mousedown", function (e) {
    if (e.button === 0) send("boot/drag");
  });

  document.addEventListener("keydown", function (e) {
    if (e.key === "Escape") {
      send("boot/quit");
    } else if (e.key === "Enter" && body.classList.contains("failed")) {
      e.preventDefault();
      retry();
    }
  });
  document.addEventListener("contextmenu", function (e) { e.preventDefault(); });
  document.addEventListener("dragover", function (e) { e.preventDefault(); });
  document.addEventListener("drop", function (e) { e.preventDefault(); });

  showVersion();
  byId("host").textContent = hostOf(origin);
  probe();
})();
