// What the front ends of quorvane-check (the check and its exporter) share: writing to the
// standard descriptors, the descriptor limit and the frame around the program's run.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// The name in every message of quorvane-check and its exporter.
inline constexpr std::string_view ProgramName = "quorvane-check";

// Writes all of s to fd; false when the descriptor refuses the bytes (errno says why).
bool WriteAll(int fd, std::string_view s);

// "quorvane-check: message" and a line feed, control characters escaped.
std::string ErrorLine(std::string_view message);
// ErrorLine(message) on standard error.
void WriteError(std::string_view message);

// Every check in flight holds a few descriptors: the soft limit goes up to the hard one.
void RaiseDescriptorLimit();

// "quorvane-check: out of memory" on standard error, written without allocating.
void WriteOutOfMemory();

// Readies the process (startup::PrepareProcess) and returns run(argc, argv); an exception that
// escapes run is written as an error (std::bad_alloc as "out of memory") and ends it with 1.
int Main(int (*run)(int, char**), int argc, char** argv);

}  // namespace cli
