// A levelled diagnostic log per scope, on standard error, with thresholds from the environment.
// Waiting: a line is one write to its sink (standard error by default); nothing else waits.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>

namespace logging {

// Where a line was logged from. clang before 15 lacks the builtin behind libstdc++'s
// std::source_location, so there a stand-in with the same two members is filled by the
// older builtins, which also take the caller's position when used as default arguments.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          uint_least32_t line = __builtin_LINE()) noexcept {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr uint_least32_t line() const noexcept { return line_; }

 private:
  const char* file_ = "";
  uint_least32_t line_ = 0;
};
#endif

// From quietest to most verbose; a logger writes the lines at or below its threshold.
enum class Level { Disabled = 0, Error, Warning, Info, Debug, Trace };

// "ERROR", "WARNING", "INFO", "DEBUG", "TRACE"; "DISABLED" for Disabled.
std::string_view LevelWord(Level level);

// The environment variable of each level, quietest first. Its value is either "all" (any case),
// which raises the default threshold to that level when it is higher, or a comma-separated list
// of scope names, lower-cased and not trimmed, which gives each named scope that level. When
// several variables name one scope, the most verbose of them wins (so QUORVANE_LOG_DISABLE only
// silences a scope that no other variable names). A scope named by no variable uses the default
// threshold, which is Error unless raised.
struct LevelVariable {
  Level level;
  std::string_view name;
};
inline constexpr LevelVariable LevelVariables[] = {
    {Level::Disabled, "QUORVANE_LOG_DISABLE"}, {Level::Error, "QUORVANE_LOG_ERROR"},
    {Level::Warning, "QUORVANE_LOG_WARN"},     {Level::Info, "QUORVANE_LOG_INFO"},
    {Level::Debug, "QUORVANE_LOG_DEBUG"},      {Level::Trace, "QUORVANE_LOG_TRACE"},
};

// Thresholds read from the level variables.
struct Settings {
  Level defaultLevel = Level::Error;
  std::map<std::string, Level, std::less<>> scopes;

  // The threshold of a scope: its own level when a variable names it, else the default.
  Level LevelOf(std::string_view scope) const;
};

// Reads the level variables through lookup (nullopt: the variable is not set).
Settings ParseSettings(const std::function<std::optional<std::string>(std::string_view name)>& lookup);
// Reads the level variables from the process environment.
Settings SettingsFromEnvironment();

// The text of a whole line, line feed included: "turnc DEBUG: 14:05:09.123456 turnc.cpp:123: msg\n"
// for debug and trace (time of day with microseconds in local time, file base name and line),
// "turnc ERROR: 2025/03/01 14:05:09 msg\n" for the others.
std::string FormatLine(std::string_view scope, Level level, std::string_view message, const SourceLocation& where);

// Where a message was logged from: the first piece of the message plus the caller's location,
// captured implicitly at the call site.
struct At {
  template <class S>
  requires std::is_convertible_v<const S&, std::string_view> At(
      const S& text, SourceLocation location = SourceLocation::current())  // NOLINT
      : first(text), where(location) {}
  std::string_view first;
  SourceLocation where;
};

// A logger for one scope. Its threshold is fixed at construction; all members are const and may
// be called from any thread. A message is the concatenation of its pieces (texts and integers),
// and nothing is formatted when its level is above the threshold.
class Logger {
 public:
  // Receives each whole line; the default writes it to standard error with one write(2).
  using Sink = std::function<void(std::string_view line)>;

  // A logger whose threshold comes from the environment, read now.
  explicit Logger(std::string scope);
  // A logger with the given threshold and sink (an empty sink means standard error).
  Logger(std::string scope, Level threshold, Sink sink = nullptr);

  const std::string& Scope() const { return scope_; }
  Level Threshold() const { return threshold_; }
  bool Enabled(Level level) const { return level != Level::Disabled && level <= threshold_; }

  template <class... A>
  void Trace(At head, const A&... rest) const {
    log(Level::Trace, head, rest...);
  }
  template <class... A>
  void Debug(At head, const A&... rest) const {
    log(Level::Debug, head, rest...);
  }
  template <class... A>
  void Info(At head, const A&... rest) const {
    log(Level::Info, head, rest...);
  }
  template <class... A>
  void Warning(At head, const A&... rest) const {
    log(Level::Warning, head, rest...);
  }
  template <class... A>
  void Error(At head, const A&... rest) const {
    log(Level::Error, head, rest...);
  }

 private:
  static void append(std::string& out, std::string_view s) { out += s; }
  template <class I>
  requires std::is_integral_v<I>
  static void append(std::string& out, I v) { out += std::to_string(v); }

  template <class... A>
  void log(Level level, const At& head, const A&... rest) const {
    if (!Enabled(level)) return;
    std::string msg(head.first);
    (append(msg, rest), ...);
    write(level, msg, head.where);
  }
  void write(Level level, std::string_view message, const SourceLocation& where) const;

  std::string scope_;
  Level threshold_;
  Sink sink_;
};

}  // namespace logging
