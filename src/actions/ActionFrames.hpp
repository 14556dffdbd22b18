#pragma once
// Folder actions: driver synchronisation (TCourioServiceActions) and the local
// socket that serves it (TCourioServiceActionServer).
// May use: store, cloud, common. Dependencies point downward only:
// service -> trackers, uploader, actions, console -> pos, store, cloud -> common.
//
// The frames of the local socket, as pure functions (bytes in, request or
// verdict out) so they can be tested and fuzzed without a socket.
//
// Request: the 32-bit little-endian value 0xA5ABA5AB, then four byte
// strings, each a 32-bit little-endian length followed by that many bytes:
// URL, method, headers, body.
// Answer: 32-bit status, 32-bit state counter, then headers and body as
// length-prefixed byte strings (all little-endian).
//
// Frames come from untrusted clients: a wrong magic number or a frame longer
// than kMaxFrameBytes is Malformed as soon as it shows; a frame whose bytes
// have not all arrived is NeedMore. Nothing here throws or allocates more
// than the bytes actually given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace courio {

constexpr uint32_t kActionRequestMagic = 0xA5ABA5AB;
// Upper bound of one whole frame (header and strings): no call needs more.
constexpr size_t kMaxFrameBytes = 1 << 20;

struct TActionRequest {
  std::string url;
  std::string method;
  std::string headers;
  std::string body;
};

struct TActionAnswer {
  uint32_t status = 0;
  uint32_t state = 0;
  std::string headers;
  std::string body;
};

enum class TFrameResult {
  Complete,   // one frame decoded; `used` bytes belong to it
  NeedMore,   // a valid beginning; more bytes must arrive
  Malformed,  // never a valid frame: drop the connection
};

// Decodes the request at the front of `bytes`. On Complete, `out` holds it and
// `used` is its length in bytes (later bytes belong to the next frame).
TFrameResult DecodeRequest(std::string_view bytes, TActionRequest& out, size_t& used);
std::string EncodeRequest(const TActionRequest& request);

// The same for answers (the client side).
TFrameResult DecodeAnswer(std::string_view bytes, TActionAnswer& out, size_t& used);
std::string EncodeAnswer(const TActionAnswer& answer);

}  // namespace courio
