// Stands in for the client program of a bundle in the update tests: an ELF
// program that carries a version in its section ".quarnel_version", as the
// client does, and runs the shell script appended to its own file after
// kScriptMark with its arguments. update_support.cpp writes the version in
// place of kVersion's placeholder and appends the script.
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
[[gnu::used, gnu::section(".quarnel_version")]] const char kVersion[48] = "client-stub-version-placeholder";
constexpr char kScriptMark[] = "\n#client-stub-script\n";
}  // namespace

int main(int argc, char** argv) {
    std::ifstream self("/proc/self/exe", std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(self)), std::istreambuf_iterator<char>());
    auto at = image.rfind(kScriptMark);
    if (at == std::string::npos) return 2;
    std::string script = image.substr(at + sizeof kScriptMark - 1);
    std::vector<char*> args{const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), script.data(), argv[0]};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv("/bin/sh", args.data());
    return 3;
}
