// Tests of the stream sealed with its file's digest: the text after the file made from the digest
// taken as the file went out, kept whole through a rewind, and the fault named when it fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "form/form.h"
#include "form/streamtest.h"
#include "utils/utils.h"

namespace form {
namespace {

using streamtest::Pattern;
using streamtest::ReadAll;
using streamtest::TempFile;

// A form whose text after the file carries the file's digest, built both ways: in memory with
// the digest known beforehand, and as a stream that makes the digest while the file is read.
struct Sealed {
  std::string memory;
  Stream stream;
  int seals = 0;  // how often the stream asked for its tail
};
std::unique_ptr<Sealed> BuildSealed(const std::string& content, int fd) {
  auto f = std::make_unique<Sealed>();
  std::string md5, err;
  EXPECT_TRUE(utils::Md5WithBytes(content, &md5, &err));
  Writer m = New();
  Writer w;
  w.boundary = m.boundary;
  auto fields = [](Writer& x, const std::string& digest) {
    WriteField(x, "type", "standard");
    WriteField(x, "sign", "signed " + digest);
    WriteField(x, "configID", "0");
    Close(x);
  };
  CreateFormFile(m, "file", "app.apk");
  m.buf += content;
  fields(m, md5);
  f->memory = m.buf;
  CreateFormFile(w, "file", "app.apk");
  EXPECT_TRUE(StartStream(w, fd, &f->stream, &err)) << err;
  Sealed* raw = f.get();
  EXPECT_TRUE(SealWithDigest(&f->stream,
                             [raw, w, fields](const std::string& digest, std::string* tail, std::string*) mutable {
                               ++raw->seals;
                               fields(w, digest);
                               *tail = w.buf;
                               return true;
                             },
                             &err))
      << err;
  return f;
}

// The sign field comes after the file: filled in from the digest made while the file went out,
// the stream gives the same bytes as the form built with the digest known, for any piece size,
// and an empty file too.
TEST(SealedStream, SignFilledAfterTheFileMatchesTheFormInMemory) {
  for (size_t chunk : {size_t(1), size_t(4096), size_t(256 * 1024)}) {
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(300000)}) {
      if (chunk == 1 && size > 5000) continue;
      std::string content = Pattern(size);
      TempFile file(content);
      auto f = BuildSealed(content, file.fd);
      std::string got, err;
      ASSERT_TRUE(ReadAll(f->stream, chunk, &got, &err)) << err << " chunk " << chunk << " size " << size;
      EXPECT_TRUE(got == f->memory) << "chunk " << chunk << " size " << size;
      EXPECT_EQ(Length(f->stream), int64_t(f->memory.size()));
      std::string md5;
      ASSERT_TRUE(utils::Md5WithBytes(content, &md5, &err));
      EXPECT_EQ(f->stream.md5, md5);
      EXPECT_EQ(f->seals, 1);
    }
  }
}

// Sent again from the start (a redirect), before or after the file was wholly read: the same
// bytes, the digest of the file once, the tail made once.
TEST(SealedStream, RewindKeepsTheDigestWhole) {
  const std::string content = Pattern(300000);
  for (bool whole_first : {false, true}) {
    TempFile file(content);
    auto f = BuildSealed(content, file.fd);
    const size_t first = whole_first ? f->memory.size() : f->stream.head.size() + 123457;
    std::vector<char> buf(first);
    size_t n = 0;
    std::string err;
    ASSERT_TRUE(Read(f->stream, buf.data(), first, &n, &err)) << err;
    ASSERT_EQ(n, first);
    // Past what was digested the stream cannot jump: those bytes would be missing from the digest.
    if (!whole_first) {
      EXPECT_FALSE(Seek(f->stream, int64_t(first) + 1));
    }
    ASSERT_TRUE(Seek(f->stream, 0));
    std::string got;
    ASSERT_TRUE(ReadAll(f->stream, 65536, &got, &err)) << err;
    EXPECT_TRUE(got == f->memory) << whole_first;
    EXPECT_EQ(f->seals, 1);
  }
}

// What stops a stream says why: a file that cannot be read, one of another size, a tail that
// cannot be made. Nothing after the file goes out then.
TEST(SealedStream, FailuresNameTheirFault) {
  const std::string content = Pattern(200000);
  struct Case {
    const char* what;
    std::function<void(Sealed&, int fd)> spoil;
    Fault want;
  } cases[] = {
      {"read error", [](Sealed&, int fd) {
         int dir = open("/tmp", O_RDONLY | O_DIRECTORY);
         ASSERT_GE(dir, 0);
         ASSERT_EQ(dup2(dir, fd), fd);
         close(dir);
       }, Fault::kRead},
      {"cut", [](Sealed&, int fd) { ASSERT_EQ(ftruncate(fd, 1000), 0); }, Fault::kChanged},
      {"tail refused", [](Sealed& f, int) {
         f.stream.seal = [](const std::string&, std::string*, std::string* err) {
           *err = "no signature";
           return false;
         };
       }, Fault::kDigest},
  };
  for (const Case& c : cases) {
    TempFile file(content);
    auto f = BuildSealed(content, file.fd);
    std::vector<char> buf(65536);
    size_t n = 0;
    std::string err, got;
    ASSERT_TRUE(Read(f->stream, buf.data(), buf.size(), &n, &err)) << err;
    c.spoil(*f, file.fd);
    EXPECT_FALSE(ReadAll(f->stream, 65536, &got, &err)) << c.what;
    EXPECT_EQ(f->stream.fault, c.want) << c.what << ": " << err;
    EXPECT_TRUE(f->stream.md5.empty()) << c.what;
    EXPECT_LE(n + got.size(), f->stream.head.size() + content.size()) << c.what;
  }
}

}  // namespace
}  // namespace form
