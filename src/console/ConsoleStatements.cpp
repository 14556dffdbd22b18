/*
 * Runs SQL typed into the console on a second connection to the store's file, fenced by an
 * authorizer and a progress handler that share one TGuard. Guarded is the single way in: it
 * rejects blank text, takes the store's mutex, resets the guard's deadline and refusal, runs the
 * given body, rolls back any transaction left open and turns every failure into an
 * EConsoleStatement. Execute runs every statement in the text and counts changed rows; ExecuteJSON
 * runs one statement and returns its rows as JSON.
 */
#include "console/ConsoleStatements.hpp"

#include <sqlite3.h>

#include "common/util/Json.hpp"
#include "common/util/StrUtils.hpp"

namespace courio {

// Reached through a pointer by both Authorize and Interrupt; Guarded resets it at the start of
// each call.
struct TConsoleStatements::TGuard {
  const std::atomic<bool>* stopping = nullptr;
  std::chrono::steady_clock::time_point deadline;
  // True while a statement runs (rather than being prepared): VACUUM
  // attaches its temporary database then.
  bool stepping = false;
  // Why the authorizer refused, for the error.
  std::string refusal;
};

namespace {

// Pragmas that only look, though they are given a name: the table, index or
// check they look at.
const char* const kLookingPragmas[] = {
    "table_info", "table_xinfo", "table_list",       "index_list",      "index_info",
    "index_xinfo", "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
};

// Called by SQLite every few thousand steps of a running statement; a
// non-zero answer interrupts it.
int Interrupt(void* context) {
  // Once the console is stopping or the call's deadline has passed, SQLite ends the statement with
  // SQLITE_INTERRUPT, which Reason turns into its message.
  const auto* guard = static_cast<const TConsoleStatements::TGuard*>(context);
  return *guard->stopping || std::chrono::steady_clock::now() > guard->deadline ? 1 : 0;
}

// Asked by SQLite about every action a statement takes, while it is
// prepared (and for VACUUM while it runs).
int Authorize(void* context, int action, const char* a1, const char* a2, const char*, const char*) {
  auto* guard = static_cast<TConsoleStatements::TGuard*>(context);
  // Keeps only the first reason, so a statement denied for several actions reports the earliest.
  auto deny = [&](const std::string& why) {
    if (guard->refusal.empty()) guard->refusal = why;
    return SQLITE_DENY;
  };
  switch (action) {
    case SQLITE_ATTACH:
      // VACUUM rebuilds the store through a private temporary database ("").
      if (guard->stepping && a1 && !*a1) return SQLITE_OK;
      return deny("ATTACH and VACUUM INTO reach files outside the store; they are not allowed here");
    case SQLITE_DETACH:
      return deny("DETACH is not allowed here");
    case SQLITE_PRAGMA:
      if (!a2) return SQLITE_OK;
      for (const char* name : kLookingPragmas)
        if (a1 && SameText(a1, name)) return SQLITE_OK;
      return deny(std::string("PRAGMA ") + (a1 ? a1 : "") +
                  " with a value is not allowed here (PRAGMA without a value shows the setting)");
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TEMP_TRIGGER:
      return deny("TEMP tables, indexes, views and triggers would outlive the statement; they are not allowed here");
    case SQLITE_CREATE_TRIGGER:
      return deny("Triggers would run inside the service's own writes; they are not allowed here");
    case SQLITE_FUNCTION:
      if (a2 && (SameText(a2, "load_extension") || SameText(a2, "fts3_tokenizer")))
        return deny(std::string(a2) + "() is not allowed here");
      return SQLITE_OK;
    default:
      return SQLITE_OK;
  }
}

std::string Reason(sqlite3* handle, const TConsoleStatements::TGuard& guard) {
  // Order of reasons: the authorizer's refusal first, then an interruption, then SQLite's own
  // message.
  if (!guard.refusal.empty()) return guard.refusal;
  if (sqlite3_errcode(handle) == SQLITE_INTERRUPT)
    return *guard.stopping ? "The statement was interrupted: the console is stopping"
                           : "The statement was interrupted: it ran longer than its time limit";
  return std::string("The database rejected the query: ") + sqlite3_errmsg(handle);
}

}  // namespace

TConsoleStatements::TConsoleStatements(TSQLiteDatabase& store, const std::atomic<bool>& stopping,
                                       std::chrono::milliseconds timeLimit)
    : store_(store), stopping_(stopping), timeLimit_(timeLimit), guard_(std::make_unique<TGuard>()) {
  guard_->stopping = &stopping_;
  // A separate connection to the same file, so the settings, limits and authorizer below apply to
  // console statements only.
  own_ = std::make_unique<TSQLiteDatabase>(store.FileName(), TSQLiteDatabase::TOpenMode::ExistingOnly);
  own_->WithHandle([&](sqlite3* handle) {
    sqlite3_db_config(handle, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    // One attached database: VACUUM's temporary one.
    sqlite3_limit(handle, SQLITE_LIMIT_ATTACHED, 1);
    // Caps each string or blob at kMaxValueBytes and the SQL text at 1 MiB.
    sqlite3_limit(handle, SQLITE_LIMIT_LENGTH, kMaxValueBytes);
    sqlite3_limit(handle, SQLITE_LIMIT_SQL_LENGTH, 1024 * 1024);
    sqlite3_set_authorizer(handle, Authorize, guard_.get());
  });
}

TConsoleStatements::~TConsoleStatements() = default;

template <typename Body>
void TConsoleStatements::Guarded(const std::string& sql, Body body) {
  // Checked before the lock, so a blank query fails without waiting for the store.
  if (sql.find_first_not_of(" \t\r\n") == std::string::npos) throw EConsoleStatement("The query is empty");
  // Held for the whole call, so a console statement never interleaves with other work that takes
  // the store's mutex.
  std::lock_guard storeLock(store_.Mutex());
  own_->WithHandle([&](sqlite3* handle) {
    guard_->deadline = std::chrono::steady_clock::now() + timeLimit_;
    guard_->refusal.clear();
    guard_->stepping = false;
    // The handler runs every 1000 virtual machine instructions and is removed after the body, so
    // it never fires outside this call.
    sqlite3_progress_handler(handle, 1000, Interrupt, guard_.get());
    std::string failure;
    try {
      body(handle);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    guard_->stepping = false;
    sqlite3_progress_handler(handle, 0, nullptr, nullptr);
    // A BEGIN without COMMIT, or a failure inside a transaction, leaves autocommit off; rolling
    // back keeps that transaction from spanning later calls.
    if (sqlite3_get_autocommit(handle) == 0) {
      sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
      if (failure.empty()) failure = "The statement left a transaction open; it was rolled back";
      else failure += " (the transaction it opened was rolled back)";
    }
    if (!failure.empty()) throw EConsoleStatement(failure);
  });
}

long long TConsoleStatements::Execute(const std::string& sql) {
  long long changed = 0;
  Guarded(sql, [&](sqlite3* handle) {
    // Example: an UPDATE changing 3 rows followed by a DELETE of 2 gives 5.
    long long before = sqlite3_total_changes64(handle);
    const char* tail = sql.c_str();
    const char* end = tail + sql.size();
    while (tail < end) {
      sqlite3_stmt* stmt = nullptr;
      guard_->stepping = false;
      // Preparing with stepping false makes the authorizer refuse any ATTACH written in the text
      // itself; tail then points past this statement.
      if (sqlite3_prepare_v2(handle, tail, static_cast<int>(end - tail), &stmt, &tail) != SQLITE_OK)
        throw EConsoleStatement(Reason(handle, *guard_));
      if (!stmt) continue;  // blanks or a comment
      guard_->stepping = true;
      int rc;
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      }
      guard_->stepping = false;
      // Taken before finalizing, so the message is the step's own error.
      std::string reason = rc == SQLITE_DONE ? "" : Reason(handle, *guard_);
      sqlite3_finalize(stmt);
      if (!reason.empty()) throw EConsoleStatement(reason);
    }
    changed = sqlite3_total_changes64(handle) - before;
  });
  return changed;
}

std::string TConsoleStatements::ExecuteJSON(const std::string& sql) {
  std::string json;
  Guarded(sql, [&](sqlite3* handle) {
    sqlite3_stmt* stmt = nullptr;
    // Only the first statement in the text is prepared and run; tail is not kept.
    if (sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK)
      throw EConsoleStatement(Reason(handle, *guard_));
    if (!stmt) {
      json = "{}";
      return;
    }
    TJson rows = TJson::array();
    size_t size = 0;
    int rc;
    guard_->stepping = true;
    try {
      while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        TJson row = TJson::object();
        int n = sqlite3_column_count(stmt);
        for (int i = 0; i < n; ++i) {
          const char* name = sqlite3_column_name(stmt, i);
          // Estimated JSON size per column: name plus 8, then 20 for an integer, 24 for a float, 4
          // for null or the text's bytes; an integer column "id" adds 30.
          size += std::char_traits<char>::length(name) + 8;
          switch (sqlite3_column_type(stmt, i)) {
            case SQLITE_INTEGER: row[name] = sqlite3_column_int64(stmt, i); size += 20; break;
            case SQLITE_FLOAT: row[name] = sqlite3_column_double(stmt, i); size += 24; break;
            case SQLITE_NULL: row[name] = nullptr; size += 4; break;
            default: {
              const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
              size_t bytes = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
              row[name] = std::string(text ? text : "", bytes);
              size += bytes;
            }
          }
        }
        if (size > kMaxResultBytes)
          throw EConsoleStatement("The result is larger than " + std::to_string(kMaxResultBytes / (1024 * 1024)) +
                                  " MB: narrow the query (WHERE, LIMIT or fewer columns)");
        rows.push_back(std::move(row));
      }
    } catch (...) {
      // Finalizes on the size limit or any other throw, then passes the exception on to Guarded.
      sqlite3_finalize(stmt);
      throw;
    }
    guard_->stepping = false;
    std::string reason = rc == SQLITE_DONE ? "" : Reason(handle, *guard_);
    sqlite3_finalize(stmt);
    if (!reason.empty()) throw EConsoleStatement(reason);
    // No rows gives "{}", the same as an empty statement.
    json = rows.empty() ? "{}" : JsonDump(rows);
  });
  return json;
}

}  // namespace courio
