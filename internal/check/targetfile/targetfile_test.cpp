/*
 * Tests the targets file parser against tables of cases. Each success case passes a path and text
 * to Parse, and expectEntries compares the result with entries whose targets are written as URI
 * text. Each failure case checks the whole message, including the file and line prefix. The
 * ReadFile fixture gives every test its own temporary directory, so Read can be checked on real
 * files: relative credential paths are joined to that directory, and missing files, directories
 * and oversized files are reported.
 */
#include "internal/check/targetfile/targetfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace targetfile {
namespace {

// An entry as a table writes it: the URI stands for the target it parses to.
struct Want {
  std::string uri;
  int line;
  std::string user;
  std::string passwordFile;
  std::string secretFile;
};

// Checking the sizes with ASSERT first means the loop below never indexes past got. Each wanted
// URI is parsed again with targeturi::Parse, so the tables can name a target by its text while the
// comparison still uses Target's ==. Streaming original shows which target differed.
void expectEntries(const std::vector<Entry>& got, const std::vector<Want>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    auto target = targeturi::Parse(want[i].uri);
    ASSERT_TRUE(target) << target.Err().Message();
    EXPECT_EQ(got[i].target, *target) << got[i].target.original;
    EXPECT_EQ(got[i].line, want[i].line);
    EXPECT_EQ(got[i].user, want[i].user);
    EXPECT_EQ(got[i].passwordFile, want[i].passwordFile);
    EXPECT_EQ(got[i].secretFile, want[i].secretFile);
  }
}

// n bytes of comment lines, each of 4096 bytes with its "\n", the last one shorter.
std::string commentLines(size_t n) {
  std::string out;
  while (out.size() < n) {
    // Each chunk is at most MaxLineSize bytes including its "\n". For n = 4097 that gives a
    // 4096-byte line ("#", 4094 x's, "\n") and then a remainder of 1. A remainder of 1 becomes a
    // lone "\n", because "#" plus line-2 x's would need a negative count.
    const size_t line = std::min<size_t>(n - out.size(), MaxLineSize);
    out += line == 1 ? "\n" : "#" + std::string(line - 2, 'x') + "\n";
  }
  return out;
}

