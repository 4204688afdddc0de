// Reading the text reports that the binary prints, for assertions in tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testsupport {

// The "Label: value" lines of text reports, in order; the value is what follows the label's
// colon with the padding spaces removed. Heading and closing lines are left out.
std::vector<std::pair<std::string, std::string>> ReportLines(const std::string& out);

// The value of the first line with that label, or "<missing>".
std::string Field(const std::string& out, const std::string& label);

}  // namespace testsupport
