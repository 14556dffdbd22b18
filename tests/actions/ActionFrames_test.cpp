/*
 * Checks the byte layout of action frames, all little-endian. A request is the magic number
 * followed by four length-prefixed strings: url, method, headers and body. An answer is status and
 * state as 32-bit values followed by length-prefixed headers and body. EncodeRequest and
 * EncodeAnswer build frames, and DecodeRequest and DecodeAnswer report Complete, NeedMore or
 * Malformed while setting `used` to the bytes consumed, so a caller can step through a buffer one
 * frame at a time. The limit cases show a frame is refused once its lengths prove it would pass
 * kMaxFrameBytes, before those bytes arrive.
 */
#include "actions/ActionFrames.hpp"

#include <gtest/gtest.h>

namespace courio {
namespace {

// Lowest byte first, so U32(0x01020304) yields the bytes 04 03 02 01.
std::string U32(uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}
// A length prefix and then the bytes themselves: Str("") is four zero bytes, and Str("ab") is 02
// 00 00 00 'a' 'b'.
std::string Str(const std::string& s) { return U32(static_cast<uint32_t>(s.size())) + s; }

const std::string kUrl = "service/CourioServiceActions.UploadAllDrivers";
// The request as a client writes it, spelled out byte by byte.
const std::string kWire = std::string("\xAB\xA5\xAB\xA5", 4) + Str(kUrl) + Str("POST") + Str("") + Str("[]");

TEST(ActionFramesTest, ARequestIsTheMagicNumberAndFourLengthPrefixedStringsLittleEndian) {
  // Encoding must reproduce the hand-built bytes exactly, which fixes the field order as url,
  // method, headers, body.
  EXPECT_EQ(EncodeRequest({kUrl, "POST", "", "[]"}), kWire);
  TActionRequest r;
  size_t used = 0;
  ASSERT_EQ(DecodeRequest(kWire, r, used), TFrameResult::Complete);
  // The buffer holds exactly one frame, so `used` covers all of it.
  EXPECT_EQ(used, kWire.size());
  EXPECT_EQ(r.url, kUrl);
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.headers, "");
  EXPECT_EQ(r.body, "[]");
}

TEST(ActionFramesTest, AnAnswerIsStatusStateHeadersAndBody) {
  std::string wire = EncodeAnswer({200, 3, "H: v", "{\"result\":[0]}"});
  EXPECT_EQ(wire, U32(200) + U32(3) + Str("H: v") + Str("{\"result\":[0]}"));
  TActionAnswer a;
  size_t used = 0;
  // Bytes after a complete answer are left alone: `used` stops at the end of the first frame, so
  // "next" would start the following decode.
  ASSERT_EQ(DecodeAnswer(wire + "next", a, used), TFrameResult::Complete);
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.state, 3u);
  EXPECT_EQ(a.headers, "H: v");
  EXPECT_EQ(a.body, "{\"result\":[0]}");
}

TEST(ActionFramesTest, TwoRequestsInOneBufferDecodeOneAfterTheOther) {
  // The body contains a NUL byte, which survives because lengths, not terminators, delimit the
  // strings.
  std::string second = EncodeRequest({"u2", "GET", "h", std::string("b\0y", 3)});
  std::string both = kWire + second;
  TActionRequest r;
  size_t used = 0;
  ASSERT_EQ(DecodeRequest(both, r, used), TFrameResult::Complete);
  // The second decode starts where the first stopped and overwrites both r and `used`, so `used`
  // now counts only the second frame.
  ASSERT_EQ(DecodeRequest(std::string_view(both).substr(used), r, used), TFrameResult::Complete);
  EXPECT_EQ(r.url, "u2");
  EXPECT_EQ(r.body, std::string("b\0y", 3));
  EXPECT_EQ(used, second.size());
}

TEST(ActionFramesTest, EveryProperPrefixOfARequestNeedsMoreBytes) {
  // Cutting at every length from 0 to one byte short covers cuts inside the magic, inside a length
  // prefix and inside a string.
  for (size_t n = 0; n < kWire.size(); ++n) {
    TActionRequest r;
    // Starting `used` at 7 shows that NeedMore resets it to 0 rather than leaving it as it was.
    size_t used = 7;
    EXPECT_EQ(DecodeRequest(kWire.substr(0, n), r, used), TFrameResult::NeedMore) << n << " bytes";
    EXPECT_EQ(used, 0u);
  }
}

TEST(ActionFramesTest, UntrustedFramesAreRefusedAsSoonAsTheyShowThemselves) {
  // The magic as it appears on the wire, so cases can append lengths after a correct start.
  const std::string magic = U32(kActionRequestMagic);
  struct Case {
    const char* what;
    std::string bytes;
    TFrameResult expected;
  } cases[] = {
      {"wrong magic", U32(0xA5ABA5AC) + Str("u") + Str("POST") + Str("") + Str("[]"), TFrameResult::Malformed},
      {"wrong first byte alone", std::string("\x00", 1), TFrameResult::Malformed},
      {"big-endian magic", std::string("\xA5\xAB\xA5\xAB", 4), TFrameResult::Malformed},
      {"an HTTP request", "POST /service HTTP/1.1\r\n\r\n", TFrameResult::Malformed},
      {"URL length beyond the cap", magic + U32(kMaxFrameBytes), TFrameResult::Malformed},
      {"body length 4 GiB - 1", magic + Str("u") + Str("POST") + Str("") + U32(0xFFFFFFFF), TFrameResult::Malformed},
      {"strings together beyond the cap",
       magic + U32(kMaxFrameBytes / 2) + std::string(kMaxFrameBytes / 2, 'u') + U32(kMaxFrameBytes / 2),
       TFrameResult::Malformed},
      {"length larger than the bytes that follow", magic + U32(100) + "short", TFrameResult::NeedMore},
      {"just under the cap, not all there", magic + U32(kMaxFrameBytes - 24), TFrameResult::NeedMore},
  };
  // One wrong byte is enough to refuse a frame, and a length over the cap is Malformed before any
  // of its bytes arrive. A length that fits but whose bytes are missing is only NeedMore.
  for (const auto& c : cases) {
    TActionRequest r;
    size_t used = 0;
    EXPECT_EQ(DecodeRequest(c.bytes, r, used), c.expected) << c.what;
  }
}

TEST(ActionFramesTest, AFrameOfExactlyTheCapIsAccepted) {
  // 4 (magic) + 4 x 4 (lengths) + body = the cap.
  std::string body(kMaxFrameBytes - 20, 'b');
  // Empty url, method and headers leave the body as the only content, so its size sets the frame
  // size exactly.
  std::string wire = EncodeRequest({"", "", "", body});
  ASSERT_EQ(wire.size(), kMaxFrameBytes);
  TActionRequest r;
  size_t used = 0;
  EXPECT_EQ(DecodeRequest(wire, r, used), TFrameResult::Complete);
  EXPECT_EQ(r.body.size(), body.size());
  // One byte over the cap is refused outright rather than answered with NeedMore.
  std::string over = EncodeRequest({"", "", "", body + "b"});
  EXPECT_EQ(DecodeRequest(over, r, used), TFrameResult::Malformed);
}

}  // namespace
}  // namespace courio
