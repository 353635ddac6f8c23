// The relay agent: what the "relay-agent" thread runs.
#pragma once

#include <memory>
#include <string>

#include "relay/mod.h"

namespace quarnel::relay::agent {

// Runs the agent on the calling thread's thread-default main context until
// it ends: when the stop signal is set or its sender dropped.
void run(platform::App& app, std::string token, StopReceiver stop, std::shared_ptr<RelayStats> stats);

}  // namespace quarnel::relay::agent
