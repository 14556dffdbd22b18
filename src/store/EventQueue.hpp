#pragma once
// "Put back in the queue": what a technician (the console's status page) may
// ask of the upload queue and of the skipped invoices. Each call is one
// statement under the store's lock; safe from any thread.

#include "store/CourioORM.hpp"

namespace courio {

// A rejected row (UploadStatus 2) goes back to pending (0) with its upload
// time cleared; the uploader sends it at its next turn. False when the row
// does not exist or is not rejected.
bool RequeueRejectedInvoiceEvent(TCourioORM& orm, long long id);
bool RequeueRejectedDriverEvent(TCourioORM& orm, long long id);

// An open skipped invoice (waiting or skipped) is tried at the new-invoice
// tracker's next pass. False when the invoice has no open row.
bool RetrySkippedInvoice(TCourioORM& orm, long long invoiceNum);

}  // namespace courio
