#pragma once
// The console's HTTP server: cpp-httplib's request parsing, routing and
// answers, with the connections kept by a TConnectionGate instead of the
// library's thread pool, and every request bounded before its body is read.
//
// What the library alone cannot bound, and how it is bounded here:
//   - idle and slowly-typed connections each hold a pool thread: the gate
//     keeps them in one waiting room (a connection limit, idle and header
//     time-outs, the longest-waiting connection closed when full);
//   - the body of a chunked request has no size limit, and one without a
//     length is read until the client closes: every body is read through
//     ReadBody, which stops at the limit (413), and a request with neither
//     a length nor chunks has no body;
//   - the time a request may take is per read call only: the stream here
//     has one deadline for the body and one for the answer;
//   - the listening queue holds 5 connections: it is raised to SOMAXCONN.
//
// Before any body byte is read, each request's line and headers go to the
// admission check (SetAdmission); a refusal is answered at once, its body is
// never read and the connection is closed after the answer.
//
// Threads: bind and listen_after_bind as with httplib::Server (the accepting
// thread is the caller's); handlers run on the gate's request threads;
// stop() ends accepting, and listen_after_bind returns once every request
// thread has finished.

#include <httplib.h>

#include <functional>
#include <memory>
#include <string>

#include "console/ConnectionGate.hpp"

namespace courio {

class TConsoleServer : public httplib::Server {
 public:
  // Decides on a request from its line and headers alone: true to go on;
  // false with `refusal` filled to answer that instead.
  using Admission =
      std::function<bool(const httplib::Request& request, const TConnectionInfo& connection, httplib::Response& refusal)>;

  explicit TConsoleServer(TConnectionLimits limits);
  ~TConsoleServer() override;

  void SetAdmission(Admission admission) { admission_ = std::move(admission); }

  // As httplib's, with the longer listening queue; the port, or -1.
  int Bind(const std::string& host, int port);

  // Reads the body of the request being handled on this thread, at most the
  // body limit. On failure the answer is set (413 too large, 408 too slow,
  // 400 cut or malformed), the connection closes after it, and false is
  // returned: the handler then does nothing more.
  static bool ReadBody(const httplib::ContentReader& read, std::string& body, httplib::Response& response);
  // The connection of the request being handled on this thread (null
  // outside a request).
  static const TConnectionInfo* CurrentConnection();

  size_t OpenConnections() const { return gate_ ? gate_->OpenConnections() : 0; }

 private:
  bool process_and_close_socket(socket_t sock) override;
  TAfterRequest Serve(TConnection& connection);
  // The checks every request passes before its body: framing, then the
  // admission. Sets the refusal of the request being handled.
  void Check(httplib::Request& request);

  TConnectionLimits limits_;
  Admission admission_;
  std::unique_ptr<TConnectionGate> gate_;
};

}  // namespace courio
