// The Windows side of the test helpers: folders under the temporary folder,
// ports. Child processes and time zones are the POSIX tests' only.
#include <winsock2.h>
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <stdexcept>

#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace courio::test {

// Each name combines the process id, a per-process counter and a random number; create_directory
// returns false when the name already exists, so up to 100 names are tried before throwing.
// generic_string uses '/', which matches the POSIX form of Path().
TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = fs::temp_directory_path() / ("courio-test-" + std::to_string(GetCurrentProcessId()) + "-" +
                                                std::to_string(++counter) + "-" + std::to_string(random() % 100000));
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      path_ = dir.generic_string() + "/";
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

int FreePort() {
  // WSAStartup runs once per process, on the first call, before any socket is made.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)started;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still zero from the value-initialisation, so the system picks the port.
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  closesocket(s);
  return port;
}

}  // namespace courio::test
