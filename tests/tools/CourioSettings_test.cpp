// courio-settings writes the settings rows; a password given as "-" comes
// from standard input, so it is never on a command line (ps, the shell's
// history) nor in what the tool prints.
#include <gtest/gtest.h>

#include "common/util/Json.hpp"
#include "store/clsCourioData.hpp"
#include "support/TestSupport.hpp"

namespace courio {
namespace {

using namespace std::chrono_literals;

struct TRun {
  int status;
  std::string output;
};

// Runs courio-settings through the shell with `input` on its standard input.
TRun Settings(const std::string& home, const std::string& args, const std::string& input) {
  test::TempDir scratch;
  test::WriteFile(scratch.File("in"), input);
  test::ChildProcess p({"/bin/sh", "-c", "exec \"$0\" --home \"$1\" " + args + " < \"$2\"",
                        test::BuildDir() + "/courio-settings", home, scratch.File("in")});
  int status = p.Wait(30s);
  return {status, p.Output()};
}

std::string Stored(const std::string& home, const std::string& name) {
  TSQLiteDatabase db(home + "CourioSvc.db3");
  return db.ExecuteJSON("SELECT Value FROM Settings WHERE Name = '" + name + "'");
}

TEST(CourioSettingsTest, APasswordGivenAsADashIsReadFromStandardInputAndNeverPrinted) {
  test::TempDir home;
  const std::string account = R"('{"email_address":"shop@example","password":"-"}')";
  auto first = Settings(home.Path(), "Account " + account + R"( Store '{"id":17}')", "Pa55-from-stdin\n");
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_EQ(Stored(home.Path(), "Account"),
            R"([{"Value":"{\"email_address\":\"shop@example\",\"password\":\"Pa55-from-stdin\"}"}])");
  EXPECT_EQ(Stored(home.Path(), "Store"), R"([{"Value":"{\"id\":17}"}])");
  EXPECT_EQ(first.output.find("Pa55"), std::string::npos) << first.output;
  EXPECT_NE(first.output.find(R"(added Account = {"email_address":"shop@example","password":"***"})"),
            std::string::npos)
      << first.output;

  // Nothing on standard input: nothing is written.
  auto empty = Settings(home.Path(), "Account " + account, "");
  EXPECT_EQ(empty.status, 2);
  EXPECT_NE(empty.output.find("no password for Account on standard input"), std::string::npos) << empty.output;
  EXPECT_NE(Stored(home.Path(), "Account").find("Pa55-from-stdin"), std::string::npos);

  // A password written out is taken as it is (a "-" inside it is no prompt).
  auto given = Settings(home.Path(), R"(Account '{"email_address":"x","password":"a-b"}')", "");
  ASSERT_EQ(given.status, 0) << given.output;
  EXPECT_NE(Stored(home.Path(), "Account").find(R"(\"password\":\"a-b\")"), std::string::npos);
  EXPECT_EQ(given.output.find("a-b"), std::string::npos) << given.output;
}

}  // namespace
}  // namespace courio
