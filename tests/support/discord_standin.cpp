#include "support/discord_standin.h"

#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <future>
#include <map>
#include <stdexcept>

#include "base/handoff.h"

namespace quarnel::testing {

using nlohmann::json;

namespace {

// Frames are written here by hand rather than with the client's encoder, so
// that a fault in the client's framing cannot hide itself.
std::string frame(std::uint32_t op, std::uint32_t length, std::string_view payload) {
    std::string out;
    for (std::uint32_t v : {op, length}) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    }
    out.append(payload);
    return out;
}

std::string frame(std::uint32_t op, const json& j) {
    std::string payload = j.dump();
    return frame(op, static_cast<std::uint32_t>(payload.size()), payload);
}

std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(b[at + i])) << (8 * i);
    return v;
}

}  // namespace

struct DiscordStandin::Impl {
    std::filesystem::path path;
    GMainContext* ctx = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(ctx, FALSE);
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable changed;
    Faults faults;
    std::vector<json> messages, handshakes;
    int accepted = 0, pongs = 0;

    // Owned by the context's thread.
    struct Conn {
        int fd = -1;
        GSource* source = nullptr;
        std::string buffer;
    };
    int listen_fd = -1;
    GSource* listen_source = nullptr;
    std::map<int, Conn> conns;
    int next_id = 1;

    Faults current_faults() const {
        std::lock_guard l(m);
        return faults;
    }
    template <typename F>
    void record(F&& f) {
        {
            std::lock_guard l(m);
            f();
        }
        changed.notify_all();
    }

    // Runs the work on the context's thread and waits for it.
    void run_sync(std::function<void()> work) {
        struct Job {
            std::function<void()> work;
            std::promise<void> done;
        };
        auto* job = new Job{std::move(work), {}};
        auto done = job->done.get_future();
        handoff::handed_over(job);
        g_main_context_invoke_full(
            ctx, G_PRIORITY_DEFAULT,
            +[](gpointer p) -> gboolean {
                auto* j = static_cast<Job*>(p);
                handoff::taken_over(j);
                j->work();
                j->done.set_value();
                return G_SOURCE_REMOVE;
            },
            job, +[](gpointer p) { delete static_cast<Job*>(p); });
        done.wait();
    }

    void start_listening() {
        if (listen_fd >= 0) return;
        ::unlink(path.c_str());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.native().size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
        std::strcpy(addr.sun_path, path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
            throw std::runtime_error("stand-in Discord cannot listen at " + path.string());
        }
        listen_fd = fd;
        listen_source = g_unix_fd_source_new(fd, G_IO_IN);
        GUnixFDSourceFunc accept = [](int, GIOCondition, gpointer self) -> gboolean {
            static_cast<Impl*>(self)->on_accept();
            return G_SOURCE_CONTINUE;
        };
        g_source_set_callback(listen_source, G_SOURCE_FUNC(accept), this, nullptr);
        g_source_attach(listen_source, ctx);
    }

    void stop_listening() {
        while (!conns.empty()) close_conn(conns.begin()->first);
        if (listen_source) {
            g_source_destroy(listen_source);
            g_source_unref(listen_source);
            listen_source = nullptr;
        }
        if (listen_fd >= 0) ::close(listen_fd);
        listen_fd = -1;
        ::unlink(path.c_str());
    }

