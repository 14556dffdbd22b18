/*
 * Collects the live state that workers, peer checks, uploads and POS calls report, all behind one
 * mutex, and hands out copies of it. A worker enters the board the first time any call names it.
 * The pass calls update its steady-clock liveness and counters, which Snapshot turns into busy and
 * silent seconds and StuckWorkers turns into a list of names. PosStatementSent credits a statement
 * through the thread-to-component map that PassStarted fills and Retired clears. SnapshotToJson
 * and SnapshotFromJson carry a snapshot over the local socket; an unset time goes out as an empty
 * text and comes back as 0.
 */
#include "common/status/StatusBoard.hpp"

#include <ctime>

namespace courio {

// Both start times are taken together, once. The two peers are entered up front, so a snapshot
// lists them with reachable -1 before either has answered.
TStatusBoard::TStatusBoard() : startedAt_(Now()), startedUnix_(static_cast<long long>(std::time(nullptr))) {
  for (const char* peer : {"POS", "cloud"}) peers_[peer].name = peer;
}

// An empty status name marks an entry that operator[] has just created. It gets its name and its
// liveness clock starts now, so a worker first seen by PassEnded or Retired does not look silent
// since the clock's epoch.
TStatusBoard::TWorker& TStatusBoard::Worker(const std::string& name) {
  TWorker& w = workers_[name];
  if (w.status.name.empty()) {
    w.status.name = name;
    w.alive = TClock::now();
  }
  return w;
}

void TStatusBoard::Alive(const std::string& component) {
  std::lock_guard lock(mutex_);
  TWorker& w = Worker(component);
  w.alive = TClock::now();
  // Turns watching back on for a worker that Retired had dropped, so StuckWorkers checks it again.
  w.watched = true;
}

void TStatusBoard::PassStarted(const std::string& component) {
  std::lock_guard lock(mutex_);
  // A worker's thread is its own for life: what it sends to the POS is its own.
  passThreads_[std::this_thread::get_id()] = component;
  TWorker& w = Worker(component);
  // Starting a pass counts as a sign of life, and passStart feeds busySeconds until PassEnded
  // clears inPass.
  w.alive = w.passStart = TClock::now();
  w.inPass = true;
  w.watched = true;
}

void TStatusBoard::PassEnded(const std::string& component, const std::string& error, const TJson& progress) {
  std::lock_guard lock(mutex_);
  TWorker& w = Worker(component);
  w.alive = TClock::now();
  w.inPass = false;
  TComponentStatus& s = w.status;
  s.lastPass = Now();
  ++s.passes;
  // A null progress keeps the last one reported, so a pass with nothing new does not wipe it.
  if (!progress.is_null()) s.progress = progress;
  if (error.empty()) {
    s.lastSuccess = s.lastPass;
    return;
  }
  ++s.failures;
  // The comparison is with the last error even after successes in between. The same error three
  // times gives failures 3 and errorRepeats 2, and a different line resets the count to 0.
  if (error == s.lastError) {
    ++s.errorRepeats;
  } else {
    s.lastError = error;
    s.errorRepeats = 0;
  }
  s.lastErrorAt = s.lastPass;
}

void TStatusBoard::Retired(const std::string& component) {
  std::lock_guard lock(mutex_);
  TWorker& w = Worker(component);
  // The worker stays in the map, so snapshots still show its last pass; it only drops out of
  // StuckWorkers.
  w.watched = false;
  w.inPass = false;
  // Its thread ends; a later thread may be given the same id.
  std::erase_if(passThreads_, [&](const auto& entry) { return entry.second == component; });
}

void TStatusBoard::PeerAnswered(const std::string& peer, bool reachable, const std::string& error) {
  std::lock_guard lock(mutex_);
  TPeerStatus& p = peers_[peer];
  p.name = peer;
  TDateTime now = Now();
  // reachable starts at -1, so the first answer either way sets since; after that, since moves
  // only when the answer flips.
  if (p.reachable != (reachable ? 1 : 0)) {
    p.reachable = reachable ? 1 : 0;
    p.since = now;
  }
  if (!reachable) {
    p.lastError = error;
    p.lastErrorAt = now;
  }
}

std::string TStatusBoard::AnswerClass(int status) {
  // Anything outside 100..599, such as 0 when no answer came, is "none". Otherwise the hundreds
  // digit names the class: 404 gives "4xx" and 503 gives "5xx".
  if (status < 100 || status > 599) return "none";
  return std::to_string(status / 100) + "xx";
}

void TStatusBoard::UploadAnswered(int status) {
  std::lock_guard lock(mutex_);
  ++uploads_[AnswerClass(status)];
}

void TStatusBoard::PosStatementSent() {
  std::lock_guard lock(mutex_);
  // A thread that never started a pass, or whose component was retired, has no entry and counts as
  // "other".
  auto it = passThreads_.find(std::this_thread::get_id());
  ++posStatements_[it == passThreads_.end() ? std::string("other") : it->second];
}

TStatusSnapshot TStatusBoard::Snapshot() const {
  std::lock_guard lock(mutex_);
  TStatusSnapshot snap;
  snap.startedAt = startedAt_;
  snap.startedUnix = startedUnix_;
  auto now = TClock::now();
  auto seconds = [](TClock::duration d) { return std::chrono::duration<double>(d).count(); };
  // workers_ and peers_ are ordered maps, so components and peers come out sorted by name.
  for (const auto& [name, w] : workers_) {
    TComponentStatus s = w.status;
    // Both durations are computed here on the steady clock, since TComponentStatus holds no clock
    // points. silentSeconds runs from the last Alive, PassStarted or PassEnded.
    s.busySeconds = w.inPass ? seconds(now - w.passStart) : 0;
    s.silentSeconds = seconds(now - w.alive);
    snap.components.push_back(std::move(s));
  }
  for (const auto& [name, p] : peers_) snap.peers.push_back(p);
  snap.uploads = uploads_;
  snap.posStatements = posStatements_;
  return snap;
}

std::vector<std::string> TStatusBoard::StuckWorkers(std::chrono::milliseconds limit) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> stuck;
  auto now = TClock::now();
  // Only watched workers count. A worker is stuck once its last sign of life is older than limit,
  // whether or not a pass is running.
  for (const auto& [name, w] : workers_)
    if (w.watched && now - w.alive > limit) stuck.push_back(name);
  return stuck;
}

