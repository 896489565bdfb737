#include "md5.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ls {

Md5::Md5() : ctx(EVP_MD_CTX_new()) {
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    // A destructor does not run when its constructor throws, so the context is freed here.
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("cannot start an MD5 digest");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx); }

void Md5::Add(const void* data, std::size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx, data, n);
}

std::string Md5::Hex() {
  unsigned char raw[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, raw, &len);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(digits[raw[i] >> 4]);
    out.push_back(digits[raw[i] & 0x0f]);
  }
  return out;
}

std::string Md5Hex(std::string_view bytes) {
  Md5 md5;
  md5.Add(bytes.data(), bytes.size());
  return md5.Hex();
}

std::string Md5File(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return "";
  Md5 md5;
  std::vector<char> buf(256 * 1024);
  std::size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) md5.Add(buf.data(), n);
  if (std::ferror(f.get())) return "";
  return md5.Hex();
}

}  // namespace ls
