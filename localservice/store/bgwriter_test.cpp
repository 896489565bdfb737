// Tests of the background writer: everything written and digested in order, a failed write
// reported, and an abandoned writer that stops its thread.
#include "store/bgwriter.h"

#include <gtest/gtest.h>

#include "testutil.h"

namespace ls {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string Pattern(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i * 31 + i / 251));
  return s;
}

TEST(BackgroundWriter, WritesAndDigestsEverythingInOrder) {
  struct Case {
    std::size_t total, piece, block, queued;
  };
  const Case cases[] = {{0, 1, 8, 1},      {1, 1, 8, 1},          {1000, 7, 8, 1},
                        {1000, 64, 8, 2},  {100000, 4096, 1000, 3}, {3 << 20, 4096, 1 << 20, 8},
                        {(3 << 20) + 5, 65536, 1 << 20, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    TempDir dir;
    std::string data = Pattern(c.total);
    FILE* f = std::fopen((dir / "out").c_str(), "wb");
    ASSERT_TRUE(f);
    PrefixMd5 digest;
    BackgroundWriter writer;
    writer.block_size = c.block;
    writer.max_queued = c.queued;
    StartWriter(writer, f, &digest);
    for (std::size_t at = 0; at < data.size(); at += c.piece) {
      WriterAdd(writer, data.data() + at, std::min(c.piece, data.size() - at));
    }
    EXPECT_TRUE(FinishWriter(writer));
    EXPECT_TRUE(FinishWriter(writer));  // twice is harmless
    std::fclose(f);
    EXPECT_EQ(ReadFile(dir / "out"), data);
    EXPECT_EQ(digest.size, data.size());
    EXPECT_EQ(digest.running.Hex(), Md5Hex(data));
  }
}

TEST(BackgroundWriter, ReportsAFailedWrite) {
  TempDir dir;
  WriteFile(dir / "ro", "");
  FILE* f = std::fopen((dir / "ro").c_str(), "rb");  // writes to it fail
  ASSERT_TRUE(f);
  PrefixMd5 digest;
  BackgroundWriter writer;
  writer.block_size = 16;
  StartWriter(writer, f, &digest);
  std::string data = Pattern(1000);
  WriterAdd(writer, data.data(), data.size());
  EXPECT_FALSE(FinishWriter(writer));
  std::fclose(f);
}

TEST(BackgroundWriter, AbandonedWriterStopsItsThread) {
  TempDir dir;
  FILE* f = std::fopen((dir / "out").c_str(), "wb");
  PrefixMd5 digest;
  {
    BackgroundWriter writer;
    StartWriter(writer, f, &digest);
    WriterAdd(writer, "abc", 3);
  }  // no FinishWriter: the destructor must still join
  std::fclose(f);
  EXPECT_EQ(ReadFile(dir / "out"), "abc");
}

}  // namespace
}  // namespace ls
