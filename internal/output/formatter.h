// Report records, duration and timestamp texts, and the text, JSON and XML report writers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"

namespace output {

// The report of one STUN test; Timestamp is the moment the record was made.
struct STUNResult {
  bool Success = false;
  std::string Server;
  std::string Duration;
  std::string PublicIP;
  int64_t PublicPort = 0;
  std::string NATType;
  std::string LocalIP;
  std::string Error;
  std::string Timestamp;
};

// The report of one TURN test; Protocol stands after LocalIP, as it is written.
struct TURNResult {
  bool Success = false;
  std::string Server;
  std::string Duration;
  std::string RelayedIP;
  int64_t RelayedPort = 0;
  std::string Lifetime;
  std::string LocalIP;
  std::string Protocol;
  std::string Error;
  std::string Timestamp;
};

// The totals of a batch report.
struct BatchSummary {
  int64_t TotalTests = 0;
  int64_t Successful = 0;
  int64_t Failed = 0;
};

// Every record of one run, with its totals and the moment it was assembled.
struct BatchReport {
  std::string GeneratedAt;
  std::vector<STUNResult> STUN;
  std::vector<TURNResult> TURN;
  BatchSummary Summary;
};

// A STUN record with the given fields, stamped with the current time. The port comes last.
STUNResult NewSTUNResult(bool success, std::string server, std::string duration, std::string publicIP,
                         std::string natType, std::string localIP, std::string error, int64_t publicPort);

// A TURN record with the given fields, stamped with the current time. The port comes last.
TURNResult NewTURNResult(bool success, std::string server, std::string duration, std::string relayedIP,
                         std::string lifetime, std::string localIP, std::string protocol, std::string error,
                         int64_t relayedPort);

// A span as "1.5µs", "23.456789ms", "1m0s" or "25h1m1s"; "0s" for zero, "-" in front when negative.
std::string DurationText(std::chrono::nanoseconds d);

// A moment as RFC 3339 with whole seconds in the local zone (TZ honoured): "2025-03-01T14:05:09+01:00",
// "Z" for a zero offset; seconds of the offset are dropped.
std::string TimestampText(std::chrono::system_clock::time_point t);

// Where reports go. Write delivers all the bytes or returns an error.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errors::Expected<void> Write(std::string_view bytes) = 0;
};

// Writes to a file descriptor that it does not own; errors read "write NAME: no space left on device".
class FDWriter : public Writer {
 public:
  FDWriter(int fd, std::string name);
  // Repeats write(2) after a partial write or an interruption until every byte is taken.
  errors::Expected<void> Write(std::string_view bytes) override;

 private:
  int fd_;
  std::string name_;
};

// "json" or "xml" for those names in any case, "text" for anything else.
std::string ParseFormat(std::string_view name);

// Writes each report whole to its writer: XML for "xml", JSON for "json", text for any other
// format (compared exactly). A writer's error is returned unchanged.
class Formatter {
 public:
  Formatter(std::string format, Writer& writer);

  errors::Expected<void> FormatSTUN(const STUNResult& r);
  errors::Expected<void> FormatTURN(const TURNResult& r);
  errors::Expected<void> FormatBatch(const BatchReport& r);

 private:
  std::string format_;
  Writer* writer_;  // not owned
};

// A formatter for format and writer, both kept as given.
Formatter NewFormatter(std::string format, Writer& writer);

}  // namespace output
