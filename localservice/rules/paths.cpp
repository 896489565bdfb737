// Task IDs, key texts, stored file names made safe, and the download paths the service answers.
#include "rules/paths.h"

#include <openssl/rand.h>

#include <stdexcept>

namespace ls {
namespace {

constexpr std::size_t kTaskIdLength = 24;

std::string RandomHex(std::size_t digits) {
  unsigned char raw[32];
  if (digits > 2 * sizeof raw || RAND_bytes(raw, static_cast<int>((digits + 1) / 2)) != 1) {
    throw std::runtime_error("no random bytes");
  }
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; out.size() < digits; ++i) {
    out.push_back(hex[raw[i] >> 4]);
    if (out.size() < digits) out.push_back(hex[raw[i] & 0x0f]);
  }
  return out;
}

bool IsSafeByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string NewTaskId() { return RandomHex(kTaskIdLength); }

bool IsTaskId(std::string_view id) {
  if (id.size() != kTaskIdLength) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string NewKeyText() { return RandomHex(32); }

std::string SafeFileName(std::string_view filename) {
  auto slash = filename.find_last_of("/\\");
  if (slash != std::string_view::npos) filename.remove_prefix(slash + 1);
  std::string out;
  for (char c : filename) out.push_back(IsSafeByte(c) ? c : '_');
  if (out.size() > 200) out.erase(0, out.size() - 200);  // keep the end: it holds the extension
  if (out.find_first_not_of('.') == std::string::npos) return "file";
  return out;
}

bool IsSafeFileName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  if (name.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : name) {
    if (!IsSafeByte(c)) return false;
  }
  return true;
}

bool ParseFilePath(std::string_view path, std::string_view prefix, FileRef* out) {
  if (!prefix.empty() && path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  if (path.empty() || path.front() != '/') return false;
  path.remove_prefix(1);
  // Exactly three elements: kind, id, name.
  std::string_view parts[3];
  for (int i = 0; i < 3; ++i) {
    auto slash = path.find('/');
    if ((i < 2) != (slash != std::string_view::npos)) return false;
    parts[i] = path.substr(0, slash);
    if (i < 2) path.remove_prefix(slash + 1);
  }
  FileRef ref;
  if (parts[0] == "files") {
    ref.kind = FileKind::Result;
  } else if (parts[0] == "mirror") {
    ref.kind = FileKind::Mirror;
  } else if (parts[0] == "keys") {
    ref.kind = FileKind::Key;
  } else {
    return false;
  }
  if (!IsTaskId(parts[1]) || !IsSafeFileName(parts[2])) return false;
  if (ref.kind == FileKind::Key && parts[2] != "key.zip") return false;
  ref.id = parts[1];
  ref.name = parts[2];
  *out = ref;
  return true;
}

}  // namespace ls
