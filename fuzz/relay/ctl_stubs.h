// What the stand-ins of ctl_stubs.cpp saw, for the harness to check and to
// finish.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relay/edge.h"

namespace fuzzstub {

struct PendingDial {
    std::string url;
    quarnel::relay::agent::EdgeDialDone done;
    bool abandoned = false;
};

// An exit grant to this host fails at "bind: ", one with port 0 at
// "connect: "; every other socket opens.
inline const std::string unbindable_host = "192.0.2.99";

extern std::vector<std::shared_ptr<PendingDial>> dials;
extern std::vector<std::string> mirrors;  // URLs of the uploaders started
extern int sockets_opened;
extern int edges_closed;

// The writing half of a connection that a dial returns.
std::unique_ptr<quarnel::relay::agent::EdgeConn> make_conn();

}  // namespace fuzzstub
