// The crash log: reports of fatal errors and of runs that ended without a
// clean exit, kept on disk and posted to the game site at the next start.
//
// A report is one small JSON file in the crash directory; a "running" marker
// there lives as long as a run, so a start that finds one knows the previous
// run did not end cleanly. Nothing is shown to the user.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "net/http.h"

namespace quarnel::crashlog {

struct Ctx {
    std::filesystem::path dir;  // the crash directory
    std::string version;        // the package version, "1.41.1+4"
    // The log file whose tail goes into reports: beside the crash directory,
    // "logs/quarnel.log"; none when the directory has no parent.
    std::optional<std::filesystem::path> log_path;
};

// Set once by init, read-only afterwards; null while the crash log is off
// (no crash directory could be determined or created).
extern std::atomic<const Ctx*> CTX;

// First part of the set-up: crash directory, crash context, fatal-error hook.
void init(const std::string& version);

// Second part, in the instance that goes on running, before its logging is
// set up: the report of an unclean previous run and a fresh running marker.
void init_running();

// Third part, once logging is set up: the upload pass on the thread
// "vexa-crash-upload". Started earlier, a pass that ends at once (the site
// refuses the connection) could log before any log line can be written,
// and its line would be lost.
void start_upload();

// Removes the running marker (the run ends cleanly).
void clean_exit();

// The crash directory from the environment: VEXA_CRASH_DIR (not empty),
// else XDG_DATA_HOME (not empty) or HOME + ".local/share", joined with
// "net.quarnel.client/crash-reports"; none without any of them.
std::optional<std::filesystem::path> crash_dir();

// The log file that belongs to a crash directory (see Ctx::log_path).
std::optional<std::filesystem::path> log_path_for(const std::filesystem::path& dir);

// "linux x86_64", with "; " and VEXA_DEVICE when that is valid UTF-8 and
// not empty.
std::string device();

// The last 150 lines of at most the last 65536 bytes of the file (invalid
// UTF-8 replaced, "\r\n" read as a line break); empty without a file.
std::string log_tail(const std::optional<std::filesystem::path>& path);

// Wall-clock milliseconds since 1970 (0 before).
unsigned __int128 now_ms();
std::string format_ms(unsigned __int128 ms);

// Writes "{ms}-{file_kind}.json" in the crash directory, through a ".tmp"
// file and a rename. Needs CTX; errors are ignored.
void write_report(std::string_view file_kind, std::string_view kind, std::string_view message, std::string_view stack,
                  std::string_view full_dump);

// Leaves out the leading frames of a rendered backtrace that belong to its
// capture, to the fatal-error machinery of the C++ runtime and of this
// program, and to the crash log itself (all of them when every frame does).
std::string filter_backtrace(std::string_view backtrace);

// One upload pass over the crash directory to the site's "/api/crash-logs";
// the body of the thread "vexa-crash-upload".
void upload_pending();

// Time-outs of one post (connect 10 s, each read or write 20 s) and the
// certificates it trusts.
using PostOptions = http::Options;

// The pass over a given directory and URL.
void upload_pass(const std::filesystem::path& dir, std::string_view url, const PostOptions& options = {});

// Posts one report body; gives the response status.
std::expected<std::uint16_t, std::string> post_report(std::string_view url, std::string_view body,
                                                      const PostOptions& options = {});

}  // namespace quarnel::crashlog
