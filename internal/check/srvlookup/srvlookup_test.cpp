#include "internal/check/srvlookup/srvlookup.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace srvlookup {
namespace {

// clang-format off
// A name server's answer to _turn._udp.a.test SRV: two records, the lower priority second.
constexpr uint8_t twoRecords[] = {
    0x12, 0x34, 0x81, 0x80,  // id, response, recursion desired and available
    0x00, 0x01, 0x00, 0x02,  // 1 question, 2 answers
    0x00, 0x00, 0x00, 0x00,  // no authority, no additional records
    0x05, '_',  't',  'u',   // _turn
    'r',  'n',  0x04, '_',   // _udp
    'u',  'd',  'p',  0x01,  // a (offset 23)
    'a',  0x04, 't',  'e',   // test
    's',  't',  0x00,        // root
    0x00, 0x21, 0x00, 0x01,  // SRV, IN
    0xc0, 0x0c, 0x00, 0x21,  // the question's name, SRV
    0x00, 0x01, 0x00, 0x00,  // IN, TTL
    0x00, 0x3c, 0x00, 0x0b,  // 60 s, 11 bytes
    0x00, 0x14, 0x00, 0x00,  // priority 20, weight 0
    0x0d, 0x96, 0x02, 'n',   // port 3478, n2
    '2',  0xc0, 0x17,        // .a.test
    0xc0, 0x0c, 0x00, 0x21,  // the question's name, SRV
    0x00, 0x01, 0x00, 0x00,  // IN, TTL
    0x00, 0x3c, 0x00, 0x0b,  // 60 s, 11 bytes
    0x00, 0x0a, 0x00, 0x05,  // priority 10, weight 5
    0x0d, 0x97, 0x02, 'n',   // port 3479, n1
    '1',  0xc0, 0x17,        // .a.test
};
// clang-format on

TEST(Decode, ReadsTheRecordsInPriorityOrder) {
  auto got = Decode(twoRecords);
  ASSERT_TRUE(got) << got.Err().Message();
  const std::vector<Record> want = {{10, 5, 3479, "n1.a.test"}, {20, 0, 3478, "n2.a.test"}};
  EXPECT_EQ(got->records, want);
  EXPECT_FALSE(got->declined);
}

TEST(Decode, RefusesACutAnswer) {
  auto got = Decode(std::span<const uint8_t>(twoRecords, sizeof twoRecords - 4));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "answer of 77 bytes cannot be read");
}

TEST(Order, PutsLowerPriorityFirstThenHigherWeight) {
  std::vector<Record> records = {{20, 0, 1, "d.test"}, {10, 10, 1, "b.test"}, {10, 60, 1, "a.test"},
                                 {10, 10, 1, "a.test"}};
  Order(records);
  const std::vector<Record> want = {{10, 60, 1, "a.test"}, {10, 10, 1, "a.test"}, {10, 10, 1, "b.test"},
                                    {20, 0, 1, "d.test"}};
  EXPECT_EQ(records, want);
}

TEST(ServiceName, PutsServiceAndProtocolBeforeTheHost) {
  EXPECT_EQ(ServiceName("turns", "tcp", "example.test"), "_turns._tcp.example.test");
}

}  // namespace
}  // namespace srvlookup
