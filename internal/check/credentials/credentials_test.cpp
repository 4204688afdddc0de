/*
 * Tests the credentials layer. Compile-time checks make sure a Secret cannot be printed, copied or
 * quietly turned into a string. Run-time cases cover its bytes and moves, and secret files read
 * from a fresh temporary directory and through pipes. Others cover permission checks through
 * symbolic links, environment lookup through an injected function, and REST credentials compared
 * with passwords computed outside this code. Error texts are compared whole, with the test's path
 * put in place of PATH.
 */
#include "internal/check/credentials/credentials.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <type_traits>
#include <vector>

namespace credentials {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// The concept holds whenever an expression "os << t" compiles for T, so it detects any stream
// insertion operator.
template <class T>
concept Printable = requires(std::ostream& os, const T& t) {
  os << t;
};

static_assert(!Printable<Secret>, "a secret must not print itself");
// A Secret can only be moved, and moving must not throw.
static_assert(!std::is_copy_constructible_v<Secret> && !std::is_copy_assignable_v<Secret>);
static_assert(std::is_nothrow_move_constructible_v<Secret> && std::is_nothrow_move_assignable_v<Secret>);
// View() is the only route to the bytes: there is no constructor into std::string and no implicit
// conversion to string_view.
static_assert(!std::is_constructible_v<std::string, const Secret&>, "no way to a std::string but View()");
static_assert(!std::is_convertible_v<const Secret&, std::string_view>, "View() must be asked for");

TEST(Secret, HoldsItsBytesExactly) {
  // The length is given so the embedded NUL does not end the string. The 0xff byte checks that
  // high bytes survive.
  const std::string bytes("a\0b\xff\n", 5);
  Secret s(bytes);
  EXPECT_EQ(s.View(), bytes);
  EXPECT_FALSE(s.Empty());
  // The Secret holds its own copy of the bytes, not a view into the caller's string.
  EXPECT_NE(static_cast<const void*>(s.View().data()), static_cast<const void*>(bytes.data()));  // a copy

  Secret empty;
  EXPECT_TRUE(empty.Empty());
  EXPECT_EQ(empty.View(), "");
  // Constructing from "" gives the same empty state as default construction.
  EXPECT_TRUE(Secret("").Empty());
}

TEST(Secret, MovingLeavesTheSourceEmptyAndKeepsTheBytesInPlace) {
  Secret a("first secret");
  const char* where = a.View().data();
  Secret b(std::move(a));
  EXPECT_TRUE(a.Empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_EQ(a.View(), "");
  EXPECT_EQ(b.View(), "first secret");
  // A move hands over the buffer itself, with the same address, so no second copy of the bytes
  // exists to be wiped.
  EXPECT_EQ(b.View().data(), where);  // the same buffer: no copy left behind to wipe

  Secret c("second");
  c = std::move(b);
  EXPECT_TRUE(b.Empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.View(), "first secret");
  EXPECT_EQ(c.View().data(), where);

  // Assigning a default Secret empties the target.
  c = Secret();
  EXPECT_TRUE(c.Empty());
}

// A fresh directory for each test, removed afterwards.
class SecretFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "credentials_test.XXXXXX";
    // mkdtemp overwrites the XXXXXX suffix in place, which is why the writable data() of the
    // string is passed.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string write(const std::string& name, const std::string& contents, mode_t mode = 0600) const {
    const std::string p = path(name);
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    // Binary mode keeps newlines as written.
    std::ofstream(p, std::ios::binary) << contents;
    EXPECT_EQ(chmod(p.c_str(), mode), 0) << p;
    return p;
  }

  std::string dir_;
};

// Error texts in the tables write the file's path as PATH.
std::string withPath(std::string text, const std::string& path) {
  // Only the first PATH is replaced; each error text holds one.
  if (auto at = text.find("PATH"); at != std::string::npos) text.replace(at, 4, path);
  return text;
}

