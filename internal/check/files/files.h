// Reading small files whole: configuration, target lists, passwords.
// Waiting: a read is the system's read of a local file; nothing here runs the loop.
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "internal/base/errors/errors.h"

namespace files {

// Reads the file at path into buf until the file ends or buf is full, and answers how many bytes
// it read. It reads by count rather than trusting the file's size, so that pipes and /dev/fd
// paths work too: a caller that allows limit bytes gives a buf of limit + 1, and a file that
// fills it is too large. Interrupted calls are made again. A failure's text is the system's
// ("No such file or directory"), for the caller to put its own head on.
errors::Expected<std::size_t> ReadInto(const std::string& path, std::span<char> buf);

}  // namespace files
