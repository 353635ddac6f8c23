#include "discord.h"

namespace quarnel::discord {

Presence Presence::menu() { return Presence{}; }

void init() {}

bool started() { return false; }

void send(Cmd) {}

}  // namespace quarnel::discord
