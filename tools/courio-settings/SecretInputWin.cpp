/*
 * Reads one line of standard input as a secret; on a console it prompts on standard error and
 * clears the echo flag from the saved console mode for the read.
 */
#include <windows.h>

#include <cstdio>
#include <iostream>

#include "SecretInput.hpp"

namespace courio {
bool ReadSecret(const std::string& prompt, std::string& secret) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // A console window answers GetConsoleMode; a pipe or a file does not.
  bool console = input != INVALID_HANDLE_VALUE && ::GetConsoleMode(input, &saved) != 0;
  bool quieted = false;
  if (console) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    quieted = ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT)) != 0;
  }
  bool ok = static_cast<bool>(std::getline(std::cin, secret));
  // Puts back the exact mode saved earlier, and only when it was changed.
  if (quieted) ::SetConsoleMode(input, saved);
  if (console) std::fprintf(stderr, "\n");
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return ok && !secret.empty();
}
}  // namespace courio
