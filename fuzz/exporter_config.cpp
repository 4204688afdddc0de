// Fuzz target: the exporter's YAML configuration (exporterconfig::LoadText). There is no second
// reader of the format to compare with, so the judge is what every input must come to: either
// a configuration whose modules keep to the documented ranges, or a refusal that names the
// file, a line and a column that exist, and a reason; and never a secret in an error or a
// warning. Whatever yaml-cpp does with the input (throw, recurse, allocate) must end in one of
// the two.
//
// Input: the file's text. Secrets come from the environment variable FUZZ_SECRET; files that the
// text names are looked for under a folder that does not exist (or where an absolute path says).
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzzcheck.h"
#include "internal/export/exporterconfig/exporterconfig.h"

namespace {

using fuzzcheck::Show;

constexpr std::string_view path = "/nonexistent-quorvane-fuzz/q.yml";
constexpr std::string_view theSecret = "fuzz-secret-5c0ffee";

const char* environment(const char* name) {
  return std::string_view(name) == "FUZZ_SECRET" ? theSecret.data() : nullptr;
}

bool digits(std::string_view s) { return !s.empty() && s.size() < 9 && s.find_first_not_of("0123456789") == s.npos; }

// "PATH:LINE:COLUMN: reason", with a line of the text (or the one after its last, where the end
// of the input is) and a column from 1.
void checkPlace(std::string_view message, std::string_view text, const char* what) {
  const std::string head = std::string(path) + ":";
  FUZZ_CHECK(message.starts_with(head), std::string(what) + " without the file: " + Show(message));
  std::string_view rest = message.substr(head.size());
  const size_t colon1 = rest.find(':');
  const size_t colon2 = colon1 == rest.npos ? rest.npos : rest.find(':', colon1 + 1);
  FUZZ_CHECK(colon2 != rest.npos && digits(rest.substr(0, colon1)) &&
                 digits(rest.substr(colon1 + 1, colon2 - colon1 - 1)),
             std::string(what) + " without a line and column: " + Show(message));
  const unsigned long line = std::stoul(std::string(rest.substr(0, colon1)));
  const unsigned long column = std::stoul(std::string(rest.substr(colon1 + 1, colon2 - colon1 - 1)));
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  FUZZ_CHECK(line >= 1 && line <= lines + 1 && column >= 1,
             std::string(what) + " at a place outside the text (" + std::to_string(lines) + " lines): " + Show(message));
  const std::string_view reason = rest.substr(colon2 + 1);
  FUZZ_CHECK(reason.size() > 1 && reason[0] == ' ', std::string(what) + " without a reason: " + Show(message));
  // Unless the text itself holds the secret, as a key or a value.
  FUZZ_CHECK(message.find(theSecret) == message.npos || text.find(theSecret) != text.npos,
             std::string(what) + " shows the secret: " + Show(message));
}

bool moduleName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto got = exporterconfig::LoadText(text, std::string(path), environment);
  if (!got) {
    checkPlace(got.Err().Message(), text, "a refusal");
    return 0;
  }
  for (const auto& w : got->warnings) checkPlace(w, text, "a warning");
  for (const auto& [name, m] : got->modules) {
    FUZZ_CHECK(name == m.name && moduleName(name), "module " + Show(name));
    FUZZ_CHECK(m.line >= 1 && m.column >= 1, "module " + Show(name) + " has no place");
    FUZZ_CHECK(m.count >= 1 && m.count <= exporterconfig::MaxCount, "module " + Show(name) + " count");
    FUZZ_CHECK(m.timeout > std::chrono::milliseconds::zero() && m.timeout <= exporterconfig::MaxTimeout,
               "module " + Show(name) + " timeout");
    FUZZ_CHECK(m.ttl >= std::chrono::seconds(1), "module " + Show(name) + " ttl");
    FUZZ_CHECK(!m.restSeparator.empty(), "module " + Show(name) + " rest_separator");
    FUZZ_CHECK(!(m.password && m.sharedSecret), "module " + Show(name) + " has a password and a shared secret");
    FUZZ_CHECK(!m.password || !m.user.empty(), "module " + Show(name) + " has a password without a user");
    FUZZ_CHECK(!m.HasCredentials() || !m.allowedTargets.empty(),
               "module " + Show(name) + " has credentials without allowed_targets");
    FUZZ_CHECK(m.secretSource.find(theSecret) == std::string::npos || text.find(theSecret) != text.npos,
               "module " + Show(name) + " shows its secret");
  }
  return 0;
}
