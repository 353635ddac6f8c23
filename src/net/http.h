// A blocking HTTP client for worker threads, on libsoup.
//
// Each client runs libsoup on a private main context that it pushes as the
// thread default while it works: a client belongs to the thread that created
// it and must be used and destroyed there. A call blocks the calling thread
// until the exchange is over; the callbacks of a Receive run on that thread,
// inside the call. Another thread can end a call early with a Cancel.
//
// TLS is verified against the system's roots (or the certificates of
// Options::trust_file), proxies come from the environment (libsoup's default
// resolver), and the body arrives as the server sent it (no content decoding:
// lengths and progress count the bytes on the wire).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GCancellable GCancellable;

namespace quarnel::http {

struct Header {
    std::string name, value;
};

struct Request {
    std::string method = "GET";
    std::string url;  // http or https, with a host
    // Sent in this order, after "Host" (always first, naming the URL's
    // server); a "Content-Length" listed here is sent at its place with the
    // body's length, a listed "Host" is not sent. Headers that libsoup adds
    // (a Content-Length not listed, "Connection: Keep-Alive" unless a
    // Connection header is listed) follow. libsoup writes the headers it
    // knows by name (Host, Content-Type, Content-Length, User-Agent,
    // Connection, Accept, ...) before any others, each group in this order.
    std::vector<Header> headers;
    std::string body;
    bool follow_redirects = false;
};

struct Response {
    std::uint16_t status = 0;
    std::string reason;
    std::vector<Header> headers;
    // The body's length when the server gave one.
    std::optional<std::uint64_t> content_length;
    // The URL that answered (after redirects).
    std::string url;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(std::string_view name) const;
};

enum class ErrorKind {
    BadRequest,   // the request cannot be sent (URL, method)
    Connect,      // name lookup or connection failed
    Tls,          // TLS failed (certificate, handshake)
    Timeout,      // connecting or a read or write took too long
    Cancelled,    // a Cancel ended the call
    BadResponse,  // no readable response head arrived
    TooLarge,     // the body is longer than the limit
    Refused,      // a callback of the Receive refused to go on
    Io,           // any other failure while the exchange ran
};

struct Error {
    ErrorKind kind;
    std::string message;
};

struct Options {
    // Until the first connection of a call stands, TLS handshake included
    // (the connections of redirects have only the I/O time-out).
    std::chrono::seconds connect_timeout{10};
    // Each read or write that waits longer fails ("Socket I/O timed out").
    std::chrono::seconds io_timeout{20};
    // PEM certificates to trust in place of the system's roots (tests).
    std::optional<std::filesystem::path> trust_file;
    // The User-Agent of every request; none when empty.
    std::string user_agent;
};

// Ends a call that is running on another thread; cancel() may be called from
// any thread, before or during the call, and sticks.
class Cancel {
public:
    Cancel();
    ~Cancel();
    Cancel(const Cancel&) = delete;
    Cancel& operator=(const Cancel&) = delete;

    void cancel() const;
    bool cancelled() const;
    GCancellable* gobj() const { return cancellable_; }

private:
    GCancellable* cancellable_;
};

// What happens with the response.
struct Receive {
    // Called once with the head, before any of the body; an error ends the
    // exchange there (kind Refused) and the body is not read.
    std::function<std::expected<void, std::string>(const Response&)> head;
    // Called with each piece of the body, in order; without it the body is
    // not read. An error ends the exchange (kind Refused).
    std::function<std::expected<void, std::string>(std::string_view)> chunk;
    // The most body bytes accepted; a longer body (or a longer announced
    // length) fails with TooLarge.
    std::uint64_t limit = 1024 * 1024;
    const Cancel* cancel = nullptr;
};

class Client {
public:
    static std::expected<std::unique_ptr<Client>, Error> create(const Options& options = {});
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the request and receives the response as the Receive says; gives
    // the head.
    std::expected<Response, Error> send(const Request& request, const Receive& receive = {});

    // Sends the request and collects the body, at most `limit` bytes.
    struct Full {
        Response response;
        std::string body;
    };
    std::expected<Full, Error> fetch(const Request& request, std::uint64_t limit, const Cancel* cancel = nullptr);

    struct Impl;

private:
    explicit Client(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarnel::http
