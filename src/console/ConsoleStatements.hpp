#pragma once
// The console's statements on the local store. They run on a connection of
// their own to the store's file, never on the one the trackers and the
// uploader share, and each leaves the store as usable as it found it:
//  - a statement runs under the store's lock, so it never interleaves with a
//    tracker's or the uploader's use of the store;
//  - what could reach outside the store or outlive the statement is refused
//    before it runs: ATTACH and DETACH (so VACUUM INTO), loading extensions,
//    a PRAGMA given a value (PRAGMA x reads, PRAGMA table_info(t) and the
//    like look), TEMP tables, indexes, views and triggers, and triggers
//    (they would run inside the trackers' own writes); a plain VACUUM works;
//  - a statement that runs longer than the time limit, or is still running
//    when the console stops, is interrupted (it fails like a rejected one);
//  - a transaction the text opens but does not close is rolled back and the
//    statement fails;
//  - a result larger than kMaxResultBytes, and a text or blob longer than
//    kMaxValueBytes, fail the statement instead of filling the memory.
//
// Thread-safe: any request thread may call; the store's lock serialises.
// Failure: a refused, rejected, interrupted or unfinished statement throws
// EConsoleStatement with the reason; a store file that cannot be opened
// throws ESQLiteError naming it.

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include "store/SQLiteDatabase.hpp"

namespace courio {

class EConsoleStatement : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TConsoleStatements {
 public:
  static constexpr size_t kMaxResultBytes = 16 * 1024 * 1024;
  static constexpr int kMaxValueBytes = 16 * 1024 * 1024;

  // Opens the console's connection to the file of `store`. `stopping` is
  // watched while statements run; both must outlive this object.
  TConsoleStatements(TSQLiteDatabase& store, const std::atomic<bool>& stopping, std::chrono::milliseconds timeLimit);
  ~TConsoleStatements();
  TConsoleStatements(const TConsoleStatements&) = delete;
  TConsoleStatements& operator=(const TConsoleStatements&) = delete;

  // Runs SQL text (one or more statements) and returns how many rows it
  // inserted, updated or deleted.
  long long Execute(const std::string& sql);
  // Runs the first statement of the text and returns its rows as JSON text:
  // an array of row objects, or "{}" when it yields no row.
  std::string ExecuteJSON(const std::string& sql);

  // The store this connection belongs to.
  const TSQLiteDatabase& Store() const { return store_; }

  // What a running statement is watched with (the time limit, the stop
  // flag, the authorizer's state).
  struct TGuard;

 private:
  template <typename Body>
  void Guarded(const std::string& sql, Body body);

  TSQLiteDatabase& store_;
  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds timeLimit_;
  std::unique_ptr<TGuard> guard_;
  std::unique_ptr<TSQLiteDatabase> own_;
};

}  // namespace courio
