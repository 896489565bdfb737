// Tests of the form streamed from an open file: the same bytes as the form in memory, rewinding,
// and a file that fails to read or changes size while it is sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "form/form.h"
#include "form/streamtest.h"

namespace form {
namespace {

using streamtest::Pattern;
using streamtest::ReadAll;
using streamtest::TempFile;

// The same form built both ways: in memory with `content`, and as a stream over `fd`.
struct Forms {
  std::string memory;
  Stream stream;
};
Forms Build(const std::string& content, int fd, const std::string& filename = "app.apk") {
  Forms f;
  Writer w = New();
  Writer m;
  m.boundary = w.boundary;
  CreateFormFile(w, "file", filename);
  CreateFormFile(m, "file", filename);
  std::string err;
  EXPECT_TRUE(StartStream(w, fd, &f.stream, &err)) << err;
  m.buf += content;
  for (Writer* x : {&w, &m}) {
    WriteField(*x, "type", "standard");
    WriteField(*x, "configID", "0");
    Close(*x);
  }
  EndStream(w, &f.stream);
  f.memory = m.buf;
  return f;
}

TEST(FormStream, SameBytesAsTheFormInMemoryAtEveryPieceBoundary) {
  // Head length, read size and file size chosen so that reads end just before, on and just after
  // the edges between the head, the file and the text parts.
  for (size_t chunk : {1, 7, 4096, 256 * 1024}) {
    Forms probe = Build("", TempFile("").fd);
    size_t head = probe.stream.head.size();
    std::vector<size_t> sizes = {0, 1, 2, chunk - 1, chunk, chunk + 1};
    for (size_t k : {1, 2, 3}) {
      for (long d : {-1, 0, 1}) {
        long f = long(k * chunk) - long(head) + d;
        if (f >= 0) sizes.push_back(size_t(f));
      }
    }
    for (size_t size : sizes) {
      if (chunk == 1 && size > 5000) continue;  // byte by byte stays quick
      std::string content = Pattern(size);
      TempFile file(content);
      Forms f = Build(content, file.fd);
      EXPECT_EQ(Length(f.stream), int64_t(f.memory.size()));
      std::string got, err;
      ASSERT_TRUE(ReadAll(f.stream, chunk, &got, &err)) << err << " chunk " << chunk << " size " << size;
      EXPECT_TRUE(got == f.memory) << "chunk " << chunk << " size " << size;
    }
  }
}

TEST(FormStream, FileNameEncodingMatchesTheFormInMemory) {
  TempFile file("x");
  Forms f = Build("x", file.fd, "a\"b\r\nc\\.apk");
  std::string got, err;
  ASSERT_TRUE(ReadAll(f.stream, 64, &got, &err)) << err;
  EXPECT_EQ(got, f.memory);
  EXPECT_NE(got.find("filename=\"a%22b%0D%0Ac\\\\.apk\"\r\n"), std::string::npos) << got;
}

TEST(FormStream, RewindsToAnyOffset) {
  std::string content = Pattern(300000);
  TempFile file(content);
  Forms f = Build(content, file.fd);
  const int64_t head = int64_t(f.stream.head.size()), len = Length(f.stream);
  const int64_t file_end = head + int64_t(content.size());
  for (int64_t read_first : {int64_t(0), head / 2, head + 70000, len}) {
    for (int64_t to : {int64_t(0), int64_t(1), head - 1, head, head + 1, head + 123457, file_end - 1, file_end,
                       file_end + 5, len - 1, len}) {
      ASSERT_TRUE(Seek(f.stream, 0));
      std::vector<char> buf(size_t(read_first) + 1);
      size_t n = 0;
      std::string err;
      ASSERT_TRUE(Read(f.stream, buf.data(), size_t(read_first), &n, &err)) << err;
      ASSERT_EQ(int64_t(n), read_first);
      ASSERT_TRUE(Seek(f.stream, to)) << to;
      std::string got;
      ASSERT_TRUE(ReadAll(f.stream, 65536, &got, &err)) << err;
      EXPECT_TRUE(got == f.memory.substr(size_t(to))) << "read " << read_first << " then back to " << to;
    }
  }
  EXPECT_FALSE(Seek(f.stream, -1));
  EXPECT_FALSE(Seek(f.stream, len + 1));
}

TEST(FormStream, ReadErrorFailsTheRead) {
  std::string content = Pattern(200000);
  TempFile file(content);
  Forms f = Build(content, file.fd);
  std::vector<char> buf(65536);
  size_t n = 0;
  std::string err;
  ASSERT_TRUE(Read(f.stream, buf.data(), buf.size(), &n, &err)) << err;
  // The descriptor now names a directory: every further read of it fails.
  int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  ASSERT_EQ(dup2(dir, file.fd), file.fd);
  close(dir);
  EXPECT_FALSE(Read(f.stream, buf.data(), buf.size(), &n, &err));
  EXPECT_EQ(err, "is a directory");
}

TEST(FormStream, ChangedSizeFailsTheRead) {
  const std::string content = Pattern(200000);
  struct Case {
    const char* what;
    long read_first;  // form bytes read before the file changes; -1: up to the file's end
    long new_size;
    std::string want;
  } cases[] = {
      {"cut below what was read", 100000, 50000, "200000 bytes when opened, 50000 now"},
      {"cut above what was read", 100000, 150000, "200000 bytes when opened, 150000 now"},
      {"cut to nothing", 0, 0, "200000 bytes when opened, 0 now"},
      {"grown while read", 100000, 200001, "200000 bytes when opened, 200001 now"},
      {"grown once wholly read", -1, 300000, "200000 bytes when opened, 300000 now"},
  };
  for (const Case& c : cases) {
    TempFile file(content);
    Forms f = Build(content, file.fd);
    const size_t file_end = f.stream.head.size() + content.size();
    const size_t first = c.read_first < 0 ? file_end : size_t(c.read_first);
    std::vector<char> buf(f.memory.size());
    size_t n = 0;
    std::string err;
    ASSERT_TRUE(Read(f.stream, buf.data(), first, &n, &err)) << err;
    ASSERT_EQ(n, first);
    ASSERT_EQ(ftruncate(file.fd, c.new_size), 0);
    // The form never goes past the file part: no closing boundary follows a file of another length.
    std::string got;
    EXPECT_FALSE(ReadAll(f.stream, 4096, &got, &err)) << c.what;
    EXPECT_EQ(err, "the file changed size while it was sent: " + c.want) << c.what;
    EXPECT_LE(first + got.size(), file_end) << c.what;
  }
}

// A file that holds more than its size says (under /proc the size is 0) is not sent cut at that
// size: the form stops where the file part would end.
TEST(FormStream, FileHoldingMoreThanItsSizeFailsTheRead) {
  int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  Forms f = Build("", fd);
  ASSERT_EQ(f.stream.size, 0);
  std::string got, err;
  EXPECT_FALSE(ReadAll(f.stream, 4096, &got, &err));
  EXPECT_EQ(err, "the file changed while it was sent: it yields more bytes than its size of 0 bytes");
  EXPECT_EQ(f.stream.fault, Fault::kChanged);
  EXPECT_LE(got.size(), f.stream.head.size());
  close(fd);
}

}  // namespace
}  // namespace form
