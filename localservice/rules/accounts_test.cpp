// Tests of the accounts and signatures: the signed layouts, the checks against the account table,
// accounts read from text and options, and malformed input refused without quoting secrets.
#include "rules/accounts.h"

#include <gtest/gtest.h>

#include <cctype>

#include "build_values.h"
#include "rules/md5.h"

namespace ls {
namespace {

TEST(Signatures, FollowTheAgreedLayout) {
  EXPECT_EQ(FileSign("ak", "0123", "sk"), Md5Hex("ak0123sk"));
  EXPECT_EQ(KeySign("ak", "sk"), Md5Hex(std::string("ak") + LOCALSERVICE_KEY_SIGN_SEPARATOR + "sk"));
  EXPECT_EQ(std::string(LOCALSERVICE_KEY_SIGN_SEPARATOR).size(), 9u);
  // The two rules must not collide for an empty file digest.
  EXPECT_NE(FileSign("ak", "", "sk"), KeySign("ak", "sk"));
}

TEST(Signatures, CheckedAgainstTheAccountTable) {
  const Accounts accounts = {{"alice", "s3cret"}, {"bob", " padded "}};
  const std::string md5 = Md5Hex("file content");
  struct Case {
    const char* what;
    std::string akey, sign;
    std::string file_refusal, key_refusal;
  };
  const Case cases[] = {
      {"right signatures", "alice", "", "", ""},
      {"wrong signature", "alice", Md5Hex("nonsense"), kCheckSignError, kCheckSignError},
      {"upper-case signature", "alice", "UPPER", kCheckSignError, kCheckSignError},
      {"unknown access key", "mallory", Md5Hex("x"), kUserStatusError, kUserStatusError},
      {"access key differs in case", "Alice", Md5Hex("x"), kUserStatusError, kUserStatusError},
      {"blanks of a secret are signed", "bob", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file_sign = c.sign, key_sign = c.sign;
    if (c.sign.empty()) {
      file_sign = FileSign(c.akey, md5, accounts.at(c.akey));
      key_sign = KeySign(c.akey, accounts.at(c.akey));
    } else if (c.sign == "UPPER") {
      file_sign = FileSign(c.akey, md5, accounts.at(c.akey));
      key_sign = KeySign(c.akey, accounts.at(c.akey));
      for (auto* s : {&file_sign, &key_sign}) {
        for (char& ch : *s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      }
    }
    EXPECT_EQ(CheckFileSign(accounts, c.akey, md5, file_sign), c.file_refusal);
    EXPECT_EQ(CheckKeySign(accounts, c.akey, key_sign), c.key_refusal);
  }
  // A file signature made over another file is refused, as is a trimmed secret.
  EXPECT_EQ(CheckFileSign(accounts, "alice", Md5Hex("other"), FileSign("alice", md5, "s3cret")), kCheckSignError);
  EXPECT_EQ(CheckKeySign(accounts, "bob", KeySign("bob", "padded")), kCheckSignError);
  // The key package signature is not a file signature.
  EXPECT_EQ(CheckFileSign(accounts, "alice", md5, KeySign("alice", "s3cret")), kCheckSignError);
}

TEST(Accounts, ParsedFromTextAndOptions) {
  Accounts accounts;
  std::string err;
  ASSERT_TRUE(ParseAccountsText("# test accounts\n"
                                "\n"
                                "alice s3cret\n"
                                "  bob\t  tab-separated  \r\n"
                                "carol:with:colons\n"
                                "dave secret:with:colon",
                                accounts, &err))
      << err;
  EXPECT_EQ(accounts, (Accounts{{"alice", "s3cret"},
                                {"bob", "tab-separated"},
                                {"carol", "with:colons"},
                                {"dave", "secret:with:colon"}}));
  ASSERT_TRUE(AddAccount("erin:a b:c", accounts, &err));
  EXPECT_EQ(accounts.at("erin"), "a b:c");
}

TEST(Accounts, MalformedInputIsRefusedWithoutQuotingSecrets) {
  struct Case {
    const char* text;
    const char* line;
  };
  const Case cases[] = {{"alice\n", "line 1"}, {"ok k\n:topsecret\n", "line 2"}, {"a:\n", "line 1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Accounts accounts;
    std::string err;
    EXPECT_FALSE(ParseAccountsText(c.text, accounts, &err));
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_EQ(err.find("topsecret"), std::string::npos) << err;
  }
  Accounts accounts;
  std::string err;
  EXPECT_FALSE(AddAccount("no-colon", accounts, &err));
  EXPECT_FALSE(AddAccount(":skey", accounts, &err));
  EXPECT_FALSE(AddAccount("akey:", accounts, &err));  // an empty secret signs nothing
}

}  // namespace
}  // namespace ls
