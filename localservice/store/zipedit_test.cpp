// Tests of the protection of files: an entry added to an archive (checked with unzip), digests read
// back, trailers on other files, failures reported, single-entry archives, end record checks.
#include "store/zipedit.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "rules/md5.h"
#include "testutil.h"

namespace ls {
namespace {

using testing::Capture;
using testing::Md5File;
using testing::ProtectFile;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

bool HaveZipTools() { return std::system("command -v zip >/dev/null && command -v unzip >/dev/null") == 0; }

std::string Q(const std::string& s) { return "'" + s + "'"; }

// Entry names of an archive, one a line, as unzip lists them.
std::string Names(const std::string& archive) { return Capture("unzip -Z1 " + Q(archive)); }

bool ArchiveTestsClean(const std::string& archive) { return std::system(("unzip -tqq " + Q(archive)).c_str()) == 0; }

// An archive made by zip(1): a compressible text and a small binary, optionally with a comment.
std::string MakeArchive(const TempDir& dir, const std::string& comment) {
  WriteFile(dir / "classes.dex", std::string(5000, 'x') + "dex");
  WriteFile(dir / "res.bin", std::string("\x00\x01\x02\xff", 4));
  std::string archive = dir / "in.apk";
  std::string cmd = "cd " + Q(dir.path) + " && zip -q in.apk classes.dex res.bin";
  if (!comment.empty()) cmd = "cd " + Q(dir.path) + " && echo " + Q(comment) + " | zip -q -z in.apk classes.dex res.bin";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return archive;
}

TEST(ZipEdit, AddsAnEntryToAnArchive) {
  if (!HaveZipTools()) GTEST_SKIP() << "zip and unzip are needed";
  for (std::string comment : {"", "an archive comment"}) {
    SCOPED_TRACE(comment);
    TempDir dir;
    std::string in = MakeArchive(dir, comment);
    std::string out = dir / "out.apk";
    WriteOutcome w = ProtectFile(in, out, "assets/mark.txt", "marked\n");
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_TRUE(w.added_entry);
    EXPECT_EQ(Names(out), "classes.dex\nres.bin\nassets/mark.txt\n");
    EXPECT_TRUE(ArchiveTestsClean(out));
    EXPECT_EQ(Capture("unzip -p " + Q(out) + " assets/mark.txt"), "marked\n");
    EXPECT_EQ(Capture("unzip -p " + Q(out) + " classes.dex"), ReadFile(dir / "classes.dex"));
    EXPECT_EQ(Capture("unzip -p " + Q(out) + " res.bin"), ReadFile(dir / "res.bin"));
    EXPECT_EQ(w.md5, Md5File(out));
    EXPECT_EQ(w.size, ReadFile(out).size());
    EXPECT_NE(w.md5, Md5File(in));
    std::string result = ReadFile(out);
    ZipEnd end;
    ASSERT_TRUE(FindZipEnd(result.substr(result.size() - std::min<std::size_t>(result.size(), 200)), result.size(), &end));
    EXPECT_EQ(end.entries, 3u);
    EXPECT_EQ(end.comment.substr(0, comment.size()), comment);

    // A result can be protected again: one more entry each time.
    std::string again = dir / "again.apk";
    ASSERT_TRUE(ProtectFile(out, again, "assets/mark2.txt", "twice\n").added_entry);
    EXPECT_EQ(Names(again), "classes.dex\nres.bin\nassets/mark.txt\nassets/mark2.txt\n");
    EXPECT_TRUE(ArchiveTestsClean(again));
  }
}

TEST(ZipEdit, InPlaceDigestReadsBackWhenItsStatesAreGone) {
  if (!HaveZipTools()) GTEST_SKIP() << "zip and unzip are needed";
  TempDir dir;
  std::string in = MakeArchive(dir, "");
  std::string content = ReadFile(in);
  WriteOutcome reference = ProtectFile(in, dir / "reference.apk", "m.txt", "m");
  ASSERT_TRUE(reference.added_entry);
  struct Case {
    const char* what;
    uint64_t step, window;
  };
  const Case cases[] = {{"states kept up to the directory", 64, 1 << 20},
                        {"states dropped long before the end", 64, 64},
                        {"one state at the start only", 1 << 30, 1 << 30}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = dir / "inplace.apk";
    WriteFile(path, content);
    PrefixMd5 digest;
    digest.step = c.step;
    digest.window = c.window;
    for (std::size_t at = 0; at < content.size(); at += 100) {
      digest.Add(content.data() + at, std::min<std::size_t>(100, content.size() - at));
    }
    WriteOutcome w = ProtectInPlace(path, digest, "m.txt", "m");
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_EQ(ReadFile(path), ReadFile(dir / "reference.apk"));
    EXPECT_EQ(w.md5, reference.md5);
  }
  // A digest that did not see the whole file is refused rather than trusted.
  PrefixMd5 partial;
  partial.Add(content.data(), 10);
  EXPECT_FALSE(ProtectInPlace(in, partial, "m.txt", "m").ok);
}

TEST(ZipEdit, OtherFilesGetATrailer) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
  };
  std::string truncated_zip = std::string("PK\x03\x04", 4) + std::string(100, '\x01');
  const Case cases[] = {
      {"plain bytes", "not an archive at all"},
      {"empty file", ""},
      {"zip magic without an end record", truncated_zip},
      {"end record whose directory is not there",
       std::string("PK\x03\x04", 4) + std::string(10, 'z') +
           std::string("PK\x05\x06\0\0\0\0\x01\0\x01\0\x2e\0\0\0\x00\0\0\0\0\0", 22)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(dir / "in", c.content);
    WriteOutcome w = ProtectFile(dir / "in", dir / "out", "assets/mark.txt", "TRAILER");
    ASSERT_TRUE(w.ok) << w.error;
    EXPECT_FALSE(w.added_entry);
    EXPECT_EQ(ReadFile(dir / "out"), c.content + "TRAILER");
    EXPECT_EQ(w.md5, Md5Hex(c.content + "TRAILER"));
  }
}

TEST(ZipEdit, FailuresAreReported) {
  TempDir dir;
  WriteOutcome w = ProtectFile(dir / "missing", dir / "out", "a", "b");
  EXPECT_FALSE(w.ok);
  EXPECT_FALSE(w.error.empty());
  WriteFile(dir / "in", "x");
  w = ProtectFile(dir / "in", dir / "no-such-dir/out", "a", "b");
  EXPECT_FALSE(w.ok);
  EXPECT_FALSE(WriteSingleEntryZip(dir / "no-such-dir/key.zip", "key.txt", "k").ok);
}

TEST(ZipEdit, SingleEntryArchive) {
  if (!HaveZipTools()) GTEST_SKIP() << "unzip is needed";
  TempDir dir;
  std::string path = dir / "key.zip";
  WriteOutcome w = WriteSingleEntryZip(path, "key.txt", "00112233445566778899aabbccddeeff\n");
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(Names(path), "key.txt\n");
  EXPECT_TRUE(ArchiveTestsClean(path));
  EXPECT_EQ(Capture("unzip -p " + Q(path) + " key.txt"), "00112233445566778899aabbccddeeff\n");
  EXPECT_EQ(w.md5, Md5File(path));
  // The archive this code writes can itself be extended.
  ASSERT_TRUE(ProtectFile(path, dir / "more.zip", "b.txt", "b").added_entry);
  EXPECT_EQ(Names(dir / "more.zip"), "key.txt\nb.txt\n");
}

// An end record with the given fields, followed by `comment`.
std::string EndRecordBytes(uint16_t disk, uint16_t entries, uint32_t cd_size, uint32_t cd_offset,
                           const std::string& comment, int comment_len = -1) {
  std::string s = std::string("PK\x05\x06", 4);
  auto put16 = [&](uint32_t v) {
    s.push_back(static_cast<char>(v & 0xff));
    s.push_back(static_cast<char>((v >> 8) & 0xff));
  };
  put16(disk);
  put16(0);
  put16(entries);
  put16(entries);
  put16(cd_size & 0xffff);
  put16(cd_size >> 16);
  put16(cd_offset & 0xffff);
  put16(cd_offset >> 16);
  put16(comment_len < 0 ? comment.size() : static_cast<uint32_t>(comment_len));
  return s + comment;
}

TEST(ZipEdit, EndRecordChecks) {
  struct Case {
    const char* what;
    std::string tail;
    uint64_t file_size;  // 0: the tail is the whole file
    bool found;
    uint32_t entries;
  };
  const std::string dir46(46, 'c');
  const Case cases[] = {
      {"plain", dir46 + EndRecordBytes(0, 1, 46, 0, ""), 0, true, 1},
      {"with comment", dir46 + EndRecordBytes(0, 1, 46, 0, "hello"), 0, true, 1},
      {"signature inside the comment is skipped",
       dir46 + EndRecordBytes(0, 1, 46, 0, EndRecordBytes(0, 9, 0, 0, "")), 0, true, 1},
      {"directory offset within a longer file", dir46 + EndRecordBytes(0, 1, 46, 1000, ""), 1046 + 22, true, 1},
      {"comment length beyond the end", dir46 + EndRecordBytes(0, 1, 46, 0, "ab", 5), 0, false, 0},
      {"several disks", dir46 + EndRecordBytes(1, 1, 46, 0, ""), 0, false, 0},
      {"zip64 entry count", dir46 + EndRecordBytes(0, 0xffff, 46, 0, ""), 0, false, 0},
      {"zip64 offset", dir46 + EndRecordBytes(0, 1, 46, 0xffffffff, ""), 0, false, 0},
      {"gap before the record", dir46 + "gap" + EndRecordBytes(0, 1, 46, 0, ""), 0, false, 0},
      {"directory too small for its entries", dir46 + EndRecordBytes(0, 2, 46, 0, ""), 0, false, 0},
      {"too short", "PK\x05\x06", 0, false, 0},
      {"no record", std::string(100, 'x'), 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipEnd end;
    uint64_t size = c.file_size ? c.file_size : c.tail.size();
    EXPECT_EQ(FindZipEnd(c.tail, size, &end), c.found);
    if (c.found) {
      EXPECT_EQ(end.entries, c.entries);
    }
  }
}

}  // namespace
}  // namespace ls
