// "Protection" of an uploaded file in place: a zip archive gets one more stored entry before its
// central directory, any other file a trailer; key packages written as single-entry archives.
#include "store/zipedit.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "rules/md5.h"
#include "store/datadir.h"

namespace ls {
namespace {

constexpr uint32_t kLocalSig = 0x04034b50;
constexpr uint32_t kCentralSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr uint32_t kMaxDirectoryInMemory = 64u << 20;
// A fixed timestamp (2024-01-01 00:00) keeps the added entry reproducible.
constexpr uint16_t kDosTime = 0;
constexpr uint16_t kDosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;

using File = std::unique_ptr<FILE, int (*)(FILE*)>;

File Open(const std::string& path, const char* mode) { return File(std::fopen(path.c_str(), mode), &std::fclose); }

uint16_t Get16(std::string_view s, std::size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(s[at]) | static_cast<unsigned char>(s[at + 1]) << 8);
}

uint32_t Get32(std::string_view s, std::size_t at) {
  return static_cast<uint32_t>(Get16(s, at)) | static_cast<uint32_t>(Get16(s, at + 2)) << 16;
}

void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v & 0xffff));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// Reads `n` bytes from `in` at its position into `take`, 1 MiB at a time; false when short.
template <typename Take>
bool ReadBytes(FILE* in, uint64_t n, Take take) {
  std::vector<char> buf(std::min<uint64_t>(n, 1 << 20));
  while (n > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(n, buf.size()));
    if (std::fread(buf.data(), 1, want, in) != want) return false;
    take(buf.data(), want);
    n -= want;
  }
  return true;
}

struct Entry {
  std::string_view name;
  std::string_view data;
  uint32_t crc = 0;
};

Entry MakeEntry(std::string_view name, std::string_view data) {
  Entry e{name, data, 0};
  e.crc = static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
  return e;
}

std::string LocalHeader(const Entry& e) {
  std::string h;
  Put32(h, kLocalSig);
  Put16(h, 10);  // version needed: stored data
  Put16(h, 0);   // flags
  Put16(h, 0);   // method: stored
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, e.crc);
  Put32(h, static_cast<uint32_t>(e.data.size()));
  Put32(h, static_cast<uint32_t>(e.data.size()));
  Put16(h, static_cast<uint16_t>(e.name.size()));
  Put16(h, 0);  // extra length
  h.append(e.name);
  return h;
}

std::string CentralHeader(const Entry& e, uint32_t local_offset) {
  std::string h;
  Put32(h, kCentralSig);
  Put16(h, 0x031e);  // made by: Unix, zip 3.0, so the mode below is read
  Put16(h, 10);
  Put16(h, 0);
  Put16(h, 0);
  Put16(h, kDosTime);
  Put16(h, kDosDate);
  Put32(h, e.crc);
  Put32(h, static_cast<uint32_t>(e.data.size()));
  Put32(h, static_cast<uint32_t>(e.data.size()));
  Put16(h, static_cast<uint16_t>(e.name.size()));
  Put16(h, 0);  // extra length
  Put16(h, 0);  // comment length
  Put16(h, 0);  // disk
  Put16(h, 0);  // internal attributes
  Put32(h, 0100644u << 16);
  Put32(h, local_offset);
  h.append(e.name);
  return h;
}

std::string EndRecord(uint32_t entries, uint32_t cd_size, uint32_t cd_offset, std::string_view comment) {
  std::string h;
  Put32(h, kEndSig);
  Put16(h, 0);
  Put16(h, 0);
  Put16(h, static_cast<uint16_t>(entries));
  Put16(h, static_cast<uint16_t>(entries));
  Put32(h, cd_size);
  Put32(h, cd_offset);
  Put16(h, static_cast<uint16_t>(comment.size()));
  h.append(comment);
  return h;
}

// Reads the archive's end record, when the input is a zip archive this code can extend.
bool ReadZipEnd(FILE* in, ZipEnd* end) {
  char magic[4];
  if (std::fseek(in, 0, SEEK_SET) != 0 || std::fread(magic, 1, 4, in) != 4 ||
      std::memcmp(magic, "PK\x03\x04", 4) != 0) {
    return false;
  }
  if (fseeko(in, 0, SEEK_END) != 0) return false;
  off_t size = ftello(in);
  if (size < 0) return false;
  uint64_t tail_size = std::min<uint64_t>(static_cast<uint64_t>(size), kEndSize + 0xffff);
  std::string tail(tail_size, '\0');
  if (fseeko(in, size - static_cast<off_t>(tail_size), SEEK_SET) != 0 ||
      std::fread(tail.data(), 1, tail.size(), in) != tail.size()) {
    return false;
  }
  if (!FindZipEnd(tail, static_cast<uint64_t>(size), end)) return false;
  if (end->entries == 0) return true;
  // The directory must start where the record says, or the offsets cannot be trusted.
  char sig[4];
  if (fseeko(in, end->cd_offset, SEEK_SET) != 0 || std::fread(sig, 1, 4, in) != 4) return false;
  return Get32(std::string_view(sig, 4), 0) == kCentralSig;
}

}  // namespace

