// The game page's desktop object, run by the game window in every top-level
// document before the page's own scripts. It gives the page
// window.vexaDesktop (alias window.__VEXA_DESKTOP__), whose calls reach the
// client as bridge commands on the window's page channel; it reports the web
// view's capabilities once per document, marks the root element with
// "is-desktop-client" and takes over a few gestures that would disturb the
// game.
//
// The four quoted placeholders below are replaced by string literals when the
// game window is built, and the fifth by the page channel's send function.
(function () {
  "use strict";
  const SCHEME = "@SCHEME@"; // eslint-disable-line no-unused-vars
  const VERSION = "@VERSION@";
  const PLATFORM = "@PLATFORM@";
  const MARK = "@MARK@"; // eslint-disable-line no-unused-vars

  if (window.vexaDesktop) return;

  // ---- the transport: each command, as the text after "vexacmd://", goes
  // on the page channel, in order and whole. The channel takes texts of any
  // length (a document title reaches the client cut at 1000 characters, so
  // titles no longer carry the object's commands; a page may still write
  // the marker into its title itself). Taken now, before the page's own
  // scripts could replace what it is made of.
  const sendText = "@SEND@";
  let reported = false;

  function send(command) {
    try {
      sendText(command);
    } catch (e) {
      // the command is dropped
    }
  }

  // Every member swallows its own errors: the page gets no value and no
  // exception back.
  function guarded(fn) {
    return function () {
      try {
        fn.apply(null, arguments);
      } catch (e) {
        // a rejected argument is dropped silently
      }
    };
  }

  function encodeCard(card) {
    if (card === null || typeof card !== "object") return null;
    const json = JSON.stringify(card);
    if (typeof json !== "string" || json.length > 2048) return null;
    const bytes = new TextEncoder().encode(json);
    let binary = "";
    for (let i = 0; i < bytes.length; i++) binary += String.fromCharCode(bytes[i]);
    return btoa(binary).replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
  }

  const desktop = {
    isDesktop: true,
    version: VERSION,
    platform: PLATFORM,
    toggleFullscreen: guarded(function () {
      send("app/fullscreen?mode=toggle");
    }),
    setFullscreen: guarded(function (on) {
      send("app/fullscreen?mode=" + (on ? "on" : "off"));
    }),
    minimize: guarded(function () {
      send("app/minimize");
    }),
    quit: guarded(function () {
      send("app/quit");
    }),
    openExternal: guarded(function (url) {
      if (typeof url === "string" && /^https?:\/\//i.test(url)) send("app/open?url=" + encodeURIComponent(url));
    }),
    pairKeltrim: guarded(function (token) {
      if (typeof token === "string" && /^[A-Za-z0-9_-]{16,3000}$/.test(token)) {
        send("steam/pair?token=" + encodeURIComponent(token));
      }
    }),
    steamGamedir: guarded(function (g) {
      if (typeof g === "string" && /^[A-Za-z0-9_]{1,32}$/.test(g)) send("steam/gamedir?g=" + encodeURIComponent(g));
    }),
    setPresence: guarded(function (card) {
      const encoded = encodeCard(card);
      if (encoded !== null) send("presence/set?p=" + encoded);
    }),
    clearPresence: guarded(function () {
      send("presence/clear");
    }),
    resumePresence: guarded(function () {
      send("presence/resume");
    }),
    setVolunteerRelay: guarded(function (on) {
      send("relay/set?on=" + (on ? "1" : "0"));
    }),
    relayStatus: guarded(function () {
      send("relay/status");
    }),
    showRelayConsent: guarded(function () {
      send("relay/consent");
    }),
  };
  try {
    Object.freeze(desktop);
  } catch (e) {
    // an unfrozen object still works
  }
  window.vexaDesktop = desktop;
  window.__VEXA_DESKTOP__ = desktop;

  // ---- the capability report, once per document.
  function errorText(e) {
    return e !== null && typeof e === "object" && typeof e.message === "string" ? e.message : String(e);
  }

  function reportProbeError(e) {
    try {
      send("app/diag?probe_error=" + encodeURIComponent(errorText(e)));
    } catch (ignored) {
      // nothing more to report
    }
  }

  function finishReport(deltas, t0) {
    const count = deltas.length;
    const fps = Math.round((count * 1000) / (performance.now() - t0));
    const sorted = deltas.slice().sort(function (a, b) {
      return a - b;
    });
    const median = sorted[count >> 1];
    const p99 = sorted[Math.min(count - 1, Math.floor(count * 0.99))];
    const max = sorted[count - 1];
    let hitches = 0;
    for (const d of deltas) if (d >= 1.5 * median) hitches++;

    let webgl2 = false;
    try {
      webgl2 = !!document.createElement("canvas").getContext("webgl2");
    } catch (e) {
      webgl2 = false;
    }
    const worklet =
      typeof AudioWorkletNode !== "undefined" &&
      typeof window.AudioContext === "function" &&
      "audioWorklet" in window.AudioContext.prototype;
    const pairs = [
      "wasm=" + (typeof WebAssembly === "object"),
      "sab=" + (typeof SharedArrayBuffer !== "undefined"),
      "isolated=" + (window.crossOriginIsolated === true),
      "worklet=" + worklet,
      "webgl2=" + webgl2,
      "raf_fps=" + fps,
      "raf_med_ms=" + median.toFixed(2),
      "raf_p99_ms=" + p99.toFixed(2),
      "raf_max_ms=" + max.toFixed(2),
      "raf_long=" + hitches + "/" + count,
      "dpr=" + (window.devicePixelRatio || 1),
    ];
    const query = pairs.join("&");

    if (navigator.permissions && typeof navigator.permissions.query === "function") {
      navigator.permissions.query({ name: "microphone" }).then(
        function (status) {
          send("app/diag?" + query + "&mic=" + status.state);
        },
        function () {
          send("app/diag?" + query + "&mic=unknown");
        }
      );
    } else {
      send("app/diag?" + query + "&mic=unsupported");
    }
  }

  function startReport() {
    if (reported) return;
    reported = true;
    try {
      const t0 = performance.now();
      const deltas = [];
      let previous = null;
      const frame = function (ts) {
        try {
          if (previous !== null) deltas.push(ts - previous);
          previous = ts;
          if (deltas.length < 300) {
            requestAnimationFrame(frame);
            return;
          }
          finishReport(deltas, t0);
        } catch (e) {
          reportProbeError(e);
        }
      };
      requestAnimationFrame(frame);
    } catch (e) {
      // no measurement, no report
    }
  }

  if (document.readyState === "complete") {
    startReport();
  } else {
    window.addEventListener("load", startReport, { once: true });
    setTimeout(startReport, 5000);
  }

  // ---- the marker class on the root element.
  function markRoot() {
    try {
      const root = document.documentElement;
      if (!root) return;
      const cls = root.getAttribute("class") || "";
      if (!cls.includes("is-desktop-client")) root.setAttribute("class", cls + " is-desktop-client");
    } catch (e) {
      // the page keeps its classes
    }
  }
  markRoot();
  document.addEventListener("DOMContentLoaded", markRoot);

  // ---- gestures that would otherwise disturb the game.
  document.addEventListener(
    "keydown",
    function (e) {
      if (e.defaultPrevented) return;
      if (e.key === "F11" || (e.altKey && (e.key === "Enter" || e.key === "Return"))) {
        e.preventDefault();
        e.stopPropagation();
        desktop.toggleFullscreen();
      }
    },
    true
  );
  document.addEventListener(
    "contextmenu",
    function (e) {
      const t = e.target;
      if (t && (t.isContentEditable || /^(input|textarea|select)$/i.test(t.tagName || ""))) return;
      e.preventDefault();
    },
    false
  );
  document.addEventListener(
    "wheel",
    function (e) {
      if (e.ctrlKey) e.preventDefault();
    },
    { capture: true, passive: false }
  );
  window.addEventListener(
    "dragover",
    function (e) {
      e.preventDefault();
    },
    false
  );
  window.addEventListener(
    "drop",
    function (e) {
      e.preventDefault();
    },
    false
  );
})();
