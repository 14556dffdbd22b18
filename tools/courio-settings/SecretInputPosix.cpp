/*
 * Reads one line of standard input as a secret, prompting on standard error and switching terminal
 * echo off with termios only while that line is read.
 */
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "SecretInput.hpp"

namespace courio {
bool ReadSecret(const std::string& prompt, std::string& secret) {
  bool terminal = ::isatty(STDIN_FILENO) == 1;
  termios saved{};
  bool quieted = false;
  if (terminal) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    if (::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      quieted = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
    }
  }
  bool ok = static_cast<bool>(std::getline(std::cin, secret));
  // Restored only when quieting succeeded, so saved is never written back unfilled.
  if (quieted) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  if (terminal) std::fprintf(stderr, "\n");
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return ok && !secret.empty();
}
}  // namespace courio
