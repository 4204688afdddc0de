/*
 * Checks the formatter's output byte for byte, and how it is split across Write calls, through
 * RecordingWriter, which keeps every call and can fail a chosen one. The fixtures stunOK,
 * stunFailed, turnOK, turnFailed and batch supply records. expectOneWrite and expectXML check the
 * single-write rule for text and JSON and the document-then-line-feed rule for XML. Further tests
 * cover the DurationText table, TimestampText under various TZ settings through ZoneTest,
 * ParseFormat, and FDWriter against a pipe and /dev/full.
 */
#include "internal/output/formatter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace output {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// Keeps every Write call; the call numbered failAt (from 0) fails and takes nothing.
class RecordingWriter : public Writer {
 public:
  // The default of -1 never equals a call count, so no call fails.
  explicit RecordingWriter(int failAt = -1) : failAt_(failAt) {}
  errors::Expected<void> Write(std::string_view bytes) override {
    // The count of earlier calls is compared, so failAt 0 fails the very first call.
    if (static_cast<int>(calls.size()) == failAt_) {
      // The failed call is still recorded, so calls.size() counts attempts, failed one included.
      calls.emplace_back("<failed>");
      return errors::NewError("write /dev/stdout: broken pipe");
    }
    calls.emplace_back(bytes);
    return {};
  }
  // Joins every call for checks where the split into calls does not matter.
  std::string All() const {
    std::string all;
    for (const auto& c : calls) all += c;
    return all;
  }
  // One entry per Write call, in call order.
  std::vector<std::string> calls;

 private:
  // Index of the call that fails, counted from 0.
  int failAt_;
};

STUNResult stunOK() {
  // Aggregate initialisation follows the declaration order of STUNResult. Error is "" here, so the
  // success fixtures carry no error member.
  return STUNResult{true, "203.0.113.10:3478",        "23.456789ms", "198.51.100.23", 50123, "unknown", "192.0.2.15",
                    "",   "2025-03-01T14:05:09+01:00"};
}

STUNResult stunFailed() {
  // Success stays false and the address fields stay empty, so JSON and XML leave out every
  // optional member except error.
  STUNResult r;
  r.Server = "203.0.113.10:3478";
  r.Duration = "3.001234567s";
  r.Error = "failed to read response: context deadline exceeded";
  r.Timestamp = "2025-03-01T14:05:12+01:00";
  return r;
}

TURNResult turnOK() {
  return TURNResult{true, "203.0.113.20:3478",        "87.5ms", "203.0.113.20", 49152, "unknown", "192.0.2.15", "tcp",
                    "",   "2025-03-01T14:05:14+01:00"};
}

TURNResult turnFailed() {
  // LocalIP is set, so it shows in the failed TURN outputs of every format.
  TURNResult r;
  r.Server = "203.0.113.20:3478";
  r.Duration = "5.001234567s";
  r.LocalIP = "192.0.2.15";
  r.Protocol = "udp";
  r.Error = "failed to allocate relay address: context deadline exceeded";
  r.Timestamp = "2025-03-01T14:05:14+01:00";
  return r;
}

BatchReport batch(std::vector<STUNResult> stun, std::vector<TURNResult> turn, std::string at) {
  // The summary starts as {}, all zeros, and is counted from the lists below.
  BatchReport b{std::move(at), std::move(stun), std::move(turn), {}};
  // The conditional yields a reference to one of the two counters, which is then incremented.
  for (const auto& s : b.STUN) ++(s.Success ? b.Summary.Successful : b.Summary.Failed);
  for (const auto& t : b.TURN) ++(t.Success ? b.Summary.Successful : b.Summary.Failed);
  // The fixture computes the total because the formatter prints r.Summary without recounting.
  b.Summary.TotalTests = b.Summary.Successful + b.Summary.Failed;
  return b;
}

// One successful STUN record and one failed TURN record give totals of 2, 1 and 1.
BatchReport batchBoth() { return batch({stunOK()}, {turnFailed()}, "2025-03-01T14:05:14+01:00"); }

