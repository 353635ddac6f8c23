// The client with the presence worker's clock running 20 times as fast, so
// that its 15 s spacing and 30 s reconnection take a test 0.75 s and 1.5 s.
#include <signal.h>

#include "app/lib.h"
#include "services/discord.h"

namespace {
constexpr int kSpeed = 20;
}

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    using Steady = std::chrono::steady_clock;
    const auto origin = Steady::now();
    quarnel::discord::set_clock({
        .now = [origin] { return origin + (Steady::now() - origin) * kSpeed; },
        .wait = [](quarnel::chan::Receiver<quarnel::discord::Cmd>& rx,
                   std::optional<Steady::duration> d) { return d ? rx.recv_for(*d / kSpeed) : rx.recv(); },
    });
    quarnel::run(argc, argv);
}
