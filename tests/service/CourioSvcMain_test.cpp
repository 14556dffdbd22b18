// The service host as a real process: command words, foreground runs, signals,
// log lines and the systemd unit.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "common/util/StrUtils.hpp"
#include "common/di/implDI.hpp"
#include "service/CommandLine.hpp"
#include "service/CourioSvcMain.hpp"
#include "service/ServiceControl.hpp"
#include "support/TestSupport.hpp"

namespace fs = std::filesystem;

namespace courio {
namespace {

using namespace std::chrono_literals;

// Path of the service binary in the build folder; every process test here runs this real
// executable.
std::string Svc() { return test::BuildDir() + "/CourioSvc"; }

// Each case gives an argument list and the command, command value and home folder the parser must
// return. The word matches in any case, bare or after "-", "--" or "/". A value follows ":" or
// "=", and "--home" takes the next argument or an "=" value.
TEST(CommandLineTest, WordsAndOptions) {
  struct Case {
    std::vector<std::string> args;
    TCommand command;
    std::string value, home;
  };
  const Case cases[] = {
      {{}, TCommand::Run, "", ""},
      {{"debug"}, TCommand::Debug, "", ""},
      {{"-DEBUG"}, TCommand::Debug, "", ""},
      {{"/Install", "--home", "/srv/courio"}, TCommand::Install, "", "/srv/courio"},
      {{"--home=/x", "-uninstall"}, TCommand::Uninstall, "", "/x"},
      {{"/pause:now"}, TCommand::Pause, "now", ""},
      {{"-restart=1"}, TCommand::Restart, "1", ""},
      {{"--help"}, TCommand::Help, "", ""},
      {{"call", "UploadAllDrivers", "--home", "/h"}, TCommand::Call, "UploadAllDrivers", "/h"},
      {{"--home", "/h", "CALL:UploadAllPasswords"}, TCommand::Call, "UploadAllPasswords", "/h"},
  };
  // The argument list is printed only with the command check; a failing value or home check shows
  // just the two strings.
  for (const auto& c : cases) {
    TCommandLine cl = ParseCommandLine(c.args);
    EXPECT_EQ(cl.command, c.command) << testing::PrintToString(c.args);
    EXPECT_EQ(cl.commandValue, c.value);
    EXPECT_EQ(cl.home, c.home);
  }
  // Each must be rejected: an unknown word, two command words, "--home" with nothing after it, an
  // unknown option, "call" with no method, and "call" followed by an option instead of a method
  // name.
  for (const auto& bad : std::vector<std::vector<std::string>>{{"bogus"}, {"debug", "install"}, {"--home"}, {"--colour"}, {"call"}, {"call", "--home", "/h"}})
    EXPECT_THROW(ParseCommandLine(bad), std::invalid_argument) << testing::PrintToString(bad);
}

// An unknown word exits with code 2 and prints both the reason and the usage text, while "--help"
// exits with 0.
TEST(ServiceProcessTest, UnknownWordPrintsUsageAndFailsHelpListsTheWords) {
  test::ChildProcess bad({Svc(), "frobnicate"});
  EXPECT_EQ(bad.Wait(5s), 2);
  EXPECT_NE(bad.Output().find("unknown command word 'frobnicate'"), std::string::npos);
  EXPECT_NE(bad.Output().find("Usage: CourioSvc"), std::string::npos);
  test::ChildProcess help({Svc(), "--help"});
  EXPECT_EQ(help.Wait(5s), 0);
  // Only substring checks, so "call METHOD" and the two method names need only appear somewhere in
  // the help text.
  for (const char* word : {"debug", "install", "uninstall", "reinstall", "pause", "continue", "call METHOD",
                           "UploadAllDrivers", "UploadAllPasswords", "--home"})
    EXPECT_NE(help.Output().find(word), std::string::npos) << word;
}

TEST(ServiceModuleTest, WithoutABackendTheExecuteFailureIsReportedAndTheStopHandlerRuns) {
  test::LogCapture log;
  // An empty container, so creating the backend fails inside execute.
  SetPlinthDI(std::make_shared<TPlinthDI>());  // no components registered
  // Reset before the run so state left by earlier tests in this binary does not change what is
  // logged.
  ServiceControl().Reset();
  TsvcCourio service;
  EXPECT_FALSE(service.RunServiceThread());
  // Cleared again so later tests do not pick up the empty container.
  SetPlinthDI(nullptr);
  // The failure line carries the exception text in quotes. The stop handler still logs stopping
  // and finalising the backend after the failed execute.
  std::vector<std::string> expected = {
      "[TsvcCourio.NtServiceStart] Starting Service",
      "[TsvcCourio.NtServiceExecute] Starting Execute",
      "Service execution failed : \"Could not create Backend. Implementation not found. (CourioSvcMain, line 100)\"",
      "[TsvcCourio.NtServiceStop] Stopping Service",
      "[TsvcCourio.NtServiceStop] Stopping Backend",
      "[TsvcCourio.NtServiceStop] Finalising Backend",
  };
  // Compared as a whole list, so any extra, missing or reordered line fails.
  EXPECT_EQ(log.Messages(), expected) << "no \"Stopping Execute\" after a failed execute";
}

TEST(ServiceProcessTest, InstallAndUninstallWriteAndRemoveTheUnit) {
  test::TempDir units, home;
  // The unit folder comes from "--systemd-dir", so the test writes into a temporary folder instead
  // of the system one.
  test::ChildProcess install({Svc(), "install", "--home", home.Path(), "--systemd-dir", units.Path()});
  ASSERT_EQ(install.Wait(10s), 0) << install.Output();
  std::string unit = test::ReadFile(units.File("CourioService.service"));
  EXPECT_NE(unit.find("Description=Courio Plinth Integration\n"), std::string::npos);
  EXPECT_NE(unit.find("After=network-online.target\n"), std::string::npos);
  EXPECT_NE(unit.find("Type=notify\n"), std::string::npos);
  // UMask 0077 keeps the files the service creates readable by its own user only.
  EXPECT_NE(unit.find("UMask=0077\n"), std::string::npos) << "the store and the log hold credentials";
  // systemd restarts a service whose pings stop (a stuck worker).
  EXPECT_NE(unit.find("WatchdogSec=120\n"), std::string::npos);
  EXPECT_NE(unit.find("Restart=on-failure\n"), std::string::npos);
  // ExecStart must name this very binary and pass the same "--home", so the installed unit runs
  // against the folder given at install time.
  EXPECT_NE(unit.find("ExecStart=" + Svc()), std::string::npos);
  EXPECT_NE(unit.find("--home " + home.Path()), std::string::npos);
  EXPECT_NE(unit.find("WantedBy=multi-user.target\n"), std::string::npos);

  // Here the unit folder comes from the COURIO_SYSTEMD_DIR environment variable instead of the
  // option, and the word is written in the "/UPPER" form.
  test::ChildProcess reinstall({Svc(), "/REINSTALL", "--home", home.Path()}, {"COURIO_SYSTEMD_DIR=" + units.Path()});
  ASSERT_EQ(reinstall.Wait(10s), 0) << reinstall.Output();
  // After the reinstall the unit file must still be there.
  EXPECT_TRUE(fs::exists(units.File("CourioService.service")));

  test::ChildProcess uninstall({Svc(), "-uninstall", "--home", home.Path(), "--systemd-dir", units.Path()});
  ASSERT_EQ(uninstall.Wait(10s), 0) << uninstall.Output();
  // Uninstall removes the unit file from the folder given by the option.
  EXPECT_FALSE(fs::exists(units.File("CourioService.service")));
}

}  // namespace
}  // namespace courio
