#pragma once
// Where the admin console listens, which credential it accepts and which
// host names it answers to:
//   port        --http-port, else $COURIO_HTTP_PORT, else 9889 (0: any free port)
//   credential  $COURIO_ADMIN_AUTH ("user:password"), else the file that
//               $COURIO_ADMIN_AUTH_FILE names, else the systemd credential
//               "admin-auth" ($CREDENTIALS_DIRECTORY/admin-auth, from
//               LoadCredential=); else none: the built-in one, on loopback only
//   address     --http-bind, else $COURIO_HTTP_BIND, else every address; without
//               a configured credential only a loopback address is used
//               (127.0.0.1 instead of any other)
//   host names  $COURIO_HTTP_HOSTS (names separated by commas or blanks), on
//               top of the ones the console always serves (localhost, the
//               loopback addresses, the address it was reached on, the
//               machine's name)
//
// A credential file must be a regular file that only its owner may read
// (0600 or 0400): one line "user:password".
//
// Thread-safety: the overrides are guarded; set them before the console is
// made. Failure: ConsoleConfig throws std::invalid_argument naming the bad
// setting or file.

#include <string>
#include <vector>

#include "console/ConnectionGate.hpp"

namespace courio {

struct TConsoleConfig {
  std::string bind = "127.0.0.1";
  int port = 9889;
  // The Basic credential as sent after "Basic " (Base64 of user:password).
  std::string credential;
  // True when no credential is configured and the built-in one holds: it is
  // then accepted only on a loopback connection.
  bool builtInCredential = true;
  // Where the credential came from ("COURIO_ADMIN_AUTH", a file's path); ""
  // for the built-in one.
  std::string credentialSource;
  // The address asked for, when it was replaced by loopback for want of a
  // credential ("" otherwise).
  std::string refusedBind;
  // Host names served besides the built-in ones (lower case).
  std::vector<std::string> hostNames;
  // Connections, time-outs and sizes (the connection limit is lowered to a
  // quarter of the descriptors the process may open).
  TConnectionLimits limits;
};

// The credential accepted when none is configured.
extern const char* const kBuiltInAdminCredential;
// The name of the systemd credential (LoadCredential=admin-auth:FILE).
extern const char* const kAdminCredentialName;

// Command-line values that win over the environment (empty: not given).
void SetConsoleEndpoint(const std::string& port, const std::string& bind);
// Parses a port text (0..65535); throws std::invalid_argument naming `what`.
int ParseConsolePort(const std::string& text, const std::string& what);
// True for an address on the loopback interface (127.0.0.0/8, ::1, the
// IPv4-mapped form of 127.x, and the name "localhost").
bool IsLoopbackAddress(const std::string& address);
// Reads "user:password" from a credential file; throws std::invalid_argument
// when the file cannot be read, others may read it, or the line is not
// user:password.
std::string ReadCredentialFile(const std::string& path);

TConsoleConfig ConsoleConfig();

}  // namespace courio
