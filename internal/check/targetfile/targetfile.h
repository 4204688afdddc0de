// Targets files for fleets of servers: one target URI a line, each with its own credential options.
// Waiting: reading the file is one bounded read; nothing here runs the loop.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/errors/errors.h"
#include "internal/check/targeturi/targeturi.h"

namespace targetfile {

// The largest targets file read, in bytes.
inline constexpr std::size_t MaxFileSize = 1 << 20;
// The longest line, in bytes, its "\n" or "\r\n" not counted.
inline constexpr std::size_t MaxLineSize = 4096;

// One target line of a targets file.
struct Entry {
  targeturi::Target target;
  int line = 0;      // 1-based line number in the file
  std::string user;  // empty: no user= on the line
  // Empty when not given; otherwise as written when absolute, else joined to the directory of
  // the targets file's path (so relative to the working directory when that path is).
  std::string passwordFile;
  std::string secretFile;

  friend bool operator==(const Entry&, const Entry&) = default;
};

// The entries of text, the contents of the targets file named path, in file order; empty when
// there is no target line. A line is a URI (as targeturi::Parse reads it), then optionally
// user=NAME, password-file=FILE and secret-file=FILE, words split by spaces and tabs; values
// cannot hold a space or tab. A "#" at the start of a word begins a comment to the end of the
// line; blank lines and spaces and tabs around a line are ignored; "\r\n" ends a line as "\n"
// does. Errors name the file and the line, quote what was written, and keep the reason as the
// cause: "targets file /x/t.txt:3: unknown key \"pasword-file\"", and also
// "line longer than 4096 bytes", "NUL byte at column 7", "invalid UTF-8 at column 7" (columns
// count bytes from 1), "invalid target ...", "word \"x\" is not key=value",
// "key \"user\" has no value", "key \"user\" given twice", "password-file and secret-file
// exclude each other", "password-file needs user"; and without a line,
// "targets file /x/t.txt is larger than 1048576 bytes".
errors::Expected<std::vector<Entry>> Parse(std::string_view path, std::string_view text);

// Reads the file at path, at most MaxFileSize bytes, and parses it as Parse does. Errors as
// Parse's, and "read targets file /x: no such file or directory" (the system's text, lower-cased
// at the start).
errors::Expected<std::vector<Entry>> Read(const std::string& path);

// One line of a file of words read as a targets file is: its number from 1 and its words up to
// its comment.
struct Line {
  int number = 0;
  std::vector<std::string> words;
  friend bool operator==(const Line&, const Line&) = default;
};

// The lines of text that hold words, read by the rules of Parse (size limits, NUL and UTF-8
// checks, comments, blanks, "\r\n"), for other files in the same form. kind names the file in
// errors: "audit policy /x:3: line longer than 4096 bytes", "audit policy /x is larger than
// 1048576 bytes".
errors::Expected<std::vector<Line>> ParseLines(std::string_view kind, std::string_view path, std::string_view text);

// Reads the file at path as Read does and splits it as ParseLines does; "read audit policy /x:
// no such file or directory".
errors::Expected<std::vector<Line>> ReadLines(std::string_view kind, const std::string& path);

}  // namespace targetfile
