// keltrim: the ticket sidecar's entry. Three modes: one framed session on
// standard input/output (--stdio), a TCP listener serving one connection at a
// time ([listen-addr]), and the per-game Steam child (--child <appid>).
#include "main.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "args.h"
#include "child.h"
#include "supervisor.h"
#include "transport.h"

namespace quarnel::keltrim {

namespace {

void print_usage() {
    const std::string text = "usage:\n  keltrim --stdio\n  keltrim [listen-addr]   (default " +
                             std::string(kDefaultListenAddr) + ")\n  keltrim --child <appid>\n";
    (void)transport::write_all(STDERR_FILENO, args::bytes_of(text));
}

[[noreturn]] void fatal(const BrokerError& e) {
    log("fatal: " + e.display());
    std::exit(1);
}

// Binds a listener to "host:port": a literal IPv4 address, a bracketed IPv6
// address, or a name for the system resolver; the addresses are tried in
// order and the first that binds is kept.
std::expected<int, BrokerError> bind_listener(const std::string& text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos) return std::unexpected(BrokerError::create_socket("invalid socket address"));
    std::string host = text.substr(0, colon);
    const auto port_number = args::parse_port(std::string_view(text).substr(colon + 1));
    if (!port_number) return std::unexpected(BrokerError::create_socket("invalid port value"));
    const std::string port = std::to_string(*port_number);

    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        hints.ai_family = AF_INET6;
        hints.ai_flags = AI_NUMERICHOST;
    }
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        std::string why = rc == EAI_SYSTEM ? os_error_text(errno) : ::gai_strerror(rc);
        return std::unexpected(BrokerError::create_socket("failed to lookup address information: " + why));
    }
    int last_errno = EADDRNOTAVAIL;
    int listener = -1;
    for (addrinfo* ai = found; ai && listener < 0; ai = ai->ai_next) {
        int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            last_errno = errno;
            continue;
        }
        int one = 1;
        if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
            ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
            last_errno = errno;
            ::close(fd);
            continue;
        }
        listener = fd;
    }
    ::freeaddrinfo(found);
    if (listener < 0) return std::unexpected(BrokerError::create_socket(os_error_text(last_errno)));
    return listener;
}

bool is_loopback_text(std::string_view text) {
    return text.starts_with("127.") || text.starts_with("localhost") || text.starts_with("[::1]");
}

int run_tcp(const std::string& addr_text) {
    auto listener = bind_listener(addr_text);
    if (!listener) fatal(listener.error());
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    if (::getsockname(*listener, reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
        fatal(BrokerError::io_errno(errno));
    }
    log("listening on " + transport::sockaddr_text(&local, local_len));
    if (!is_loopback_text(addr_text)) log("WARNING: listening on a non-loopback address with no authentication");

    for (;;) {
        sockaddr_storage peer{};
        socklen_t peer_len = sizeof peer;
        int conn;
        do {
            peer_len = sizeof peer;
            conn = ::accept4(*listener, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
        } while (conn < 0 && errno == EINTR);
        if (conn < 0) fatal(BrokerError::io_errno(errno));
        log("accepted " + transport::sockaddr_text(&peer, peer_len));

        transport::TcpTransport tcp(conn);
        std::string label = "tcp " + tcp.peer_label();
        bool terminated = false;
        {
            supervisor::Session<transport::TcpTransport> session(
                transport::Framed<transport::TcpTransport>(std::move(tcp)), std::move(label));
            auto outcome = session.run();
            terminated = outcome && *outcome;
            if (terminated) {
                log("sb_terminate \u2014 exiting");
            } else if (outcome) {
                log("session ended, awaiting next connection");
            } else {
                log("session error: " + outcome.error().display());
            }
        }  // dropping the session closes the connection, then ends its child
        if (terminated) {
            ::close(*listener);
            return 0;
        }
    }
}

int run_stdio() {
    log("starting in stdio mode");
    supervisor::Session<transport::StdioTransport> session(
        transport::Framed<transport::StdioTransport>(transport::StdioTransport{}), "stdio");
    auto outcome = session.run();
    session.end_child();
    if (!outcome) fatal(outcome.error());
    return 0;
}

int run_child(const std::vector<std::string>& argv) {
    std::optional<uint32_t> appid = argv.size() >= 2 ? args::parse_u32(argv[1]) : std::nullopt;
    if (!appid) fatal(BrokerError::invalid_args("appid"));
    auto done = child::run(*appid);
    if (!done) fatal(done.error());
    return 0;
}

}  // namespace

int keltrim_main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    const std::string first = args.empty() ? std::string() : args[0];
    if (first == "-h" || first == "--help") {
        print_usage();
        return 0;
    }
    if (first == "--child") return run_child(args);
    if (first == "--stdio") return run_stdio();
    return run_tcp(args.empty() ? std::string(kDefaultListenAddr) : first);
}

}  // namespace quarnel::keltrim

int main(int argc, char** argv) { return quarnel::keltrim::keltrim_main(argc, argv); }
