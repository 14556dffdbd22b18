/*
 * Runs one tracker's periodic pass on its own thread. Initialise sets the thread's work callback,
 * connects the plinth database and loads or creates the tracker's Settings row. At each turn
 * ThreadTask checks the minimum gap and the back-off, calls Detect, and on success, or on a
 * failure that LastCheckAfterFailure accepts, writes "LastCheck" into that row. The gap is
 * measured from the stored LastCheck text until this run has written one, and from then on with
 * the monotonic clock in checkedAt_. The status board hears of every pass, and Finalise stops the
 * thread before it releases the database and the store.
 */
#include "trackers/CourioEventTracker.hpp"

#include "common/util/Errors.hpp"
#include "common/log/LogFacility.hpp"
#include "common/di/intfDI.hpp"
#include "common/status/StatusBoard.hpp"

namespace courio {

TCourioEventTracker::TCourioEventTracker(TTrackerTraits traits)
    : traits_(std::move(traits)), backoff_(static_cast<double>(traits_.minimumGapSeconds)) {
  thread_.ThreadName = traits_.name;
}

TCourioEventTracker::~TCourioEventTracker() { thread_.StopAndWait(); }

void TCourioEventTracker::LogInfo(const std::string& method, const std::string& text) const {
  Log(TLogLevel::Info, Prefix(method) + text);
}

void TCourioEventTracker::LogError(const std::string& method, const std::string& message) const {
  Log(TLogLevel::Exception, Prefix(method) + "Error : " + message);
}

void TCourioEventTracker::Initialise() {
  thread_.OnWork = [this](void*, TPlinthThread& thread) {
    ThreadTask();
    // After each turn the thread sleeps until the next pass may be due, never longer than
    // kLongestSleep.
    thread.PauseUntil(WakeTimeFor(NextTurnDue(), kLongestSleep, TPlinthThread::kPause));
  };
  board_ = FindStatusBoard();
  LogInfo("Initialise", "Connecting to DB");
  // A failure to reach the plinth database is only logged; initialisation still goes on to the
  // local store.
  try {
    bool made = PlinthDI().CreateNamedInstance("plinth", db_);
    Assert(made, "Could no make IDBManager", "implCourioEventTracker", __LINE__);
    db_->Connect();
    db_->Open();
  } catch (const std::exception& e) {
    LogError("Initialise", e.what());
  }
  LogInfo("Initialise", "Getting instance of datastore");
  PlinthDI().GetInstance(store_);
  LoadSettings();
  InitialiseTracker();
}

void TCourioEventTracker::LoadSettings() {
  if (!store_) throw std::runtime_error("No local store instance");
  // No row matching traits_.where means this tracker has never run against this store; a new row
  // is added with its starting value.
  settingsRowIsNew_ = !store_->GetORM().Retrieve(traits_.where, {}, settings_);
  if (settingsRowIsNew_) {
    settings_.ID = 0;
    settings_.Name = traits_.name;
    settings_.Value = NewRowValue(Now());
    store_->GetORM().Add(settings_);
  }
}

TDateTime TCourioEventTracker::WindowStart(TDateTime watermark) const {
  TDateTime start = TruncToSecond(watermark) - kLookBackMinutes / 1440;
  TDateTime watched = 0;
  // The window opens a look-back before the watermark, but never earlier than a parsable
  // "WatchedFrom".
  if (TryIsoToDateTime(JsonAsText(JsonGet(settings_.Value, "WatchedFrom")), watched) && start < watched)
    start = watched;
  return start;
}

bool TCourioEventTracker::ReadSharedRow(const std::string& where, TJson& value) {
  TSQLSettings row;
  if (!store_ || !store_->GetORM().Retrieve(where, {}, row)) return false;
  value = row.Value;
  return true;
}

void TCourioEventTracker::SaveSettings() { store_->GetORM().Update(settings_); }

bool TCourioEventTracker::RecordEvent(TSQLRecord& event, const std::string& existingCondition,
                                      std::initializer_list<TFmtArg> args, TSQLRecord* existing) {
  if (existingCondition.empty()) {
    store_->GetORM().Add(event);
    return true;
  }
  // With a condition, the event is added only when no row matches it, and the result of AddIfNone
  // is returned.
  return store_->GetORM().AddIfNone(existingCondition, args, event, existing);
}

TMonoTime TCourioEventTracker::NextTurnDue() const {
  // A pass runs once the gap's whole seconds are over and the back-off allows.
  const auto gap = std::chrono::seconds(traits_.minimumGapSeconds + 1);
  // The next turn is always at least 100 ms ahead, so the thread never spins.
  TMonoTime due = MonotonicNow() + std::chrono::milliseconds(100);
  if (checkedAt_) due = std::max(due, *checkedAt_ + gap);
  // Before this run's first pass, the stored "LastCheck" is read again at
  // every turn: the wall clock decides, so turns stay short.
  return std::max(due, backoff_.DueAt());
}

void TCourioEventTracker::ThreadTask() {
  if (board_) board_->Alive(traits_.name);
  const TMonoTime mono = MonotonicNow();
  if (checkedAt_) {
    // Once this run has written "LastCheck" the gap runs on the monotonic clock.
    if (MsBetween(*checkedAt_, mono) / 1000 <= traits_.minimumGapSeconds) return;
  } else {
    TDateTime lastCheck = 0;
    TryIsoToDateTime(JsonAsText(JsonGet(settings_.Value, "LastCheck")), lastCheck);
    // Before this run has saved anything, the stored wall-clock time decides, so the gap also
    // holds across a restart.
    if (SecondsBetween(Now(), lastCheck) <= traits_.minimumGapSeconds) return;
  }
  if (!backoff_.Due(mono)) return;

  if (board_) board_->PassStarted(traits_.name);
  bool done = false;
  bool failed = false;
  std::string error;
  try {
    done = Detect();
  } catch (const std::exception& e) {
    failed = true;
    error = e.what();
    errors_.Report(TLogLevel::Exception, Prefix("ThreadTask") + "Error : " + e.what());
  }
  try {
    // A false Detect without an exception leaves LastCheck unchanged, so the same period is tried
    // again.
    if (done || (failed && LastCheckAfterFailure())) {
      settings_.Value["LastCheck"] = DateTimeToIso(Now());
      SaveSettings();
      checkedAt_ = MonotonicNow();
    }
  } catch (const std::exception& e) {
    // A failure to save the row also counts as a failed pass and backs off; Detect's error, if
    // any, stays the one reported.
    failed = true;
    if (error.empty()) error = e.what();
    errors_.Report(TLogLevel::Exception, Prefix("ThreadTask") + "Error : " + e.what());
  }
  if (board_) {
    // An incomplete pass is shown on the board as an error even though nothing threw.
    if (!failed && !done) error = "the pass did not complete (no answer); it is tried again";
    board_->PassEnded(traits_.name, error, settings_.Value);
  }
  // Only a complete pass without any error resets the back-off and the error reporter.
  if (done && !failed) {
    backoff_.Succeeded();
    errors_.Reset();
  } else {
    backoff_.Failed(MonotonicNow());
  }
}

void TCourioEventTracker::Finalise() {
  // The thread is stopped before the database and store are released, so no pass can run on them
  // while they are reset.
  thread_.StopAndWait();
  if (board_) board_->Retired(traits_.name);
  db_.reset();
  store_.reset();
}

void TCourioEventTracker::Start() { thread_.Start(); }

void TCourioEventTracker::Stop() { thread_.Stop(); }

}  // namespace courio
