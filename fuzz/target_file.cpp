// Fuzz target: the check's targets files (targetfile::Parse).
//
// Input: one byte choosing the mode, then its bytes.
//   even: a file built here, line by line, from the input's choices: blank lines, comments,
//         target lines with user=, password-file= and secret-file= in any order, spaces and
//         tabs around the words, a comment after them, "\n" or "\r\n" ends; and at most one
//         fault on a line (a key misspelt, a word without "=", a key without a value or given
//         twice, both files, a password file without a user, a malformed URI). It must read as
//         the entries built, with each relative file joined to the targets file's folder, or
//         be refused at the first faulty line with that fault's text.
//   odd:  raw bytes as a file. Entries come in file order, on lines that exist, each holding
//         its URI as written; a refusal names the file and a line that exists.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/base/text/text.h"
#include "internal/check/targetfile/targetfile.h"

namespace {

using fuzzcheck::Reader;
using fuzzcheck::Show;

constexpr std::string_view paths[] = {"/etc/quorvane/targets.txt", "targets.txt", "fleet/eu.txt"};
constexpr std::string_view uris[] = {"turn:127.0.0.1:3478?transport=udp", "stun:example.org", "TURNS:[::1]:5349",
                                     "turn:relay-1.example.net?transport=tcp"};
constexpr std::string_view blanks[] = {"", " ", "\t", " \t", "  "};

// A value of a key: letters, digits and the punctuation a path may hold, no space or "#".
std::string value(Reader& in) {
  static constexpr std::string_view alphabet = "abcdefghijklmnopqrstuvwxyz0123456789-_./";
  std::string v;
  const size_t n = in.U8() % 12 + 1;
  for (size_t i = 0; i < n; ++i) v += alphabet[in.U8() % alphabet.size()];
  return v;
}

std::string joined(std::string_view path, const std::string& file) {
  if (file.starts_with('/')) return file;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? file : std::string(path.substr(0, slash + 1)) + file;
}

enum class Fault { None, UnknownKey, NotKeyValue, NoValue, GivenTwice, BothFiles, PasswordWithoutUser, BadURI };

// What the rules make of the words after a line's URI: "" when they hold, else the reason.
std::string verdict(const std::vector<std::string>& words) {
  bool user = false, password = false, secret = false;
  for (const auto& w : words) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos) return "word " + text::Quote(w) + " is not key=value";
    const std::string key = w.substr(0, eq);
    bool* seen = key == "user" ? &user : key == "password-file" ? &password : key == "secret-file" ? &secret : nullptr;
    if (!seen) return "unknown key " + text::Quote(key);
    if (eq + 1 == w.size()) return "key " + text::Quote(key) + " has no value";
    if (*seen) return "key " + text::Quote(key) + " given twice";
    *seen = true;
  }
  if (password && secret) return "password-file and secret-file exclude each other";
  if (password && !user) return "password-file needs user";
  return "";
}

