#pragma once
// What the two collect/delivery transition trackers share: they read the POS
// audit table InvoicesAudit by its TimeStamp, take the rows whose invoice now
// has one TransType while the audit row kept the other, and record one
// InvoiceEvent per invoice unless the store already holds one matching the
// tracker's condition.
//
// Window: audit rows are read from 70 minutes behind the watermark
// ("LastTimestamp", the latest audit time read), so a row audited behind it
// (a till whose clock lags, the hour repeated when summer time ends), or in
// the same second as the last one but written after the pass, is still seen;
// rows of invoices that already have their event are passed over quietly.
// One statement a pass reads the window, and "Count" (where logged) counts
// only the rows not reported yet. A new settings row starts the watermark,
// and "WatchedFrom", at the second after the first start: transitions audited
// before it are never reported.
//
// An invoice whose event cannot be made (an order that cannot be built yet)
// holds up no later one: it goes to the SkippedInvoice table
// (SkippedInvoices.hpp), is tried again from there, and the watermark moves on.
//
// "LastCheck" is written after every pass, also a failed one, so a failing
// pass is retried after the 15-second gap.
//
// Threads: as every tracker (CourioEventTracker.hpp).

#include <string>

#include "trackers/CourioEventTracker.hpp"
#include "trackers/InvoiceChangeStatements.hpp"

namespace courio {

class TCourioEventTrackerTransition : public TCourioEventTracker {
 protected:
  struct TKind {
    TTrackerTraits traits;
    const TTransitionStatements* statements;
    int eventType;                  // the InvoiceEvent type recorded
    std::string existingCondition;  // "%" is the invoice number
    const char* timeColumn;         // the detail column the event is stamped with
  };
  explicit TCourioEventTrackerTransition(TKind kind);

  TJson NewRowValue(TDateTime now) override;
  bool Detect() override;

  // Hooks for the tracker's own log lines.
  virtual void CountFound(size_t /*count*/) {}
  virtual void RowFound(long long /*invoiceNum*/) {}
  // Fills EventData of a new event (InvoiceNum, EventType and Timestamp are
  // set); may query the POS (before the store is touched). False with
  // `reason` when the event cannot be made yet; POS and other failures are
  // thrown and fail the pass.
  virtual bool FillEvent(TSQLInvoiceEvent& event, std::string& reason) = 0;

 private:
  struct TAuditRow {
    long long invoiceNum = 0;
    TDateTime audited = 0;  // the audit row's TimeStamp
    TDateTime stamp = 0;    // the event's Timestamp
    bool reported = false;  // the store holds the invoice's event
  };
  void HandleRow(const TAuditRow& row);
  void MoveWatermark(TDateTime audited);

  const TKind kind_;
};

}  // namespace courio
