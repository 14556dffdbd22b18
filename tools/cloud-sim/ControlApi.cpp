// cloud-sim's control API under /_sim/ (no authentication): what it has
// received, moving deliveries and drivers on, failure modes and reset.
#include <httplib.h>

#include "CloudSim.hpp"
#include "SimHttp.hpp"

namespace courio::sim {

// Registers the control handlers straight on server_ rather than through Api, so none of them
// checks Basic authentication or lands in requests_; each reads or changes the simulator's state
// only while holding mutex_.
void TCloudSim::ControlRoutes() {
  server_->Get("/_sim/health", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    Reply(res, {{"status", "ok"},
                {"orders", orders_.size()},
                {"drivers", drivers_.size()},
                {"requests", requests_.size()},
                {"failure", failure_.mode}});
  });
  // Returns every recorded API request as one JSON array, copied under the lock; it grows until
  // DELETE /_sim/requests or a reset clears it.
  server_->Get("/_sim/requests", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    Reply(res, TJson(requests_));
  });
  server_->Delete("/_sim/requests", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    requests_.clear();
    Reply(res, {{"cleared", true}});
  });
  server_->Get("/_sim/orders", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    TJson list = TJson::array();
    for (const auto& o : orders_) {
      TJson j = OrderJson(o);
      j["received"] = o.received;
      list.push_back(std::move(j));
    }
    Reply(res, list);
  });
  server_->Get("/_sim/duplicates", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    TJson list = TJson::array();
    // Keys are path + "\n" + body, split at the first newline: a key "/orders\n{...}" accepted 3
    // times lists path "/orders", the body and accepted 3. Keys accepted only once are skipped.
    for (const auto& [key, times] : acceptedPosts_) {
      if (times < 2) continue;
      size_t nl = key.find('\n');
      list.push_back({{"path", key.substr(0, nl)}, {"body", key.substr(nl + 1)}, {"accepted", times}});
    }
    Reply(res, list);
  });
  server_->Get("/_sim/drivers", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    TJson list = TJson::array();
    for (const auto& d : drivers_) list.push_back(DriverControlJson(d));
    Reply(res, list);
  });
  server_->Get("/_sim/events", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    Reply(res, TJson(events_));
  });
  // The body is optional: without one the step is stamped at the next delivery time and an assign
  // picks a driver. The steps are independent, so dispatch or deliver works whatever the order's
  // earlier steps are.
  server_->Post(R"(/_sim/orders/([^/]+)/(assign|dispatch|deliver))", [this](const Request& req, Response& res) {
    TJson body = TJson::object();
    if (!req.body.empty()) {
      auto parsed = ObjectBody(req, res);
      if (!parsed) return;
      body = *parsed;
    }
    std::lock_guard lock(mutex_);
    TOrder* o = FindOrderLocked(req.matches[1]);
    if (!o) return ReplyError(res, 404, "unknown delivery " + std::string(req.matches[1]));
    const TJson& ts = JsonGet(body, "timestamp");
    std::optional<TDateTime> when = TimeValue(ts);
    // A missing or null timestamp falls back to the simulator's own time; anything present that
    // TimeValue cannot read is refused rather than ignored.
    if (!ts.is_null() && !when) return ReplyError(res, 400, "timestamp is not a time");
    // NextDeliveryTimeLocked keeps the stamp later than the latest "since" answered, so a poller
    // sees the change on its next poll.
    TDateTime t = when ? *when : NextDeliveryTimeLocked();
    std::string step = req.matches[2];
    if (step == "assign") {
      std::string driver = JsonAsText(JsonGet(body, "driver_external_id"));
      // An empty or absent driver_external_id takes the next driver in PickDriverLocked's turn.
      AssignLocked(*o, driver.empty() ? PickDriverLocked() : driver, t, "sim");
    } else if (step == "dispatch") {
      DispatchLocked(*o, t, "sim");
    } else {
      DeliverLocked(*o, t, "sim");
    }
    Reply(res, OrderJson(*o));
  });
  // An unknown external id creates the driver, so statuses can be set before the point of sale
  // registers it.
  server_->Post(R"(/_sim/drivers/([^/]+)/status)", [this](const Request& req, Response& res) {
    auto body = ObjectBody(req, res);
    if (!body) return;
    const TJson& status = JsonGet(*body, "status");
    if (!status.is_number_integer()) return ReplyError(res, 400, "status must be an integer");
    const TJson& ts = JsonGet(*body, "timestamp");
    std::optional<TDateTime> when = TimeValue(ts);
    if (!ts.is_null() && !when) return ReplyError(res, 400, "timestamp is not a time");
    const TJson& text = JsonGet(*body, "timestamp_text");
    std::lock_guard lock(mutex_);
    TDriver& d = DriverForStatusLocked(req.matches[1]);
    SetStatusLocked(d, status.get<long long>(), when ? *when : NextDriverTimeLocked(), "sim");
    // A time written as the cloud should never write it (for tests of readers).
    d.statusText = text.is_string() ? text.get<std::string>() : std::string();
    Reply(res, DriverControlJson(d));
  });
  server_->Get("/_sim/failure", [this](const Request&, Response& res) {
    std::lock_guard lock(mutex_);
    Reply(res, {{"mode", failure_.mode}, {"status", failure_.status}, {"delay_ms", failure_.delayMs},
                {"retry_after", failure_.retryAfter}, {"count", failure_.count}, {"kind", failure_.kind},
                {"path", failure_.path},
                {"match", failure_.match}, {"after", failure_.after}});
  });
  server_->Post("/_sim/failure", [this](const Request& req, Response& res) {
    auto body = ObjectBody(req, res);
    if (!body) return;
    // Starts from defaults, so every field the body omits resets rather than keeping the previous
    // mode's value.
    TFailure f;
    f.mode = JsonAsText(JsonGet(*body, "mode"));
    static const char* kModes[] = {"none",   "down",      "slow",    "5xx",  "4xx",   "429",
                                   "status", "malformed", "nosince", "hold", "refuse"};
    bool known = false;
    for (const char* m : kModes) known = known || f.mode == m;
    if (!known) return ReplyError(res, 400, "unknown mode '" + f.mode + "'");
    try {
      // JsonAsInt throws on unusable values; the catch below turns that into a 400 with its
      // message.
      if (!JsonGet(*body, "status").is_null()) f.status = static_cast<int>(JsonAsInt(JsonGet(*body, "status")));
      if (!JsonGet(*body, "delay_ms").is_null()) f.delayMs = static_cast<int>(JsonAsInt(JsonGet(*body, "delay_ms")));
      if (!JsonGet(*body, "retry_after").is_null())
        f.retryAfter = static_cast<int>(JsonAsInt(JsonGet(*body, "retry_after")));
      if (!JsonGet(*body, "count").is_null()) f.count = static_cast<int>(JsonAsInt(JsonGet(*body, "count")));
      if (!JsonGet(*body, "bytes").is_null()) f.bytes = JsonAsInt(JsonGet(*body, "bytes"));
    } catch (const std::exception& e) {
      return ReplyError(res, 400, e.what());
    }
    if (!JsonGet(*body, "kind").is_null()) f.kind = JsonAsText(JsonGet(*body, "kind"));
    if (!JsonGet(*body, "path").is_null()) f.path = JsonAsText(JsonGet(*body, "path"));
    if (!JsonGet(*body, "match").is_null()) f.match = JsonAsText(JsonGet(*body, "match"));
    if (!JsonGet(*body, "after").is_null()) f.after = JsonAsBool(JsonGet(*body, "after"));
    // hold and slow act before the request is carried out, so they cannot apply after it.
    if (f.after && (f.mode == "hold" || f.mode == "slow"))
      return ReplyError(res, 400, "after applies to answers, not to \"" + f.mode + "\"");
    // A count of 0 would fail no request, so the mode becomes none; this also makes refuse with
    // count 0 skip the refuse checks.
    if (f.count == 0) f.mode = "none";
    if (f.mode == "refuse" && f.delayMs <= 0) return ReplyError(res, 400, "refuse needs delay_ms");
    {
      std::lock_guard lock(mutex_);
      // Only one refuse runs at a time, and none starts once the simulator is stopping.
      if (f.mode == "refuse" && (refusing_ || stopping_)) return ReplyError(res, 409, "already refusing or stopping");
      if (f.mode == "refuse") refusing_ = true;
      failure_ = f;
    }
    // Wakes requests waiting in hold or slow so they re-check the mode, and the timer loops, which
    // only re-check stopping_.
    wake_.notify_all();
    if (f.mode == "refuse") {
      std::lock_guard lock(refuseMutex_);
      // Joins the previous refuse thread before reusing refuseThread_; assigning to a joinable
      // std::thread would call std::terminate.
      if (refuseThread_.joinable()) refuseThread_.join();  // the last one has ended
      refuseThread_ = std::thread([this, ms = f.delayMs] { RefuseFor(ms); });
    }
    Say("failure mode " + f.mode);
    Reply(res, {{"mode", f.mode}});
  });
  server_->Post("/_sim/paging", [this](const Request& req, Response& res) {
    auto body = ObjectBody(req, res);
    if (!body) return;
    const TJson& size = JsonGet(*body, "size");
    // 0 turns paging off and the change answers list every entry again.
    if (!size.is_number_integer() || size.get<long long>() < 0) return ReplyError(res, 400, "size must be 0 or more");
    std::lock_guard lock(mutex_);
    pageSize_ = static_cast<size_t>(size.get<long long>());
    Reply(res, {{"size", pageSize_}});
  });
  server_->Post("/_sim/reset", [this](const Request&, Response& res) {
    {
      std::lock_guard lock(mutex_);
      orders_.clear();
      drivers_.clear();
      requests_.clear();
      events_.clear();
      stores_.clear();
      acceptedPosts_.clear();
      // Restores failure mode none; the notify below releases any request still held or slowed.
      failure_ = TFailure{};
      pageSize_ = 0;
      // Zeroing the "since" marks makes the Next*TimeLocked helpers return the current second
      // again.
      deliverySinceIssued_ = driverSinceIssued_ = 0;
      // Ids restart at 1, so orders and drivers made after a reset reuse earlier ids.
      nextOrderId_ = nextDriverId_ = 1;
      driverTurn_ = 0;
    }
    wake_.notify_all();
    Reply(res, {{"reset", true}});
  });
}

}  // namespace courio::sim
