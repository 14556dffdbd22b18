// courio-settings --home DIR NAME JSON [NAME JSON ...]
// courio-settings --home DIR --list
// Creates the local store when missing and sets each named settings row's
// Value to the JSON object given (adding the row when it does not exist).
// A "password" given as "-" is read from standard input instead (a prompt
// without echo on a terminal, else one line), so it never shows in the
// process list or the shell's history.
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/util/HomeFolder.hpp"
#include "common/util/Json.hpp"
#include "TerminalInput.hpp"
#include "store/clsCourioData.hpp"

namespace {
int Usage() {
  std::fprintf(stderr,
               "usage: courio-settings --home DIR NAME JSON [NAME JSON ...]\n"
               "       courio-settings --home DIR --list\n"
               "example: courio-settings --home /srv/courio WebService '{\"Url\":\"https://cloud.example\"}'\n"
               "         courio-settings --home /srv/courio Account '{\"email_address\":\"shop@example\",\"password\":\"-\"}'\n"
               "         (a password \"-\" is asked for, or read as one line from standard input)\n");
  return 2;
}

// One line of standard input; on a terminal after a prompt, without echo.
bool ReadSecret(const std::string& prompt, std::string& secret) {
  bool terminal = courio::StdinIsTerminal();
  bool quieted = false;
  if (terminal) {
    std::fprintf(stderr, "%s", prompt.c_str());
    std::fflush(stderr);
    quieted = courio::SetStdinEcho(false);
  }
  bool ok = static_cast<bool>(std::getline(std::cin, secret));
  if (quieted) courio::SetStdinEcho(true);
  if (terminal) std::fprintf(stderr, "\n");
  if (!secret.empty() && secret.back() == '\r') secret.pop_back();
  return ok && !secret.empty();
}
}  // namespace

int main(int argc, char** argv) {
  using namespace courio;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args[0] != "--home") return Usage();
  SetHomeFolder(args[1]);
  try {
    std::filesystem::create_directories(HomeFolder());
    TCourioDataStore store;
    if (args[2] == "--list") {
      std::printf("%s\n", store.GetDatabase().ExecuteJSON("SELECT Name, Value FROM Settings ORDER BY ID").c_str());
      return 0;
    }
    if ((args.size() - 2) % 2 != 0) return Usage();
    for (size_t i = 2; i < args.size(); i += 2) {
      TJson value;
      if (!TryParseJson(args[i + 1], value) || !value.is_object()) {
        std::fprintf(stderr, "courio-settings: the value of %s is not a JSON object\n", args[i].c_str());
        return 2;
      }
      for (auto& [key, member] : value.items()) {
        if (key != "password" || !member.is_string() || member.get<std::string>() != "-") continue;
        std::string secret;
        if (!ReadSecret("Password for " + args[i] + ": ", secret)) {
          std::fprintf(stderr, "courio-settings: no password for %s on standard input\n", args[i].c_str());
          return 2;
        }
        member = secret;
      }
      TSQLSettings row;
      bool exists = store.GetORM().Retrieve("Name = ?", {args[i]}, row);
      row.Name = exists ? row.Name : args[i];
      row.Value = value;
      if (exists)
        store.GetORM().Update(row);
      else
        store.GetORM().Add(row);
      TJson shown = value;
      for (auto& [key, member] : shown.items())
        if (key == "password") member = "***";
      std::printf("%s %s = %s\n", exists ? "updated" : "added", row.Name.c_str(), JsonDump(shown).c_str());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "courio-settings: %s\n", e.what());
    return 1;
  }
  return 0;
}
