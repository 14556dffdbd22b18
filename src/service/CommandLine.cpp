/*
 * Turns the arguments into a TCommandLine. Each argument is split into a name and an optional
 * value, then matched against the options first and the command words second. An option takes its
 * value after ':'/'=' or from the next argument. A command word may be given once, and Help ends
 * the parse at once. UsageText joins fixed help text with the host's own words, endpoint and
 * options.
 */
#include "service/CommandLine.hpp"

#include <stdexcept>
#include <utility>

#include "common/util/StrUtils.hpp"
#include "service/ServiceHost.hpp"

namespace courio {
namespace {

// Matched without regard to case; "?" and "h" are further names for Help.
const std::pair<const char*, TCommand> kWords[] = {
    {"debug", TCommand::Debug},         {"install", TCommand::Install}, {"uninstall", TCommand::Uninstall},
    {"reinstall", TCommand::Reinstall}, {"start", TCommand::Start},     {"stop", TCommand::Stop},
    {"restart", TCommand::Restart},     {"pause", TCommand::Pause},     {"continue", TCommand::Continue},
    {"call", TCommand::Call},           {"status", TCommand::Status},   {"help", TCommand::Help},
    {"?", TCommand::Help},              {"h", TCommand::Help},
};

struct TOption {
  const char* name;
  // A pointer to a TCommandLine member, so that one loop can store any option into its own field.
  std::string TCommandLine::*field;
};
const TOption kOptions[] = {
    {"home", &TCommandLine::home},
    {"systemd-dir", &TCommandLine::systemdDir},
    {"http-port", &TCommandLine::httpPort},
    {"http-bind", &TCommandLine::httpBind},
};

// Splits "-word:value", "/word=value", "--option=value" into name and value.
void SplitSwitch(const std::string& arg, std::string& name, std::string& value, bool& hasValue) {
  size_t start = 0;
  while (start < arg.size() && start < 2 && (arg[start] == '-' || arg[start] == '/')) ++start;
  // Only the first ':' or '=' splits: "--home=C:\data" gives name "home" and value "C:\data".
  size_t sep = arg.find_first_of(":=", start);
  name = arg.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
  hasValue = sep != std::string::npos;
  value = hasValue ? arg.substr(sep + 1) : std::string();
}

}  // namespace

TCommandLine ParseCommandLine(const std::vector<std::string>& args) {
  TCommandLine cl;
  bool haveWord = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name, value;
    bool hasValue;
    SplitSwitch(args[i], name, value, hasValue);
    // "-", "--" or "--=x" leaves an empty name.
    if (name.empty()) throw std::invalid_argument("empty argument '" + args[i] + "'");

    const TOption* option = nullptr;
    for (const auto& o : kOptions)
      if (SameText(name, o.name)) option = &o;
    if (option) {
      if (!hasValue) {
        // The next argument is taken as it stands, even when it starts with '-': "--home --debug"
        // sets home to "--debug".
        if (i + 1 >= args.size()) throw std::invalid_argument("option --" + std::string(option->name) + " needs a value");
        value = args[++i];
      }
      // An explicit empty value ("--home=") is refused just as a missing one is.
      if (value.empty()) throw std::invalid_argument("option --" + std::string(option->name) + " needs a value");
      cl.*(option->field) = value;
      continue;
    }

    TCommand word = TCommand::Run;
    bool known = false;
    for (const auto& [text, command] : kWords)
      if (SameText(name, text)) {
        word = command;
        known = true;
      }
    if (!known) throw std::invalid_argument("unknown command word '" + args[i] + "'");
    // Help wins wherever it stands: earlier words are overridden, and later arguments are not
    // checked.
    if (word == TCommand::Help) {
      cl.command = TCommand::Help;
      return cl;
    }
    // A second word is refused, but only after Help has been ruled out.
    if (haveWord) throw std::invalid_argument("more than one command word ('" + args[i] + "')");
    haveWord = true;
    cl.command = word;
    // Any word keeps its value ("install:x" keeps "x"); only call uses it here.
    cl.commandValue = value;
    // "call UploadAllDrivers": the method may follow as the next word.
    if (word == TCommand::Call && !hasValue && i + 1 < args.size() && !args[i + 1].empty() && args[i + 1][0] != '-')
      cl.commandValue = args[++i];
  }
  // Checked after the loop, so "call" with no method at the end of the line is refused.
  if (cl.command == TCommand::Call && cl.commandValue.empty())
    throw std::invalid_argument("call needs a method: UploadAllDrivers or UploadAllPasswords");
  return cl;
}

std::string UsageText() {
  return "Usage: CourioSvc [word] [options]\n"
         "\n"
         "Runs the Courio Plinth Integration service. Words may start with '-' or '/',\n"
         "in any letter case, and may carry a value after ':' or '='.\n"
         "\n"
         "Words:\n" +
         ServiceHostUsage().words +
         "  call METHOD call the running service's driver synchronisation on its endpoint\n"
         "              (" + ServiceHostUsage().endpoint + "); METHOD is UploadAllDrivers (create\n"
         "              the POS's delivery drivers in the cloud) or UploadAllPasswords (send\n"
         "              their password hashes); prints the answer, exit status 0 on success\n"
         "  status      print the status summary (workers, queues, connections, rejected\n"
         "              events) of the service of the home folder: live from its endpoint,\n"
         "              else what its store holds\n"
         "  help        show this text\n"
         "\n"
         "Options:\n"
         "  --home DIR         home folder (default: $COURIO_HOME, else the executable's folder)\n" +
         ServiceHostUsage().options +
         "  --http-port N      admin console port (default: $COURIO_HTTP_PORT, else 9889; 0: any free port)\n"
         "  --http-bind ADDR   admin console address (default: $COURIO_HTTP_BIND, else all addresses;\n"
         "                     without a credential of its own, loopback only)\n"
         "\n"
         "The admin console (http://HOST:9889/admin) asks for the credential (user:password) in\n"
         "$COURIO_ADMIN_AUTH, the file $COURIO_ADMIN_AUTH_FILE or the systemd credential admin-auth.\n";
}

}  // namespace courio
