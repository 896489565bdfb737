// MD5 digests as lower-case hex text, over OpenSSL's EVP interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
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
  /// A digest in the same state, to be continued separately.
  std::unique_ptr<Md5> Clone() const;
  /// Finishes the digest and gives its 32 lower-case hex digits; call once.
  std::string Hex();
};

/// MD5 of a stream that can later give the digest state at any offset near its end, so a file
/// rewritten from such an offset on needs only its new end digested, not the whole file again.
struct PrefixMd5 {
  Md5 running;                                            ///< over everything added
  uint64_t size = 0;                                      ///< bytes added
  uint64_t step = 1 << 20;                                ///< a state is kept each time this many bytes pass
  uint64_t window = 64 << 20;                             ///< states older than this are dropped
  std::deque<std::pair<uint64_t, std::unique_ptr<Md5>>> marks;  ///< (offset, state there), oldest first

  /// Adds bytes; keeps a state at offset 0 and after each `step` bytes.
  void Add(const void* data, std::size_t n);
  /// The newest kept state at or before `offset` and its offset in `at`; null when none is kept.
  std::unique_ptr<Md5> StateAt(uint64_t offset, uint64_t* at) const;
};

/// MD5 of `bytes` as 32 lower-case hex digits.
std::string Md5Hex(std::string_view bytes);

}  // namespace ls
