// Stands in for the client of an installed update: writes to the file named
// by $MARK the arguments it was started with ("args a b") and each
// descriptor it holds with what it refers to ("fd 1 /tmp/x/client.stdout"),
// the one it reads them through left out, then exits. It carries the
// version of the release it stands in for as the client does.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

[[gnu::used, gnu::section(".quarnel_version")]] const char kVersion[] = PROBE_VERSION;

int main(int argc, char** argv) {
    const char* mark = std::getenv("MARK");
    if (!mark) return 2;
    std::string out = "args";
    for (int i = 1; i < argc; ++i) out += std::string(" ") + argv[i];
    out += "\n";
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return 3;
    while (dirent* e = readdir(dir)) {
        if (e->d_name[0] == '.' || std::atoi(e->d_name) == dirfd(dir)) continue;
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        char target[4096];
        ssize_t n = readlink(link.c_str(), target, sizeof target);
        out += std::string("fd ") + e->d_name + " " + (n > 0 ? std::string(target, n) : std::string("?")) + "\n";
    }
    closedir(dir);
    FILE* f = std::fopen(mark, "we");
    if (!f) return 4;
    std::fputs(out.c_str(), f);
    return std::fclose(f) == 0 ? 0 : 5;
}
