#include "services/discord.h"

namespace quarnel::discord {

Presence Presence::menu() { return Presence{}; }

void init() {}

bool started() { return false; }

void send(Cmd) {}

void set_from_page(const std::string&) {}

}  // namespace quarnel::discord
