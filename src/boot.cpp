#include "boot.h"

#include "platform/app.h"

namespace quarnel::boot {

std::expected<void, std::string> create(platform::App&) { return {}; }

}  // namespace quarnel::boot
