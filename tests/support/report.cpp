/*
 * Splits a report into label and value pairs, in order; Field builds the whole list anew on each
 * call and returns the value of the first matching label.
 */
#include "tests/support/report.h"

#include <sstream>

namespace testsupport {

std::vector<std::pair<std::string, std::string>> ReportLines(const std::string& out) {
  std::vector<std::pair<std::string, std::string>> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("===", 0) == 0 || line.rfind("---", 0) == 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // Only leading spaces are removed; a value made of spaces alone becomes empty, since npos
    // erases to the end.
    value.erase(0, value.find_first_not_of(' '));
    lines.emplace_back(line.substr(0, colon), value);
  }
  return lines;
}

std::string Field(const std::string& out, const std::string& label) {
  for (const auto& [k, v] : ReportLines(out)) {
    if (k == label) return v;
  }
  return "<missing>";
}

}  // namespace testsupport
