// After the machine wakes: tell the UI at once, then watch for up to 2.5 s whether the pipe to
// the core is alive and the core delivers fresh status samples, and report the outcome.
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "core/sbox_manager.h"
#include "logs/logs.h"
#include "session/resume.h"
#include "session/vpn_helper.h"

namespace qm::session {

namespace {
constexpr std::int64_t kFreshSampleMs = 3000;
constexpr auto kPollEvery = std::chrono::milliseconds(100);
}  // namespace

// Keys appear in the order they are added, on a single line. An empty Reason leaves its key out,
// and invalid UTF-8 is replaced where dump() would otherwise throw.
std::string ResumeObservation::toJson() const {
  nlohmann::ordered_json j;
  j["phase"] = Phase;
  j["success"] = Success;
  j["pipeAlive"] = PipeAlive;
  j["sampleAgeMs"] = SampleAgeMs;
  j["generation"] = Generation;
  if (!Reason.empty()) j["reason"] = Reason;
  j["observedAt"] = ObservedAt;
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Both ends are included: ages 0 and 3000 pass, 3001 fails, and so does the -1 that stands for no
// sample.
bool sampleIsFresh(bool pipeAlive, std::int64_t sampleAgeMs) {
  return pipeAlive && sampleAgeMs >= 0 && sampleAgeMs <= kFreshSampleMs;
}

void VPNHelper::emitWindowsNetworkResetObservation(const ResumeObservation& o) {
  if (uiContext() == nullptr || appExiting()) return;
  emitRaw(kResumeEvent, o.toJson());
}

void VPNHelper::handleSystemResume() {
  if (uiContext() == nullptr) return;
  // Raising the generation first makes observers of earlier resumes give up at their next poll.
  const std::uint64_t gen = resumeGen_.fetch_add(1) + 1;
  // Emitted before the observer starts, so "started" precedes this resume's result.
  emitWindowsNetworkResetObservation(
      ResumeObservation{"started", false, false, 0, 0, "windows_power_resume", wallMs()});
  std::lock_guard lock(resumeMu_);
  // Erasing a finished task joins its thread, which has nothing left to do, so the lock is held
  // only briefly.
  std::erase_if(resumeTasks_,
                [](const std::unique_ptr<ResumeTask>& t) { return t->finished.load(); });
  auto task = std::make_unique<ResumeTask>();
  // The task lives on the heap, so this pointer stays valid when its owner moves into the vector.
  ResumeTask* raw = task.get();
  task->thread = std::jthread([this, gen, raw](std::stop_token st) {
    logs::runGuarded("resume-observe", [&] { observeResume(gen, st); });
    raw->finished = true;
  });
  resumeTasks_.push_back(std::move(task));
}

void VPNHelper::joinResumeObservers() {
  std::vector<std::unique_ptr<ResumeTask>> tasks;
  {
    std::lock_guard lock(resumeMu_);
    // Tasks are taken out under the lock but joined after it is released, so a slow observer does
    // not block others who need resumeMu_.
    tasks.swap(resumeTasks_);
  }
  tasks.clear();  // jthread: stop, join
}

void VPNHelper::observeResume(std::uint64_t gen, std::stop_token st) {
  const auto deadline = std::chrono::steady_clock::now() + resumeWindow_;
  // Starts as the timeout report. Fields are overwritten as polls deliver them, so a timeout shows
  // the last values seen, or an age of -1 if none came.
  ResumeObservation r{"result", false, false, -1, 0, "fresh_engine_sample_timeout", 0};
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  for (;;) {
    if (resumeGen_.load() != gen) return;  // a newer resume reports instead
    if (core::SboxManager* m = backend()) {
      auto [text, err] = m->GetStatus();
      if (!err && !text.empty() && text.front() == '{') {
        // Parsing without exceptions turns malformed text into a discarded value, which fails the
        // is_object test and counts as a poll without news.
        const auto j = nlohmann::json::parse(text, nullptr, false);
        if (j.is_object()) {
          if (auto it = j.find("pipeAlive"); it != j.end() && it->is_boolean()) {
            r.PipeAlive = it->get<bool>();
          }
          if (auto it = j.find("sampleAgeMs"); it != j.end() && it->is_number_integer()) {
            r.SampleAgeMs = it->get<std::int64_t>();
          }
          if (auto it = j.find("generation"); it != j.end() && it->is_number_integer()) {
            r.Generation = it->get<std::int64_t>();
          }
          if (sampleIsFresh(r.PipeAlive, r.SampleAgeMs)) {
            r.Success = true;
            r.Reason = "fresh_engine_sample";
            r.ObservedAt = wallMs();
            emitWindowsNetworkResetObservation(r);
            return;
          }
        }
      }
    }
    // Checked after the poll, so the status is read at least once however short the window is.
    if (std::chrono::steady_clock::now() > deadline) {
      r.ObservedAt = wallMs();
      emitWindowsNetworkResetObservation(r);
      return;
    }
    std::unique_lock lock(waitMu);
    // The predicate is always false, so a stray wake-up does not shorten the pause. A stop request
    // ends the wait early but still returns false, hence the test of the token below; a stopped
    // observer reports nothing.
    if (waitCv.wait_for(lock, st, kPollEvery, [] { return false; })) return;
    if (st.stop_requested()) return;
  }
}

}  // namespace qm::session
