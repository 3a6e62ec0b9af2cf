// Host and address helpers: whether a host name means this machine, and the
// machine's own addresses that other hosts could reach.
//
// Thread safety: stateless functions, callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pd::utilz {

// True when `host` (a name or address without port, possibly in brackets)
// names the local machine: "localhost", a "*.localhost" name, an address in
// 127.0.0.0/8 (also IPv4-mapped) or ::1.
bool IsLoopbackHost(std::string_view host);

// The global unicast addresses of all interfaces (IPv4 and IPv6 mixed), in
// the order the system lists them; empty when interfaces cannot be listed.
std::vector<std::string> NonLoopbackIPs();

}  // namespace pd::utilz