namespace {
// 0 becomes an empty text, and TimeOf turns any text that does not parse, the empty one included,
// back into 0, so unset times survive the round trip.
std::string TimeText(TDateTime t) { return t == 0 ? "" : DateTimeToIso(t); }
TDateTime TimeOf(const TJson& v) {
  TDateTime t = 0;
  return TryIsoToDateTime(JsonAsText(v), t) ? t : 0;
}
double NumberOf(const TJson& v) { return v.is_number() ? v.get<double>() : 0; }
}  // namespace

TJson SnapshotToJson(const TStatusSnapshot& snapshot) {
  TJson j = {{"startedAt", TimeText(snapshot.startedAt)}, {"startedUnix", snapshot.startedUnix}};
  TJson components = TJson::array();
  for (const auto& c : snapshot.components)
    components.push_back({{"name", c.name},
                          {"lastPass", TimeText(c.lastPass)},
                          {"lastSuccess", TimeText(c.lastSuccess)},
                          {"lastError", c.lastError},
                          {"lastErrorAt", TimeText(c.lastErrorAt)},
                          {"errorRepeats", c.errorRepeats},
                          {"passes", c.passes},
                          {"failures", c.failures},
                          {"progress", c.progress},
                          {"busySeconds", c.busySeconds},
                          {"silentSeconds", c.silentSeconds}});
  j["components"] = components;
  TJson peers = TJson::array();
  for (const auto& p : snapshot.peers)
    peers.push_back({{"name", p.name},
                     {"reachable", p.reachable},
                     {"since", TimeText(p.since)},
                     {"lastError", p.lastError},
                     {"lastErrorAt", TimeText(p.lastErrorAt)}});
  j["peers"] = peers;
  TJson uploads = TJson::object();
  for (const auto& [answer, count] : snapshot.uploads) uploads[answer] = count;
  j["uploads"] = uploads;
  TJson statements = TJson::object();
  for (const auto& [component, count] : snapshot.posStatements) statements[component] = count;
  j["posStatements"] = statements;
  return j;
}

TStatusSnapshot SnapshotFromJson(const TJson& j) {
  TStatusSnapshot s;
  s.startedAt = TimeOf(JsonGet(j, "startedAt"));
  s.startedUnix = JsonAsInt(JsonGet(j, "startedUnix"));
  const TJson& components = JsonGet(j, "components");
  // A section of the wrong JSON type is skipped, leaving that part of the snapshot empty.
  if (components.is_array())
    for (const auto& c : components) {
      TComponentStatus x;
      x.name = JsonAsText(JsonGet(c, "name"));
      x.lastPass = TimeOf(JsonGet(c, "lastPass"));
      x.lastSuccess = TimeOf(JsonGet(c, "lastSuccess"));
      x.lastError = JsonAsText(JsonGet(c, "lastError"));
      x.lastErrorAt = TimeOf(JsonGet(c, "lastErrorAt"));
      x.errorRepeats = JsonAsInt(JsonGet(c, "errorRepeats"));
      x.passes = JsonAsInt(JsonGet(c, "passes"));
      x.failures = JsonAsInt(JsonGet(c, "failures"));
      x.progress = JsonGet(c, "progress");
      x.busySeconds = NumberOf(JsonGet(c, "busySeconds"));
      x.silentSeconds = NumberOf(JsonGet(c, "silentSeconds"));
      s.components.push_back(std::move(x));
    }
  const TJson& peers = JsonGet(j, "peers");
  if (peers.is_array())
    for (const auto& p : peers) {
      TPeerStatus x;
      x.name = JsonAsText(JsonGet(p, "name"));
      x.reachable = static_cast<int>(JsonAsInt(JsonGet(p, "reachable")));
      x.since = TimeOf(JsonGet(p, "since"));
      x.lastError = JsonAsText(JsonGet(p, "lastError"));
      x.lastErrorAt = TimeOf(JsonGet(p, "lastErrorAt"));
      s.peers.push_back(std::move(x));
    }
  const TJson& uploads = JsonGet(j, "uploads");
  if (uploads.is_object())
    for (const auto& [answer, count] : uploads.items()) s.uploads[answer] = JsonAsInt(count);
  const TJson& statements = JsonGet(j, "posStatements");
  if (statements.is_object())
    for (const auto& [component, count] : statements.items()) s.posStatements[component] = JsonAsInt(count);
  return s;
}

IStatusBoardPtr FindStatusBoard() {
  IPlinthDIPtr di = PlinthDIPtr();
  IStatusBoardPtr board;
  // Without a container, the null pointer is returned as it was made.
  if (di) di->GetInstance(board);
  return board;
}

// Each call makes a new board, so startedAt and every counter begin at registration.
void RegisterStatusBoard(IPlinthDI& di) { di.AddInstance<IStatusBoard>(std::make_shared<TStatusBoard>()); }

void UnregisterStatusBoard(IPlinthDI& di) { di.RemoveInstance<IStatusBoard>(); }

}  // namespace courio