bool FindZipEnd(std::string_view tail, uint64_t file_size, ZipEnd* end) {
  if (tail.size() < kEndSize || tail.size() > file_size) return false;
  const uint64_t tail_offset = file_size - tail.size();
  for (std::size_t at = tail.size() - kEndSize + 1; at-- > 0;) {
    if (Get32(tail, at) != kEndSig) continue;
    uint16_t comment_len = Get16(tail, at + 20);
    if (at + kEndSize + comment_len != tail.size()) continue;  // a signature inside the comment
    uint16_t disk = Get16(tail, at + 4), cd_disk = Get16(tail, at + 6);
    uint16_t disk_entries = Get16(tail, at + 8), entries = Get16(tail, at + 10);
    uint32_t cd_size = Get32(tail, at + 12), cd_offset = Get32(tail, at + 16);
    // A candidate that does not hold together may be bytes inside the comment: look further back.
    if (disk != 0 || cd_disk != 0 || disk_entries != entries) continue;
    if (entries == 0xffff || cd_size == 0xffffffff || cd_offset == 0xffffffff) continue;  // zip64
    uint64_t end_offset = tail_offset + at;
    if (static_cast<uint64_t>(cd_offset) + cd_size != end_offset) continue;
    if (static_cast<uint64_t>(cd_size) < static_cast<uint64_t>(entries) * kCentralSize) continue;
    end->end_offset = end_offset;
    end->entries = entries;
    end->cd_size = cd_size;
    end->cd_offset = cd_offset;
    end->comment = std::string(tail.substr(at + kEndSize, comment_len));
    return true;
  }
  return false;
}

WriteOutcome ProtectInPlace(const std::string& path, const PrefixMd5& digest, std::string_view entry_name,
                            std::string_view entry_data) {
  WriteOutcome r;
  File f = Open(path, "r+b");
  if (!f) {
    r.error = "cannot open " + path + ": " + ErrnoText(errno);
    return r;
  }
  if (fseeko(f.get(), 0, SEEK_END) != 0 || static_cast<uint64_t>(ftello(f.get())) != digest.size) {
    r.error = "the digest does not cover " + path;
    return r;
  }
  Entry entry = MakeEntry(entry_name, entry_data);
  std::string local = LocalHeader(entry);
  ZipEnd end;
  bool zip = ReadZipEnd(f.get(), &end);
  std::string central = CentralHeader(entry, end.cd_offset);
  uint64_t new_cd_offset = static_cast<uint64_t>(end.cd_offset) + local.size() + entry_data.size();
  uint64_t new_cd_size = static_cast<uint64_t>(end.cd_size) + central.size();
  // Past these limits the archive would need zip64 records, and a directory this large is not
  // worth holding in memory: append a trailer instead.
  if (zip && (end.entries + 1 >= 0xffff || new_cd_offset + new_cd_size >= 0xffffffffULL ||
              end.cd_size > kMaxDirectoryInMemory)) {
    zip = false;
  }

  std::unique_ptr<Md5> md5;
  uint64_t rewrite_at = digest.size;
  std::string tail;
  if (zip) {
    // The old directory is kept in memory, as the new entry goes where it was.
    std::string directory;
    directory.reserve(end.cd_size);
    if (fseeko(f.get(), end.cd_offset, SEEK_SET) != 0 ||
        !ReadBytes(f.get(), end.cd_size, [&](const char* d, std::size_t n) { directory.append(d, n); })) {
      r.error = "cannot read the central directory of " + path;
      return r;
    }
    tail = local;
    tail.append(entry_data).append(directory).append(central);
    tail += EndRecord(end.entries + 1, static_cast<uint32_t>(new_cd_size), static_cast<uint32_t>(new_cd_offset),
                      end.comment);
    rewrite_at = end.cd_offset;
    // The digest of the unchanged part: from the newest state kept before it, reading on from there.
    uint64_t at = 0;
    md5 = digest.StateAt(rewrite_at, &at);
    if (!md5) md5 = std::make_unique<Md5>();
    if (fseeko(f.get(), static_cast<off_t>(at), SEEK_SET) != 0 ||
        !ReadBytes(f.get(), rewrite_at - at, [&](const char* d, std::size_t n) { md5->Add(d, n); })) {
      r.error = "cannot read back " + path;
      return r;
    }
  } else {
    md5 = digest.running.Clone();
    tail = std::string(entry_data);
  }
  md5->Add(tail.data(), tail.size());
  bool ok = fseeko(f.get(), static_cast<off_t>(rewrite_at), SEEK_SET) == 0 &&
            std::fwrite(tail.data(), 1, tail.size(), f.get()) == tail.size() && std::fflush(f.get()) == 0 &&
            ftruncate(fileno(f.get()), static_cast<off_t>(rewrite_at + tail.size())) == 0;
  int err = ok ? 0 : errno;
  FILE* raw = f.release();
  if (std::fclose(raw) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    r.error = "cannot write " + path + ": " + ErrnoText(err);
    return r;
  }
  r.ok = true;
  r.added_entry = zip;
  r.md5 = md5->Hex();
  r.size = rewrite_at + tail.size();
  return r;
}

WriteOutcome WriteSingleEntryZip(const std::string& out_path, std::string_view entry_name,
                                 std::string_view entry_data) {
  WriteOutcome r;
  Entry entry = MakeEntry(entry_name, entry_data);
  std::string archive = LocalHeader(entry);
  archive.append(entry_data);
  std::string central = CentralHeader(entry, 0);
  uint32_t cd_offset = static_cast<uint32_t>(archive.size());
  archive += central;
  archive += EndRecord(1, static_cast<uint32_t>(central.size()), cd_offset, "");
  File out = Open(out_path, "wb");
  bool ok = out && std::fwrite(archive.data(), 1, archive.size(), out.get()) == archive.size();
  int err = ok ? 0 : errno;
  if (out && std::fclose(out.release()) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::remove(out_path.c_str());
    r.error = "cannot write " + out_path + ": " + ErrnoText(err);
    return r;
  }
  r.ok = true;
  r.added_entry = true;
  r.md5 = Md5Hex(archive);
  r.size = archive.size();
  return r;
}

}  // namespace ls
