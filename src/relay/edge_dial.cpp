// dial_edge and the edge reader, on the thread-default main context.
#include "relay/edge.h"

#include <glib.h>

#include <atomic>
#include <optional>

#include "net/websocket.h"
#include "net/websocket_async.h"

namespace quarnel::relay::agent {
namespace {

std::atomic<std::uint64_t> next_conn{1};

// The reading half: passes an edge's binary messages on until the edge ends
// the connection or the sink is gone.
struct Reader {
    std::uint64_t conn;
    EdgeSink sink;
    bool done = false;

    void message(std::string bytes) {
        if (done || bytes.size() > max_edge_message) return;
        EdgeEvent e{EdgeEvent::Data, conn, std::vector<std::uint8_t>(bytes.begin(), bytes.end()), {}};
        if (!sink(std::move(e))) stop();
    }

    void ended() {
        if (done) return;
        sink(EdgeEvent{EdgeEvent::Closed, conn, {}, "edge closed"});
        stop();
    }

    void stop() {
        done = true;
        sink = nullptr;
    }
};

class Dial : public EdgeDial {
public:
    Dial(EdgeSink sink, EdgeDialDone done) : sink_(std::move(sink)), done_(std::move(done)) {}

    ~Dial() override {
        if (timer_) {
            g_source_destroy(timer_);
            g_source_unref(timer_);
        }
    }

    void start(std::string_view url, const EdgeOptions& options) {
        // The WebSocket client reads the URL as a C string, up to a NUL: what
        // it would dial is not the URL that was formed.
        if (url.find('\0') != std::string_view::npos) return fail_later("edge url: the URL holds a NUL byte");
        if (auto ok = ws::check_url(url); !ok) return fail_later("edge url: " + ok.error());
        arm(options.connect_limit, [this] {
            attempt_.reset();
            finish(std::unexpected(std::string("edge timeout")));
        });
        ws::AsyncOptions o;
        o.headers = {{"Sec-WebSocket-Protocol", "binary"}};
        o.tls_database = options.tls_database;
        // Longer messages are dropped as they come, never gathered.
        o.max_message = max_edge_message;
        attempt_ = ws::AsyncClient::connect(url, o, [this](auto result) {
            if (!result) return finish(std::unexpected("edge: " + result.error()));
            std::uint64_t id = next_conn.fetch_add(1);
            auto reader = std::make_shared<Reader>(Reader{id, std::move(sink_)});
            (*result)->set_events({
                .on_text = [](std::string) {},
                .on_binary = [reader](std::string bytes) { reader->message(std::move(bytes)); },
                .on_ended = [reader](const ws::Ended&) { reader->ended(); },
            });
            finish(std::make_unique<EdgeConn>(id, std::move(*result)));
        });
    }

private:
    void fail_later(std::string error) {
        arm(std::chrono::milliseconds(0), [this, error] { finish(std::unexpected(error)); });
    }

    void arm(std::chrono::milliseconds after, std::function<void()> fire) {
        fire_ = std::move(fire);
        timer_ = g_timeout_source_new(static_cast<guint>(after.count()));
        g_source_set_callback(
            timer_,
            +[](gpointer p) -> gboolean {
                auto* self = static_cast<Dial*>(p);
                auto fire = std::move(self->fire_);
                fire();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(timer_, g_main_context_get_thread_default());
    }

    // Runs the callback once; it may destroy this dial.
    void finish(std::expected<std::unique_ptr<EdgeConn>, std::string> result) {
        if (timer_) {
            g_source_destroy(timer_);
            g_source_unref(std::exchange(timer_, nullptr));
        }
        auto done = std::move(done_);
        done_ = nullptr;
        if (done) done(std::move(result));
    }

    EdgeSink sink_;
    EdgeDialDone done_;
    std::unique_ptr<ws::AsyncClient::Attempt> attempt_;
    GSource* timer_ = nullptr;
    std::function<void()> fire_;
};

}  // namespace

EdgeConn::EdgeConn(std::uint64_t id, std::unique_ptr<ws::AsyncClient> client) : id_(id), client_(std::move(client)) {}

EdgeConn::~EdgeConn() { close(); }

std::expected<void, std::string> EdgeConn::send(std::span<const std::uint8_t> bytes) {
    if (!client_) return std::unexpected(std::string("the connection is closed"));
    return client_->send_binary(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void EdgeConn::close() {
    if (client_) client_->close(1000);
}

std::unique_ptr<EdgeDial> dial_edge(std::string_view url, EdgeSink sink, EdgeDialDone done,
                                    const EdgeOptions& options) {
    auto dial = std::make_unique<Dial>(std::move(sink), std::move(done));
    dial->start(url, options);
    return dial;
}

}  // namespace quarnel::relay::agent
