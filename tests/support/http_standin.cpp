#include "support/http_standin.h"

#include <arpa/inet.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quarnel::testing {

using namespace std::chrono_literals;

std::optional<std::string> HttpStandin::Request::header(std::string_view name) const {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
        std::size_t start = pos + 2, end = head.find("\r\n", start);
        if (end == std::string::npos || end == start) break;
        std::string_view line(head.data() + start, end - start);
        std::size_t colon = line.find(':');
        if (colon == name.size() && g_ascii_strncasecmp(line.data(), name.data(), name.size()) == 0) {
            std::string_view v = line.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            return std::string(v);
        }
        pos = end;
    }
    return std::nullopt;
}

bool HttpStandin::Conn::write(std::string_view bytes) {
    return g_output_stream_write_all(g_io_stream_get_output_stream(stream_), bytes.data(), bytes.size(), nullptr,
                                     nullptr, nullptr) != FALSE;
}

bool HttpStandin::Conn::pause(std::chrono::milliseconds d) const {
    auto end = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < end) {
        if (stopping_.load()) return false;
        std::this_thread::sleep_for(5ms);
    }
    return !stopping_.load();
}

HttpStandin::HttpStandin(Handler handler, Options options)
    : handler_(std::move(handler)), options_(std::move(options)) {
    if (options_.tls) {
        certificate_ =
            g_tls_certificate_new_from_files(options_.tls->first.c_str(), options_.tls->second.c_str(), nullptr);
        if (!certificate_) std::abort();
    }
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(options_.port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

HttpStandin::~HttpStandin() {
    stop_ = true;
    thread_.join();
    for (auto& t : connections_) t.join();
    close(fd_);
    if (certificate_) g_object_unref(certificate_);
}

std::string HttpStandin::url(std::string_view path) const {
    return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::vector<HttpStandin::Request> HttpStandin::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void HttpStandin::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        connections_.emplace_back([this, c] { handle(c); });
    }
}

void HttpStandin::handle(int fd) {
    GSocket* socket = g_socket_new_from_fd(fd, nullptr);
    g_socket_set_timeout(socket, 10);
    GSocketConnection* conn = g_socket_connection_factory_create_connection(socket);
    GIOStream* stream = G_IO_STREAM(conn);
    GIOStream* tls = nullptr;
    if (certificate_) {
        tls = g_tls_server_connection_new(stream, static_cast<GTlsCertificate*>(certificate_), nullptr);
        if (!tls || !g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, nullptr)) {
            if (tls) g_object_unref(tls);
            g_object_unref(conn);
            g_object_unref(socket);
            return;
        }
        stream = tls;
    }
    GInputStream* in = g_io_stream_get_input_stream(stream);
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos, need = 0;
    Request request;
    for (;;) {
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            head_end += 4;
            request.head = data.substr(0, head_end);
            auto length = request.header("Content-Length");
            need = length ? std::stoul(*length) : 0;
        }
        if (head_end != std::string::npos && data.size() >= head_end + need) break;
        gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    if (head_end != std::string::npos) {
        request.body = data.substr(head_end, need);
        std::string_view line(request.head.data(), request.head.find("\r\n"));
        std::size_t sp1 = line.find(' '), sp2 = line.find(' ', sp1 + 1);
        request.method = std::string(line.substr(0, sp1));
        request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        Conn c(stream, stop_);
        handler_(request, c);
    }
    g_io_stream_close(stream, nullptr, nullptr);
    if (tls) g_object_unref(tls);
    g_object_unref(conn);
    g_object_unref(socket);
}

std::string http_response(int status, std::string_view reason, std::string_view body,
                          const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    out += body;
    return out;
}

}  // namespace quarnel::testing
