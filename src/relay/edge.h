// Edge hosts: the game site's relay hosts, reached over secure WebSocket for
// a probe of the page, an edge session carrying the page's frames, and the
// mirror upload of an exit's datagrams.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::relay::agent {

// Whether the page's edge session path is one to dial: "/u/", a name of 1 to
// 300 bytes of ASCII letters, digits, ".", ":" and "-", the first "?", then
// exactly "auth_token=" and a token of 1 to 1024 bytes without "&", "#", "?"
// or a space (any other byte, non-ASCII included, may appear). Lengths are
// counted in bytes.
bool valid_path(std::string_view path);

// The URLs of the two connections the page asks for; the edge text is put in
// as it is (no port is added).
std::string probe_url(std::string_view edge);
std::string session_url(std::string_view edge, std::string_view path, std::string_view vtoken);

}  // namespace quarnel::relay::agent