void checkBuilt(Reader& in) {
  const std::string_view path = paths[in.U8() % std::size(paths)];
  std::string file;
  std::vector<targetfile::Entry> want;
  std::string wantError;
  const size_t lines = in.U8() % 12;
  for (size_t n = 1; n <= lines; ++n) {
    const uint8_t kind = in.U8();
    const std::string pre(blanks[in.U8() % 5]), post(blanks[in.U8() % 5]);
    std::string line;
    if (kind % 4 == 0) {
      line = pre + post;
    } else if (kind % 4 == 1) {
      line = pre + "# " + value(in) + " " + value(in);
    } else {
      const Fault fault = kind % 3 == 0 ? static_cast<Fault>(in.U8() % 7 + 1) : Fault::None;
      const std::string_view uri = fault == Fault::BadURI ? "stun:" : uris[in.U8() % std::size(uris)];
      const uint8_t keys = in.U8();
      bool user = keys & 1, password = keys & 2, secret = (keys & 4) && !password;
      if (fault == Fault::BothFiles) password = secret = true;
      if (fault == Fault::PasswordWithoutUser) password = true, secret = false, user = false;
      if (fault == Fault::GivenTwice) user = true;
      targetfile::Entry e;
      e.line = static_cast<int>(n);
      std::vector<std::string> words;
      if (user) {
        e.user = value(in);
        words.push_back("user=" + e.user);
      }
      if (fault == Fault::GivenTwice) words.push_back("user=" + value(in));
      if (password) {
        const std::string v = value(in);
        e.passwordFile = joined(path, v);
        words.push_back("password-file=" + v);
      }
      if (secret) {
        const std::string v = value(in);
        e.secretFile = joined(path, v);
        words.push_back("secret-file=" + v);
      }
      if (fault == Fault::UnknownKey) words.push_back("pasword-file=" + value(in));
      if (fault == Fault::NotKeyValue) words.push_back(value(in));
      if (fault == Fault::NoValue) words.push_back("user=");
      // The words after the URI in an order of the input's choosing.
      for (size_t i = words.size(); i > 1; --i) std::swap(words[i - 1], words[in.U8() % i]);
      line = pre + std::string(uri);
      for (const auto& w : words) line += std::string(blanks[in.U8() % 4 + 1]) + w;
      if (in.U8() & 1) line += " # " + value(in);

      std::string reason = fault == Fault::BadURI ? targeturi::Parse(uri).Err().Message() : verdict(words);
      if (wantError.empty() && !reason.empty()) {
        wantError = "targets file " + std::string(path) + ":" + std::to_string(n) + ": " + reason;
      } else if (wantError.empty()) {
        e.target = *targeturi::Parse(uri);
        want.push_back(e);
      }
    }
    file += line + post;
    if (n < lines || (in.U8() & 1)) file += in.U8() & 1 ? "\r\n" : "\n";
  }

  auto got = targetfile::Parse(path, file);
  if (!wantError.empty()) {
    FUZZ_CHECK(!got && got.Err().Message() == wantError,
               Show(file) + " gave " + (got ? std::string("entries") : Show(got.Err().Message())) + ", want " +
                   Show(wantError));
    return;
  }
  FUZZ_CHECK(got.HasValue(), Show(file) + ": " + got.Err().Message());
  FUZZ_CHECK(got->size() == want.size(), Show(file) + ": " + std::to_string(got->size()) + " entries");
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& g = (*got)[i];
    const auto& w = want[i];
    FUZZ_CHECK(g.line == w.line && g.user == w.user && g.passwordFile == w.passwordFile &&
                   g.secretFile == w.secretFile && g.target.Canonical() == w.target.Canonical(),
               Show(file) + ": entry " + std::to_string(i) + " reads as line " + std::to_string(g.line) + " user " +
                   Show(g.user) + " files " + Show(g.passwordFile) + " " + Show(g.secretFile) + " target " +
                   Show(g.target.Canonical()) + "; built as line " + std::to_string(w.line) + " user " + Show(w.user) +
                   " files " + Show(w.passwordFile) + " " + Show(w.secretFile) + " target " +
                   Show(w.target.Canonical()));
  }
}

void checkRaw(std::string_view file) {
  const std::string_view path = "/fuzz/targets.txt";
  auto got = targetfile::Parse(path, file);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= file.size();) {
    const size_t end = std::min(file.find('\n', at), file.size());
    lines.push_back(file.substr(at, end - at));
    at = end + 1;
  }
  if (!got) {
    const std::string m = got.Err().Message();
    const std::string head = "targets file " + std::string(path) + ":";
    FUZZ_CHECK(m.starts_with(head), Show(m));
    const size_t colon = m.find(": ", head.size());
    FUZZ_CHECK(colon != std::string::npos, Show(m));
    const std::string number = m.substr(head.size(), colon - head.size());
    FUZZ_CHECK(!number.empty() && number.size() < 8 && number.find_first_not_of("0123456789") == std::string::npos,
               Show(m));
    const size_t n = std::stoul(number);
    FUZZ_CHECK(n >= 1 && n <= lines.size(), Show(m) + " in a file of " + std::to_string(lines.size()) + " lines");
    return;
  }
  int last = 0;
  for (const auto& e : *got) {
    FUZZ_CHECK(e.line > last && static_cast<size_t>(e.line) <= lines.size(), "entry on line " + std::to_string(e.line));
    last = e.line;
    FUZZ_CHECK(lines[static_cast<size_t>(e.line) - 1].find(e.target.original) != std::string_view::npos,
               "line " + std::to_string(e.line) + " does not hold " + Show(e.target.original));
    FUZZ_CHECK(e.passwordFile.empty() || e.secretFile.empty(), "both files on line " + std::to_string(e.line));
    FUZZ_CHECK(e.passwordFile.empty() || !e.user.empty(), "a password file without a user");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader in(std::span<const uint8_t>(data, size));
  if (in.U8() % 2 == 0) {
    checkBuilt(in);
  } else {
    auto rest = in.Rest();
    checkRaw(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()));
  }
  return 0;
}
