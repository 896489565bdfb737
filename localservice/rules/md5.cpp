// MD5 digests as lower-case hex text over OpenSSL's EVP interface, and a digest whose states near
// the end of a stream can be taken up again.
#include "rules/md5.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ls {

Md5::Md5() : ctx(EVP_MD_CTX_new()) {
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::runtime_error("cannot start an MD5 digest");
  }
}

Md5::~Md5() { EVP_MD_CTX_free(ctx); }

void Md5::Add(const void* data, std::size_t n) {
  if (n > 0) EVP_DigestUpdate(ctx, data, n);
}

std::unique_ptr<Md5> Md5::Clone() const {
  auto copy = std::make_unique<Md5>();
  if (EVP_MD_CTX_copy_ex(copy->ctx, ctx) != 1) throw std::runtime_error("cannot copy an MD5 digest");
  return copy;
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

void PrefixMd5::Add(const void* data, std::size_t n) {
  if (marks.empty() && size == 0) marks.emplace_back(0, running.Clone());
  running.Add(data, n);
  uint64_t before = size;
  size += n;
  if (n == 0 || size / step == before / step) return;
  marks.emplace_back(size, running.Clone());
  while (!marks.empty() && marks.front().first + window < size) marks.pop_front();
}

std::unique_ptr<Md5> PrefixMd5::StateAt(uint64_t offset, uint64_t* at) const {
  if (marks.empty() && size == 0 && offset == 0) {
    *at = 0;
    return running.Clone();
  }
  for (auto it = marks.rbegin(); it != marks.rend(); ++it) {
    if (it->first <= offset) {
      *at = it->first;
      return it->second->Clone();
    }
  }
  return nullptr;
}

std::string Md5Hex(std::string_view bytes) {
  Md5 md5;
  md5.Add(bytes.data(), bytes.size());
  return md5.Hex();
}

}  // namespace ls
