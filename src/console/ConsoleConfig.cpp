/*
 * Works out the console's settings. Command-line overrides are stored under gMutex by
 * SetConsoleEndpoint and read by ConsoleConfig, which fills the rest from environment variables
 * and credential files. The credential is taken from the variable, then from the named file, then
 * from the systemd credential directory. With none of these, the built-in credential is used and
 * the bind address is forced onto loopback. Invalid ports, credentials and files raise
 * std::invalid_argument.
 */
#include "console/ConsoleConfig.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

#include "common/util/StrUtils.hpp"
#include "console/ConsolePlatform.hpp"

namespace courio {

const char* const kBuiltInAdminCredential = "pQ4mJd5pDv6EiM9cLv0R";
const char* const kAdminCredentialName = "admin-auth";

namespace {
std::mutex gMutex;
std::string gPort;  // guarded by gMutex
std::string gBind;  // guarded by gMutex

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// "user:password" to the Basic credential; throws naming `what`.
std::string CredentialOf(const std::string& userPassword, const std::string& what) {
  // The colon must have text on both sides: ":x", "admin:" and "admin" all throw, while
  // "admin:secret" passes and the whole text is Base64-encoded.
  size_t colon = userPassword.find(':');
  if (colon == 0 || colon == std::string::npos || colon + 1 == userPassword.size())
    throw std::invalid_argument(what + " must hold user:password with both parts present");
  return Base64Encode(userPassword);
}

}  // namespace

void SetConsoleEndpoint(const std::string& port, const std::string& bind) {
  // The port is validated here so that a bad --http-port fails when it is given; the bind address
  // is not checked until it is used.
  if (!port.empty()) ParseConsolePort(port, "--http-port");
  std::lock_guard lock(gMutex);
  gPort = port;
  gBind = bind;
}

int ParseConsolePort(const std::string& text, const std::string& what) {
  long long port = -1;
  // "70000" and "-1" throw; "0" is accepted and asks for any free port.
  if (!TryParseInt64(text, port) || port < 0 || port > 65535)
    throw std::invalid_argument(what + " must be a port number from 0 to 65535, not '" + text + "'");
  return static_cast<int>(port);
}

bool IsLoopbackAddress(const std::string& address) {
  std::string a = LowerAscii(address);
  if (a == "localhost" || a == "localhost.") return true;
  // A bracketed form such as "[::1]" is unbracketed before it is parsed.
  if (!a.empty() && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  unsigned char bytes[16];
  if (!ParseAddress(a, bytes)) return false;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // When the first 12 bytes are the IPv4-mapped prefix, only the first IPv4 byte decides, so any
  // 127.x.y.z counts.
  if (std::equal(bytes, bytes + 12, kMapped)) return bytes[12] == 127;  // 127.0.0.0/8
  return std::equal(bytes, bytes + 16, kLoopback6);
}

std::string ReadCredentialFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    throw std::invalid_argument("The console's credential file " + path + " cannot be read");
  if (!std::filesystem::is_regular_file(path, ec))
    throw std::invalid_argument("The console's credential file " + path + " is not a regular file");
  // A file that others may read is refused even when its content is valid.
  if (OthersMayRead(path))
    throw std::invalid_argument("The console's credential file " + path +
                                " may be read by others; make it readable by its owner only (chmod 600)");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("The console's credential file " + path + " cannot be read");
  std::string text;
  char buf[4096];
  while (text.size() <= 4096 && in.read(buf, sizeof buf).gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Reading stops soon after 4096 bytes, and trailing CR/LF are dropped. So "a:b\r\n" gives "a:b",
  // while a second line or a longer text throws.
  if (text.size() > 4096 || text.find_first_of("\r\n") != std::string::npos)
    throw std::invalid_argument("The console's credential file " + path + " must hold one line, user:password");
  return text;
}

TConsoleConfig ConsoleConfig() {
  TConsoleConfig config;
  std::string port, bind;
  {
    std::lock_guard lock(gMutex);
    port = gPort;
    bind = gBind;
  }
  if (!port.empty()) {
    config.port = ParseConsolePort(port, "--http-port");
  } else if (!Env("COURIO_HTTP_PORT").empty()) {
    config.port = ParseConsolePort(Env("COURIO_HTTP_PORT"), "COURIO_HTTP_PORT");
  }
  if (bind.empty()) bind = Env("COURIO_HTTP_BIND");

  std::string auth = Env("COURIO_ADMIN_AUTH");
  std::string file = Env("COURIO_ADMIN_AUTH_FILE");
  std::string systemdFile = Env("CREDENTIALS_DIRECTORY").empty()
                                ? ""
                                : Env("CREDENTIALS_DIRECTORY") + "/" + kAdminCredentialName;
  // A named file that is missing throws, but a systemd credential file is used only when it
  // exists, so its absence simply falls through to the built-in credential.
  if (!auth.empty()) {
    config.credential = CredentialOf(auth, "COURIO_ADMIN_AUTH");
    config.credentialSource = "COURIO_ADMIN_AUTH";
  } else if (!file.empty()) {
    config.credential = CredentialOf(ReadCredentialFile(file), "The console's credential file " + file);
    config.credentialSource = file;
  } else if (std::error_code ec; !systemdFile.empty() && std::filesystem::exists(systemdFile, ec)) {
    config.credential = CredentialOf(ReadCredentialFile(systemdFile), "The console's credential file " + systemdFile);
    config.credentialSource = systemdFile;
  }
  config.builtInCredential = config.credential.empty();
  if (config.builtInCredential) {
    config.credential = kBuiltInAdminCredential;
    // The built-in credential is published: it never leaves the machine.
    if (!bind.empty() && !IsLoopbackAddress(bind)) config.refusedBind = bind;
    config.bind = !bind.empty() && IsLoopbackAddress(bind) ? bind : "127.0.0.1";
  } else {
    // With a configured credential, an empty bind listens on every IPv4 address.
    config.bind = bind.empty() ? "0.0.0.0" : bind;
  }

  std::string hosts = Env("COURIO_HTTP_HOSTS");
  // Commas, semicolons and tabs become spaces before the split. Empty pieces from repeated
  // separators are dropped, so "A, b;;c" yields "a", "b" and "c".
  for (char& c : hosts)
    if (c == ',' || c == ';' || c == '\t') c = ' ';
  for (const auto& name : Split(hosts, ' '))
    if (!Trim(name).empty()) config.hostNames.push_back(LowerAscii(Trim(name)));
  return config;
}

}  // namespace courio
