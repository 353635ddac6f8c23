#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "app/lib.h"

int main(int argc, char** argv) {
    // Closed standard streams are reopened on /dev/null, so that nothing the
    // program opens later lands on descriptors 0 to 2.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1) {
            int n = open("/dev/null", O_RDWR);
            if (n >= 0 && n != fd) {
                dup2(n, fd);
                close(n);
            }
        }
    }
    // A write to a pipe whose reader is gone fails instead of ending the
    // program.
    signal(SIGPIPE, SIG_IGN);
    quarnel::run(argc, argv);
}
