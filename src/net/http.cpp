#include "net/http.h"

#include <libsoup/soup.h>

#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fatal.h"
#include "base/text.h"
#include "net/context_scope.h"

namespace quarnel::http {
namespace {

constexpr GUriFlags kUriFlags = static_cast<GUriFlags>(SOUP_HTTP_URI_FLAGS);
constexpr gsize kReadSize = 64 * 1024;

using net::ContextScope;

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<Header> headers_of(SoupMessageHeaders* headers) {
    std::vector<Header> out;
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name, *value;
    while (soup_message_headers_iter_next(&it, &name, &value)) out.push_back({name, value});
    return out;
}

// Puts the request headers in the caller's order just before the message
// goes out (again after a redirect): Host first, then the listed headers (a
// listed Content-Length with the body's length), then those libsoup added.
struct HeaderOrder {
    const std::vector<Header>* listed;

    static void on_starting(SoupMessage* msg, gpointer data) {
        const auto& listed = *static_cast<HeaderOrder*>(data)->listed;
        SoupMessageHeaders* headers = soup_message_get_request_headers(msg);
        std::vector<Header> rest = headers_of(headers), out;
        auto move_all = [&](std::string_view name) {
            for (auto it = rest.begin(); it != rest.end();) {
                if (iequals(it->name, name)) {
                    out.push_back(std::move(*it));
                    it = rest.erase(it);
                } else {
                    ++it;
                }
            }
        };
        move_all("Host");
        for (const auto& h : listed) move_all(h.name);
        for (auto& h : rest) out.push_back(std::move(h));
        soup_message_headers_clear(headers);
        for (const auto& h : out) soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
    }
};

struct Exchange {
    GMainContext* ctx = nullptr;
    GCancellable* cancellable = nullptr;  // this exchange's own
    GSource* connect_timer = nullptr;
    bool connect_timed_out = false;
    std::chrono::seconds connect_timeout{};

    void disarm() {
        if (connect_timer) {
            g_source_destroy(connect_timer);
            g_source_unref(connect_timer);
            connect_timer = nullptr;
        }
    }

    // Iterates the context until the flag is set.
    void wait(const bool& done) const {
        while (!done) g_main_context_iteration(ctx, TRUE);
    }

    Error error_from(GError* e, bool head_seen) {
        ErrorKind kind = kind_of(e, head_seen);
        std::string message = text::take_error(e);
        if (kind == ErrorKind::Cancelled) {
            // Our own cancellable: either the connect timer or a Cancel.
            if (connect_timed_out)
                return {ErrorKind::Timeout, fmt::format("could not connect within {} s", connect_timeout.count())};
            return {ErrorKind::Cancelled, "cancelled"};
        }
        return {kind, std::move(message)};
    }

    static ErrorKind kind_of(GError* e, bool head_seen) {
        if (!e) return ErrorKind::Io;
        if (e->domain == G_TLS_ERROR) return ErrorKind::Tls;
        if (e->domain == G_RESOLVER_ERROR) return ErrorKind::Connect;
        if (e->domain == SOUP_SESSION_ERROR) return ErrorKind::BadResponse;
        if (e->domain == G_IO_ERROR) {
            switch (e->code) {
                case G_IO_ERROR_CANCELLED: return ErrorKind::Cancelled;
                case G_IO_ERROR_TIMED_OUT: return ErrorKind::Timeout;
                case G_IO_ERROR_CONNECTION_REFUSED:
                case G_IO_ERROR_HOST_UNREACHABLE:
                case G_IO_ERROR_NETWORK_UNREACHABLE:
                case G_IO_ERROR_HOST_NOT_FOUND:
                case G_IO_ERROR_PROXY_FAILED:
                case G_IO_ERROR_PROXY_AUTH_FAILED:
                case G_IO_ERROR_PROXY_NOT_ALLOWED:
                case G_IO_ERROR_PROXY_NEED_AUTH: return ErrorKind::Connect;
                case G_IO_ERROR_PARTIAL_INPUT:
                    // The peer ended the connection before a whole head.
                    return head_seen ? ErrorKind::Io : ErrorKind::BadResponse;
                default: break;
            }
        }
        return ErrorKind::Io;
    }
};

void on_network_event(SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer data) {
    if (event == G_SOCKET_CLIENT_COMPLETE) static_cast<Exchange*>(data)->disarm();
}

void on_wrote_headers(SoupMessage*, gpointer data) { static_cast<Exchange*>(data)->disarm(); }

void on_user_cancel(GCancellable*, gpointer data) {
    // Runs on the cancelling thread; the exchange's own cancellable is
    // thread-safe, and the operation it ends comes back on the context.
    g_cancellable_cancel(static_cast<Exchange*>(data)->cancellable);
}

struct SendResult {
    bool done = false;
    GInputStream* stream = nullptr;
    GError* error = nullptr;
};

struct ReadResult {
    bool done = false;
    gssize n = 0;
    GError* error = nullptr;
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
    for (const auto& h : headers) {
        if (iequals(h.name, name)) return h.value;
    }
    return std::nullopt;
}

Cancel::Cancel() : cancellable_(g_cancellable_new()) {}
Cancel::~Cancel() { g_object_unref(cancellable_); }
void Cancel::cancel() const { g_cancellable_cancel(cancellable_); }
bool Cancel::cancelled() const { return g_cancellable_is_cancelled(cancellable_); }

struct Client::Impl {
    GMainContext* ctx = nullptr;
    SoupSession* session = nullptr;
    std::thread::id owner = std::this_thread::get_id();
    Options options;

