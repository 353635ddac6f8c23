// A loopback HTTP/1.1 server for tests that answers with whatever bytes a
// handler writes: exact heads, garbage, pauses, stalls, bodies without a
// length. Each connection is read up to the end of its request (head and a
// Content-Length body) and then handed to the handler on a thread of its own;
// the connection closes when the handler returns. Optionally TLS with a
// certificate of the test's own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

typedef struct _GIOStream GIOStream;

namespace quarnel::testing {

class HttpStandin {
public:
    struct Request {
        std::string method, target;  // "POST", "/api/crash-logs?x=1"
        std::string head;            // the whole head, request line and blank line included
        std::string body;
        // The value of the first header of that name (case-insensitive).
        std::optional<std::string> header(std::string_view name) const;
    };

    class Conn {
    public:
        explicit Conn(GIOStream* stream, const std::atomic<bool>& stopping) : stream_(stream), stopping_(stopping) {}
        // False once the peer is gone.
        bool write(std::string_view bytes);
        // Waits, but gives up as soon as the server stops; false then.
        bool pause(std::chrono::milliseconds d) const;
        bool stopping() const { return stopping_.load(); }

    private:
        GIOStream* stream_;
        const std::atomic<bool>& stopping_;
    };

    using Handler = std::function<void(const Request&, Conn&)>;

    struct Options {
        // Serve TLS with this certificate and key (PEM files).
        std::optional<std::pair<std::filesystem::path, std::filesystem::path>> tls;
        // Listen on this port of 127.0.0.1 (0: one the system picks).
        std::uint16_t port = 0;
    };

    explicit HttpStandin(Handler handler) : HttpStandin(std::move(handler), Options{}) {}
    HttpStandin(Handler handler, Options options);
    ~HttpStandin();
    HttpStandin(const HttpStandin&) = delete;
    HttpStandin& operator=(const HttpStandin&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path ("https" with TLS).
    std::string url(std::string_view path = "/") const;
    std::vector<Request> requests() const;

private:
    void serve();
    void handle(int fd);

    Handler handler_;
    Options options_;
    void* certificate_ = nullptr;  // GTlsCertificate
    int fd_ = -1, port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// A whole response: status line with the reason, the headers given, a
// Content-Length for the body, then the body.
std::string http_response(int status, std::string_view reason, std::string_view body = {},
                          const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace quarnel::testing
