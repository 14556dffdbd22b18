#include "store/EventQueue.hpp"

namespace courio {
namespace {

template <class TRow>
bool Requeue(TCourioORM& orm, long long id) {
  TRow row;
  bool done = false;
  // Read and write under one lock, so a row the uploader is marking meanwhile
  // is not set back.
  orm.InTransaction([&] {
    if (!orm.Retrieve("ID = ? AND UploadStatus = 2", {id}, row)) return;
    row.UploadStatus = 0;
    row.UploadTimestamp = 0;
    row.FailingSince = 0;  // its 24 hours start again
    done = orm.Update(row);
  });
  if (done) orm.NoteQueued();
  return done;
}

}  // namespace

bool RequeueRejectedInvoiceEvent(TCourioORM& orm, long long id) { return Requeue<TSQLInvoiceEvent>(orm, id); }
bool RequeueRejectedDriverEvent(TCourioORM& orm, long long id) { return Requeue<TSQLDriverEvent>(orm, id); }

bool RetrySkippedInvoice(TCourioORM& orm, long long invoiceNum) {
  TSQLSkippedInvoice row;
  bool done = false;
  orm.InTransaction([&] {
    if (!orm.Retrieve("InvoiceNum = ? AND Status IN (0, 1)", {invoiceNum}, row)) return;
    row.NextTry = 0;
    done = orm.Update(row);
  });
  return done;
}

}  // namespace courio
