// Stand-ins for what the control channel reaches beyond its own state: the
// edge dial, the edge connection, the mirror uploader and the UDP socket and
// reader. Nothing here touches the network. The harness (ctl_fuzz.cpp)
// finishes each dial itself, after the command has returned.
#include "ctl_stubs.h"

#include <utility>

#include "net/websocket_async.h"
#include "relay/edge.h"
#include "relay/exit.h"
#include "relay/mirror.h"

namespace quarnel::ws {
struct AsyncClient::Impl {};
AsyncClient::~AsyncClient() = default;
}  // namespace quarnel::ws

namespace quarnel::relay::agent {

namespace {

class StubDial : public EdgeDial {
public:
    explicit StubDial(std::shared_ptr<fuzzstub::PendingDial> pending) : pending_(std::move(pending)) {}
    ~StubDial() override { pending_->abandoned = true; }

private:
    std::shared_ptr<fuzzstub::PendingDial> pending_;
};

}  // namespace

EdgeConn::EdgeConn(std::uint64_t id, std::unique_ptr<ws::AsyncClient> client) : id_(id), client_(std::move(client)) {}
EdgeConn::~EdgeConn() { ++fuzzstub::edges_closed; }
std::expected<void, std::string> EdgeConn::send(std::span<const std::uint8_t>) { return {}; }
void EdgeConn::close() {}

std::unique_ptr<EdgeDial> dial_edge(std::string_view url, EdgeSink, EdgeDialDone done, const EdgeOptions&) {
    auto pending = std::make_shared<fuzzstub::PendingDial>();
    pending->url = std::string(url);
    pending->done = std::move(done);
    fuzzstub::dials.push_back(pending);
    return std::make_unique<StubDial>(pending);
}

void run_mirror(std::string url, mailbox::Receiver<MirrorRec>, std::shared_ptr<Budget>, MirrorOptions) {
    fuzzstub::mirrors.push_back(std::move(url));
}

std::expected<std::shared_ptr<UdpSocket>, std::string> UdpSocket::open(const std::string& ipv4, std::uint16_t port) {
    ++fuzzstub::sockets_opened;
    if (ipv4 == fuzzstub::unbindable_host) return std::unexpected(std::string("bind: Too many open files"));
    if (port == 0) return std::unexpected(std::string("connect: Connection refused"));
    return std::shared_ptr<UdpSocket>(new UdpSocket(-1));
}
UdpSocket::~UdpSocket() {}
bool UdpSocket::send(ByteView) { return true; }

UdpReader::UdpReader(std::shared_ptr<UdpSocket> socket, GMainContext*, std::function<bool(std::vector<std::uint8_t>)>,
                     std::function<void(std::string)>)
    : socket_(std::move(socket)) {}
UdpReader::~UdpReader() {}

}  // namespace quarnel::relay::agent

namespace fuzzstub {
std::vector<std::shared_ptr<PendingDial>> dials;
std::vector<std::string> mirrors;
int sockets_opened = 0;
int edges_closed = 0;

std::unique_ptr<quarnel::relay::agent::EdgeConn> make_conn() {
    static std::uint64_t next = 0;
    return std::make_unique<quarnel::relay::agent::EdgeConn>(++next, nullptr);
}
}  // namespace fuzzstub
