// Tests of the streamed file's digest on its worker thread: pieces of any size, in order.
#include "form/hasher.h"

#include <gtest/gtest.h>

#include <string>

#include "pattern.h"
#include "utils/utils.h"

namespace form {
namespace {

// Pieces smaller and larger than the hasher's own, more than the copies it keeps in flight, give
// the digest of the bytes in their order; a digest stopped half-way ends its thread.
TEST(Hasher, DigestOfThePiecesInOrder) {
  const std::string bytes = testutil::Pattern(3 << 20);
  for (size_t piece : {size_t(1) << 10, size_t(300) << 10, size_t(1) << 20, bytes.size()}) {
    Hasher h;
    std::string err, md5, want;
    ASSERT_TRUE(StartHasher(&h, &err)) << err;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      ASSERT_TRUE(AddToHasher(&h, std::string_view(bytes).substr(at, piece), &err)) << err;
    }
    ASSERT_TRUE(FinishHasher(&h, &md5, &err)) << err;
    StopHasher(&h);
    ASSERT_TRUE(utils::Md5WithBytes(bytes, &want, &err));
    EXPECT_EQ(md5, want) << piece;
  }
  Hasher h;
  std::string err;
  ASSERT_TRUE(StartHasher(&h, &err));
  ASSERT_TRUE(AddToHasher(&h, bytes, &err));
  StopHasher(&h);
}

}  // namespace
}  // namespace form
