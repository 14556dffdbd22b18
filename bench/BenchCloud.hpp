#pragma once
// What the cloud benchmarks share: a free port, cloud-sim started from the
// build folder (over HTTP or HTTPS), and a throw-away TLS certificate.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace courio::bench {

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

inline int FreePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

// True once something accepts connections on 127.0.0.1:port.
inline bool Accepts(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A self-signed certificate for 127.0.0.1 and its key, made with the
// openssl command in `dir`: cert.pem (also the authority to trust) and key.pem.
inline void MakeCertificate(const std::string& dir) {
  const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
                          "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                          dir + "/key.pem' -out '" + dir + "/cert.pem' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a certificate");
}

// cloud-sim beside this executable on `port` (HTTPS when `tlsDir` holds
// cert.pem and key.pem); killed by the destructor.
class TCloudSimChild {
 public:
  TCloudSimChild(int port, const std::string& user, const std::string& password, const std::string& tlsDir = "") {
    std::string exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "cloud-sim";
    std::vector<std::string> args = {exe, "--port", std::to_string(port), "--user", user, "--password", password};
    if (!tlsDir.empty()) {
      args.insert(args.end(), {"--tls-cert", tlsDir + "/cert.pem", "--tls-key", tlsDir + "/key.pem"});
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + exe);
    for (int i = 0; i < 200; ++i) {
      if (Accepts(port)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("cloud-sim did not start");
  }
  ~TCloudSimChild() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  TCloudSimChild(const TCloudSimChild&) = delete;
  TCloudSimChild& operator=(const TCloudSimChild&) = delete;

 private:
  pid_t pid_ = 0;
};

}  // namespace courio::bench
