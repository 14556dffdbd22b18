/*
 * Checks and toggles echo on standard input through isatty and termios, reading the current modes
 * before changing the one flag.
 */
#include <termios.h>
#include <unistd.h>

#include "TerminalInput.hpp"

namespace courio {
bool StdinIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool SetStdinEcho(bool on) {
  termios mode{};
  if (::tcgetattr(STDIN_FILENO, &mode) != 0) return false;
  if (on)
    mode.c_lflag |= ECHO;
  else
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  return ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode) == 0;
}
}  // namespace courio