struct ReportCase {
  const char* name;
  // Runs one Format call on the formatter under test.
  std::function<errors::Expected<void>(Formatter&)> format;
  // The exact bytes expected in the only Write call.
  std::string want;
};

// Text and JSON reports reach the writer in exactly one write.
void expectOneWrite(const char* format, const std::vector<ReportCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer per case, so the call count covers that case alone.
    RecordingWriter w;
    auto f = NewFormatter(format, w);
    ASSERT_TRUE(c.format(f));
    // A second call here would mean the report was written in pieces.
    ASSERT_EQ(w.calls.size(), 1u);
    EXPECT_EQ(w.calls[0], c.want);
  }
}

auto fmtSTUN(STUNResult r) {
  // The record is captured by copy, so the lambda stays valid after the fixture's temporary is
  // gone.
  return [r](Formatter& f) { return f.FormatSTUN(r); };
}
auto fmtTURN(TURNResult r) {
  return [r](Formatter& f) { return f.FormatTURN(r); };
}
auto fmtBatch(BatchReport r) {
  return [r](Formatter& f) { return f.FormatBatch(r); };
}

TEST(FormatText, WritesEachReportWholeInOneWrite) {
  expectOneWrite("text", {
                             {"successful STUN", fmtSTUN(stunOK()),
                              "=== STUN Test Result ===\n"
                              "Timestamp:  2025-03-01T14:05:09+01:00\n"
                              "Server:     203.0.113.10:3478\n"
                              "Duration:   23.456789ms\n"
                              "Status:     SUCCESS\n"
                              "Public IP:  198.51.100.23\n"
                              "Public Port:50123\n"
                              "Local IP:   192.0.2.15\n"
                              "NAT Type:   unknown\n"
                              "------------------------\n"},
                             {"failed STUN", fmtSTUN(stunFailed()),
                              "=== STUN Test Result ===\n"
                              "Timestamp:  2025-03-01T14:05:12+01:00\n"
                              "Server:     203.0.113.10:3478\n"
                              "Duration:   3.001234567s\n"
                              "Status:     FAILED\n"
                              "Error:      failed to read response: context deadline exceeded\n"
                              "------------------------\n"},
                             {"successful TURN", fmtTURN(turnOK()),
                              "=== TURN Test Result ===\n"
                              "Timestamp:    2025-03-01T14:05:14+01:00\n"
                              "Server:       203.0.113.20:3478\n"
                              "Protocol:     tcp\n"
                              "Duration:     87.5ms\n"
                              "Status:       SUCCESS\n"
                              "Relayed IP:   203.0.113.20\n"
                              "Relayed Port: 49152\n"
                              "Lifetime:     unknown\n"
                              "Local IP:     192.0.2.15\n"
                              "--------------------------\n"},
                             {"failed TURN prints only the error", fmtTURN([] {
                                // Relay fields are set on a failed record to show that the text
                                // report still prints only the error.
                                auto r = turnFailed();
                                r.RelayedIP = "203.0.113.20";
                                r.RelayedPort = 49152;
                                return r;
                              }()),
                              "=== TURN Test Result ===\n"
                              "Timestamp:    2025-03-01T14:05:14+01:00\n"
                              "Server:       203.0.113.20:3478\n"
                              "Protocol:     udp\n"
                              "Duration:     5.001234567s\n"
                              "Status:       FAILED\n"
                              "Error:        failed to allocate relay address: context deadline exceeded\n"
                              "--------------------------\n"},
                             {"batch of both tests", fmtBatch(batchBoth()),
                              "=== Quorvane Batch Report ===\n"
                              "Generated: 2025-03-01T14:05:14+01:00\n"
                              "Total: 2 | Successful: 1 | Failed: 1\n"
                              "\n"
                              "--- STUN Results ---\n"
                              "[1] Server: 203.0.113.10:3478 | Duration: 23.456789ms\n"
                              "    Public: 198.51.100.23:50123 | NAT: unknown | Local: 192.0.2.15\n"
                              "\n"
                              "--- TURN Results ---\n"
                              "[1] Server: 203.0.113.20:3478 | Protocol: udp | Duration: 5.001234567s\n"
                              "    FAILED: failed to allocate relay address: context deadline exceeded\n"
                              "-----------------------------\n"},
                             {"batch of a failed STUN and a successful TURN test",
                              fmtBatch(batch({stunFailed()}, {turnOK()}, "T")),
                              "=== Quorvane Batch Report ===\n"
                              "Generated: T\n"
                              "Total: 2 | Successful: 1 | Failed: 1\n"
                              "\n"
                              "--- STUN Results ---\n"
                              "[1] Server: 203.0.113.10:3478 | Duration: 3.001234567s\n"
                              "    FAILED: failed to read response: context deadline exceeded\n"
                              "\n"
                              "--- TURN Results ---\n"
                              "[1] Server: 203.0.113.20:3478 | Protocol: tcp | Duration: 87.5ms\n"
                              "    Relay: 203.0.113.20:49152 | Lifetime: unknown | Local: 192.0.2.15\n"
                              "-----------------------------\n"},
                             {"batch with only an IPv6 STUN result keeps the empty line", fmtBatch([] {
                                // With only STUN results, the blank line after that section is
                                // still written before the closing rule.
                                auto r = stunOK();
                                r.PublicIP = "2001:db8::1";
                                r.PublicPort = 3478;
                                return batch({r}, {}, "T");
                              }()),
                              "=== Quorvane Batch Report ===\n"
                              "Generated: T\n"
                              "Total: 1 | Successful: 1 | Failed: 0\n"
                              "\n"
                              "--- STUN Results ---\n"
                              "[1] Server: 203.0.113.10:3478 | Duration: 23.456789ms\n"
                              "    Public: 2001:db8::1:3478 | NAT: unknown | Local: 192.0.2.15\n"
                              "\n"
                              "-----------------------------\n"},
                             {"batch with empty lists", fmtBatch(batch({}, {}, "T")),
                              "=== Quorvane Batch Report ===\n"
                              "Generated: T\n"
                              "Total: 0 | Successful: 0 | Failed: 0\n"
                              "\n"
                              "-----------------------------\n"},
                         });
}

