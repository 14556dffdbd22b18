#pragma once
// Looking an order up in the cloud: the cloud offers no "get order", but its
// delivery changes list every delivery created or changed after a time, so an
// order whose answer was lost can be found there before it is sent again.
//
// Thread-safety: none; runs on the uploader's worker with its own client.

#include <optional>
#include <string>

#include "common/util/DateTime.hpp"

namespace courio {

class ICourioAPI;

struct TLookupAnswer {
  bool answered = false;       // the changes were read (a 2xx answer)
  int status = 0;              // the last request's HTTP status (0: no answer)
  int retryAfter = -1;         // its Retry-After
  std::optional<bool> listed;  // whether they list the order; none when unreadable
};

// Asks the delivery changes of `storeId` since `since` whether they list the
// delivery `externalId`.
TLookupAnswer LookUpDelivery(ICourioAPI& api, long long storeId, const std::string& externalId, TDateTime since);

}  // namespace courio
