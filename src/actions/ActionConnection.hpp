#pragma once
// One client connection of the action server, whatever carries its bytes (a
// Unix socket or a named pipe): the bytes received and not yet decoded, the
// answer bytes not yet sent, and its time limits. Both platforms' servers
// feed it, so the framing and the rules for hostile frames are one.
//
// Thread-safety: none; the serving thread owns every connection.

#include <chrono>
#include <functional>
#include <string>

#include "actions/ActionFrames.hpp"

namespace courio {

struct TActionSocketOptions;

class TActionConnection {
 public:
  using TClock = std::chrono::steady_clock;
  using TDispatch = std::function<TActionAnswer(const TActionRequest&)>;

  TActionConnection() : lastRequest_(TClock::now()), frameStart_(lastRequest_) {}

  // Bytes arrived: every complete request among them is answered in order
  // (the answers wait in Pending). A malformed frame drops what is pending
  // and ends the connection.
  void Received(const char* data, size_t size, const TDispatch& dispatch);
  // The client sent its last byte (or the connection broke).
  void ClientDone() { clientDone_ = true; }
  bool IsClientDone() const { return clientDone_; }
  // Answer bytes still to send; Sent drops the first `size` of them.
  const std::string& Pending() const { return out_; }
  void Sent(size_t size) { out_.erase(0, size); }
  // True when the connection may close: the client is done and all is sent.
  bool Finished() const { return clientDone_ && out_.empty(); }
  // When the connection is closed if nothing happens: an answer the client
  // does not read, or a frame it does not finish, gets the frame limit; a
  // quiet connection between requests the idle limit.
  TClock::time_point Deadline(const TActionSocketOptions& options) const;

 private:
  std::string in_;   // bytes of the frame(s) not yet decoded
  std::string out_;  // answer bytes not yet sent
  bool clientDone_ = false;
  TClock::time_point lastRequest_;  // connect or last complete request
  TClock::time_point frameStart_;   // first byte of the pending frame
};

}  // namespace courio