TEST(Parse, ReadsEntriesInFileOrder) {
  struct Case {
    std::string name;
    std::string path;
    std::string text;
    std::vector<Want> want;
  };
  // Every relative password-file or secret-file value in these cases is expected to be joined to
  // the part of this path up to its last "/".
  const std::string etc = "/etc/quorvane/targets.txt";
  // "turn:b.example user=" is 20 bytes, so longUser is 4076 bytes and the whole line is exactly
  // MaxLineSize once its "\r\n" is removed.
  const std::string longUser(MaxLineSize - std::string("turn:b.example user=").size(), 'u');
  // The largest-file case uses commentLines(MaxFileSize): 1048576 bytes make exactly 256 comment
  // lines of 4096 bytes, so the file sits right at the limit and yields no entries.
  const Case cases[] = {
      {"empty file", etc, "", {}},
      {"blank and comment lines only", etc, "\n  \t\n# all\n   # indented\n\t#\n", {}},
      {"bare URIs",
       etc,
       "stun:a.example\nturn:b.example:3479?transport=tcp\n",
       {{"stun:a.example", 1, "", "", ""}, {"turn:b.example:3479?transport=tcp", 2, "", "", ""}}},
      {"no final newline", etc, "stun:a.example", {{"stun:a.example", 1, "", "", ""}}},
      {"CRLF line ends",
       etc,
       "# fleet\r\nstun:a.example\r\n\r\nturn:b.example user=u password-file=pw\r\n",
       {{"stun:a.example", 2, "", "", ""}, {"turn:b.example", 4, "u", "/etc/quorvane/pw", ""}}},
      {"comments after whitespace, not inside a word",
       etc,
       "stun:a.example # primary\nturn:b.example\tuser=u secret-file=s#1\t# the second\n",
       {{"stun:a.example", 1, "", "", ""}, {"turn:b.example", 2, "u", "", "/etc/quorvane/s#1"}}},
      {"spaces and tabs around and between words",
       etc,
       "  \t turn:b.example \t user=alice\t\tsecret-file=/run/secret  \t\n",
       {{"turn:b.example", 1, "alice", "", "/run/secret"}}},
      {"keys in any order, relative paths joined as written",
       etc,
       "turn:b.example password-file=../pw user=bob\n",
       {{"turn:b.example", 1, "bob", "/etc/quorvane/../pw", ""}}},
      {"secret file without user",
       etc,
       "turn:b.example secret-file=sub/secret\n",
       {{"turn:b.example", 1, "", "", "/etc/quorvane/sub/secret"}}},
      {"user alone", etc, "turn:b.example user=carol\n", {{"turn:b.example", 1, "carol", "", ""}}},
      {"values keep later \"=\" and UTF-8",
       etc,
       "turn:b.example user=j\xc3\xb6rg=\xef\xbf\xbd password-file=p=w\n",
       {{"turn:b.example", 1, "j\xc3\xb6rg=\xef\xbf\xbd", "/etc/quorvane/p=w", ""}}},
      {"targets file in the working directory",
       "targets.txt",
       "turn:b.example user=u password-file=pw\n",
       {{"turn:b.example", 1, "u", "pw", ""}}},
      {"targets file in a relative directory",
       "conf/targets.txt",
       "turn:b.example user=u password-file=pw\n",
       {{"turn:b.example", 1, "u", "conf/pw", ""}}},
      {"targets file at the root",
       "/targets.txt",
       "turn:b.example secret-file=s\n",
       {{"turn:b.example", 1, "", "", "/s"}}},
      {"longest lines, CRLF not counted",
       etc,
       "#" + std::string(MaxLineSize - 1, 'x') + "\r\nturn:b.example user=" + longUser + "\r\n",
       {{"turn:b.example", 2, longUser, "", ""}}},
      {"largest file", etc, commentLines(MaxFileSize), {}},
  };
  // Each case runs under its own trace, so a failing ASSERT names the case before the loop stops.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.path, c.text);
    ASSERT_TRUE(got) << got.Err().Message();
    expectEntries(*got, c.want);
  }
}

