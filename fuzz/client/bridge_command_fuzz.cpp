// The bridge's reading of a command: a document title with the marker, the
// command URL it makes, its name and arguments. What a log line shows of a
// command (its name, the text before the query) never holds the arguments,
// and the parser's error for a title never quotes its query.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "shell/command.h"

using namespace quarnel::bridge;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    std::string title = std::string(kTitleMarker) + std::string(input);
    auto command = read_title(title);
    CHECK(command && command->text == input);
    CHECK(!read_title(input) || input.starts_with(kTitleMarker));

    std::string_view shown = without_query(command->text);
    CHECK(shown.find('?') == std::string_view::npos);
    if (!command->url) {
        // The query with its "?": a quoted host or port ends before it, and
        // the parser's own words hold no "?".
        std::string_view query = command->text.substr(shown.size());
        if (query.size() > 1) CHECK(command->url.error().find(query) == std::string::npos);
        return 0;
    }
    const quarnel::Url& url = *command->url;
    CHECK(url.scheme() == kScheme);
    auto name = command_name(url);
    CHECK(!name.command.starts_with("/"));
    // A host and a path hold neither "?" nor "#": the logged form ends
    // before the query and the fragment.
    std::string logged = loggable(url);
    CHECK(logged.find_first_of("?#") == std::string::npos);

    // The arguments: the first value of each key, the number reading, the
    // list of pairs.
    auto pairs = diagnostic_pairs(url);
    CHECK(pairs.size() == url.query_pairs().size());
    for (const auto& [key, value] : url.query_pairs()) {
        CHECK(query(url, key));
        (void)query_number(url, key);
    }

    // Both forms of the built-in site trust the same hosts; another origin
    // trusts only its own host, whatever the case and trailing dots.
    if (url.host()) {
        const std::string& host = *url.host();
        CHECK(trusted_host(host, "vexa.example", "vexa.example") ==
              trusted_host(host, "www.vexa.example", "vexa.example"));
        if (trusted_host(host, "games.test", "vexa.example")) CHECK(host.size() >= 10);
    }
    return 0;
}
