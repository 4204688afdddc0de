// The reports of quorvane-check: each target's stages, figures and cause, as text or JSON.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "internal/diagnosis/diagnosis.h"
#include "internal/relaycheck/relaycheck.h"
#include "internal/stuncheck/stuncheck.h"
#include "internal/targeturi/targeturi.h"

namespace checkreport {

// One target's check: the result of the check its scheme calls for, and its verdict.
struct TargetResult {
  targeturi::Target target;
  std::optional<relaycheck::Result> turn;  // set for turn: targets that ran
  std::optional<stuncheck::Result> stun;   // set for stun: targets that ran
  // The expiry of TURN REST API credentials, when the check used them.
  std::optional<std::chrono::sys_seconds> restExpiry;
  // Why it failed; set whenever ok is false.
  std::optional<diagnosis::Cause> cause;
  bool ok = false;
};

// The cause of a target whose check could not run at all.
inline constexpr std::string_view NotRunID = "not_run";

// The report's lines for one target: a heading with the canonical URI and PASS or FAIL, a line
// per stage (name, outcome, time, what it found or its error), then "  cause: ..." on failure.
std::string Text(const TargetResult& t);
// The closing line: "1 target: 1 passed, 0 failed", "3 targets: 2 passed, 1 failed".
std::string TextSummary(const std::vector<TargetResult>& all);
// The whole run as one JSON document: {"targets": [...], "passed": n, "failed": m}.
std::string JSON(const std::vector<TargetResult>& all);

// "0.25 ms", "1043.12 ms": milliseconds with two decimals.
std::string Millis(std::chrono::nanoseconds d);

}  // namespace checkreport
