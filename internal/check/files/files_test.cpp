#include "internal/check/files/files.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

// None of these may make a read wait: a named pipe without a writer would block its open, and
// one with a writer that never writes its read.
TEST(ReadInto, RefusesFilesThatAreNotRegular) {
  char dir[] = "/tmp/quorvane-files-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string sock = std::string(dir) + "/sock";
  const int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  sock.copy(un.sun_path, sizeof un.sun_path - 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&un), sizeof un), 0);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const struct {
    std::string path;
    std::string_view want;
  } cases[] = {
      {fifo, NotRegularFIFO},
      {"/dev/fd/" + std::to_string(fds[0]), NotRegularFIFO},
      {"/dev/null", NotRegularDevice},
      {sock, NotRegularSocket},
      {"/", NotRegularDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<char> buf(8);
    auto got = ReadInto(c.path, buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.Err().Message(), c.want);
  }
  close(fds[0]);
  close(fds[1]);
  close(listener);
  std::remove(sock.c_str());
  std::remove(fifo.c_str());
  rmdir(dir);
}

TEST(ReadInto, FailsWithTheSystemsText) {
  std::vector<char> buf(4);
  auto missing = ReadInto("/nonexistent/quorvane-files", buf);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.Err().Message(), "no such file or directory");
}

}  // namespace
}  // namespace files
