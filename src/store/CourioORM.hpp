#pragma once
// The record layer over the local store's connection. Conditions are SQL
// WHERE texts: each "%" is replaced by the text of the next argument, each
// "?" is bound to the next argument as a value. Every call runs as one unit
// under the connection's lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "common/util/Format.hpp"
#include "store/CourioRecords.hpp"
#include "store/SQLiteDatabase.hpp"

namespace courio {

class TCourioORM {
 public:
  explicit TCourioORM(TSQLiteDatabase& db) : db_(db) {}

  // Reads the first row matching the condition (" LIMIT 1" is appended).
  bool Retrieve(const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& record);
  // Reads every row matching the condition (which may end in ORDER BY and
  // LIMIT) into `scratch`, calling `onRow` after each, under the lock.
  void RetrieveEach(const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& scratch,
                    const std::function<void()>& onRow);
  template <class TRecord>
  std::vector<TRecord> RetrieveAll(const std::string& where, std::initializer_list<TFmtArg> args) {
    std::vector<TRecord> rows;
    TRecord row;
    RetrieveEach(where, args, row, [&] { rows.push_back(row); });
    return rows;
  }
  // Inserts the record; the new ID is stored back into it.
  long long Add(TSQLRecord& record);
  // Writes every column of the row with the record's ID.
  bool Update(const TSQLRecord& record);
  // Atomic check-and-insert: when a row of `record`'s table matches the
  // condition it is read into `existing` (when given) and nothing is
  // inserted; otherwise `record` is added. Returns true when it was added.
  bool AddIfNone(const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& record,
                 TSQLRecord* existing = nullptr);

  // Runs `body` as one transaction under the connection's lock: everything it
  // writes is committed together (one sync to disk) or, when it or the COMMIT
  // throws, not at all (the transaction is rolled back, the error raised).
  // Calls may nest; only the outermost commits.
  void InTransaction(const std::function<void()>& body);

  // The upload queue's change counter: it moves whenever a row is added to
  // InvoiceEvent or DriverEvent, or NoteQueued is called (a row put back in
  // the queue), so the uploader can pass at once instead of at its next turn.
  uint64_t QueueSerial() const { return queueSerial_.load(); }
  void NoteQueued();
  // Called on the recording thread whenever the counter moves (the uploader
  // wakes its worker with it); nullptr clears it. Never calls back into the ORM.
  void SetQueueListener(std::function<void()> listener);

  // Creates missing tables and adds missing columns (existing rows untouched).
  void CreateMissingTables(std::initializer_list<const TSQLRecord*> records);

 private:
  bool RetrieveLocked(sqlite3* db, const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& rec);
  long long AddLocked(sqlite3* db, TSQLRecord& record);
  void RollbackIfOpen();

  TSQLiteDatabase& db_;
  int transactionDepth_ = 0;  // guarded by the connection's lock
  std::atomic<uint64_t> queueSerial_{0};
  std::mutex listenerMutex_;
  std::function<void()> queueListener_;  // guarded by listenerMutex_
};

}  // namespace courio
