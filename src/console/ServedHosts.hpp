#pragma once
// The host names the console answers to. A page of another site can make a
// browser send requests here under that site's own name (DNS rebinding:
// evil.example resolves to this machine a moment later); such a request
// still names evil.example in its Host header, and is refused.
//
// Served, with or without a port: localhost, 127.0.0.1 and [::1]; the address
// the request reached (numeric, as a client that types the address sends
// it); the listening address when it is a single one; the machine's own
// name, with and without its domain; and the configured names. Names are
// compared without regard to case and to a final dot. A request without a
// Host header (no browser sends one) is served.
//
// Thread-safe after construction (read-only).

#include <string>
#include <string_view>
#include <vector>

namespace courio {

class TServedHosts {
 public:
  TServedHosts() = default;
  TServedHosts(const std::string& bindAddress, const std::vector<std::string>& configured);

  // `host` is the Host header's value; `localAddress` the numeric address
  // the connection was accepted on.
  bool Serves(std::string_view host, const std::string& localAddress) const;

  // The name part of a Host value: lower case, without the port, the
  // brackets of an IPv6 address or a final dot; "" when it is malformed.
  static std::string NameOf(std::string_view host);

 private:
  std::vector<std::string> names_;
};

}  // namespace courio
