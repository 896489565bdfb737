// The file signature and the key package signature, with the joined text wiped once digested.
#include "sign/sign.h"

#include <openssl/crypto.h>

#include <initializer_list>
#include <string_view>

#include "utils/utils.h"

namespace sign {

namespace {

// MD5 of the pieces joined. The joined text holds the secret key, so it is built in one buffer
// sized up front (no reallocation leaves a copy behind) and wiped once the digest is made.
bool DigestJoined(std::initializer_list<std::string_view> pieces, std::string* sign, std::string* err) {
  size_t size = 0;
  for (std::string_view p : pieces) size += p.size();
  std::string text;
  text.reserve(size);
  for (std::string_view p : pieces) text.append(p);
  bool ok = utils::Md5WithText(text, sign, err);
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

}  // namespace

bool FileSign(const std::string& akey, const std::string& file_md5, const std::string& skey, std::string* sign,
              std::string* err) {
  return DigestJoined({akey, file_md5, skey}, sign, err);
}

bool KeySign(const std::string& akey, const std::string& skey, std::string* sign, std::string* err) {
  return DigestJoined({akey, utils::kKeySignSeparator, skey}, sign, err);
}

}  // namespace sign