// The expected JSON is indented two spaces per level, and its closing brace is followed by the
// added line feed.
TEST(FormatJSON, WritesIndentedDocumentAndLineFeedInOneWrite) {
  expectOneWrite("json", {
                             {"successful STUN", fmtSTUN(stunOK()),
                              "{\n"
                              "  \"success\": true,\n"
                              "  \"server\": \"203.0.113.10:3478\",\n"
                              "  \"duration\": \"23.456789ms\",\n"
                              "  \"public_ip\": \"198.51.100.23\",\n"
                              "  \"public_port\": 50123,\n"
                              "  \"nat_type\": \"unknown\",\n"
                              "  \"local_ip\": \"192.0.2.15\",\n"
                              "  \"timestamp\": \"2025-03-01T14:05:09+01:00\"\n"
                              "}\n"},
                             {"failed STUN leaves out empty fields", fmtSTUN(stunFailed()),
                              "{\n"
                              "  \"success\": false,\n"
                              "  \"server\": \"203.0.113.10:3478\",\n"
                              "  \"duration\": \"3.001234567s\",\n"
                              "  \"error\": \"failed to read response: context deadline exceeded\",\n"
                              "  \"timestamp\": \"2025-03-01T14:05:12+01:00\"\n"
                              "}\n"},
                             {"successful TURN keeps protocol after local_ip", fmtTURN(turnOK()),
                              "{\n"
                              "  \"success\": true,\n"
                              "  \"server\": \"203.0.113.20:3478\",\n"
                              "  \"duration\": \"87.5ms\",\n"
                              "  \"relayed_ip\": \"203.0.113.20\",\n"
                              "  \"relayed_port\": 49152,\n"
                              "  \"lifetime\": \"unknown\",\n"
                              "  \"local_ip\": \"192.0.2.15\",\n"
                              "  \"protocol\": \"tcp\",\n"
                              "  \"timestamp\": \"2025-03-01T14:05:14+01:00\"\n"
                              "}\n"},
                             {"empty record writes unmarked fields", fmtTURN(TURNResult{}),
                              "{\n"
                              "  \"success\": false,\n"
                              "  \"server\": \"\",\n"
                              "  \"duration\": \"\",\n"
                              "  \"protocol\": \"\",\n"
                              "  \"timestamp\": \"\"\n"
                              "}\n"},
                             {"batch of both tests", fmtBatch(batchBoth()),
                              "{\n"
                              "  \"generated_at\": \"2025-03-01T14:05:14+01:00\",\n"
                              "  \"stun_results\": [\n"
                              "    {\n"
                              "      \"success\": true,\n"
                              "      \"server\": \"203.0.113.10:3478\",\n"
                              "      \"duration\": \"23.456789ms\",\n"
                              "      \"public_ip\": \"198.51.100.23\",\n"
                              "      \"public_port\": 50123,\n"
                              "      \"nat_type\": \"unknown\",\n"
                              "      \"local_ip\": \"192.0.2.15\",\n"
                              "      \"timestamp\": \"2025-03-01T14:05:09+01:00\"\n"
                              "    }\n"
                              "  ],\n"
                              "  \"turn_results\": [\n"
                              "    {\n"
                              "      \"success\": false,\n"
                              "      \"server\": \"203.0.113.20:3478\",\n"
                              "      \"duration\": \"5.001234567s\",\n"
                              "      \"local_ip\": \"192.0.2.15\",\n"
                              "      \"protocol\": \"udp\",\n"
                              "      \"error\": \"failed to allocate relay address: context deadline exceeded\",\n"
                              "      \"timestamp\": \"2025-03-01T14:05:14+01:00\"\n"
                              "    }\n"
                              "  ],\n"
                              "  \"summary\": {\n"
                              "    \"total_tests\": 2,\n"
                              "    \"successful\": 1,\n"
                              "    \"failed\": 1\n"
                              "  }\n"
                              "}\n"},
                             {"batch with empty lists leaves them out", fmtBatch(batch({}, {}, "T")),
                              "{\n"
                              "  \"generated_at\": \"T\",\n"
                              "  \"summary\": {\n"
                              "    \"total_tests\": 0,\n"
                              "    \"successful\": 0,\n"
                              "    \"failed\": 0\n"
                              "  }\n"
                              "}\n"},
                         });
}

