/*
 * Turns records into SQL against the local SQLite store. Each record supplies its table, its
 * columns and how to bind and load them, and the ORM builds SELECT, INSERT, UPDATE and
 * CREATE/ALTER statements from these. Every public call runs its statements inside one
 * db_.WithHandle, so the check and insert of AddIfNone cannot be split by another call.
 * InTransaction wraps a body in BEGIN IMMEDIATE and COMMIT, counts nesting and rolls back on any
 * exception. Adding a row to either upload table bumps a counter and calls a listener.
 */
#include "store/CourioORM.hpp"

#include <memory>
#include <set>
#include <variant>
#include <vector>

#include "common/util/StrUtils.hpp"

namespace courio {
namespace {

using TStmt = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Failures throw ESQLiteError carrying the SQL text. The returned handle finalizes the statement
// whenever it leaves scope, including on a throw.
TStmt Prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    throw ESQLiteError(std::string(sqlite3_errmsg(db)) + " in \"" + sql + "\"", sqlite3_errcode(db));
  return TStmt(s, &sqlite3_finalize);
}

void Step(sqlite3* db, sqlite3_stmt* s, const char* what) {
  int rc = sqlite3_step(s);
  // SQLITE_ROW is accepted too, so a statement that returns rows does not count as failed.
  if (rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw ESQLiteError(std::string(what) + " failed: " + sqlite3_errmsg(db), rc);
}

// ID comes first, so records load their own columns from index 1. Two columns Name and Value give
// "ID,Name,Value".
std::string ColumnList(const TSQLRecord& r) {
  std::string s = "ID";
  for (const auto& c : r.Columns()) s += std::string(",") + c.name;
  return s;
}

// Fills "%" inline and collects the "?" arguments in order.
std::string ExpandWhere(const std::string& where, std::initializer_list<TFmtArg> args,
                        std::vector<const TFmtArg*>& bound) {
  std::string out;
  auto next = args.begin();
  // Example: "Status=? AND InvoiceNum>%" with arguments 2 and 100 gives "Status=? AND
  // InvoiceNum>100" and binds 2 as parameter 1. A marker inside a quoted literal also takes an
  // argument. Markers after the last argument stay as they are, and extra arguments are ignored.
  for (char c : where) {
    if ((c == '%' || c == '?') && next != args.end()) {
      if (c == '%')
        out += next->Text();
      else {
        out += '?';
        bound.push_back(&*next);
      }
      ++next;
    } else {
      out += c;
    }
  }
  return out;
}

void BindArg(sqlite3_stmt* s, int i, const TFmtArg& a) {
  const auto& v = a.Value();
  // Numbers bind with their own type. Anything else must hold a string, which SQLite copies
  // because of SQLITE_TRANSIENT.
  if (auto* n = std::get_if<long long>(&v))
    sqlite3_bind_int64(s, i, *n);
  else if (auto* d = std::get_if<double>(&v))
    sqlite3_bind_double(s, i, *d);
  else {
    const auto& t = std::get<std::string>(v);
    sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
  }
}

}  // namespace

bool TCourioORM::RetrieveLocked(sqlite3* db, const std::string& where, std::initializer_list<TFmtArg> args,
                                TSQLRecord& record) {
  std::vector<const TFmtArg*> bound;
  std::string sql = "SELECT " + ColumnList(record) + " FROM " + record.TableName() + " WHERE " +
                    ExpandWhere(where, args, bound) + " LIMIT 1";
  TStmt s = Prepare(db, sql);
  // Parameters are numbered from 1 in the order their ? appeared.
  for (size_t i = 0; i < bound.size(); ++i) BindArg(s.get(), static_cast<int>(i + 1), *bound[i]);
  int rc = sqlite3_step(s.get());
  // No match leaves `record` untouched and returns false.
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) throw ESQLiteError(std::string("Retrieve failed: ") + sqlite3_errmsg(db), rc);
  record.ID = sqlite3_column_int64(s.get(), 0);
  record.Load(s.get(), 1);
  return true;
}

long long TCourioORM::AddLocked(sqlite3* db, TSQLRecord& record) {
  std::string cols, marks;
  for (const auto& c : record.Columns()) {
    cols += (cols.empty() ? "" : ",") + std::string(c.name);
    marks += marks.empty() ? "?" : ",?";
  }
  TStmt s = Prepare(db, std::string("INSERT INTO ") + record.TableName() + "(" + cols + ") VALUES(" + marks + ")");
  record.Bind(s.get(), 1);
  Step(db, s.get(), "Add");
  // Read on the same handle right after the step, so it is this insert's rowid.
  record.ID = sqlite3_last_insert_rowid(db);
  const std::string table = record.TableName();
  // Only these two tables count as the upload queue. Inserts into any other table leave the
  // counter alone.
  if (table == "InvoiceEvent" || table == "DriverEvent") NoteQueued();
  return record.ID;
}

void TCourioORM::NoteQueued() {
  // The counter moves before the listener runs, so a woken uploader already sees the new value.
  // When called from Add, the connection lock is still held while the listener runs.
  ++queueSerial_;
  std::lock_guard lock(listenerMutex_);
  if (queueListener_) queueListener_();
}

void TCourioORM::SetQueueListener(std::function<void()> listener) {
  std::lock_guard lock(listenerMutex_);
  queueListener_ = std::move(listener);
}

bool TCourioORM::Retrieve(const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& record) {
  bool found = false;
  db_.WithHandle([&](sqlite3* db) { found = RetrieveLocked(db, where, args, record); });
  return found;
}

