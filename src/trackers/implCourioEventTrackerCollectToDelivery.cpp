/*
 * Defines the collect-to-delivery tracker: a 15-second gap, "LastCheck" written after a failed
 * pass, and event type 1 stamped with the invoice's Date column. It fills each event with the
 * order document from IPlinthInvoices. InitialiseTracker configures that builder with the POS
 * connection and the id from the "Store" settings row that LoadSettings reads.
 */
#include "trackers/implCourioEventTrackerCollectToDelivery.hpp"

#include "common/di/clsDIFactory.hpp"
#include "common/posdb/clsDBManagerODBC.hpp"
#include "common/util/Errors.hpp"
#include "store/SQLiteDatabase.hpp"

namespace courio {

// The condition passed over matches an event of type 1 for the invoice.
TCourioEventTrackerCollectToDelivery::TCourioEventTrackerCollectToDelivery()
    : TCourioEventTrackerTransition({{"CollectToDelivery", "TCourioEventTrackerCollectToDelivery",
                                      "NAME = 'CollectToDelivery' ", 15, true},
                                     &CollectToDeliveryStatements(),
                                     1,
                                     "InvoiceNum = % AND EventType = 1",
                                     "Date"}) {}

void TCourioEventTrackerCollectToDelivery::LoadSettings() {
  TCourioEventTrackerTransition::LoadSettings();
  // InitialiseTracker treats an ID of 0 in this row as no "Store" row.
  store_->GetORM().Retrieve("NAME = 'Store' ", {}, storeRow_);
}

void TCourioEventTrackerCollectToDelivery::InitialiseTracker() {
  // Failures here are logged, not thrown. Initialise goes on with configured_ false, and every
  // pass that reaches FillEvent then fails.
  try {
    bool made = PlinthDI().CreateInstance(invoices_);
    Assert(made, "Could not make IPlinthInvoices", "implCourioEventTrackerCollectToDelivery", __LINE__);
    if (storeRow_.ID == 0) throw std::runtime_error("No \"Store\" settings row: the store id is unknown");
    // The store id is narrowed to int32_t for the builder.
    invoices_->Configure(db_, static_cast<int32_t>(JsonAsInt(JsonGet(storeRow_.Value, "id"))));
    // Set only after Configure returned.
    configured_ = true;
  } catch (const std::exception& e) {
    LogError("Initialise", e.what());
  }
}

void TCourioEventTrackerCollectToDelivery::CountFound(size_t count) {
  LogInfo("ThreadTask", "Count : " + std::to_string(count));
  if (count > 0) LogInfo("ThreadTask", "Getting the invoices");
}

void TCourioEventTrackerCollectToDelivery::RowFound(long long invoiceNum) {
  LogInfo("ThreadTask", "Invoice : " + std::to_string(invoiceNum));
}

bool TCourioEventTrackerCollectToDelivery::FillEvent(TSQLInvoiceEvent& event, std::string& reason) {
  // Not the invoice's fault: the pass fails.
  if (!invoices_ || !configured_)
    throw std::runtime_error("TPlinthInvoices is not configured: the invoice builder has no store id");
  TJson document;
  try {
    // The invoice number is narrowed to int32_t for the builder.
    invoices_->GetInvoiceData(static_cast<int32_t>(event.InvoiceNum), document);
  } catch (const EDBError&) {
    throw;  // the POS failed, not the invoice
  } catch (const ESQLiteError&) {
    throw;
  } catch (const std::exception& e) {
    // Any other error is blamed on the invoice: its message becomes the reason, and HandleRow
    // writes a SkippedInvoice row instead of an event.
    reason = e.what();
    return false;
  }
  event.EventData = JsonDump(document);
  return true;
}

void RegisterCollectToDeliveryTracker(IPlinthDI& di) {
  // Registered under "CollectToDelivery", the same name as the tracker's traits.
  di.AddNamedFactory(ICourioEventTracker::IID, "CollectToDelivery",
                     MakeFactory<TCourioEventTrackerCollectToDelivery>());
}
void UnregisterCollectToDeliveryTracker(IPlinthDI& di) {
  di.RemoveNamedFactory(ICourioEventTracker::IID, "CollectToDelivery");
}

}  // namespace courio
