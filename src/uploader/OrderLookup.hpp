#pragma once
// Looking an order up in the cloud: the cloud offers no "get order", but its
// delivery changes list every delivery created or changed after a time, so an
// order whose answer was lost can be found there before it is sent again.
// The changes may come in pages: the lookup follows each answer's "since"
// until the order is found or the answer stops moving.
//
// Thread-safety: none; runs on the uploader's worker with its own client.

#include <optional>
#include <string>

#include "common/util/DateTime.hpp"

namespace courio {

class ICourioAPI;

struct TLookupAnswer {
  bool answered = false;       // every page asked for was read (2xx answers)
  int status = 0;              // the last request's HTTP status (0: no answer)
  int retryAfter = -1;         // its Retry-After
  int pages = 0;               // requests made
  std::optional<bool> listed;  // whether the changes list the order; none when they could not be read
};

// Asks the delivery changes of `storeId` since `since`, page after page,
// whether they list the delivery `externalId`. At most `maxPages` requests;
// changes that still move after them cannot tell (listed stays empty).
TLookupAnswer LookUpDelivery(ICourioAPI& api, long long storeId, const std::string& externalId, TDateTime since,
                             int maxPages = 200);

}  // namespace courio
