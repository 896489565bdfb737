// MD5 digests as lower-case hex text, over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace ls {

/// A running MD5 digest; feed it pieces, then take the hex text once.
struct Md5 {
  EVP_MD_CTX* ctx = nullptr;

  Md5();   ///< starts a fresh digest
  ~Md5();  ///< frees the OpenSSL state
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  /// Adds `n` bytes at `data` to the digest.
  void Add(const void* data, std::size_t n);
  /// Finishes the digest and gives its 32 lower-case hex digits; call once.
  std::string Hex();
};

/// MD5 of `bytes` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);

/// MD5 of the whole file at `path` as hex, read in 256 KiB pieces; empty when it cannot be read.
std::string Md5File(const std::string& path);

}  // namespace ls
