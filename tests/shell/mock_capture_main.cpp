// The client capturing from WebKit's fake devices: the test machine has no
// microphone or camera.
#include <signal.h>

#include "app/lib.h"
#include "platform/webview.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    quarnel::platform::use_mock_capture_devices(true);
    quarnel::run(argc, argv);
}
