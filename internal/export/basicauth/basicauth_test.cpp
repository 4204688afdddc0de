#include "internal/export/basicauth/basicauth.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <nettle/base64.h>

#include <optional>
#include <string>
#include <vector>

namespace basicauth {
namespace {

// A bcrypt hash of password made by the system's crypt, at cost (2^cost rounds).
std::string bcrypt(const std::string& password, unsigned long cost) {
  crypt_data data{};
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", cost, nullptr, 0, setting, sizeof setting), nullptr);
  const char* out = crypt_rn(password.c_str(), setting, &data, sizeof data);
  return out ? out : "";
}

std::string basic(const std::string& pair) {
  std::string out(BASE64_ENCODE_RAW_LENGTH(pair.size()), '\0');
  base64_encode_raw(out.data(), pair.size(), reinterpret_cast<const uint8_t*>(pair.data()));
  return "Basic " + out;
}

class CheckerTest : public ::testing::Test {
 protected:
  // The verdict on field, once given, running the loop while the worker hashes.
  Verdict judge(Checker& c, std::optional<std::string> field) {
    std::optional<Verdict> got;
    c.Check(field, [&got](Verdict v) { got = v; });
    auto ran = loop_.RunUntil([&got] { return got.has_value(); });
    EXPECT_TRUE(ran);
    return got.value_or(Verdict::Busy);
  }
  eventloop::Loop loop_;
};

TEST_F(CheckerTest, AllowsTheRightPasswordOnlyAndHashesItOnce) {
  auto c = Checker::New(loop_);
  ASSERT_TRUE(c) << c.Err().Message();
  (*c)->SetUsers({{"prometheus", bcrypt("s3cret", 4)}});
  ASSERT_TRUE((*c)->Enabled());
  const struct {
    const char* name;
    std::optional<std::string> field;
    Verdict want;
  } cases[] = {
      {"none", std::nullopt, Verdict::Denied},
      {"not basic", "Bearer abc", Verdict::Denied},
      {"not base64", "Basic !!!", Verdict::Denied},
      {"no colon", basic("prometheus"), Verdict::Denied},
      {"wrong password", basic("prometheus:s3cres"), Verdict::Denied},
      {"unknown user", basic("grafana:s3cret"), Verdict::Denied},
      {"right", basic("prometheus:s3cret"), Verdict::Allowed},
      {"scheme in any case", "bAsIc " + basic("prometheus:s3cret").substr(6), Verdict::Allowed},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    EXPECT_EQ(judge(**c, cs.field), cs.want);
  }
  // The pair verified above is answered from memory; a failed one is hashed again.
  const uint64_t hashed = (*c)->Hashed();
  EXPECT_EQ(judge(**c, basic("prometheus:s3cret")), Verdict::Allowed);
  EXPECT_EQ((*c)->Hashed(), hashed);
  EXPECT_EQ(judge(**c, basic("prometheus:s3cres")), Verdict::Denied);
  EXPECT_EQ((*c)->Hashed(), hashed + 1);
  // New users forget what was verified.
  (*c)->SetUsers({{"prometheus", bcrypt("other", 4)}});
  EXPECT_EQ(judge(**c, basic("prometheus:s3cret")), Verdict::Denied);
  EXPECT_EQ((*c)->Hashed(), hashed + 2);
}

TEST_F(CheckerTest, AFullQueueIsBusyButAVerifiedPairStillGetsIn) {
  auto c = Checker::New(loop_, 1);
  ASSERT_TRUE(c) << c.Err().Message();
  (*c)->SetUsers({{"prometheus", bcrypt("s3cret", 10)}});
  ASSERT_EQ(judge(**c, basic("prometheus:s3cret")), Verdict::Allowed);
  // One check hashing, one waiting: whichever way the worker takes them, the third finds the
  // queue full.
  std::vector<Verdict> got;
  for (int i = 0; i < 3; ++i) {
    (*c)->Check(basic("prometheus:wrong" + std::to_string(i)), [&got](Verdict v) { got.push_back(v); });
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), Verdict::Busy);
  std::optional<Verdict> cached;
  (*c)->Check(basic("prometheus:s3cret"), [&cached](Verdict v) { cached = v; });
  EXPECT_EQ(cached, Verdict::Allowed);  // at once, past the queue
  ASSERT_TRUE(loop_.RunUntil([&got] { return got.size() == 3; }));
  for (auto v : got) EXPECT_NE(v, Verdict::Allowed);
}

TEST_F(CheckerTest, WithoutUsersEveryoneGetsIn) {
  auto c = Checker::New(loop_);
  ASSERT_TRUE(c);
  EXPECT_FALSE((*c)->Enabled());
  EXPECT_EQ(judge(**c, std::nullopt), Verdict::Allowed);
}

}  // namespace
}  // namespace basicauth