TEST_F(SecretFile, ReadsTheWholeFileLessOneTrailingNewline) {
  struct Case {
    std::string name;
    std::string contents;
    std::string want;
  };
  const std::string max(MaxFileSize, 'x');
  // The two last cases sit at the limit: 4096 bytes with no newline, and 4095 bytes plus a newline
  // (4096 in all). Both are accepted.
  const Case cases[] = {
      {"trailing LF removed", "s3cret\n", "s3cret"},
      {"trailing CRLF removed", "s3cret\r\n", "s3cret"},
      {"no newline", "s3cret", "s3cret"},
      {"of two LFs only one removed", "s3cret\n\n", "s3cret\n"},
      {"of two CRLFs only one removed", "s3cret\r\n\r\n", "s3cret\r\n"},
      {"LF before a final CRLF kept", "s3cret\n\r\n", "s3cret\n"},
      {"CR alone kept", "s3cret\r", "s3cret\r"},
      {"LF then CR kept", "s3cret\n\r", "s3cret\n\r"},
      {"no other trimming", "  two words\tand\nlines  \n", "  two words\tand\nlines  "},
      {"a newline alone left over is the secret", "\n\n", "\n"},
      {"NUL and high bytes kept", std::string("a\0b\xff\n", 5), std::string("a\0b\xff", 4)},
      {"UTF-8 kept", "p\xc3\xa4sswort\n", "p\xc3\xa4sswort"},
      {"exactly the largest size", max, max},
      {"the largest size with the newline counted", max.substr(1) + "\n", max.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("pw", c.contents);
    auto got = ReadSecretFile(FileKind::Password, p);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->View(), c.want);
  }
}