// XML goes out as the document, flushed after the root's end tag, then "\n" on its own.
void expectXML(const char* name, std::function<errors::Expected<void>(Formatter&)> format, std::string doc) {
  // The trace names the failing case, since one test calls expectXML several times.
  SCOPED_TRACE(name);
  RecordingWriter w;
  auto f = NewFormatter("xml", w);
  ASSERT_TRUE(format(f));
  // Exactly two calls: a small document fits one chunk, and the line feed is separate.
  ASSERT_EQ(w.calls.size(), 2u);
  EXPECT_EQ(w.calls[0], doc);
  EXPECT_EQ(w.calls[1], "\n");
}

TEST(FormatXML, WritesDocumentThenLineFeedInASecondWrite) {
  expectXML("successful STUN", fmtSTUN(stunOK()),
            "<STUNResult>\n"
            "  <success>true</success>\n"
            "  <server>203.0.113.10:3478</server>\n"
            "  <duration>23.456789ms</duration>\n"
            "  <PublicIP>198.51.100.23</PublicIP>\n"
            "  <PublicPort>50123</PublicPort>\n"
            "  <NATType>unknown</NATType>\n"
            "  <LocalIP>192.0.2.15</LocalIP>\n"
            "  <timestamp>2025-03-01T14:05:09+01:00</timestamp>\n"
            "</STUNResult>");
  expectXML("failed TURN", fmtTURN(turnFailed()),
            "<TURNResult>\n"
            "  <success>false</success>\n"
            "  <server>203.0.113.20:3478</server>\n"
            "  <duration>5.001234567s</duration>\n"
            "  <LocalIP>192.0.2.15</LocalIP>\n"
            "  <protocol>udp</protocol>\n"
            "  <Error>failed to allocate relay address: context deadline exceeded</Error>\n"
            "  <timestamp>2025-03-01T14:05:14+01:00</timestamp>\n"
            "</TURNResult>");
  // Unmarked fields are kept as empty elements, while the optional ones disappear.
  expectXML("empty record keeps unmarked fields as empty elements", fmtSTUN(STUNResult{}),
            "<STUNResult>\n"
            "  <success>false</success>\n"
            "  <server></server>\n"
            "  <duration></duration>\n"
            "  <timestamp></timestamp>\n"
            "</STUNResult>");
  // The empty TURN list still shows as <TURNResults></TURNResults>.
  expectXML("batch of a failed STUN test", fmtBatch(batch({stunFailed()}, {}, "2025-03-01T14:05:12+01:00")),
            "<BatchReport>\n"
            "  <generated_at>2025-03-01T14:05:12+01:00</generated_at>\n"
            "  <STUNResults>\n"
            "    <STUNResult>\n"
            "      <success>false</success>\n"
            "      <server>203.0.113.10:3478</server>\n"
            "      <duration>3.001234567s</duration>\n"
            "      <Error>failed to read response: context deadline exceeded</Error>\n"
            "      <timestamp>2025-03-01T14:05:12+01:00</timestamp>\n"
            "    </STUNResult>\n"
            "  </STUNResults>\n"
            "  <TURNResults></TURNResults>\n"
            "  <Summary>\n"
            "    <TotalTests>1</TotalTests>\n"
            "    <Successful>0</Successful>\n"
            "    <Failed>1</Failed>\n"
            "  </Summary>\n"
            "</BatchReport>");
  // The mirror case: an empty STUN list with one TURN result.
  expectXML("batch of a successful TURN test", fmtBatch(batch({}, {turnOK()}, "T")),
            "<BatchReport>\n"
            "  <generated_at>T</generated_at>\n"
            "  <STUNResults></STUNResults>\n"
            "  <TURNResults>\n"
            "    <TURNResult>\n"
            "      <success>true</success>\n"
            "      <server>203.0.113.20:3478</server>\n"
            "      <duration>87.5ms</duration>\n"
            "      <RelayedIP>203.0.113.20</RelayedIP>\n"
            "      <RelayedPort>49152</RelayedPort>\n"
            "      <Lifetime>unknown</Lifetime>\n"
            "      <LocalIP>192.0.2.15</LocalIP>\n"
            "      <protocol>tcp</protocol>\n"
            "      <timestamp>2025-03-01T14:05:14+01:00</timestamp>\n"
            "    </TURNResult>\n"
            "  </TURNResults>\n"
            "  <Summary>\n"
            "    <TotalTests>1</TotalTests>\n"
            "    <Successful>1</Successful>\n"
            "    <Failed>0</Failed>\n"
            "  </Summary>\n"
            "</BatchReport>");
}

