/*
 * Builds the set of Host names the console answers to, and checks each request's Host value
 * against it. The constructor fills the set once, passing every name except numeric bind addresses
 * through NameOf. Serves normalises the request's value the same way and looks it up. If that
 * fails, it compares the value as a numeric address with the connection's local address.
 */
#include "console/ServedHosts.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "common/util/Process.hpp"
#include "common/util/StrUtils.hpp"
#include "console/ConsolePlatform.hpp"

namespace courio {
namespace {

// A port: one to five decimal digits, so "8080" passes while "" and "123456" fail.
bool AllDigits(std::string_view text) {
  return !text.empty() && text.size() <= 5 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

TServedHosts::TServedHosts(const std::string& bindAddress, const std::vector<std::string>& configured) {
  names_ = {"localhost", "127.0.0.1", "::1"};
  // A bind address is written without brackets, IPv6 too.
  unsigned char bytes[16];
  // ParseAddress is tried first because NameOf cuts an unbracketed text at its first colon, so
  // "::1" would leave ":1", which is no port, and be rejected.
  std::string bind = ParseAddress(bindAddress, bytes) ? LowerAscii(bindAddress) : NameOf(bindAddress);
  if (!bind.empty() && bind != "0.0.0.0" && bind != "::") names_.push_back(bind);
  std::string name = NameOf(HostName());
  if (!name.empty()) {
    names_.push_back(name);
    names_.push_back(name.substr(0, name.find('.')));
  }
  for (const auto& name : configured) {
    std::string n = NameOf(name);
    if (!n.empty()) names_.push_back(n);
  }
}

std::string TServedHosts::NameOf(std::string_view host) {
  std::string text = Trim(host);
  std::string name;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) return "";
    std::string rest = text.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !AllDigits(std::string_view(rest).substr(1)))) return "";
    name = text.substr(1, close - 1);
    unsigned char bytes[16];
    if (!ParseAddress(name, bytes) || name.find(':') == std::string::npos) return "";
    return LowerAscii(name);
  }
  size_t colon = text.find(':');
  if (colon != std::string::npos) {
    // Unbracketed, everything after the first colon must be a port: "host:8080" keeps "host",
    // while "a:b" yields "".
    if (!AllDigits(std::string_view(text).substr(colon + 1))) return "";
    text.resize(colon);
  }
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (text.empty()) return "";
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_')) return "";
  return LowerAscii(text);
}

bool TServedHosts::Serves(std::string_view host, const std::string& localAddress) const {
  if (Trim(host).empty()) return true;
  std::string name = NameOf(host);
  if (name.empty()) return false;
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) return true;
  unsigned char asked[16], local[16];
  // Both texts are parsed into 16-byte buffers and compared whole, so spellings that ParseAddress
  // turns into the same bytes match.
  return ParseAddress(name, asked) && ParseAddress(localAddress, local) && std::memcmp(asked, local, 16) == 0;
}

}  // namespace courio
