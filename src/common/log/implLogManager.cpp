/*
 * Holds the process-wide log manager behind a mutex and implements a manager that fans each line
 * out to its modules. ManagerLog and ManagerLogFmt do nothing while no manager is set.
 * TLogManagerPlinth prefixes a line with the formatted time and its quoted contexts, then hands it
 * to every module, swallowing their exceptions. The file module routes lines into the LogFacility
 * singleton, which its constructor configures.
 */
#include "common/log/implLogManager.hpp"

#include <cstdio>
#include <mutex>

#include "common/util/Process.hpp"
#include "common/util/DateTime.hpp"

namespace courio {
namespace {
std::mutex gManagerMutex;
ILogManagerPtr gManager;  // guarded by gManagerMutex
}  // namespace

ILogManagerPtr LogManager() {
  std::lock_guard lock(gManagerMutex);
  // A copy of the shared pointer is returned, so the manager stays alive while it is used after
  // the lock is released.
  return gManager;
}

void SetLogManager(ILogManagerPtr manager) {
  std::lock_guard lock(gManagerMutex);
  gManager = std::move(manager);
}

void ManagerLog(const std::string& text) {
  if (auto m = LogManager()) m->Log(text);
}

void ManagerLogFmt(const std::string& format, std::initializer_list<TFmtArg> args) {
  if (auto m = LogManager()) m->LogFmt(format, args);
}

std::string TLogManagerPlinth::ContextText() const {
  std::string out;
  for (size_t i = 0; i < contexts_.size(); ++i) {
    const std::string& c = contexts_[i];
    if (i) out += ' ';
    // A context holding a blank or a quote is wrapped in quotes with its inner quotes doubled: x
    // "y" becomes "x ""y""".
    if (c.find_first_of(" \"") != std::string::npos) {
      out += '"';
      for (char ch : c) {
        if (ch == '"') out += '"';
        out += ch;
      }
      out += '"';
    } else {
      out += c;
    }
  }
  return out;
}

void TLogManagerPlinth::Log(const std::string& text) {
  std::string prefix;
  if (showDateTime_) prefix = FormatDateTime(dateTimeFormat_, Now());
  if (!contexts_.empty()) prefix += "|" + ContextText();
  std::string line = prefix + text;
  for (const auto& module : modules_) {
    try {
      module->Write(line);
    } catch (...) {
      // A failing module must neither stop the others nor reach the caller.
    }
  }
}

void TLogManagerPlinth::LogFmt(const std::string& format, std::initializer_list<TFmtArg> args) {
  Log(FormatFmt(format, args));
}

void TLogManagerPlinth::LogStrings(const std::vector<std::string>& lines) {
  std::string text;
  // The lines are joined with CR LF and logged as one entry with a single prefix.
  for (size_t i = 0; i < lines.size(); ++i) text += (i ? "\r\n" : "") + lines[i];
  Log(text);
}

void TLogModuleDebug::Write(const std::string& text) {
  if (StderrIsTerminal()) std::fprintf(stderr, "%s\n", text.c_str());
}

// Constructing one reconfigures the shared facility, closing any file it had open.
TLogModuleSimpleFile::TLogModuleSimpleFile(const TLogConfig& config) { LogFacility::Instance().Configure(config); }

void TLogModuleSimpleFile::Write(const std::string& text) {
  try {
    LogFacility::Instance().Add(TLogLevel::Info, text);
  } catch (...) {
  }
}

}  // namespace courio
