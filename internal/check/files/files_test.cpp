#include "internal/check/files/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace files {
namespace {

// A file of contents in a temporary directory, removed with this.
class TempFile {
 public:
  explicit TempFile(const std::string& contents) {
    char name[] = "/tmp/quorvane-files-XXXXXX";
    const int fd = mkstemp(name);
    path_ = name;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

TEST(ReadInto, ReadsUpToTheBuffersSize) {
  TempFile f("0123456789");
  std::vector<char> buf(11);
  auto got = ReadInto(f.Path(), buf);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(*got, 10u);
  EXPECT_EQ(std::string(buf.data(), *got), "0123456789");
  // A buffer one byte short of limit + 1 fills up: the caller's sign of a file too large.
  std::vector<char> small(5);
  got = ReadInto(f.Path(), small);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 5u);
}

TEST(ReadInto, ReadsAPipeByCount) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abc", 3), 3);
  close(fds[1]);
  std::vector<char> buf(8);
  auto got = ReadInto("/dev/fd/" + std::to_string(fds[0]), buf);
  close(fds[0]);
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(std::string(buf.data(), *got), "abc");
}

TEST(ReadInto, FailsWithTheSystemsText) {
  std::vector<char> buf(4);
  auto missing = ReadInto("/nonexistent/quorvane-files", buf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Message(), "no such file or directory");
  auto directory = ReadInto("/", buf);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.Err().Message(), "is a directory");
}

}  // namespace
}  // namespace files
