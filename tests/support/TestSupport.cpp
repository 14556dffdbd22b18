/*
 * Reads and writes whole files in binary mode and splits text into lines. LogCapture points the
 * process-wide log facility at its own TempDir and rereads the resulting test.log on every query,
 * so each query sees everything written so far. WaitUntil polls a predicate against the steady
 * clock. BuildDir resolves where the built binaries are.
 */
#include "support/TestSupport.hpp"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/log/LogFacility.hpp"

namespace courio::test {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) {
    // Dropping a trailing CR makes CRLF text split like LF text; "a\n\nb" gives "a", "" and "b",
    // and an empty text gives no lines.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

LogCapture::LogCapture() {
  TLogConfig c;
  c.folder = dir_.Path();
  c.baseName = "test";
  c.archiveFolder = dir_.Path() + "Logs/";
  LogFacility::Instance().Configure(c);
}

// The destructor body runs before the member dir_ is destroyed, so logging is sent to /dev/null
// before the folder holding test.log is removed.
LogCapture::~LogCapture() { LogFacility::Instance().Configure(TLogConfig{"/dev/null/", "none", 0, 0, 0, "", false}); }

std::string LogCapture::Text() const { return ReadFile(dir_.Path() + "test.log"); }

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  // Lines without the date stamp, such as continuation lines of a multi-line message, are skipped;
  // only the text after the first 24 characters is kept.
  for (const auto& line : SplitLines(Text())) {
    // "yyyymmdd hhnnssCC" + 7-char tag
    if (line.size() >= 24 && line[8] == ' ' && std::isdigit(static_cast<unsigned char>(line[0])))
      out.push_back(line.substr(24));
  }
  return out;
}

bool LogCapture::Contains(const std::string& fragment) const { return Text().find(fragment) != std::string::npos; }

size_t LogCapture::Count(const std::string& fragment) const {
  size_t n = 0;
  std::string t = Text();
  // Each search restarts one character past the previous hit, so overlapping occurrences count:
  // "aa" in "aaa" gives 2.
  for (size_t p = t.find(fragment); p != std::string::npos; p = t.find(fragment, p + 1)) ++n;
  return n;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (condition()) return true;
    // The condition is tested before the deadline check, so even a zero timeout evaluates it once.
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string BuildDir() {
  const char* env = std::getenv("COURIO_BUILD_DIR");
  // A set but empty variable counts as unset; the compile-time path comes next, and the current
  // directory is the last resort.
  if (env && *env) return env;
#ifdef COURIO_BUILD_DIR
  return COURIO_BUILD_DIR;
#else
  return ".";
#endif
}

}  // namespace courio::test
