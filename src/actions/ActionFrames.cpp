/*
 * Encodes and decodes the little-endian, length-prefixed frames of the local socket. TReader walks
 * a possibly partial buffer. Each decode stops at the first field that is NeedMore or Malformed
 * without touching its output, so the caller simply retries later from the same start with more
 * bytes.
 */
#include "actions/ActionFrames.hpp"

namespace courio {
namespace {

void PutU32(std::string& out, uint32_t value) {
  // Least significant byte first: 0x01020304 is written as the bytes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void PutString(std::string& out, std::string_view text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  out.append(text);
}

// Reads the frame front to back; every step checks the cap before it looks
// at bytes that may not have arrived.
class TReader {
 public:
  explicit TReader(std::string_view bytes) : bytes_(bytes) {}

  TFrameResult U32(uint32_t& value) {
    // The cap is checked before the arrived length, so a frame that would run past the cap is
    // Malformed even if those bytes never come.
    if (pos_ + 4 > kMaxFrameBytes) return TFrameResult::Malformed;
    if (bytes_.size() - pos_ < 4) return TFrameResult::NeedMore;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return TFrameResult::Complete;
  }

  TFrameResult String(std::string& value) {
    uint32_t length = 0;
    if (TFrameResult r = U32(length); r != TFrameResult::Complete) return r;
    // Written as a subtraction so a huge length cannot overflow; at pos 12 a length of 0xFFFFFFFF
    // exceeds 1048576 − 12 and is Malformed before anything is copied.
    if (length > kMaxFrameBytes - pos_) return TFrameResult::Malformed;
    if (bytes_.size() - pos_ < length) return TFrameResult::NeedMore;
    value.assign(bytes_.substr(pos_, length));
    pos_ += length;
    return TFrameResult::Complete;
  }

  size_t Used() const { return pos_; }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

}  // namespace

TFrameResult DecodeRequest(std::string_view bytes, TActionRequest& out, size_t& used) {
  used = 0;
  TReader reader(bytes);
  uint32_t magic = 0;
  TFrameResult r = reader.U32(magic);
  if (r == TFrameResult::NeedMore) {
    // A wrong first byte shows at once, before the rest of the magic arrives.
    for (size_t i = 0; i < bytes.size(); ++i)
      if (static_cast<unsigned char>(bytes[i]) != ((kActionRequestMagic >> (8 * i)) & 0xFF))
        return TFrameResult::Malformed;
    // Reached only when each of the fewer than four bytes present matches the magic's
    // corresponding byte, lowest first.
    return r;
  }
  if (r != TFrameResult::Complete) return r;
  if (magic != kActionRequestMagic) return TFrameResult::Malformed;
  TActionRequest request;
  for (std::string* field : {&request.url, &request.method, &request.headers, &request.body})
    if ((r = reader.String(*field)) != TFrameResult::Complete) return r;
  // Assigned only after all four strings decoded, so out and used stay untouched on NeedMore or
  // Malformed.
  out = std::move(request);
  used = reader.Used();
  return TFrameResult::Complete;
}

std::string EncodeRequest(const TActionRequest& request) {
  std::string out;
  PutU32(out, kActionRequestMagic);
  PutString(out, request.url);
  PutString(out, request.method);
  PutString(out, request.headers);
  PutString(out, request.body);
  return out;
}

TFrameResult DecodeAnswer(std::string_view bytes, TActionAnswer& out, size_t& used) {
  used = 0;
  TReader reader(bytes);
  TActionAnswer answer;
  TFrameResult r;
  // Answers carry no magic number, so a bad answer can only be rejected by the length caps;
  // otherwise it waits for more bytes.
  if ((r = reader.U32(answer.status)) != TFrameResult::Complete) return r;
  if ((r = reader.U32(answer.state)) != TFrameResult::Complete) return r;
  if ((r = reader.String(answer.headers)) != TFrameResult::Complete) return r;
  if ((r = reader.String(answer.body)) != TFrameResult::Complete) return r;
  out = std::move(answer);
  used = reader.Used();
  return TFrameResult::Complete;
}

std::string EncodeAnswer(const TActionAnswer& answer) {
  std::string out;
  PutU32(out, answer.status);
  PutU32(out, answer.state);
  PutString(out, answer.headers);
  PutString(out, answer.body);
  return out;
}

}  // namespace courio
