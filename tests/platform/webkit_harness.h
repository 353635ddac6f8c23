// In-process harness for web view tests: GTK on the virtual display with a
// home and a session bus of its own, an application handle without an event
// loop, a loopback HTTP server, and helpers that turn the main loop until a
// condition holds.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/config.h"
#include "platform/app.h"
#include "support/process.h"

typedef struct _WebKitWebView WebKitWebView;
typedef struct _SoupServer SoupServer;
typedef struct _SoupServerMessage SoupServerMessage;

namespace quarnel::testing {

// Once per test program: a temporary HOME (XDG folders inside it), a private
// session bus, no accessibility bus, then GTK. False without a display.
bool init_gui();

// Turns the default main context until the condition holds; false at the
// deadline.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s);
// Turns the main context for the time.
void run_for(std::chrono::milliseconds time);

// Evaluates JavaScript in the view's main frame and waits for its value as
// text (JSON.stringify-like for strings: the plain text). An exception comes
// back as "error: <message>".
std::string eval(WebKitWebView* view, const std::string& script, std::chrono::milliseconds timeout = 20s);

// Sends a key press and release (GDK key value) to the view, as the display
// would.
void press_key(WebKitWebView* view, unsigned keyval, unsigned modifiers = 0);
// Sends a mouse button press and release to the view at the point.
void click(WebKitWebView* view, unsigned button, double x, double y);

// An application handle with the build's context (tests may change it
// before the handle is made).
std::unique_ptr<platform::App> make_app(std::optional<platform::AppInfo> info = std::nullopt);

// A loopback HTTP server on the main context.
class TestServer {
public:
    struct Request {
        std::string method;
        std::string path;
        std::string query;
        std::string origin;      // the Origin header, when sent
        std::string user_agent;  // the User-Agent header
    };
    struct Response {
        int status = 200;
        std::string content_type = "application/json";
        std::string body;
        bool stall = false;                  // never answer
        std::chrono::milliseconds delay{0};  // answer after this long
        std::string location;                // a Location header, for a redirect
        // Further response headers.
        std::vector<std::pair<std::string, std::string>> headers;
    };
    using Handler = std::function<Response(const Request&)>;

    explicit TestServer(const std::string& address = "127.0.0.1");
    ~TestServer();
    TestServer(const TestServer&) = delete;

    int port() const { return port_; }
    // "http://<address>:<port>"
    std::string origin() const;
    // Answers requests for the path; a later call for the same path
    // replaces the earlier one.
    void on(const std::string& path, Handler handler);
    void on(const std::string& path, Response fixed);
    const std::vector<Request>& requests() const { return requests_; }
    std::size_t count(const std::string& method, const std::string& path) const;

private:
    static void serve(SoupServer*, SoupServerMessage* msg, const char* path, void* query, void* data);
    static void answer(SoupServerMessage* msg, const Response& resp);
    SoupServer* server_ = nullptr;
    std::string address_;
    int port_ = 0;
    std::map<std::string, Handler> handlers_;
    std::vector<Request> requests_;
    std::vector<SoupServerMessage*> stalled_;
};

}  // namespace quarnel::testing