TEST_F(SecretFile, RefusesEmptyLargeAndUnreadableFiles) {
  const std::string regular = write("regular", "s3cret\n");
  struct Case {
    std::string name;
    FileKind kind;
    std::optional<std::string> contents;  // nullopt: nothing is created at the path
    std::string path;                     // the path read, when not the created file
    std::string wantError;
  };
  const std::string max(MaxFileSize, 'x');
  const Case cases[] = {
      {"empty", FileKind::Password, "", "", "password file PATH is empty"},
      {"LF alone", FileKind::Password, "\n", "", "password file PATH is empty"},
      {"CRLF alone", FileKind::Password, "\r\n", "", "password file PATH is empty"},
      {"one byte over", FileKind::Password, max + "x", "", "password file PATH is larger than 4096 bytes"},
      {"over only by the newline", FileKind::Password, max + "\n", "", "password file PATH is larger than 4096 bytes"},
      {"far over", FileKind::Password, std::string(1 << 20, 'x'), "", "password file PATH is larger than 4096 bytes"},
      {"missing", FileKind::Password, std::nullopt, "", "read password file PATH: no such file or directory"},
      {"a directory", FileKind::Password, std::nullopt, dir_, "read password file PATH: is a directory"},
      {"below a regular file", FileKind::Password, std::nullopt, regular + "/pw",
       "read password file PATH: not a directory"},
      {"secret file, empty", FileKind::SharedSecret, "\n", "", "secret file PATH is empty"},
      {"secret file, too large", FileKind::SharedSecret, max + "x", "", "secret file PATH is larger than 4096 bytes"},
      {"secret file, missing", FileKind::SharedSecret, std::nullopt, "",
       "read secret file PATH: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's file is removed first, so a case with no contents finds nothing at the
    // path. The directory and below-a-file cases read their own path instead.
    std::string p = c.path.empty() ? path("case") : c.path;
    std::filesystem::remove(path("case"));
    if (c.contents) p = write("case", *c.contents);
    auto got = ReadSecretFile(c.kind, p);
    ASSERT_FALSE(got) << "read " << got->View().size() << " bytes";
    EXPECT_EQ(got.Err().Message(), withPath(c.wantError, p));
  }
}

// A pipe has no size to trust, so the limit must come from counting what was read.
TEST_F(SecretFile, ReadsPipesByCount) {
  struct Case {
    std::string name;
    std::string written;
    std::optional<std::string> want;
    std::string wantError;
  };
  const Case cases[] = {
      {"short", "from a pipe\n", "from a pipe", ""},
      {"too large", std::string(MaxFileSize + 100, 'x'), std::nullopt, "password file PATH is larger than 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    // Closing the write end lets the reader see end of file after the data.
    close(fds[1]);
    // Opening /proc/self/fd/N reaches the read end of the pipe through a path.
    const std::string p = "/proc/self/fd/" + std::to_string(fds[0]);
    auto got = ReadSecretFile(FileKind::Password, p);
    close(fds[0]);
    if (c.want) {
      ASSERT_TRUE(got) << got.Err().Message();
      EXPECT_EQ(got->View(), *c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), withPath(c.wantError, p));
  }
}

TEST_F(SecretFile, TellsWhetherGroupOrOthersCanRead) {
  struct Case {
    std::string name;
    mode_t mode;
    bool want;
  };
  // Only modes with the others-read bit (0004) give true. Group read, as in 0640 or 0040, and
  // write-only bits all give false.
  const Case cases[] = {
      {"owner read-write", 0600, false},
      {"owner read only", 0400, false},
      {"owner all", 0700, false},
      {"no bits at all", 0000, false},
      {"group write only", 0620, false},
      {"others write only", 0602, false},
      {"group read: the way to hand it to a monitoring user", 0640, false},
      {"others read", 0604, true},
      {"world readable", 0644, true},
      {"group read only", 0040, false},
      {"group all, no owner bits", 0070, false},
      {"others read only", 0004, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = write("pw", "s3cret", c.mode);
    auto got = ReadableByOthers(FileKind::Password, p);
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(SecretFile, JudgesTheFileALinkPointsTo) {
  const std::string loose = write("loose", "s3cret", 0644);
  const std::string closed = write("closed", "s3cret", 0600);
  // Both links are made in the test directory, so TearDown removes them with everything else.
  ASSERT_EQ(symlink(loose.c_str(), path("to-open").c_str()), 0);
  ASSERT_EQ(symlink(closed.c_str(), path("to-closed").c_str()), 0);

  auto toOpen = ReadableByOthers(FileKind::Password, path("to-open"));
  ASSERT_TRUE(toOpen) << toOpen.Err().Message();
  EXPECT_TRUE(*toOpen);
  auto toClosed = ReadableByOthers(FileKind::Password, path("to-closed"));  // the link itself is 0777
  ASSERT_TRUE(toClosed) << toClosed.Err().Message();
  EXPECT_FALSE(*toClosed);
}

TEST_F(SecretFile, PermissionCheckErrorsAndWarning) {
  struct Case {
    std::string name;
    FileKind kind;
    std::string wantError;
  };
  const Case cases[] = {
      {"password file", FileKind::Password, "check permissions of password file PATH: no such file or directory"},
      {"secret file", FileKind::SharedSecret, "check permissions of secret file PATH: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = path("missing");
    auto got = ReadableByOthers(c.kind, p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), withPath(c.wantError, p));
  }

  // The warning text is built from fileName plus a fixed suffix, with no file access.
  EXPECT_EQ(ReadableWarning(FileKind::Password, "/etc/quorvane/pw"),
            "password file /etc/quorvane/pw is readable by others");
  EXPECT_EQ(ReadableWarning(FileKind::SharedSecret, "/etc/quorvane/secret"),
            "secret file /etc/quorvane/secret is readable by others");
}

// Turns an optional Secret into an optional string so that EXPECT_EQ can compare and print it.
std::optional<std::string> bytesOf(const std::optional<Secret>& s) {
  if (!s) return std::nullopt;
  return std::string(s->View());
}

TEST(ReadEnvironment, TakesBothVariablesAsGiven) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<std::string> wantPassword;
    std::optional<std::string> wantSecret;
  };
  const Case cases[] = {
      {"neither set", {}, std::nullopt, std::nullopt},
      {"password only", {{"QUORVANE_PASSWORD", "pw"}}, "pw", std::nullopt},
      {"secret only", {{"QUORVANE_SECRET", "shared"}}, std::nullopt, "shared"},
      {"both", {{"QUORVANE_PASSWORD", "pw"}, {"QUORVANE_SECRET", "shared"}}, "pw", "shared"},
      {"no trimming",
       {{"QUORVANE_PASSWORD", " pw with spaces \n"}, {"QUORVANE_SECRET", "\tshared\r\n"}},
       " pw with spaces \n",
       "\tshared\r\n"},
      {"a newline alone is a value", {{"QUORVANE_PASSWORD", "\n"}}, "\n", std::nullopt},
      {"empty counts as unset", {{"QUORVANE_PASSWORD", ""}, {"QUORVANE_SECRET", ""}}, std::nullopt, std::nullopt},
      {"other names ignored",
       {{"QUORVANE_PASS", "a"}, {"quorvane_password", "b"}, {"QUORVANE_SECRET_FILE", "c"}, {"TURN_SECRET", "d"}},
       std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // The lookup records every name asked for and answers from the case's map, or returns nullptr
    // as getenv does for an unset variable.
    auto got = ReadEnvironment([&](const char* name) -> const char* {
      asked.emplace_back(name);
      auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    });
    // Exactly two lookups happen, in the order password then secret, so names in the map such as
    // look-alikes are never consulted.
    EXPECT_EQ(asked, (std::vector<std::string>{"QUORVANE_PASSWORD", "QUORVANE_SECRET"}));
    EXPECT_EQ(bytesOf(got.password), c.wantPassword);
    EXPECT_EQ(bytesOf(got.sharedSecret), c.wantSecret);
  }
}

std::string repeat(const std::string& s, int times) {
  std::string out;
  for (int i = 0; i < times; i++) out += s;
  return out;
}

// duration_cast to the clock's tick truncates any finer part. Every value used here is a whole
// number of ticks.
system_clock::time_point unixTime(std::chrono::nanoseconds sinceEpoch) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(sinceEpoch));
}

// Each password was worked out apart from this code, on the command line:
//   printf %s "$username" | openssl dgst -sha1 -hmac "$secret" -binary | base64
TEST(NewRESTCredentials, DerivesUsernameAndPassword) {
  struct Case {
    std::string name;
    std::string secret;
    std::string user;
    std::chrono::nanoseconds now;             // since 1970
    std::optional<std::chrono::seconds> ttl;  // nullopt: the default
    std::optional<std::string> separator;     // nullopt: the default
    std::string wantUsername;
    std::string wantPassword;
    std::int64_t wantExpiry;
  };
  const std::string s = "north-ridge-secret";
  // Expiry examples: 1700000000 + 3600 = 1700003600. With 1700000000.999999999 the fraction is
  // dropped, so adding 600 gives 1700000600, not 1700000601. -1 + 1 gives 0, the earliest expiry
  // allowed. 2147483647 + 86400 = 2147570047, past the signed 32-bit range.
  const Case cases[] = {
      {"defaults", s, "alice", 1700000000s, {}, {}, "1700086400:alice", "uIS1Hg+W4hJ7O6uR89ecE9KOXc4=", 1700086400},
      {"empty user: the expiry alone",
       s,
       "",
       1700000000s,
       {},
       {},
       "1700086400",
       "bRftF8oDBh0oUT22Du0hzIg01ys=",
       1700086400},
      {"one hour, dash", s, "bob@example.org", 1700000000s, 3600s, "-", "1700003600-bob@example.org",
       "L9ILgtJKlzXpKfrX5tzOnTgCqlU=", 1700003600},
      {"part of a second dropped, not rounded", s, "carol", 1700000000s + 999999999ns, 600s, ":", "1700000600:carol",
       "Bj+BcB3uiIcK06PT/mI3ZpJO2+g=", 1700000600},
      {"user holding the separator", s, "dave:ops", 1700000000s, 86400s, ":", "1700086400:dave:ops",
       "2FJpcicpcSjIn5go+NOF8hqL0ic=", 1700086400},
      {"two-character separator", s, "erin", 1700000000s, 60s, "::", "1700000060::erin",
       "iteE8Gz1JTqeMBucX8/+nRk4nO8=", 1700000060},
      {"secret longer than a SHA-1 block",
       repeat("0123456789", 10),
       "alice",
       1700000000s,
       {},
       {},
       "1700086400:alice",
       "vjlizwBtwUJKFJdBGIedmVvmcRY=",
       1700086400},
      {"UTF-8 secret and user",
       "p\xc3\xa4ssw\xc3\xb6rd with spaces",
       "zo\xc3\xab",
       1700000000s,
       {},
       {},
       "1700086400:zo\xc3\xab",
       "m0jYg+ZdcxogdMaacGu/j9fiLCA=",
       1700086400},
      {"zero ttl: expires now",
       s,
       "alice",
       1700000000s,
       0s,
       {},
       "1700000000:alice",
       "LMlzy4O7fgpfsGRH7CJZinJ/3R4=",
       1700000000},
      {"negative ttl: already expired",
       s,
       "alice",
       1700000000s,
       -60s,
       {},
       "1699999940:alice",
       "w0VYiz981Gm5N8zNpsvLoe9YJnU=",
       1699999940},
      {"expiry at 1970 itself", s, "alice", -1s, 1s, {}, "0:alice", "Q8reiKATjG956W6aiI+P9LPBgMQ=", 0},
      {"past 32-bit time",
       s,
       "alice",
       2147483647s,
       {},
       {},
       "2147570047:alice",
       "Vm1lRQoAPxKFZ6oEU8oPzll89pU=",
       2147570047},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Secret secret(c.secret);
    // The nested choice calls the three-argument or four-argument form when the case leaves ttl or
    // separator unset, so the default arguments themselves are exercised.
    auto got = c.ttl ? c.separator ? NewRESTCredentials(secret, c.user, unixTime(c.now), *c.ttl, *c.separator)
                                   : NewRESTCredentials(secret, c.user, unixTime(c.now), *c.ttl)
                     : NewRESTCredentials(secret, c.user, unixTime(c.now));
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->username, c.wantUsername);
    EXPECT_EQ(got->password.View(), c.wantPassword);
    EXPECT_EQ(got->expiry.time_since_epoch().count(), c.wantExpiry);
  }
}

TEST(NewRESTCredentials, RefusesWhatCannotMakeACredential) {
  struct Case {
    std::string name;
    std::string secret;
    std::chrono::nanoseconds now;  // since 1970
    std::chrono::seconds ttl;
    std::string separator;
    std::string wantError;
  };
  // Each error case: 1700000000 - 1700000001 = -1, which is refused. -500 ms floors to -1 s, and
  // adding 0 leaves it at -1. seconds::max added to now overflows, which is caught before any
  // result is kept.
  const Case cases[] = {
      {"empty secret", "", 1700000000s, 86400s, ":", "shared secret is empty"},
      {"empty separator", "north-ridge-secret", 1700000000s, 86400s, "", "separator is empty"},
      {"expiry before 1970", "north-ridge-secret", 1700000000s, -1700000001s, ":", "expiry out of range"},
      {"half a second before 1970 is the second before", "north-ridge-secret", -500ms, 0s, ":", "expiry out of range"},
      {"ttl overflowing", "north-ridge-secret", 1700000000s, std::chrono::seconds::max(), ":", "expiry out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case passes the user "alice", so only the secret, the time, the ttl and the separator
    // vary.
    auto got = NewRESTCredentials(Secret(c.secret), "alice", unixTime(c.now), c.ttl, c.separator);
    ASSERT_FALSE(got) << "username " << got->username;
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

}  // namespace
}  // namespace credentials
