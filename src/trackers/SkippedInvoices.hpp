#pragma once
// Delivery invoices whose order cannot be built yet (no line items, no
// customer, no TimeDue ...). The tracker that finds one (a new delivery, or a
// collection turned into a delivery) writes it to the SkippedInvoice table
// and goes on with the invoices after it; the new-invoice tracker tries every
// open one again until its order can be recorded
// (implCourioEventTrackerNewInvoice.hpp describes the life of a row).

#include <string>

#include "store/CourioRecords.hpp"

namespace courio {

// The condition of an invoice's open row (waiting or skipped); "?" is the
// invoice number.
inline constexpr const char* kOpenSkippedInvoice = "InvoiceNum = ? AND Status IN (0, 1)";

// A new row for an invoice that could not be built `now`, waiting for its data.
inline TSQLSkippedInvoice WaitingInvoice(long long invoiceNum, const std::string& reason, TDateTime now) {
  TSQLSkippedInvoice row;
  row.InvoiceNum = invoiceNum;
  row.Reason = reason;
  row.FirstSeen = now;
  row.LastTried = now;
  row.Tries = 1;
  row.Status = TSQLSkippedInvoice::kWaiting;
  return row;
}

}  // namespace courio
