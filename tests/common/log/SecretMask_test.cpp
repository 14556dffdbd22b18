// Secrets never reach the log, in any of the forms the service's lines carry
// them: JSON, connection strings, Authorization headers, and the SQL a
// technician types into the console.
#include "common/log/SecretMask.hpp"

#include <gtest/gtest.h>

namespace courio {
namespace {

TEST(SecretMaskTest, MasksSecretsInEveryFormAndLeavesTheRestAsItWas) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"({"email_address":"shop@example","password":"hunter2"})", R"({"email_address":"shop@example","password":"***"})"},
      {R"({"password_hash" : "ab\"cd"})", R"({"password_hash" : "***"})"},
      {"Server=POS01;UID=plinth;PWD=s3cret;Database=Plinth", "Server=POS01;UID=plinth;PWD=***;Database=Plinth"},
      {"Password={a;b};Database=x", "Password=***;Database=x"},
      {"Authorization: Basic dGVjaDpwdw==", "Authorization: Basic ***"},
      // SQL that sets a secret by JSON path or key.
      {"UPDATE Settings SET Value = json_set(Value, '$.password', 'hunter2') WHERE Name = 'Account'",
       "UPDATE Settings SET Value = json_set(Value, '$.password', '***') WHERE Name = 'Account'"},
      {"json_set(Value,'$.PASSWORD','it''s me')", "json_set(Value,'$.PASSWORD','***')"},
      {"json_replace(Value, \"$.account.password\" , \"x y\")", "json_replace(Value, \"$.account.password\" , \"***\")"},
      {"json_object('email_address', 'a@b', 'password', 'pw1', 'password_hash', 'h2')",
       "json_object('email_address', 'a@b', 'password', '***', 'password_hash', '***')"},
      {"UPDATE Settings SET Value = '{\"password\":\"pw\"}'", "UPDATE Settings SET Value = '{\"password\":\"***\"}'"},
      // Reading a secret's path, and look-alikes, are left alone.
      {"SELECT json_extract(Value, '$.password') FROM Settings", "SELECT json_extract(Value, '$.password') FROM Settings"},
      {"json_set(Value, '$.passwords', 'kept')", "json_set(Value, '$.passwords', 'kept')"},
      {"json_set(Value, '$.old_password_note', 'kept')", "json_set(Value, '$.old_password_note', 'kept')"},
      {"json_set(Value, '$.password', 4242)", "json_set(Value, '$.password', ***)"},
      {"json_set(Value, '$.password', 'unterminated", "json_set(Value, '$.password', '***"},
      {"nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace courio
