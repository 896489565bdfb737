// The request signatures: the only place where the secret key is used.
#pragma once

#include <string>

namespace sign {

/// The file signature of an upload or cached lookup: MD5 hex of akey, the file's MD5 hex and skey.
bool FileSign(const std::string& akey, const std::string& file_md5, const std::string& skey, std::string* sign,
              std::string* err);
/// The key package signature: MD5 hex of akey, the agreed separator and skey.
bool KeySign(const std::string& akey, const std::string& skey, std::string* sign, std::string* err);

}  // namespace sign
