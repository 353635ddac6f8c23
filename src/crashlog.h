// The crash log: reports of fatal errors and of runs that ended without a
// clean exit, kept on disk and posted to the game site at the next start.
#pragma once

#include <string>

namespace quarnel::crashlog {

// First part of the set-up: crash directory, crash context, fatal-error hook.
void init(const std::string& version);

// Second part, in the instance that goes on running: the report of an
// unclean previous run, a fresh running marker and the upload pass.
void init_running();

// Removes the running marker (the run ends cleanly).
void clean_exit();

}  // namespace quarnel::crashlog
