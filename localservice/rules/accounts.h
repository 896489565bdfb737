// Accounts of the stand-in service and the signature rules that requests are checked against.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace ls {

/// Access key → secret key.
using Accounts = std::map<std::string, std::string>;

/// Refusal for an access key the service does not know.
inline constexpr const char* kUserStatusError = "user status error";
/// Refusal for a signature that does not match.
inline constexpr const char* kCheckSignError = "check sign error";

/// Adds one "AKEY:SKEY" pair (split at the first colon); false with `err` set when malformed.
bool AddAccount(std::string_view pair, Accounts& accounts, std::string* err);

/// Adds the accounts of a file text: one "akey skey" or "akey:skey" a line, blank lines and # comments
/// skipped; false with `err` naming the line when one is malformed (the line itself holds a secret and
/// is never quoted).
bool ParseAccountsText(std::string_view text, Accounts& accounts, std::string* err);

/// Reads `path` and adds its accounts as ParseAccountsText does.
bool LoadAccountsFile(const std::string& path, Accounts& accounts, std::string* err);

/// The signature of an upload or cached lookup: md5hex(akey + file_md5 + skey).
std::string FileSign(std::string_view akey, std::string_view file_md5, std::string_view skey);

/// The signature of a key package request: md5hex(akey + separator + skey).
std::string KeySign(std::string_view akey, std::string_view skey);

/// Empty when `akey` is known and `sign` is its file signature over `file_md5`; else the refusal text.
std::string CheckFileSign(const Accounts& accounts, const std::string& akey, std::string_view file_md5,
                          std::string_view sign);

/// Empty when `akey` is known and `sign` is its key package signature; else the refusal text.
std::string CheckKeySign(const Accounts& accounts, const std::string& akey, std::string_view sign);

}  // namespace ls
