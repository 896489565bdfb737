// Tests of the request signatures: the order of their parts and the key package's separator.
#include "sign/sign.h"

#include <gtest/gtest.h>

#include "utils/utils.h"

namespace {

TEST(FileSign, IsTheDigestOfAkeyFileDigestAndSkeyInThatOrder) {
  std::string got, err;
  ASSERT_TRUE(sign::FileSign("ak", "d41d8cd98f00b204e9800998ecf8427e", "sk", &got, &err)) << err;
  // md5("akd41d8cd98f00b204e9800998ecf8427esk"), worked out outside this program.
  EXPECT_EQ(got, "98bdfac867a7282f24c7fffd381914f6");
  std::string swapped;
  ASSERT_TRUE(sign::FileSign("sk", "d41d8cd98f00b204e9800998ecf8427e", "ak", &swapped, &err)) << err;
  EXPECT_NE(swapped, got);
}

TEST(KeySign, PutsTheSeparatorBetweenTheKeys) {
  std::string got, err, want;
  ASSERT_TRUE(sign::KeySign("ak", "sk", &got, &err)) << err;
  ASSERT_TRUE(utils::Md5WithText(std::string("ak") + utils::kKeySignSeparator + "sk", &want, &err));
  EXPECT_EQ(got, want);
  // Without the separator it would be the digest of "aksk".
  EXPECT_NE(got, "ce857c724e071cabe7620444e5560d7d");
  std::string other;
  ASSERT_TRUE(sign::KeySign("ak", "sk ", &other, &err));
  EXPECT_NE(other, got);
}

}  // namespace
