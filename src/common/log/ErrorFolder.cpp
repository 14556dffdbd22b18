/*
 * Implements the folding of repeated log lines and the doubling retry delay for periodic tasks.
 */
#include "common/log/ErrorFolder.hpp"

#include <algorithm>
#include <cmath>

namespace courio {

void TErrorFolder::Report(TLogLevel level, const std::string& line) {
  const TMonoTime now = MonotonicNow();
  if (line == last_) {
    // Repeats within a minute of the last write are only counted; the first repeat after that
    // writes the line with the count.
    if (MsBetween(lastWritten_, now) < 60 * 1000) {
      ++held_;
      return;
    }
    Log(level, held_ > 0 ? line + " (repeated " + std::to_string(held_) + " times since the last report)" : line);
  } else {
    // A different line first flushes the count held for the previous line, at that line's own
    // level.
    if (held_ > 0) Log(lastLevel_, last_ + " (repeated " + std::to_string(held_) + " more times)");
    Log(level, line);
  }
  held_ = 0;
  last_ = line;
  lastLevel_ = level;
  lastWritten_ = now;
}

void TErrorFolder::Reset() {
  if (held_ > 0) Log(lastLevel_, last_ + " (repeated " + std::to_string(held_) + " more times)");
  held_ = 0;
  last_.clear();
}

bool TRetryBackoff::Due(TMonoTime now) const { return failures_ == 0 || now >= retryAt_; }

void TRetryBackoff::Failed(TMonoTime now) {
  ++failures_;
  // Delays run 0.1, 0.2, 0.4, 0.8 s and, with a 1 s ceiling, stay at 1 s from the fifth failure
  // on.
  delay_ = failures_ == 1 ? 0.1 : std::min(ceiling_, delay_ * 2);
  retryAt_ = AddSeconds(now, delay_);
}

}  // namespace courio
