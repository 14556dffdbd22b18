/*
 * Sends debug messages, prefixed "Plinth: ", to an installable sink or, without one, to stderr
 * when stderr is a terminal.
 */
#include "common/di/DebugChannel.hpp"

#include <cstdio>
#include <mutex>

#include "common/util/Process.hpp"

namespace courio {
namespace {
std::mutex gSinkMutex;
TDebugSink gSink;  // guarded by gSinkMutex

void DefaultSink(const std::string& line) {
  if (StderrIsTerminal()) std::fprintf(stderr, "%s\n", line.c_str());
}
}  // namespace

void DebugChannel(const std::string& message) {
  std::string line = "Plinth: " + message;
  std::lock_guard lock(gSinkMutex);
  if (gSink)
    gSink(line);
  else
    DefaultSink(line);
}

// Returns the replaced sink so a caller can put it back; installing an empty sink restores the
// default.
TDebugSink SetDebugSink(TDebugSink sink) {
  std::lock_guard lock(gSinkMutex);
  TDebugSink previous = std::move(gSink);
  gSink = std::move(sink);
  return previous;
}

}  // namespace courio