    void on_accept() {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        record([&] { ++accepted; });
        if (current_faults().refuse) {
            ::close(fd);
            return;
        }
        int id = next_id++;
        Conn& c = conns[id];
        c.fd = fd;
        c.source = g_unix_fd_source_new(fd, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR));
        using Data = std::pair<Impl*, int>;
        GUnixFDSourceFunc readable = [](int, GIOCondition, gpointer p) -> gboolean {
            auto* d = static_cast<Data*>(p);
            d->first->on_readable(d->second);
            return G_SOURCE_CONTINUE;
        };
        g_source_set_callback(c.source, G_SOURCE_FUNC(readable), new Data(this, id),
                              [](gpointer p) { delete static_cast<Data*>(p); });
        g_source_attach(c.source, ctx);
    }

    void close_conn(int id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        g_source_destroy(it->second.source);
        g_source_unref(it->second.source);
        ::close(it->second.fd);
        conns.erase(it);
    }

    void on_readable(int id) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        char buf[16384];
        ssize_t n = ::recv(it->second.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n <= 0) {
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            close_conn(id);
            return;
        }
        it->second.buffer.append(buf, static_cast<std::size_t>(n));
        for (;;) {
            it = conns.find(id);
            if (it == conns.end()) return;
            std::string& b = it->second.buffer;
            if (b.size() < 8 || b.size() < 8 + std::size_t(u32_at(b, 4))) return;
            std::uint32_t op = u32_at(b, 0), len = u32_at(b, 4);
            std::string payload = b.substr(8, len);
            b.erase(0, 8 + len);
            on_frame(id, op, payload);
        }
    }

    void write(int id, const std::string& bytes) {
        auto it = conns.find(id);
        if (it == conns.end()) return;
        (void)!::send(it->second.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }

    // Sends the bytes after the configured delay.
    void answer(int id, std::string bytes) {
        auto delay = current_faults().delay;
        if (delay.count() == 0) return write(id, bytes);
        struct Later {
            Impl* self;
            int id;
            std::string bytes;
        };
        GSource* t = g_timeout_source_new(static_cast<guint>(delay.count()));
        g_source_set_callback(
            t,
            +[](gpointer p) -> gboolean {
                auto* l = static_cast<Later*>(p);
                l->self->write(l->id, l->bytes);
                return G_SOURCE_REMOVE;
            },
            new Later{this, id, std::move(bytes)}, +[](gpointer p) { delete static_cast<Later*>(p); });
        g_source_attach(t, ctx);
        g_source_unref(t);
    }

    void on_frame(int id, std::uint32_t op, const std::string& payload) {
        Faults f = current_faults();
        json j = json::parse(payload, nullptr, false);
        switch (op) {
            case 0:
                record([&] { handshakes.push_back(j); });
                if (f.reject_handshake) {
                    write(id, frame(2, json{{"code", 4000}, {"message", "Invalid Client ID"}}));
                    close_conn(id);
                    return;
                }
                answer(id, frame(1, json{{"cmd", "DISPATCH"},
                                         {"data",
                                          {{"v", 1},
                                           {"config", {{"api_endpoint", "//discord.invalid/api"}}},
                                           {"user", {{"id", "1"}, {"username", "standin"}}}}},
                                         {"evt", "READY"},
                                         {"nonce", nullptr}}));
                return;
            case 1: {
                bool activity = j.is_object() && j.value("cmd", json()) == "SET_ACTIVITY";
                if (activity) record([&] { messages.push_back(j); });
                if (activity && f.close_on_activity) return close_conn(id);
                json nonce = j.is_object() ? j.value("nonce", json()) : json();
                std::string out = f.ping_first ? frame(3, json{{"ping", 1}}) : std::string();
                if (activity && f.oversized) {
                    out += frame(1, 65537, "{\"cmd\":\"SET_ACTIVITY\"");
                } else if (!activity || f.reject_activity) {
                    out += frame(1, json{{"cmd", j.value("cmd", json())},
                                         {"data", {{"code", 4000}, {"message", "child \"activity\" fails"}}},
                                         {"evt", "ERROR"},
                                         {"nonce", nonce}});
                } else {
                    out += frame(1, json{{"cmd", "SET_ACTIVITY"},
                                         {"data", j["args"]["activity"]},
                                         {"evt", nullptr},
                                         {"nonce", nonce}});
                }
                answer(id, std::move(out));
                return;
            }
            case 2: close_conn(id); return;
            case 3: write(id, frame(4, static_cast<std::uint32_t>(payload.size()), payload)); return;
            case 4: record([&] { ++pongs; }); return;
            default: close_conn(id); return;
        }
    }

    template <typename P>
    bool wait(P&& done, std::chrono::milliseconds timeout) const {
        std::unique_lock l(m);
        return changed.wait_for(l, timeout, done);
    }
};

DiscordStandin::DiscordStandin(std::filesystem::path socket, bool listen_now)
    : impl_(std::make_unique<Impl>()), path_(std::move(socket)) {
    impl_->path = path_;
    impl_->thread = std::thread([i = impl_.get()] {
        g_main_context_push_thread_default(i->ctx);
        g_main_loop_run(i->loop);
        g_main_context_pop_thread_default(i->ctx);
    });
    if (listen_now) listen();
}

DiscordStandin::~DiscordStandin() {
    stop();
    impl_->run_sync([i = impl_.get()] { g_main_loop_quit(i->loop); });
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->ctx);
}

void DiscordStandin::listen() {
    std::exception_ptr failure;
    impl_->run_sync([&] {
        try {
            impl_->start_listening();
        } catch (...) {
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

void DiscordStandin::stop() {
    impl_->run_sync([i = impl_.get()] { i->stop_listening(); });
}

void DiscordStandin::set_faults(const Faults& faults) {
    std::lock_guard l(impl_->m);
    impl_->faults = faults;
}

std::vector<json> DiscordStandin::messages() const {
    std::lock_guard l(impl_->m);
    return impl_->messages;
}

std::vector<json> DiscordStandin::activities() const {
    std::vector<json> out;
    for (const auto& m : messages()) out.push_back(m.value("args", json::object()).value("activity", json()));
    return out;
}

std::vector<json> DiscordStandin::handshakes() const {
    std::lock_guard l(impl_->m);
    return impl_->handshakes;
}

int DiscordStandin::accepted() const {
    std::lock_guard l(impl_->m);
    return impl_->accepted;
}

int DiscordStandin::open_connections() const {
    int n = 0;
    impl_->run_sync([&] { n = static_cast<int>(impl_->conns.size()); });
    return n;
}

int DiscordStandin::pongs() const {
    std::lock_guard l(impl_->m);
    return impl_->pongs;
}

bool DiscordStandin::wait_messages(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->wait([&] { return impl_->messages.size() >= n; }, timeout);
}

bool DiscordStandin::wait_handshakes(std::size_t n, std::chrono::milliseconds timeout) const {
    return impl_->wait([&] { return impl_->handshakes.size() >= n; }, timeout);
}

}  // namespace quarnel::testing
