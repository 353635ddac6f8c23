#include "support/needs.h"

#include <cstdlib>
#include <string_view>

namespace quarnel::testing {

bool in_ci() {
    const char* v = std::getenv("CI");
    if (!v) return false;
    std::string_view s(v);
    return s == "true" || s == "on" || s == "1";
}

}  // namespace quarnel::testing
