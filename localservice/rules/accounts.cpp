// Accounts of the stand-in service: read from --account values and account files, and the
// signatures of uploads, cached lookups and key package requests checked against them.
#include "rules/accounts.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_values.h"
#include "rules/md5.h"

namespace ls {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

bool AddAccount(std::string_view pair, Accounts& accounts, std::string* err) {
  auto colon = pair.find(':');
  // An empty secret would make every signature computable from the access key alone.
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == pair.size()) {
    *err = "an account must be given as AKEY:SKEY, both not empty";
    return false;
  }
  accounts[std::string(pair.substr(0, colon))] = std::string(pair.substr(colon + 1));
  return true;
}

bool ParseAccountsText(std::string_view text, Accounts& accounts, std::string* err) {
  int number = 0;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    line = Trim(line);
    if (line.empty() || line.front() == '#') continue;
    // A blank separates the keys when there is one; otherwise the first colon does.
    auto blank = line.find_first_of(" \t");
    std::string_view akey, skey;
    if (blank != std::string_view::npos) {
      akey = line.substr(0, blank);
      skey = Trim(line.substr(blank));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      akey = line.substr(0, colon);
      skey = line.substr(colon + 1);
    }
    if (akey.empty() || skey.empty()) {
      *err = "accounts line " + std::to_string(number) + ": expected \"akey skey\" or \"akey:skey\"";
      return false;
    }
    accounts[std::string(akey)] = std::string(skey);
  }
  return true;
}

bool LoadAccountsFile(const std::string& path, Accounts& accounts, std::string* err) {
  // A directory opens as a stream that reads nothing: it would start a service without accounts.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    *err = "accounts file " + path + " is a directory";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *err = "cannot read accounts file " + path;
    return false;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!ParseAccountsText(text.str(), accounts, err)) {
    *err = path + ": " + *err;
    return false;
  }
  return true;
}

std::string FileSign(std::string_view akey, std::string_view file_md5, std::string_view skey) {
  std::string text;
  text.append(akey).append(file_md5).append(skey);
  return Md5Hex(text);
}

std::string KeySign(std::string_view akey, std::string_view skey) {
  std::string text;
  text.append(akey).append(LOCALSERVICE_KEY_SIGN_SEPARATOR).append(skey);
  return Md5Hex(text);
}

std::string CheckFileSign(const Accounts& accounts, const std::string& akey, std::string_view file_md5,
                          std::string_view sign) {
  auto it = accounts.find(akey);
  if (it == accounts.end()) return kUserStatusError;
  return FileSign(akey, file_md5, it->second) == sign ? "" : kCheckSignError;
}

std::string CheckKeySign(const Accounts& accounts, const std::string& akey, std::string_view sign) {
  auto it = accounts.find(akey);
  if (it == accounts.end()) return kUserStatusError;
  return KeySign(akey, it->second) == sign ? "" : kCheckSignError;
}

}  // namespace ls
