/*
 * Collects received bytes, answers each complete request through the dispatch function, and queues
 * the encoded answers for the server to send. Deadline chooses the time limit from what is still
 * buffered.
 */
#include "actions/ActionConnection.hpp"

#include <exception>

#include "actions/ActionSocketServer.hpp"
#include "common/log/LogFacility.hpp"

namespace courio {

void TActionConnection::Received(const char* data, size_t size, const TDispatch& dispatch) {
  if (clientDone_ || size == 0) return;
  // The frame clock starts only at the first byte of a new frame, so a frame sent slowly in many
  // pieces is timed from its start.
  if (in_.empty()) frameStart_ = TClock::now();
  in_.append(data, size);
  while (true) {
    TActionRequest request;
    size_t used = 0;
    TFrameResult r = DecodeRequest(in_, request, used);
    if (r == TFrameResult::NeedMore) break;
    if (r == TFrameResult::Malformed) {
      Log(TLogLevel::Warning, "[TActionSocketServer.Serve] Malformed frame: connection closed");
      in_.clear();
      out_.clear();
      clientDone_ = true;
      break;
    }
    in_.erase(0, used);
    // Restarted after each request, so leftover bytes of a following frame are timed from now.
    frameStart_ = TClock::now();
    TActionAnswer answer;
    try {
      answer = dispatch(request);
    } catch (const std::exception& e) {
      // A raising dispatch still yields an answer frame with status 500, keeping answers in
      // request order.
      answer = TActionAnswer{500, 0, "", e.what()};
    }
    out_ += EncodeAnswer(answer);
    lastRequest_ = TClock::now();
  }
}

TActionConnection::TClock::time_point TActionConnection::Deadline(const TActionSocketOptions& options) const {
  if (!out_.empty()) return lastRequest_ + options.frameTimeout;
  if (!in_.empty()) return frameStart_ + options.frameTimeout;
  return lastRequest_ + options.idleTimeout;
}

}  // namespace courio