    ~Impl() {
        if (!ctx) return;
        g_main_context_push_thread_default(ctx);
        if (session) {
            soup_session_abort(session);
            g_object_unref(session);
        }
        while (g_main_context_iteration(ctx, FALSE)) {}
        g_main_context_pop_thread_default(ctx);
        g_main_context_unref(ctx);
    }

    void check_thread() const {
        if (std::this_thread::get_id() != owner) fatal::fail("an HTTP client was used off the thread that created it");
    }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

std::expected<std::unique_ptr<Client>, Error> Client::create(const Options& options) {
    auto impl = std::make_unique<Impl>();
    impl->options = options;
    impl->ctx = g_main_context_new();
    ContextScope scope(impl->ctx);

    GTlsDatabase* database = nullptr;
    if (options.trust_file) {
        GError* e = nullptr;
        database = g_tls_file_database_new(options.trust_file->c_str(), &e);
        if (!database)
            return std::unexpected(
                Error{ErrorKind::Tls, "could not load the trusted certificates: " + text::take_error(e)});
    }
    impl->session = SOUP_SESSION(g_object_new(
        SOUP_TYPE_SESSION, "timeout", static_cast<guint>(std::max<long>(1, options.io_timeout.count())), nullptr));
    if (database) {
        g_object_set(impl->session, "tls-database", database, nullptr);
        g_object_unref(database);
    }
    if (!options.user_agent.empty()) g_object_set(impl->session, "user-agent", options.user_agent.c_str(), nullptr);
    // Bodies arrive as sent: lengths, limits and progress count wire bytes.
    soup_session_remove_feature_by_type(impl->session, SOUP_TYPE_CONTENT_DECODER);
    return std::unique_ptr<Client>(new Client(std::move(impl)));
}

std::expected<Response, Error> Client::send(const Request& request, const Receive& receive) {
    Impl& s = *impl_;
    s.check_thread();
    ContextScope scope(s.ctx);

    GError* e = nullptr;
    GUri* uri = g_uri_parse(request.url.c_str(), kUriFlags, &e);
    if (!uri) return std::unexpected(Error{ErrorKind::BadRequest, text::take_error(e)});
    std::string scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    if (scheme != "http" && scheme != "https") {
        g_uri_unref(uri);
        return std::unexpected(Error{ErrorKind::BadRequest, "URL scheme not supported: " + scheme});
    }
    if (!host || !*host) {
        g_uri_unref(uri);
        return std::unexpected(Error{ErrorKind::BadRequest, "URL has no host"});
    }
    SoupMessage* msg = soup_message_new_from_uri(request.method.c_str(), uri);
    if (!msg) {
        g_uri_unref(uri);
        return std::unexpected(Error{ErrorKind::BadRequest, "could not build the request"});
    }
    bool has_body =
        !request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    if (has_body) {
        GBytes* bytes = g_bytes_new(request.body.data(), request.body.size());
        soup_message_set_request_body_from_bytes(msg, nullptr, bytes);
        g_bytes_unref(bytes);
    }
    SoupMessageHeaders* request_headers = soup_message_get_request_headers(msg);
    for (const auto& h : request.headers) {
        if (iequals(h.name, "Host") || iequals(h.name, "Content-Length")) continue;
        soup_message_headers_append(request_headers, h.name.c_str(), h.value.c_str());
    }
    g_uri_unref(uri);
    if (!request.follow_redirects) soup_message_add_flags(msg, SOUP_MESSAGE_NO_REDIRECT);

    Exchange ex;
    ex.ctx = s.ctx;
    ex.cancellable = g_cancellable_new();
    ex.connect_timeout = s.options.connect_timeout;
    ex.connect_timer = g_timeout_source_new(static_cast<guint>(s.options.connect_timeout.count() * 1000));
    g_source_set_callback(
        ex.connect_timer,
        +[](gpointer data) -> gboolean {
            auto* x = static_cast<Exchange*>(data);
            x->connect_timed_out = true;
            g_cancellable_cancel(x->cancellable);
            return G_SOURCE_CONTINUE;  // disarm() destroys it
        },
        &ex, nullptr);
    g_source_attach(ex.connect_timer, s.ctx);
    g_signal_connect(msg, "network-event", G_CALLBACK(on_network_event), &ex);
    g_signal_connect(msg, "wrote-headers", G_CALLBACK(on_wrote_headers), &ex);
    HeaderOrder order{&request.headers};
    g_signal_connect(msg, "starting", G_CALLBACK(HeaderOrder::on_starting), &order);
    gulong cancel_link = 0;
    if (receive.cancel) {
        cancel_link = g_cancellable_connect(receive.cancel->gobj(), G_CALLBACK(on_user_cancel), &ex, nullptr);
    }

    auto finish = [&](auto result) {
        if (cancel_link) g_cancellable_disconnect(receive.cancel->gobj(), cancel_link);
        ex.disarm();
        g_signal_handlers_disconnect_by_data(msg, &ex);
        g_signal_handlers_disconnect_by_data(msg, &order);
        g_object_unref(msg);
        g_object_unref(ex.cancellable);
        return result;
    };

    SendResult sent;
    soup_session_send_async(
        s.session, msg, G_PRIORITY_DEFAULT, ex.cancellable,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<SendResult*>(data);
            r->stream = soup_session_send_finish(SOUP_SESSION(source), result, &r->error);
            r->done = true;
        },
        &sent);
    ex.wait(sent.done);
    ex.disarm();
    if (!sent.stream) return finish(std::expected<Response, Error>(std::unexpected(ex.error_from(sent.error, false))));

