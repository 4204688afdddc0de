#include "internal/check/targetfile/targetfile.h"

#include <optional>
#include <utility>

#include "internal/check/files/files.h"
#include "internal/base/text/text.h"

namespace targetfile {

namespace {

using errors::Error;
using errors::Expected;
using errors::NewError;

std::string q(std::string_view s) { return text::Quote(s); }

// "targets file /x": how every text names the file.
std::string fileName(std::string_view path) { return "targets file " + std::string(path); }

// The texts of the errors, each whole in one place. A quoted part is what the file holds.
Error errAtLine(std::string_view path, int line, Error reason) {
  return errors::WrapError(fileName(path) + ":" + text::Decimal(line), std::move(reason));
}
Error errFileSize(std::string_view path) {
  return NewError(fileName(path) + " is larger than " + text::Decimal(MaxFileSize) + " bytes");
}
Error errLineSize() { return NewError("line longer than " + text::Decimal(MaxLineSize) + " bytes"); }
Error errNUL(size_t column) {
  return NewError("NUL byte at column " + text::Decimal(static_cast<int64_t>(column)));
}
Error errUTF8(size_t column) {
  return NewError("invalid UTF-8 at column " + text::Decimal(static_cast<int64_t>(column)));
}
Error errNotKeyValue(std::string_view word) { return NewError("word " + q(word) + " is not key=value"); }
Error errUnknownKey(std::string_view key) { return NewError("unknown key " + q(key)); }
Error errNoValue(std::string_view key) { return NewError("key " + q(key) + " has no value"); }
Error errGivenTwice(std::string_view key) { return NewError("key " + q(key) + " given twice"); }
Error errExclusive() { return NewError("password-file and secret-file exclude each other"); }
Error errPasswordNeedsUser() { return NewError("password-file needs user"); }

constexpr std::string_view userKey = "user";
constexpr std::string_view passwordFileKey = "password-file";
constexpr std::string_view secretFileKey = "secret-file";

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The first problem with the bytes of a line, if any: a NUL, or a byte outside valid UTF-8.
std::optional<Error> checkBytes(std::string_view line) {
  for (size_t at = 0; at < line.size();) {
    if (line[at] == '\0') return errNUL(at + 1);
    const text::Rune r = text::DecodeRune(line.substr(at));
    // U+FFFD written out in the file decodes to the same value, but from three bytes.
    if (r.value == text::Invalid && r.size == 1) return errUTF8(at + 1);
    at += r.size;
  }
  return std::nullopt;
}

// The words of a line up to its comment, split by spaces and tabs.
std::vector<std::string_view> splitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (true) {
    while (at < line.size() && isBlank(line[at])) ++at;
    if (at == line.size() || line[at] == '#') return words;
    const size_t start = at;
    while (at < line.size() && !isBlank(line[at])) ++at;
    words.push_back(line.substr(start, at - start));
  }
}

// value as written when absolute, else joined to the directory of the targets file.
std::string resolve(std::string_view targetsPath, std::string_view value) {
  if (value.starts_with('/')) return std::string(value);
  const size_t slash = targetsPath.rfind('/');
  if (slash == std::string_view::npos) return std::string(value);
  return std::string(targetsPath.substr(0, slash + 1)) + std::string(value);
}

// One line with its end removed; nullopt for a blank or comment line.
Expected<std::optional<Entry>> parseLine(std::string_view path, std::string_view line) {
  if (line.size() > MaxLineSize) return errLineSize();
  if (auto bad = checkBytes(line)) return *bad;
  const std::vector<std::string_view> words = splitWords(line);
  if (words.empty()) return std::optional<Entry>();

  auto target = targeturi::Parse(words[0]);
  if (!target) return target.Err();
  Entry entry;
  entry.target = std::move(target.Value());
  bool haveUser = false, havePassword = false, haveSecret = false;
  for (size_t i = 1; i < words.size(); ++i) {
    const std::string_view word = words[i];
    const size_t eq = word.find('=');
    if (eq == std::string_view::npos) return errNotKeyValue(word);
    const std::string_view key = word.substr(0, eq);
    const std::string_view value = word.substr(eq + 1);
    bool* seen;
    if (key == userKey) {
      seen = &haveUser;
    } else if (key == passwordFileKey) {
      seen = &havePassword;
    } else if (key == secretFileKey) {
      seen = &haveSecret;
    } else {
      return errUnknownKey(key);
    }
    if (value.empty()) return errNoValue(key);
    if (*seen) return errGivenTwice(key);
    *seen = true;
    if (key == userKey) {
      entry.user = value;
    } else if (key == passwordFileKey) {
      entry.passwordFile = resolve(path, value);
    } else {
      entry.secretFile = resolve(path, value);
    }
  }
  if (havePassword && haveSecret) return errExclusive();
  if (havePassword && !haveUser) return errPasswordNeedsUser();
  return std::optional<Entry>(std::move(entry));
}


}  // namespace

Expected<std::vector<Entry>> Parse(std::string_view path, std::string_view text) {
  if (text.size() > MaxFileSize) return errFileSize(path);
  std::vector<Entry> entries;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Only a CR before the LF is part of the line end; one anywhere else stays in the line.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    auto entry = parseLine(path, line);
    if (!entry) return errAtLine(path, number, entry.Err());
    if (!*entry) continue;
    entry->value().line = number;
    entries.push_back(std::move(entry->value()));
  }
  return entries;
}

Expected<std::vector<Entry>> Read(const std::string& path) {
  // One byte past the limit is enough to know the file is too large.
  std::string contents(MaxFileSize + 1, '\0');
  auto read = files::ReadInto(path, contents);
  if (!read) return errors::WrapError("read " + fileName(path), read.Err());
  const std::size_t have = *read;
  contents.resize(have);
  return Parse(path, contents);
}

Expected<std::vector<Line>> ParseLines(std::string_view kind, std::string_view path, std::string_view text) {
  const std::string name = std::string(kind) + " " + std::string(path);
  if (text.size() > MaxFileSize) return NewError(name + " is larger than " + text::Decimal(MaxFileSize) + " bytes");
  std::vector<Line> lines;
  int number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    const auto at = [&](Error reason) { return errors::WrapError(name + ":" + text::Decimal(number), std::move(reason)); };
    if (line.size() > MaxLineSize) return at(errLineSize());
    if (auto bad = checkBytes(line)) return at(std::move(*bad));
    auto words = splitWords(line);
    if (words.empty()) continue;
    Line l{number, {}};
    for (auto w : words) l.words.emplace_back(w);
    lines.push_back(std::move(l));
  }
  return lines;
}

Expected<std::vector<Line>> ReadLines(std::string_view kind, const std::string& path) {
  std::string contents(MaxFileSize + 1, '\0');
  auto read = files::ReadInto(path, contents);
  if (!read) return errors::WrapError("read " + std::string(kind) + " " + path, read.Err());
  contents.resize(*read);
  return ParseLines(kind, path, contents);
}

}  // namespace targetfile
