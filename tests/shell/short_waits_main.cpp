// The client with a short reveal watchdog, for the test of a page that never
// finishes loading (the product waits 45 s).
#include <signal.h>

#include "app/lib.h"
#include "shell/game.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    quarnel::game::set_timings({std::chrono::milliseconds(1500), std::chrono::milliseconds(700)});
    quarnel::run(argc, argv);
}
