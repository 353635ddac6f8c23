window.sawInit = typeof window.__INIT === "string" ? window.__INIT : "none";
window.violations = [];
document.addEventListener("securitypolicyviolation", function (e) { window.violations.push(e.blockedURI); });
window.probe = function (url) {
  window.probeResult = undefined;
  fetch(url, { cache: "no-store" }).then(function (r) { window.probeResult = "ok " + r.status; },
                                         function () { window.probeResult = "refused"; });
};
