// Tests of the MD5 digests: known values, the digest of every recent prefix, and whole files.
#include "rules/md5.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "testutil.h"

namespace ls {
namespace {

using testing::Md5File;

TEST(Md5, KnownDigests) {
  EXPECT_EQ(Md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(Md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(Md5, PrefixStatesGiveTheDigestOfEveryRecentPrefix) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>(i * 7));
  PrefixMd5 digest;
  digest.step = 16;
  digest.window = 100;
  for (std::size_t at = 0; at < data.size(); at += 13) digest.Add(data.data() + at, std::min<std::size_t>(13, data.size() - at));
  EXPECT_EQ(digest.size, data.size());
  for (uint64_t offset : {999, 980, 950}) {
    uint64_t at = 0;
    auto state = digest.StateAt(offset, &at);
    ASSERT_TRUE(state) << offset;
    EXPECT_LE(at, offset);
    EXPECT_GT(at + 16 + 13, offset);  // the newest mark before the offset
    state->Add(data.data() + at, offset - at);
    EXPECT_EQ(state->Hex(), Md5Hex(data.substr(0, offset))) << offset;
  }
  uint64_t at = 0;
  EXPECT_FALSE(digest.StateAt(500, &at));  // dropped: older than the window
  EXPECT_EQ(digest.running.Clone()->Hex(), Md5Hex(data));
  EXPECT_EQ(digest.running.Hex(), Md5Hex(data));  // cloning left the running state alone

  PrefixMd5 empty;
  auto state = empty.StateAt(0, &at);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Hex(), Md5Hex(""));
}

TEST(Md5, WholeFiles) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", std::string(300000, 'q'));
  testing::WriteFile(dir / "empty", "");
  EXPECT_EQ(Md5File(dir / "f"), Md5Hex(std::string(300000, 'q')));
  EXPECT_EQ(Md5File(dir / "empty"), Md5Hex(""));
  EXPECT_EQ(Md5File(dir / "missing"), "");
}

}  // namespace
}  // namespace ls
