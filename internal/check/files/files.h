// Reading small files whole: configuration, target lists, passwords.
// Waiting: a read is the system's read of a local file; nothing here runs the loop.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/errors/errors.h"

namespace files {

// Why a file that is not a regular one is refused, as the failure's text.
inline constexpr std::string_view NotRegularDirectory = "is a directory";
inline constexpr std::string_view NotRegularFIFO = "is a named pipe, not a regular file";
inline constexpr std::string_view NotRegularSocket = "is a socket, not a regular file";
inline constexpr std::string_view NotRegularDevice = "is a device, not a regular file";
inline constexpr std::string_view NotRegularOther = "is not a regular file";

// Reads the regular file at path into buf until the file ends or buf is full, and answers how
// many bytes it read: a caller that allows limit bytes gives a buf of limit + 1, and a file that
// fills it is too large. It never waits for a writer: the file is opened without blocking, and
// anything but a regular file (a named pipe, a pipe's /dev/fd path, a device, a socket, a
// directory) is refused with one of the texts above. Interrupted calls are made again. Other
// failures' texts are the system's ("no such file or directory"), for the caller to put its own
// head on.
errors::Expected<std::size_t> ReadInto(const std::string& path, std::span<char> buf);

}  // namespace files