TEST(FormatXML, WritesLargeReportInBufferSizedChunks) {
  auto r = stunFailed();
  // 9000 bytes push the document past 8192, so it needs three chunks.
  r.Error = std::string(9000, 'x');
  const std::string doc =
      "<STUNResult>\n"
      "  <success>false</success>\n"
      "  <server>203.0.113.10:3478</server>\n"
      "  <duration>3.001234567s</duration>\n"
      "  <Error>" +
      r.Error +
      "</Error>\n"
      "  <timestamp>2025-03-01T14:05:12+01:00</timestamp>\n"
      "</STUNResult>";
  RecordingWriter w;
  ASSERT_TRUE(NewFormatter("xml", w).FormatSTUN(r));
  // Three document chunks plus the line feed make four calls.
  ASSERT_EQ(w.calls.size(), 4u);
  EXPECT_EQ(w.calls[0], doc.substr(0, 4096));
  EXPECT_EQ(w.calls[1], doc.substr(4096, 4096));
  // The remainder after two full chunks.
  EXPECT_EQ(w.calls[2], doc.substr(8192));
  EXPECT_EQ(w.calls[3], "\n");
}

TEST(Formatter, ReturnsTheWritersErrorAndWritesNothingMore) {
  auto big = stunFailed();
  // A 5000-byte error makes the document exceed one 4096-byte chunk, so XML needs two chunks
  // before the line feed.
  big.Error = std::string(5000, 'x');
  struct Case {
    const char* name;
    const char* format;
    STUNResult record;
    int failAt;
    size_t wantCalls;
  };
  // wantCalls includes the failed call. For the big record, failing call 1 hits the second chunk,
  // and the line feed is never attempted.
  const Case cases[] = {
      {"text", "text", stunOK(), 0, 1},
      {"json", "json", stunOK(), 0, 1},
      {"xml flush", "xml", stunOK(), 0, 1},
      {"xml line feed", "xml", stunOK(), 1, 2},
      {"xml chunk before the flush", "xml", big, 0, 1},
      {"xml flush after a chunk", "xml", big, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingWriter w(c.failAt);
    auto got = NewFormatter(c.format, w).FormatSTUN(c.record);
    ASSERT_FALSE(got);
    // The writer's message arrives unchanged, with nothing prefixed.
    EXPECT_EQ(got.Err().Message(), "write /dev/stdout: broken pipe");
    EXPECT_EQ(w.calls.size(), c.wantCalls);
  }
}

// Formatter does not lowercase, so "Xml", "JSON", "" and "yaml" all take the text path.
TEST(Formatter, ChoosesWriterByExactFormatName) {
  struct Case {
    const char* format;
    const char* wantStart;
  };
  const Case cases[] = {
      {"xml", "<STUNResult>\n"}, {"json", "{\n"},  {"text", "=== STUN"}, {"Xml", "=== STUN"},
      {"JSON", "=== STUN"},      {"", "=== STUN"}, {"yaml", "=== STUN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    RecordingWriter w;
    ASSERT_TRUE(NewFormatter(c.format, w).FormatSTUN(stunOK()));
    // The full output is streamed on failure to show what was written instead.
    EXPECT_TRUE(w.All().starts_with(c.wantStart)) << w.All();
  }
}

TEST(Formatter, EscapesTextsInJSONAndXML) {
  auto r = stunFailed();
  // The error mixes quotes, angle brackets, an ampersand, a line feed and raw bytes. The expected
  // strings below pin their exact escaped forms.
  r.Error = "bind \"192.0.2.99\": <a> & b\nnext \xE2\x82 end";
  // The duration's multibyte unit must pass through both formats unchanged.
  r.Duration = "512.3\xC2\xB5s";
  RecordingWriter json;
  ASSERT_TRUE(NewFormatter("json", json).FormatSTUN(r));
  EXPECT_NE(json.All().find("  \"duration\": \"512.3\xC2\xB5s\",\n"
                            "  \"error\": \"bind \\\"192.0.2.99\\\": \\u003ca\\u003e \\u0026 b\\nnext "
                            "\xEF\xBF\xBD\xEF\xBF\xBD end\",\n"),
            std::string::npos)
      << json.All();
  RecordingWriter xml;
  ASSERT_TRUE(NewFormatter("xml", xml).FormatSTUN(r));
  // In XML the quote becomes &#34; and the line feed becomes &#xA;.
  EXPECT_NE(xml.All().find("  <duration>512.3\xC2\xB5s</duration>\n"
                           "  <Error>bind &#34;192.0.2.99&#34;: &lt;a&gt; &amp; b&#xA;next "
                           "\xEF\xBF\xBD\xEF\xBF\xBD end</Error>\n"),
            std::string::npos)
      << xml.All();
}

TEST(ParseFormat, LowerCasesAndFallsBackToText) {
  // The trailing space in "json " is not trimmed, so it maps to "text".
  const std::pair<const char*, const char*> cases[] = {
      {"json", "json"}, {"JSON", "json"}, {"Json", "json"}, {"xml", "xml"},   {"XmL", "xml"},
      {"text", "text"}, {"TEXT", "text"}, {"", "text"},     {"yaml", "text"}, {"json ", "text"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(ParseFormat(in), want);
  }
}

TEST(DurationText, WritesLikeTheTable) {
  // The cases sit on each unit boundary: 999 and 1000 ns, 999,999 and 1,000,000 ns, and just below
  // and at one second. INT64_MIN checks the 2^63 magnitude, which ends in ...808.
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'000, "1\xC2\xB5s"},
      {1'500, "1.5\xC2\xB5s"},
      {512'300, "512.3\xC2\xB5s"},
      {999'999, "999.999\xC2\xB5s"},
      {1'000'000, "1ms"},
      {23'456'789, "23.456789ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {5'001'234'567, "5.001234567s"},
      {60'000'000'000, "1m0s"},
      {61'250'000'000, "1m1.25s"},
      {3'600'000'000'000, "1h0m0s"},
      {3'723'500'000'000, "1h2m3.5s"},
      {90'061'000'000'000, "25h1m1s"},
      {-1'500'000'000, "-1.5s"},
      {-1, "-1ns"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  // The trace shows the nanosecond count of a failing case.
  for (const auto& [ns, want] : cases) {
    SCOPED_TRACE(ns);
    EXPECT_EQ(DurationText(nanoseconds(ns)), want);
  }
}

// Sets TZ for one test and puts the previous value back.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When TZ is unset, saved_ stays empty so TearDown can unset it again.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // tzset after restoring, so later tests read the restored zone.
    tzset();
  }
  // No tzset is needed here because TimestampText calls it itself.
  static std::string at(const char* tz, system_clock::time_point t) {
    setenv("TZ", tz, 1);
    // The result depends on TZ as just set.
    return TimestampText(t);
  }

 private:
  std::optional<std::string> saved_;
};

// 13:05:09 UTC, the moment most zone cases are printed at.
constexpr auto march1 = sys_days{2025y / March / 1} + 13h + 5min + 9s;

TEST_F(ZoneTest, WritesLocalTimeWithOffsetFromTZ) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    const char* want;
  };
  // In POSIX TZ strings the offset sign is inverted, so "<+0100>-1" is one hour east of UTC. The
  // 999 ms case floors to :09. "ZZZ0" shows that any zone name with a zero offset prints "Z".
  const Case cases[] = {
      {"UTC0", march1, "2025-03-01T13:05:09Z"},
      {"UTC0", march1 + 999ms, "2025-03-01T13:05:09Z"},
      {"ZZZ0", march1, "2025-03-01T13:05:09Z"},
      {"<+0100>-1", march1, "2025-03-01T14:05:09+01:00"},
      {"<+0530>-5:30", march1, "2025-03-01T18:35:09+05:30"},
      {"<+0545>-5:45", march1, "2025-03-01T18:50:09+05:45"},
      {"<-04>4", sys_days{2025y / July / 4} + 12h + 15min + 30s, "2025-07-04T08:15:30-04:00"},
      {"<-0030>+0:30", march1, "2025-03-01T12:35:09-00:30"},
      {"<+000921>-0:09:21", march1, "2025-03-01T13:14:30+00:09"},
      {"<-000921>+0:09:21", march1, "2025-03-01T12:55:48-00:09"},
      {"<-000030>+0:00:30", march1, "2025-03-01T13:04:39+00:00"},
      {"UTC0", sys_days{1969y / December / 31} + 23h + 59min + 59s + 500ms, "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    EXPECT_EQ(at(c.tz, c.t), c.want);
  }
}

TEST_F(ZoneTest, FollowsTheZoneDatabase) {
  // Skips when the zone database is absent instead of failing.
  if (access("/usr/share/zoneinfo/Europe/Berlin", R_OK) != 0) GTEST_SKIP() << "no time zone data";
  // The zone name is read from the database, unlike the inline POSIX rules above.
  EXPECT_EQ(at("Europe/Berlin", march1), "2025-03-01T14:05:09+01:00");
  // Summer time in Berlin gives +02:00.
  EXPECT_EQ(at("Europe/Berlin", sys_days{2025y / July / 4} + 12h), "2025-07-04T14:00:00+02:00");
  EXPECT_EQ(at("America/New_York", sys_days{2025y / July / 4} + 12h + 15min + 30s), "2025-07-04T08:15:30-04:00");
  EXPECT_EQ(at("Etc/UTC", march1), "2025-03-01T13:05:09Z");
  // Liberia kept an offset of -0:44:30 until 1972.
  EXPECT_EQ(at("Africa/Monrovia", sys_days{1960y / January / 1}), "1959-12-31T23:15:30-00:44");
}

TEST_F(ZoneTest, NewResultsCopyFieldsAndStampTheCurrentTime) {
  // Sets TZ directly; ZoneTest restores it afterwards.
  setenv("TZ", "UTC0", 1);
  // Bracketing stamps taken at whole-second resolution: the records' stamps match one of them
  // unless a second boundary is crossed twice.
  auto before = TimestampText(system_clock::now());
  // Distinct values per field catch any argument mixed up with its neighbour.
  auto s = NewSTUNResult(true, "srv", "1s", "198.51.100.23", "unknown", "192.0.2.15", "err", 50123);
  auto t = NewTURNResult(false, "srv", "2s", "203.0.113.20", "unknown", "192.0.2.15", "tcp", "err", 49152);
  auto after = TimestampText(system_clock::now());

  EXPECT_TRUE(s.Success);
  EXPECT_EQ(s.Server, "srv");
  EXPECT_EQ(s.Duration, "1s");
  EXPECT_EQ(s.PublicIP, "198.51.100.23");
  EXPECT_EQ(s.PublicPort, 50123);
  EXPECT_EQ(s.NATType, "unknown");
  EXPECT_EQ(s.LocalIP, "192.0.2.15");
  EXPECT_EQ(s.Error, "err");
  // Either bracketing stamp is accepted, since a second may tick between them.
  EXPECT_TRUE(s.Timestamp == before || s.Timestamp == after) << s.Timestamp;

  EXPECT_FALSE(t.Success);
  EXPECT_EQ(t.Server, "srv");
  EXPECT_EQ(t.Duration, "2s");
  EXPECT_EQ(t.RelayedIP, "203.0.113.20");
  EXPECT_EQ(t.RelayedPort, 49152);
  EXPECT_EQ(t.Lifetime, "unknown");
  EXPECT_EQ(t.LocalIP, "192.0.2.15");
  EXPECT_EQ(t.Protocol, "tcp");
  EXPECT_EQ(t.Error, "err");
  // The TURN record is stamped the same way.
  EXPECT_TRUE(t.Timestamp == before || t.Timestamp == after) << t.Timestamp;
}

TEST(FDWriter, DeliversAllBytes) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string report(10000, 'r');
  FDWriter w(fds[1], "pipe");
  // The pipe is read only after Write returns.
  ASSERT_TRUE(w.Write(report));
  // Closing the write end lets the read loop end at end of file.
  close(fds[1]);
  std::string got;
  char buf[4096];
  // Reads until end of file or an error.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  EXPECT_EQ(got, report);
}

TEST(FDWriter, NamesTheFileAndTheSystemError) {
  // Every write to /dev/full fails with ENOSPC.
  int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The label differs from the opened path, showing that the message uses the name given.
  FDWriter w(fd, "/dev/stdout");
  auto got = w.Write("report\n");
  close(fd);
  ASSERT_FALSE(got);
  // The message is "write ", the name, then the system error text.
  EXPECT_EQ(got.Err().Message(), "write /dev/stdout: no space left on device");
}

}  // namespace
}  // namespace output