    Response response;
    response.status = static_cast<std::uint16_t>(soup_message_get_status(msg));
    if (const char* reason = soup_message_get_reason_phrase(msg)) response.reason = reason;
    SoupMessageHeaders* rh = soup_message_get_response_headers(msg);
    response.headers = headers_of(rh);
    if (soup_message_headers_get_encoding(rh) == SOUP_ENCODING_CONTENT_LENGTH)
        response.content_length = static_cast<std::uint64_t>(soup_message_headers_get_content_length(rh));
    char* final_url = g_uri_to_string(soup_message_get_uri(msg));
    response.url = final_url;
    g_free(final_url);

    std::optional<Error> failure;
    if (receive.head) {
        if (auto ok = receive.head(response); !ok) failure = Error{ErrorKind::Refused, ok.error()};
    }
    if (!failure && receive.chunk) {
        if (response.content_length && *response.content_length > receive.limit) {
            failure = Error{ErrorKind::TooLarge, fmt::format("the body is larger than {} bytes", receive.limit)};
        }
        std::vector<char> buf(kReadSize);
        std::uint64_t total = 0;
        while (!failure) {
            ReadResult rr;
            g_input_stream_read_async(
                sent.stream, buf.data(), buf.size(), G_PRIORITY_DEFAULT, ex.cancellable,
                +[](GObject* source, GAsyncResult* result, gpointer data) {
                    auto* r = static_cast<ReadResult*>(data);
                    r->n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &r->error);
                    r->done = true;
                },
                &rr);
            ex.wait(rr.done);
            if (rr.n < 0) {
                failure = ex.error_from(rr.error, true);
                break;
            }
            if (rr.n == 0) break;
            total += static_cast<std::uint64_t>(rr.n);
            if (total > receive.limit) {
                failure = Error{ErrorKind::TooLarge, fmt::format("the body is larger than {} bytes", receive.limit)};
                break;
            }
            if (auto ok = receive.chunk(std::string_view(buf.data(), static_cast<std::size_t>(rr.n))); !ok)
                failure = Error{ErrorKind::Refused, ok.error()};
        }
    }

    bool closed = false;
    g_input_stream_close_async(
        sent.stream, G_PRIORITY_DEFAULT, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
            g_input_stream_close_finish(G_INPUT_STREAM(source), result, nullptr);
            *static_cast<bool*>(data) = true;
        },
        &closed);
    ex.wait(closed);
    g_object_unref(sent.stream);
    if (failure) return finish(std::expected<Response, Error>(std::unexpected(std::move(*failure))));
    return finish(std::expected<Response, Error>(std::move(response)));
}

std::expected<Client::Full, Error> Client::fetch(const Request& request, std::uint64_t limit, const Cancel* cancel) {
    std::string body;
    Receive receive;
    receive.limit = limit;
    receive.cancel = cancel;
    receive.chunk = [&body](std::string_view piece) -> std::expected<void, std::string> {
        body.append(piece);
        return {};
    };
    auto response = send(request, receive);
    if (!response) return std::unexpected(response.error());
    return Full{std::move(*response), std::move(body)};
}

}  // namespace quarnel::http
