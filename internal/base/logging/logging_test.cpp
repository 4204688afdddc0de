/*
 * Checks ParseSettings against a table of fake environments, then checks Logger's line format and
 * threshold filtering through a sink that captures or counts lines. Each table row names its case,
 * so a failure report shows which case failed.
 */
#include "internal/base/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace logging {
namespace {

using ::testing::MatchesRegex;

// The scopes in wantScopes are checked through LevelOf, so a scope with no entry of its own must
// come back with the default level.
TEST(ParseSettings, ReadsLevelVariables) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> env;
    Level wantDefault;
    // For example, with QUORVANE_LOG_TRACE set to "all" and QUORVANE_LOG_DISABLE set to "turnc",
    // the default rises to Trace, but turnc gets Disabled because its own entry beats the default.
    std::map<std::string, Level> wantScopes;  // scope -> LevelOf(scope)
  };
  const Case cases[] = {
      {"nothing set", {}, Level::Error, {{"turnc", Level::Error}}},
      {"all raises the default", {{"QUORVANE_LOG_DEBUG", "all"}}, Level::Debug, {{"turnc", Level::Debug}}},
      {"all in any case", {{"QUORVANE_LOG_TRACE", "ALL"}}, Level::Trace, {{"turnc", Level::Trace}}},
      {"all never lowers the default", {{"QUORVANE_LOG_DISABLE", "all"}}, Level::Error, {{"turnc", Level::Error}}},
      {"most verbose all wins",
       {{"QUORVANE_LOG_WARN", "all"}, {"QUORVANE_LOG_INFO", "all"}},
       Level::Info,
       {{"x", Level::Info}}},
      {"scope list",
       {{"QUORVANE_LOG_DEBUG", "turnc,other"}},
       Level::Error,
       {{"turnc", Level::Debug}, {"other", Level::Debug}, {"third", Level::Error}}},
      {"scope names are lower-cased", {{"QUORVANE_LOG_TRACE", "TurnC"}}, Level::Error, {{"turnc", Level::Trace}}},
      {"scope names are not trimmed", {{"QUORVANE_LOG_TRACE", " turnc"}}, Level::Error, {{"turnc", Level::Error}}},
      {"a scope of its own beats a raised default",
       {{"QUORVANE_LOG_TRACE", "all"}, {"QUORVANE_LOG_DISABLE", "turnc"}},
       Level::Trace,
       {{"turnc", Level::Disabled}, {"other", Level::Trace}}},
      {"most verbose variable naming a scope wins",
       {{"QUORVANE_LOG_DEBUG", "turnc"}, {"QUORVANE_LOG_INFO", "turnc"}, {"QUORVANE_LOG_DISABLE", "turnc"}},
       Level::Error,
       {{"turnc", Level::Debug}}},
      {"all is a whole value",
       {{"QUORVANE_LOG_DEBUG", "all,turnc"}},
       Level::Error,
       {{"all", Level::Debug}, {"turnc", Level::Debug}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake lookup returns nullopt for any variable the case leaves out, and ParseSettings
    // treats that as a variable that is not set.
    auto s = ParseSettings([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(s.defaultLevel, c.wantDefault);
    for (const auto& [scope, want] : c.wantScopes) EXPECT_EQ(s.LevelOf(scope), want) << scope;
  }
}

TEST(Logger, WritesLinesWithPrefixes) {
  std::vector<std::string> lines;
  Logger log("turnc", Level::Trace, [&](std::string_view line) { lines.emplace_back(line); });
  // The expected line number of the Debug call below is recorded here, because debug and trace
  // lines include the file's base name and the line they were logged from.
  int line = __LINE__ + 1;
  // The pieces mix a literal, a std::string and an int. The string goes through the string_view
  // append, and 28 goes through std::to_string, giving "sent Allocate request of 28 bytes".
  log.Debug("sent ", std::string("Allocate request"), " of ", 28, " bytes");
  log.Trace("read");
  log.Info("info");
  log.Warning("warning");
  log.Error("error");
  ASSERT_EQ(lines.size(), 5u);
  // Debug and trace lines include the time with six digits of microseconds and the location. The
  // other levels include a date and time but no location.
  EXPECT_THAT(lines[0], MatchesRegex("turnc DEBUG: [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} logging_test\\.cpp:" +
                                     std::to_string(line) + ": sent Allocate request of 28 bytes\n"));
  EXPECT_THAT(lines[1],
              MatchesRegex("turnc TRACE: [0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{6} logging_test\\.cpp:[0-9]+: read\n"));
  const std::string date = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";
  EXPECT_THAT(lines[2], MatchesRegex("turnc INFO: " + date + "info\n"));
  EXPECT_THAT(lines[3], MatchesRegex("turnc WARNING: " + date + "warning\n"));
  EXPECT_THAT(lines[4], MatchesRegex("turnc ERROR: " + date + "error\n"));
}

TEST(Logger, WritesNothingAboveThreshold) {
  struct Case {
    Level threshold;
    size_t wantLines;
  };
  // Each of the five levels is logged once, so the expected count is the number of levels at or
  // below the threshold: Warning writes the error and warning lines, giving 2.
  const Case cases[] = {{Level::Disabled, 0}, {Level::Error, 1}, {Level::Warning, 2},
                        {Level::Info, 3},     {Level::Debug, 4}, {Level::Trace, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(LevelWord(c.threshold));
    size_t lines = 0;
    Logger log("turnc", c.threshold, [&](std::string_view) { ++lines; });
    log.Error("e");
    log.Warning("w");
    log.Info("i");
    log.Debug("d");
    log.Trace("t");
    EXPECT_EQ(lines, c.wantLines);
  }
}

}  // namespace
}  // namespace logging
