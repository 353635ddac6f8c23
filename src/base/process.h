// Starting a child program that talks to its parent through pipes, and
// starting another program in the place of this one.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::process {

// A started child and the parent's ends of its two pipes (close-on-exec).
struct Piped {
    pid_t pid = -1;
    int to_child = -1;    // the child's standard input
    int from_child = -1;  // the child's standard output
};

// Starts `program` with `args` (the first one is the program's own name),
// with its standard input and output as pipes to the caller and the caller's
// standard error, environment and working directory. The child holds these
// three descriptors and no other: whatever else the caller (or a library in
// it) left open without close-on-exec is closed before the program runs.
// The error is the errno of the step that failed.
std::expected<Piped, int> spawn_piped(const std::string& program, const std::vector<std::string>& args);

// Settings of the environment: name and value.
using Env = std::vector<std::pair<std::string, std::string>>;

// Replaces the running program with `program` (`args` as above), in this
// process, with the caller's environment and the settings of `env` in it.
// The new program holds descriptors 0 to 2 and no other, like a child of
// spawn_piped: every other one is marked close-on-exec first. Returns only
// when the program could not be started, with the errno.
int replace_with(const std::string& program, const std::vector<std::string>& args, const Env& env = {});

}  // namespace quarnel::process
