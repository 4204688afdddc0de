// Fuzz target: the audit's policy files (audit::ParsePolicy).
//
// Input: one byte choosing the mode, then its bytes.
//   even: a file built here from the input's choices: blank lines, comments, rules of a class
//         or a network (IPv4 or IPv6, with or without a prefix) with granted or refused, spaces
//         and tabs around the words, and at most one fault on a line (an unknown class, a
//         prefix too long, a wrong verdict, a word missing or one too many). It must read as
//         the rules built, in order, or be refused at the first faulty line with its text.
//   odd:  raw bytes as a file: a refusal names the file and a line that exists, and the rules
//         are never more than the file's lines.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzzcheck.h"
#include "internal/base/text/text.h"
#include "internal/check/audit/audit.h"

namespace {

using fuzzcheck::Reader;
using fuzzcheck::Show;

constexpr std::string_view classes[] = {"loopback", "unspecified", "link-local", "private", "multicast",
                                        "broadcast", "reserved", "nat64", "6to4", "own-relay"};
struct Network {
  std::string_view text;
  int bits;  // the address's width
};
constexpr Network networks[] = {{"10.0.0.0", 32}, {"192.168.77.1", 32}, {"fc00::", 128}, {"::ffff:10.0.0.0", 128}};
constexpr std::string_view blanks[] = {"", " ", "\t", " \t"};

enum class Fault { None, UnknownClass, LongPrefix, BadVerdict, MissingWord, ExtraWord };

void checkBuilt(Reader& in) {
  const std::string path = "/etc/quorvane/policy";
  std::string file;
  std::vector<audit::Rule> want;
  std::string wantError;
  const size_t lines = in.U8() % 10;
  for (size_t n = 1; n <= lines; ++n) {
    const uint8_t kind = in.U8();
    std::string line = std::string(blanks[in.U8() % 4]);
    if (kind % 4 == 0) {
      // blank
    } else if (kind % 4 == 1) {
      line += "# a comment granted";
    } else {
      const Fault fault = kind % 3 == 0 ? static_cast<Fault>(in.U8() % 5 + 1) : Fault::None;
      audit::Rule rule;
      std::string what;
      if (in.U8() & 1) {
        const size_t c = in.U8() % std::size(classes);
        what = std::string(classes[c]);
        rule.cls = static_cast<audit::Class>(c);
      } else {
        const auto& net = networks[in.U8() % std::size(networks)];
        what = std::string(net.text);
        rule.network = *ipaddr::Parse(net.text);
        rule.prefix = net.bits;
        if (in.U8() & 1) {
          rule.prefix = in.U8() % (net.bits + 1);
          what += "/" + std::to_string(rule.prefix);
        }
      }
      if (fault == Fault::UnknownClass) what = "loopbak";
      if (fault == Fault::LongPrefix) what = "10.0.0.0/33";
      const bool granted = in.U8() & 1;
      rule.expected = granted ? audit::Outcome::Granted : audit::Outcome::Refused;
      std::string verdict = granted ? "granted" : "refused";
      if (fault == Fault::BadVerdict) verdict = "allowed";
      line += what;
      if (fault != Fault::MissingWord) line += std::string(blanks[in.U8() % 3 + 1]) + verdict;
      if (fault == Fault::ExtraWord) line += " extra";
      if (in.U8() & 1) line += " # note";
      std::string reason;
      switch (fault) {
        case Fault::UnknownClass:
          reason = "unknown class or network \"loopbak\"";
          break;
        case Fault::LongPrefix:
          reason = "unknown class or network \"10.0.0.0/33\"";
          break;
        case Fault::BadVerdict:
          reason = "want granted or refused, not \"allowed\"";
          break;
        case Fault::MissingWord:
        case Fault::ExtraWord:
          reason = "want CLASS|CIDR granted|refused";
          break;
        case Fault::None:
          break;
      }
      if (wantError.empty() && !reason.empty()) {
        wantError = "audit policy " + path + ":" + std::to_string(n) + ": " + reason;
      } else if (wantError.empty()) {
        want.push_back(rule);
      }
    }
    file += line;
    if (n < lines || (in.U8() & 1)) file += in.U8() & 1 ? "\r\n" : "\n";
  }
  auto got = audit::ParsePolicy(path, file);
  if (!wantError.empty()) {
    FUZZ_CHECK(!got && got.Err().Message() == wantError,
               Show(file) + " gave " + (got ? std::string("rules") : Show(got.Err().Message())) + ", want " +
                   Show(wantError));
    return;
  }
  FUZZ_CHECK(got.HasValue(), Show(file) + ": " + got.Err().Message());
  FUZZ_CHECK(*got == want, Show(file) + ": " + std::to_string(got->size()) + " rules, built " +
                               std::to_string(want.size()));
}

void checkRaw(std::string_view file) {
  const std::string_view path = "/fuzz/policy";
  auto got = audit::ParsePolicy(path, file);
  size_t lines = 1;
  for (char c : file) lines += c == '\n' ? 1 : 0;
  if (!got) {
    const std::string m = got.Err().Message();
    const std::string head = "audit policy " + std::string(path) + ":";
    FUZZ_CHECK(m.starts_with(head), Show(m));
    const size_t colon = m.find(": ", head.size());
    FUZZ_CHECK(colon != std::string::npos, Show(m));
    const std::string number = m.substr(head.size(), colon - head.size());
    FUZZ_CHECK(!number.empty() && number.size() < 8 && number.find_first_not_of("0123456789") == std::string::npos,
               Show(m));
    const size_t n = std::stoul(number);
    FUZZ_CHECK(n >= 1 && n <= lines, Show(m) + " in a file of " + std::to_string(lines) + " lines");
    return;
  }
  FUZZ_CHECK(got->size() <= lines, std::to_string(got->size()) + " rules from " + std::to_string(lines) + " lines");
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