void TCourioORM::RetrieveEach(const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& scratch,
                              const std::function<void()>& onRow) {
  db_.WithHandle([&](sqlite3* db) {
    std::vector<const TFmtArg*> bound;
    std::string sql = "SELECT " + ColumnList(scratch) + " FROM " + scratch.TableName() + " WHERE " +
                      ExpandWhere(where, args, bound);
    TStmt s = Prepare(db, sql);
    for (size_t i = 0; i < bound.size(); ++i) BindArg(s.get(), static_cast<int>(i + 1), *bound[i]);
    for (;;) {
      int rc = sqlite3_step(s.get());
      // Each row overwrites `scratch` before onRow runs, so callers must copy what they need
      // there, as RetrieveAll does.
      if (rc == SQLITE_DONE) return;
      if (rc != SQLITE_ROW) throw ESQLiteError(std::string("Retrieve failed: ") + sqlite3_errmsg(db), rc);
      scratch.ID = sqlite3_column_int64(s.get(), 0);
      scratch.Load(s.get(), 1);
      onRow();
    }
  });
}

long long TCourioORM::Add(TSQLRecord& record) {
  db_.WithHandle([&](sqlite3* db) { AddLocked(db, record); });
  return record.ID;
}

bool TCourioORM::Update(const TSQLRecord& record) {
  bool changed = false;
  db_.WithHandle([&](sqlite3* db) {
    std::string sets;
    for (const auto& c : record.Columns()) sets += (sets.empty() ? "" : ",") + std::string(c.name) + "=?";
    TStmt s = Prepare(db, std::string("UPDATE ") + record.TableName() + " SET " + sets + " WHERE ID=?");
    record.Bind(s.get(), 1);
    // Columns take parameters 1 to n, so the ID in WHERE ID=? is parameter n+1.
    sqlite3_bind_int64(s.get(), static_cast<int>(record.Columns().size()) + 1, record.ID);
    Step(db, s.get(), "Update");
    // SQLite counts a matched row even when its values stay the same, so false means no row has
    // this ID.
    changed = sqlite3_changes(db) > 0;
  });
  return changed;
}

bool TCourioORM::AddIfNone(const std::string& where, std::initializer_list<TFmtArg> args, TSQLRecord& record,
                           TSQLRecord* existing) {
  bool added = false;
  db_.WithHandle([&](sqlite3* db) {
    // A scratch copy of the same table's record receives the match.
    struct TProbe final : TSQLRecord {
      const TSQLRecord& shape;
      explicit TProbe(const TSQLRecord& s) : shape(s) {}
      const char* TableName() const override { return shape.TableName(); }
      const std::vector<TColumn>& Columns() const override { return shape.Columns(); }
      void Bind(sqlite3_stmt*, int) const override {}
      void Load(sqlite3_stmt*, int) override {}
    } probe(record);
    TSQLRecord& target = existing ? *existing : static_cast<TSQLRecord&>(probe);
    // The check and the insert share one WithHandle call, so no other call of this ORM can insert
    // a matching row in between.
    if (RetrieveLocked(db, where, args, target)) return;
    AddLocked(db, record);
    added = true;
  });
  return added;
}

void TCourioORM::InTransaction(const std::function<void()>& body) {
  std::lock_guard lock(db_.Mutex());
  // Nested calls only run their body. An exception from it reaches the outermost call, which rolls
  // back everything.
  if (transactionDepth_ > 0) {
    body();
    return;
  }
  // IMMEDIATE takes the write lock at once, so a conflict shows at BEGIN rather than at the first
  // write.
  db_.Execute("BEGIN IMMEDIATE");
  ++transactionDepth_;
  try {
    body();
    // Lowered before COMMIT, so a COMMIT that throws finds depth 0 and the handler's guard does
    // not lower it again.
    --transactionDepth_;
    db_.Execute("COMMIT");
  } catch (...) {
    if (transactionDepth_ > 0) --transactionDepth_;
    // A failed statement or COMMIT (disk full, a deferred constraint) may
    // leave the transaction open; every later write of every thread would
    // then land in a transaction that never commits.
    RollbackIfOpen();
    throw;
  }
}

void TCourioORM::RollbackIfOpen() {
  bool open = false;
  // Autocommit being off means a transaction is still open.
  db_.WithHandle([&](sqlite3* db) { open = sqlite3_get_autocommit(db) == 0; });
  if (!open) return;
  try {
    db_.Execute("ROLLBACK");
  } catch (...) {
    // SQLite may have rolled back on its own meanwhile.
  }
}

void TCourioORM::CreateMissingTables(std::initializer_list<const TSQLRecord*> records) {
  db_.WithHandle([&](sqlite3* db) {
    for (const TSQLRecord* r : records) {
      std::set<std::string> present;
      {
        TStmt s = Prepare(db, std::string("PRAGMA table_info(") + r->TableName() + ")");
        while (sqlite3_step(s.get()) == SQLITE_ROW)
          present.insert(LowerAscii(reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 1))));
      }
      if (present.empty()) {
        db_.Execute(r->CreateStatement());
        continue;
      }
      for (const auto& c : r->Columns())
        if (!present.count(LowerAscii(c.name)))
          db_.Execute(std::string("ALTER TABLE ") + r->TableName() + " ADD COLUMN " + c.name + " " + c.type + ";");
    }
  });
}

}  // namespace courio
