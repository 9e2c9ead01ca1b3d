// Whether a TCP port can be listened on: binds a listener and closes it at once.
#pragma once
#include <cstdint>
#include <string>

namespace zorv {

// host is an address or a name (resolved); true when some address of it could be bound.
bool tcp_port_is_free(const std::string& host, uint16_t port);

}  // namespace zorv
