// cloud-sim's API handlers, one per path of the cloud API; each is called
// with the request recorded and authorised.
#include <httplib.h>

#include "CloudSim.hpp"
#include "SimHttp.hpp"
#include "common/util/StrUtils.hpp"

namespace courio::sim {

// The catch-all route, registered last so every other pattern is tried first; like every route it
// goes through the wrapper in Api, so the request is recorded and must pass authorisation before
// this 404 is sent.
void TCloudSim::NotFound(const Request& req, Response& res) { ReplyError(res, 404, "no such resource " + req.path); }

void TCloudSim::Clients(const Request&, Response& res) {
  // A single fixed client whose email address is options_.user, the same user that the Basic
  // authorisation check compares against.
  Reply(res, TJson::array({TJson{{"id", 1}, {"name", "Courio cloud-sim"}, {"email_address", options_.user}}}));
}

void TCloudSim::Client(const Request& req, Response& res) {
  // matches[1] is the text captured by the route's (-?\d+) and is compared as a string, so "01" or
  // "-1" also get 404; only "1" is known.
  if (req.matches[1] != "1") return ReplyError(res, 404, "unknown client " + std::string(req.matches[1]));
  Reply(res, {{"id", 1}, {"name", "Courio cloud-sim"}, {"email_address", options_.user}});
}

void TCloudSim::Stores(const Request&, Response& res) {
  // The lock is held while copying, so a concurrent StoreSetExternalId or StoreDriversAdd cannot
  // change stores_ during the listing.
  std::lock_guard lock(mutex_);
  TJson list = TJson::array();
  for (const auto& [id, ext] : stores_) list.push_back({{"id", id}, {"external_id", ext}});
  Reply(res, list);
}

void TCloudSim::StoreSetExternalId(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  // The route pattern guarantees digits, but a number too large for long long makes std::stoll
  // throw, which the exception handler set in Routes turns into a 500.
  long long id = std::stoll(req.matches[1]);
  std::lock_guard lock(mutex_);
  // Creates the store if the id is unknown and overwrites any earlier external id.
  stores_[id] = JsonAsText(JsonGet(*body, "external_id"));
  Say("store " + std::to_string(id) + " external id " + stores_[id]);
  Reply(res, {{"id", id}, {"external_id", stores_[id]}});
}

void TCloudSim::Drivers(const Request&, Response& res) {
  std::lock_guard lock(mutex_);
  TJson list = TJson::array();
  // Lists every driver, whatever stores it is attached to.
  for (const auto& d : drivers_) list.push_back(DriverJson(d));
  Reply(res, list);
}

void TCloudSim::DriverAdd(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  std::string ext = JsonAsText(JsonGet(*body, "external_id"));
  std::lock_guard lock(mutex_);
  // Adding is idempotent by external id: a repeat returns the existing driver unchanged and
  // ignores the new name, password and status. An empty external id never matches, so each such
  // request adds a new driver.
  if (TDriver* known = ext.empty() ? nullptr : FindDriverLocked(ext)) {
    Say("driver " + ext + " added again (id " + std::to_string(known->id) + ")");
    return Reply(res, DriverJson(*known));
  }
  TDriver d;
  d.id = nextDriverId_++;
  d.firstName = JsonAsText(JsonGet(*body, "first_name"));
  d.lastName = JsonAsText(JsonGet(*body, "last_name"));
  d.externalId = ext;
  d.passwordHash = JsonAsText(JsonGet(*body, "password_hash"));
  const TJson& status = JsonGet(*body, "current_status");
  // An absent or non-numeric status becomes -1, which DriverEvent treats as not working.
  d.status = status.is_number() ? status.get<long long>() : -1;
  drivers_.push_back(d);
  Say("driver " + ext + " added: " + d.firstName + " " + d.lastName + " (id " + std::to_string(d.id) + ")");
  Reply(res, DriverJson(d));
}

void TCloudSim::DriverUpdatePassword(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  // The driver is looked up by external id alone; the store in the path only appears in the output
  // line.
  std::string ext = JsonAsText(JsonGet(*body, "driver_external_id"));
  std::lock_guard lock(mutex_);
  TDriver* d = FindDriverLocked(ext);
  if (!d) return ReplyError(res, 404, "unknown driver " + ext);
  d->passwordHash = JsonAsText(JsonGet(*body, "password_hash"));
  Say("driver " + ext + " password updated for store " + std::string(req.matches[1]));
  Reply(res, {{"id", d->id}, {"external_id", d->externalId}, {"updated", true}});
}

void TCloudSim::StoreDriversAdd(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  const TJson& store = JsonGet(*body, "store_id");
  const TJson& driver = JsonGet(*body, "driver_id");
  // Both ids must be JSON integers: a numeric string or 7.0 gets 400.
  if (!store.is_number_integer() || !driver.is_number_integer())
    return ReplyError(res, 400, "store_id and driver_id must be integers");
  std::lock_guard lock(mutex_);
  for (auto& d : drivers_) {
    if (d.id != driver.get<long long>()) continue;
    long long s = store.get<long long>();
    // Attaching the same pair twice keeps one entry, and an unknown store is created with an empty
    // external id, so it then shows in Stores.
    if (std::find(d.stores.begin(), d.stores.end(), s) == d.stores.end()) d.stores.push_back(s);
    stores_.try_emplace(s, "");
    Say("driver " + d.externalId + " attached to store " + std::to_string(s));
    return Reply(res, {{"store_id", s}, {"driver_id", d.id}});
  }
  ReplyError(res, 404, "unknown driver id " + std::to_string(driver.get<long long>()));
}

void TCloudSim::DriverEvent(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  std::string kind = req.matches[1];
  const TJson& ext = JsonGet(*body, "driver_external_id");
  if (!ext.is_string()) return ReplyError(res, 400, "driver_external_id missing");
  // The body's timestamp is only recorded and printed; the driver's status time comes from
  // NextDriverTimeLocked instead.
  std::optional<TDateTime> when = TimeValue(JsonGet(*body, "timestamp"));
  std::lock_guard lock(mutex_);
  TDriver* driver = FindDriverLocked(ext.get<std::string>());
  bool known = driver != nullptr;
  // The event is recorded even for an unknown driver, marked known_driver false, so both cases can
  // be inspected.
  TJson event = {{"event", kind},
                 {"store_id", JsonGet(*body, "store_id")},
                 {"driver_external_id", ext},
                 {"timestamp", JsonGet(*body, "timestamp")},
                 {"time", Iso(when)},
                 {"known_driver", known}};
  events_.push_back(event);
  Say("driver " + ext.get<std::string>() + " " + kind + (when ? " at " + DateTimeToIso(*when) : std::string()) +
      (known ? "" : " (driver unknown here)"));
  // A known driver's status follows: on the road (2) after leaving the
  // store, at the store (0) after coming back; clocking in makes a driver who
  // was not working (below 0) available (0) and leaves a working one as he
  // is. Only a real change is a change (and is reported).
  if (driver) {
    // For example, clockin moves a driver at -1 to 0 but leaves one at 2 at 2; atstore for a
    // driver already at 0 gives no change, so SetStatusLocked is not called.
    long long status = kind == "leavestore" ? 2 : kind == "atstore" ? 0 : driver->status < 0 ? 0 : driver->status;
    if (driver->status != status) SetStatusLocked(*driver, status, NextDriverTimeLocked(), kind);
  }
  Reply(res, {{"recorded", true}, {"event", kind}, {"known_driver", known}});
}

void TCloudSim::OrderAdd(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  const TJson& ext = JsonGet(*body, "external_id");
  if (!ext.is_string() || ext.get<std::string>().empty()) return ReplyError(res, 400, "external_id missing");
  std::lock_guard lock(mutex_);
  if (TOrder* known = FindOrderLocked(ext.get<std::string>())) {
    // A repeated external id only increments received; the first document, store and creation time
    // are kept.
    ++known->received;
    Say("order " + known->externalId + " received again (id " + std::to_string(known->id) + ")");
    return Reply(res, OrderJson(*known));
  }
  TOrder o;
  o.id = nextOrderId_++;
  o.externalId = ext.get<std::string>();
  o.storeId = JsonAsText(JsonGet(*body, "store_id"));
  o.document = *body;
  // The creation time comes from NextDeliveryTimeLocked, not from the request body.
  o.created = NextDeliveryTimeLocked();
  orders_.push_back(o);
  Say("order " + o.externalId + " received (id " + std::to_string(o.id) + ", store " + o.storeId + ")");
  Reply(res, OrderJson(o));
}

void TCloudSim::DeliveryChanges(const Request& req, Response& res) {
  TDateTime since = 0;
  // since is required and must parse as ISO time; otherwise 400 before any state is read.
  if (!TryIsoToDateTime(req.get_param_value("since"), since)) return ReplyError(res, 400, "since missing or invalid");
  std::string store = req.matches[1];
  std::lock_guard lock(mutex_);
  std::vector<std::pair<TDateTime, TJson>> changed;
  TDateTime mark = since;
  for (const auto& o : orders_) {
    // An order stored without a store id matches every store.
    if (!o.storeId.empty() && o.storeId != store) continue;
    // An order's change time is the latest of its four times. For example, with since 10:00, an
    // order last changed at 09:00 is skipped and one assigned at 10:05 is listed; mark becomes
    // 10:05.
    TDateTime latest = Later(o.assigned, Later(o.dispatched, Later(o.delivered, o.created)));
    if (latest > mark) mark = latest;
    if (latest <= since) continue;
    changed.emplace_back(latest, TJson{{"id", o.id},
                                       {"external_id", o.externalId},
                                       {"driver_external_id", o.driver.empty() ? TJson(nullptr) : TJson(o.driver)},
                                       {"timestamp_assigned", Iso(o.assigned)},
                                       {"timestamp_dispatched", Iso(o.dispatched)},
                                       {"timestamp_delivered", Iso(o.delivered)}});
  }
  // The list and mark pass through PageLocked before the answer is built from them.
  PageLocked(changed, mark);
  TJson list = TJson::array();
  for (auto& [when, entry] : changed) list.push_back(std::move(entry));
  // Keeps the highest mark ever issued; it never goes back.
  if (mark > deliverySinceIssued_) deliverySinceIssued_ = mark;
  TJson answer = {{"deliveries", list}};
  // In "nosince" mode the answer carries no since, so a client has to keep its own position.
  if (failure_.mode != "nosince") answer["since"] = DateTimeToIso(mark);
  Reply(res, answer);
}

void TCloudSim::DeliveryAssign(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  std::string ext = JsonAsText(JsonGet(*body, "external_id"));
  std::lock_guard lock(mutex_);
  TOrder* o = FindOrderLocked(ext);
  if (!o) return ReplyError(res, 404, "unknown delivery " + ext);
  // The store-side hand-over is kept in posDriver and posAssigned, apart from driver and assigned,
  // so it does not show up in DeliveryChanges.
  o->posDriver = JsonAsText(JsonGet(*body, "driver_external_id"));
  o->posAssigned = TimeValue(JsonGet(*body, "timestamp"));
  Say("order " + ext + " handed to " + o->posDriver + " at the store");
  Reply(res, OrderJson(*o));
}

void TCloudSim::DeliveryStatus(const Request& req, Response& res) {
  auto body = ObjectBody(req, res);
  if (!body) return;
  std::string ext = JsonAsText(JsonGet(*body, "external_id"));
  const TJson& status = JsonGet(*body, "new_status");
  if (!status.is_number_integer()) return ReplyError(res, 400, "new_status must be an integer");
  std::lock_guard lock(mutex_);
  TOrder* o = FindOrderLocked(ext);
  if (!o) return ReplyError(res, 404, "unknown delivery " + ext);
  o->status = status.get<long long>();
  // Every update is appended with the store from the path and the simulator's current time, so
  // repeated updates of the same value are all kept.
  o->statusUpdates.push_back({{"status", o->status}, {"store_id", std::string(req.matches[1])}, {"time", DateTimeToIso(Now())}});
  Say("order " + ext + " status " + std::to_string(o->status));
  Reply(res, OrderJson(*o));
}

void TCloudSim::DriverChanges(const Request& req, Response& res) {
  TDateTime since = 0;
  if (!TryIsoToDateTime(req.get_param_value("since"), since)) return ReplyError(res, 400, "since missing or invalid");
  long long store = std::stoll(req.matches[1]);
  std::lock_guard lock(mutex_);
  std::vector<std::pair<TDateTime, TJson>> changed;
  TDateTime mark = since;
  for (const auto& d : drivers_) {
    // A driver attached to no store is reported to every store.
    if (!d.stores.empty() && std::find(d.stores.begin(), d.stores.end(), store) == d.stores.end()) continue;
    // A driver that has never had a status time set is never listed and never moves mark.
    if (!d.statusTime) continue;
    if (*d.statusTime > mark) mark = *d.statusTime;
    if (*d.statusTime <= since) continue;
    changed.emplace_back(*d.statusTime,
                         TJson{{"id", d.id},
                               {"external_id", d.externalId},
                               {"current_status", d.status},
                               {"timestamp_status", d.statusText.empty() ? TJson(DateTimeToIso(*d.statusTime))
                                                                         : TJson(d.statusText)}});
  }
  PageLocked(changed, mark);
  TJson list = TJson::array();
  for (auto& [when, entry] : changed) list.push_back(std::move(entry));
  if (mark > driverSinceIssued_) driverSinceIssued_ = mark;
  TJson answer = {{"changes", list}};
  if (failure_.mode != "nosince") answer["since"] = DateTimeToIso(mark);
  Reply(res, answer);
}

void TCloudSim::PaymentChanges(const Request& req, Response& res) {
  TDateTime since = 0;
  if (!TryIsoToDateTime(req.get_param_value("since"), since)) return ReplyError(res, 400, "since missing or invalid");
  // Never has payments and returns the given since, reformatted, so the client's position stays
  // where it is.
  Reply(res, {{"payments", TJson::array()}, {"since", DateTimeToIso(since)}});
}

}  // namespace courio::sim
