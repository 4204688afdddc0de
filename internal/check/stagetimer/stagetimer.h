// The stages of a check: how each ended, how long it took, and which failed first.
// Waiting: nothing here waits.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "internal/base/errors/errors.h"
#include "internal/base/eventloop/eventloop.h"

namespace stagetimer {

// How a stage ended. A stage after a failed one does not run; a skipped one was not asked for.
enum class Outcome { NotRun, Skipped, OK, Failed };

struct StageResult {
  Outcome outcome = Outcome::NotRun;
  std::chrono::nanoseconds duration{0};
  // The failure, with its kind and STUN code for the diagnosis; set only when Failed.
  std::optional<errors::Error> error;
  // The failure's text for the report; empty unless Failed.
  std::string Message() const { return error ? error->Message() : std::string(); }
};

// Records stages, an enum whose values index results, timed on the loop's clock: each from the
// last Begin to its Pass or Fail. results and failed must outlive the recorder.
template <class Stage, std::size_t N>
class Recorder {
 public:
  Recorder(const eventloop::Loop& loop, std::array<StageResult, N>& results, std::optional<Stage>& failed)
      : loop_(loop), results_(results), failed_(failed), start_(loop.Now()) {}

  // The next stage starts now.
  void Begin() { start_ = loop_.Now(); }
  void Pass(Stage s) { end(s, Outcome::OK, std::nullopt); }
  // The first stage to fail is the one named in failed.
  void Fail(Stage s, errors::Error error) {
    end(s, Outcome::Failed, std::move(error));
    if (!failed_) failed_ = s;
  }

 private:
  void end(Stage s, Outcome outcome, std::optional<errors::Error> error) {
    auto& r = results_[static_cast<std::size_t>(s)];
    r.outcome = outcome;
    r.duration = loop_.Now() - start_;
    r.error = std::move(error);
  }

  const eventloop::Loop& loop_;
  std::array<StageResult, N>& results_;
  std::optional<Stage>& failed_;
  eventloop::TimePoint start_;
};

}  // namespace stagetimer
