// Helpers shared by the unit tests of kelvane-localservice.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "rules/md5.h"
#include "store/zipedit.h"

namespace ls::testing {

/// A fresh temporary directory, removed with its content when the object goes.
struct TempDir {
  std::string path;
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ls-test-XXXXXX").string();
    path = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  /// `path` joined with `name`.
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

/// Writes `content` to `path`.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

/// The whole file at `path`; empty when missing.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// Runs a shell command and gives its standard output (standard error is dropped).
inline std::string Capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = pclose(p);
  if (status) *status = st;
  return out;
}

/// MD5 of the whole file at `path` as hex, read in 256 KiB pieces; empty when it cannot be read.
inline std::string Md5File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  Md5 md5;
  std::vector<char> buf(256 * 1024);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0)
    md5.Add(buf.data(), std::size_t(in.gcount()));
  if (in.bad()) return "";
  return md5.Hex();
}

/// Writes the protected form of `in_path` (see ProtectInPlace) to `out_path`: the service's
/// steps for a file it has in hand, as a reference for the streamed upload path.
inline WriteOutcome ProtectFile(const std::string& in_path, const std::string& out_path,
                                std::string_view entry_name, std::string_view entry_data) {
  WriteOutcome r;
  std::ifstream in(in_path, std::ios::binary);
  if (!in) {
    r.error = "cannot read " + in_path;
    return r;
  }
  std::ofstream out(out_path, std::ios::binary);
  if (!out) {
    r.error = "cannot create " + out_path;
    return r;
  }
  PrefixMd5 digest;
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
    digest.Add(buf.data(), std::size_t(in.gcount()));
    out.write(buf.data(), in.gcount());
  }
  out.close();
  if (!out || in.bad()) {
    std::remove(out_path.c_str());
    r.error = "cannot copy " + in_path + " to " + out_path;
    return r;
  }
  return ProtectInPlace(out_path, digest, entry_name, entry_data);
}

}  // namespace ls::testing
