/*
 * Builds logging settings from environment variables and writes formatted log lines. ParseSettings
 * walks LevelVariables, giving each listed scope the level of its variable or raising the default
 * level on "all", and SettingsFromEnvironment feeds it from the process environment. A Logger
 * takes its threshold from those settings or directly, and write formats each line with FormatLine
 * and hands it to the sink or to standard error.
 */
#include "internal/base/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "internal/base/text/text.h"

namespace logging {
namespace {

// Matches exactly three letters in any case: "ALL" and "All" match, "al" and "alls" do not.
bool isAll(std::string_view v) {
  if (v.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != "all"[i]) return false;
  }
  return true;
}

// "src/net/conn.cc" gives "conn.cc"; a path with no slash is returned whole.
std::string_view baseName(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Writes the line with as few write(2) calls as the kernel allows: one, unless it is cut short.
void writeStderr(std::string_view line) {
  // A short write removes only the bytes written and loops for the rest; EINTR retries, and any
  // other error drops the rest of the line without report.
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string_view LevelWord(Level level) {
  switch (level) {
    case Level::Disabled:
      return "DISABLED";
    case Level::Error:
      return "ERROR";
    case Level::Warning:
      return "WARNING";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "UNKNOWN";
}

Level Settings::LevelOf(std::string_view scope) const {
  // The scope is looked up exactly as given, while ParseSettings stores keys through
  // text::ToLower, so a scope matches only in that form.
  auto it = scopes.find(scope);
  return it == scopes.end() ? defaultLevel : it->second;
}

Settings ParseSettings(const std::function<std::optional<std::string>(std::string_view name)>& lookup) {
  Settings s;
  // Quietest first, so a more verbose variable naming the same scope overrides a quieter one.
  for (const auto& var : LevelVariables) {
    auto value = lookup(var.name);
    if (!value) continue;
    // "all" can only raise the default: a quieter variable set to "all" never lowers a more
    // verbose default.
    if (isAll(*value)) {
      if (var.level > s.defaultLevel) s.defaultLevel = var.level;
      continue;
    }
    std::string_view rest = *value;
    // Each comma-separated piece becomes a scope key; a later, more verbose variable naming the
    // same scope overwrites the earlier level.
    for (;;) {
      auto comma = rest.find(',');
      s.scopes[text::ToLower(rest.substr(0, comma))] = var.level;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return s;
}

Settings SettingsFromEnvironment() {
  // Most runs set none of the variables: one pass over the environment tells, where looking
  // each of them up would pass over it once per variable.
  constexpr std::string_view prefix = "QUORVANE_LOG_";
  bool any = false;
  // Stops at the first entry starting with the prefix; any such variable, even one not in
  // LevelVariables, leads to the full parse.
  for (char** e = environ; e != nullptr && *e != nullptr && !any; ++e) any = std::string_view(*e).starts_with(prefix);
  if (!any) return Settings{};
  return ParseSettings([](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
}

std::string FormatLine(std::string_view scope, Level level, std::string_view message, const SourceLocation& where) {
  auto now = std::chrono::system_clock::now();
  // Whole seconds feed localtime_r and the remainder gives the six-digit fraction: 5123456
  // microseconds is 5 s and .123456.
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1000000);
  std::tm local{};
  localtime_r(&secs, &local);

  std::string line;
  line.reserve(scope.size() + message.size() + 64);
  line += scope;
  line += ' ';
  line += LevelWord(level);
  line += ": ";
  char stamp[96];
  // Debug and Trace lines carry time to the microsecond and the source file's base name and line;
  // other levels carry date and time to the second and no location.
  if (level == Level::Debug || level == Level::Trace) {
    std::snprintf(stamp, sizeof stamp, "%02d:%02d:%02d.%06d ", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>(micros % 1000000));
    line += stamp;
    line += baseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  } else {
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900, local.tm_mon + 1,
                  local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    line += stamp;
  }
  line += message;
  line += '\n';
  return line;
}

Logger::Logger(std::string scope)
    : scope_(std::move(scope)), threshold_(SettingsFromEnvironment().LevelOf(scope_)), sink_(nullptr) {}

Logger::Logger(std::string scope, Level threshold, Sink sink)
    : scope_(std::move(scope)), threshold_(threshold), sink_(std::move(sink)) {}

void Logger::write(Level level, std::string_view message, const SourceLocation& where) const {
  auto line = FormatLine(scope_, level, message, where);
  // The sink gets the whole line, trailing line feed included, in place of standard error.
  if (sink_) {
    sink_(line);
    return;
  }
  writeStderr(line);
}

}  // namespace logging
