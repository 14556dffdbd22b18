/*
 * Open counts every attempt and throws an SQL Server-style error while connectsBeforeSuccess is
 * above zero; after that it marks the manager connected. Every statement or query path records its
 * SQL under the mutex before acting. Query methods consult the answer callback only once
 * connected, and OpenQuery always throws. The Fmt variants format their arguments first and then
 * delegate to the plain methods.
 */
#pragma once
// A scriptable IDBManager for framework tests that need no real POS: it
// counts calls, can refuse connections, and answers QueryInteger/QueryString
// from a callback.

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/posdb/intfDBManager.hpp"

namespace courio::test {

class TFakeDBManager : public IDBManager {
 public:
  std::atomic<bool> connected{false};
  std::atomic<int> openAttempts{0};
  // Decremented on each failed attempt; a value of 4 means four failures and then success on the
  // fifth Open.
  std::atomic<int> connectsBeforeSuccess{0};  // Connect/Open fail this many times
  std::function<std::string(const std::string& sql)> answer;  // QueryString/QueryInteger/QueryJSONFmt
  std::mutex mutex;
  std::vector<std::string> statements;  // guarded by mutex

  bool IsConnected() override { return connected; }
  // Connect goes through Open, so both calls count as attempts.
  void Connect() override { Open(); }
  void Open() override {
    ++openAttempts;
    if (connectsBeforeSuccess > 0) {
      --connectsBeforeSuccess;
      throw std::runtime_error("[FreeTDS][SQL Server]Unable to connect: Adaptive Server is unavailable");
    }
    connected = true;
  }
  bool BeginTransaction() override { return Execute("BEGIN TRANSACTION"); }
  bool RollbackTransaction() override { return Execute("ROLLBACK TRANSACTION"); }
  bool CommitTransaction() override { return Execute("COMMIT TRANSACTION"); }
  void OpenQuery(const std::string& sql, TDBQuery&) override {
    Record(sql);
    // There is never a result set; the message depends on whether the manager is connected.
    throw std::runtime_error(connected ? "no result sets here" : "Communication link failure");
  }
  void OpenQueryFmt(const std::string& f, std::initializer_list<TFmtArg> a, TDBQuery& q) override {
    OpenQuery(FormatFmt(f, a), q);
  }
  void FreeQuery(TDBQuery& q) override { q.reset(); }
  bool Execute(const std::string& sql) override {
    Record(sql);
    return true;
  }
  bool ExecuteFmt(const std::string& f, std::initializer_list<TFmtArg> a) override { return Execute(FormatFmt(f, a)); }
  // Always reports zero affected rows.
  bool ExecuteRows(const std::string& sql, long long& rows) override {
    rows = 0;
    return Execute(sql);
  }
  bool ExecuteRowsFmt(const std::string& f, std::initializer_list<TFmtArg> a, long long& rows) override {
    return ExecuteRows(FormatFmt(f, a), rows);
  }
  std::string QueryString(const std::string& sql, const std::string&) override { return Answer(sql); }
  int QueryInteger(const std::string& sql, const std::string&) override {
    std::string a = Answer(sql);
    // An unset callback or an empty answer gives 0; non-numeric text makes std::stoi throw.
    return a.empty() ? 0 : std::stoi(a);
  }
  void QueryJSONFmt(const std::string& f, std::initializer_list<TFmtArg> a, std::string& json) override {
    json = Answer(FormatFmt(f, a));
  }
  std::string DateToSQL(TDateTime v) override { return "'" + FormatDateTime("yyyymmdd", v) + "'"; }
  std::string DateTimeToSQL(TDateTime v) override { return "'" + FormatDateTime("yyyymmdd hh:nn:ss", v) + "'"; }
  std::string TimeToSQL(TDateTime v) override { return "'" + FormatDateTime("hh:nn:ss", v) + "'"; }
  std::string GetLastError() override { return ""; }

  // Returns a copy taken under the lock, so callers can read it while other threads keep
  // recording.
  std::vector<std::string> Statements() {
    std::lock_guard lock(mutex);
    return statements;
  }

 private:
  void Record(const std::string& sql) {
    std::lock_guard lock(mutex);
    statements.push_back(sql);
  }
  std::string Answer(const std::string& sql) {
    // The SQL is recorded before the connection check, so even refused queries appear in
    // Statements.
    Record(sql);
    if (!connected) throw std::runtime_error("Communication link failure");
    return answer ? answer(sql) : std::string();
  }
};

}  // namespace courio::test
