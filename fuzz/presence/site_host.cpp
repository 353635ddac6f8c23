// The game site's hosts for the fuzzing build: the built-in origin's host and
// its subdomains, as the application context answers without VEXA_ORIGIN.
#include <string_view>

#include "config/config.h"

namespace quarnel::config {

bool is_app_host(std::string_view host) {
    while (host.ends_with('.')) host.remove_suffix(1);
    constexpr std::string_view kHost = "vexa.example";
    return host == kHost ||
           (host.size() > kHost.size() && host.ends_with(kHost) && host[host.size() - kHost.size() - 1] == '.');
}

}  // namespace quarnel::config
