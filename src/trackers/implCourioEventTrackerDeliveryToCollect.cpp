/*
 * Sets up the delivery-to-collect tracker on top of TCourioEventTrackerTransition, which does the
 * detecting and the bookkeeping. The constructor passes the settings row, the statements, event
 * type 3, the per-invoice duplicate check and the timestamp column. FillEvent only empties the
 * payload, and the two functions add or remove the named factory.
 */
#include "trackers/implCourioEventTrackerDeliveryToCollect.hpp"

#include "common/di/clsDIFactory.hpp"

namespace courio {

// The duplicate check names the same type 3 as the argument before it, so an invoice that already
// has a type 3 event gets no second one.
TCourioEventTrackerDeliveryToCollect::TCourioEventTrackerDeliveryToCollect()
    : TCourioEventTrackerTransition({{"DeliveryToCollect", "TCourioEventTrackerDeliveryToCollect",
                                      "NAME = 'DeliveryToCollect' ", 15, true},
                                     &DeliveryToCollectStatements(),
                                     3,
                                     "InvoiceNum = % AND EventType = 3",
                                     "Timestamp"}) {}

// Always accepts the event and never sets the reason, so each stored event has an empty EventData.
bool TCourioEventTrackerDeliveryToCollect::FillEvent(TSQLInvoiceEvent& event, std::string&) {
  event.EventData.clear();
  return true;
}

void RegisterDeliveryToCollectTracker(IPlinthDI& di) {
  di.AddNamedFactory(ICourioEventTracker::IID, "DeliveryToCollect",
                     MakeFactory<TCourioEventTrackerDeliveryToCollect>());
}
void UnregisterDeliveryToCollectTracker(IPlinthDI& di) {
  di.RemoveNamedFactory(ICourioEventTracker::IID, "DeliveryToCollect");
}

}  // namespace courio