TEST(Parse, NamesTheFileAndLineOfAnError) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantError;
  };
  const std::string at1 = "targets file /x/t.txt:1: ";
  // NUL cases pass an explicit length, since the char-pointer constructor would stop at the NUL.
  // In "turn:b.example user=a" the NUL is byte 22, counting from 1. The CR case has no final LF,
  // so its CR stays in the line and reaches the URI parser. "=u" gives an empty key, which matches
  // no known key. The too-long line is "#" plus 4096 x's, 4097 bytes.
  const Case cases[] = {
      {"unknown key", "turn:b.example user=u pasword-file=pw\n", at1 + "unknown key \"pasword-file\""},
      {"line counted past blank and comment lines", "stun:a.example\n\n# c\r\nturn:b.example pasword-file=pw\n",
       "targets file /x/t.txt:4: unknown key \"pasword-file\""},
      {"keys are lower case", "turn:b.example USER=u\n", at1 + "unknown key \"USER\""},
      {"empty key", "turn:b.example =u\n", at1 + "unknown key \"\""},
      {"control characters escaped", "turn:b.example \x1b[31m=u\n", at1 + "unknown key \"\\x1b[31m\""},
      {"word without \"=\"", "turn:b.example alice\n", at1 + "word \"alice\" is not key=value"},
      {"second URI", "stun:a.example stun:b.example\n", at1 + "word \"stun:b.example\" is not key=value"},
      {"empty value", "turn:b.example user= password-file=pw\n", at1 + "key \"user\" has no value"},
      {"user twice", "turn:b.example user=a user=b\n", at1 + "key \"user\" given twice"},
      {"secret file twice", "turn:b.example secret-file=a secret-file=a\n", at1 + "key \"secret-file\" given twice"},
      {"password and secret file", "turn:b.example user=u password-file=p secret-file=s\n",
       at1 + "password-file and secret-file exclude each other"},
      {"password file without user", "turn:b.example password-file=p\n", at1 + "password-file needs user"},
      {"bad URI", "example.org user=u\n",
       at1 + "invalid target \"example.org\": missing scheme: write stun:, stuns:, turn: or turns: before the host"},
      {"\"#\" inside a URI", "stun:a.example#x\n",
       at1 + "invalid target \"stun:a.example#x\": fragment \"#x\" is not allowed"},
      {"CR not before LF stays in the line", "stun:a.example\r",
       at1 + "invalid target \"stun:a.example\\r\": invalid character \"\\r\" in host \"a.example\\r\""},
      {"NUL byte", std::string("turn:b.example user=a\0b\n", 24), at1 + "NUL byte at column 22"},
      {"NUL byte in a comment", std::string("# \0\n", 4), at1 + "NUL byte at column 3"},
      {"invalid UTF-8", "turn:b.example user=j\xf6rg\n", at1 + "invalid UTF-8 at column 22"},
      {"overlong UTF-8", "# \xc0\xaf\n", at1 + "invalid UTF-8 at column 3"},
      {"line too long", "#" + std::string(MaxLineSize, 'x') + "\n", at1 + "line longer than 4096 bytes"},
      {"file too large", commentLines(MaxFileSize + 1), "targets file /x/t.txt is larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse("/x/t.txt", c.text);
    // got->size() is evaluated only when the assertion fails, which is when got holds entries.
    ASSERT_FALSE(got) << got->size() << " entries";
    EXPECT_EQ(got.Err().Message(), c.wantError);
  }
}

// A fresh directory for each test, removed afterwards.
class ReadFile : public ::testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in place in pattern's buffer, so after the call pattern
  // holds the name of the directory it created. A failed ASSERT in SetUp keeps the test body from
  // running.
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "targetfile_test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "mkdtemp " << pattern;
    dir = pattern;
  }
  // The error_code overload keeps a failed removal from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  std::string write(const std::string& name, const std::string& contents) const {
    const std::string p = dir + "/" + name;
    // The stream is a temporary, so it is closed and flushed at the end of this statement, before
    // the path is returned for reading.
    std::ofstream(p, std::ios::binary) << contents;
    return p;
  }

  std::string dir;
};

TEST_F(ReadFile, ParsesTheFileAndNamesItInErrors) {
  auto got = Read(write("targets.txt",
                        "# fleet\n"
                        "turn:a.example user=u password-file=pw\n"
                        "turn:b.example secret-file=/run/secret\n"
                        "turn:c.example secret-file=sub/secret\n"));
  ASSERT_TRUE(got) << got.Err().Message();
  expectEntries(*got, {{"turn:a.example", 2, "u", dir + "/pw", ""},
                       {"turn:b.example", 3, "", "", "/run/secret"},
                       {"turn:c.example", 4, "", "", dir + "/sub/secret"}});

  auto missing = Read(dir + "/missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Message(), "read targets file " + dir + "/missing.txt: no such file or directory");

  // Opening a directory fails inside the read, so the message carries the "read targets file"
  // prefix and the system's text.
  auto directory = Read(dir);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.Err().Message(), "read targets file " + dir + ": is a directory");

  // The file is twice the limit, but Read takes at most MaxFileSize+1 bytes. Parse then rejects
  // the size itself, which is why this message has no "read" prefix.
  const std::string large = write("large.txt", commentLines(2 * MaxFileSize));
  auto tooLarge = Read(large);
  ASSERT_FALSE(tooLarge);
  EXPECT_EQ(tooLarge.Err().Message(), "targets file " + large + " is larger than 1048576 bytes");
}

}  // namespace
}  // namespace targetfile
