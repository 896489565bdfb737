// Tests of the gathered writes and their digest: whole buffers in order, a failed write, a
// transfer cancelled half-way.
#include "hashq/hashq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using hashq::kBufferBytes;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 4093) & 0xFF);
  return s;
}

std::string Md5(std::string_view bytes) {
  std::string hex, err;
  EXPECT_TRUE(utils::Md5WithBytes(bytes, &hex, &err)) << err;
  return hex;
}

// Where a stream's writes land; the write numbered `fail_at` (from 1) fails.
struct Sink {
  std::string bytes;
  std::vector<size_t> writes;
  size_t fail_at = 0;
  hashq::WriteFn Fn() {
    return [this](std::string_view data, std::string* err) {
      if (writes.size() + 1 == fail_at) {
        *err = "write out.apk: no space left on device";
        return false;
      }
      writes.push_back(data.size());
      bytes.append(data);
      return true;
    };
  }
};

// Feeds `data` in pieces of uneven sizes (as libcurl's callbacks come, and across the buffers'
// edges); false at the first refused piece.
bool Feed(hashq::Stream* s, std::string_view data, std::string* err) {
  static const size_t kPieces[] = {16384, 1, 7, 100000, 16384, 65536, 3};
  for (size_t i = 0; !data.empty(); ++i) {
    size_t n = std::min(kPieces[i % std::size(kPieces)], data.size());
    if (!hashq::Add(s, data.substr(0, n), err)) return false;
    data.remove_prefix(n);
  }
  return true;
}

TEST(HashQueue, WritesWholeBuffersAndDigestsInOrder) {
  struct Case {
    const char* name;
    size_t size;
  } cases[] = {
      {"empty file", 0},
      {"one byte", 1},
      {"just under one buffer", kBufferBytes - 1},
      {"exactly one buffer", kBufferBytes},
      {"more buffers than the queue holds", 7 * kBufferBytes + 12345},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size);
    Sink sink;
    std::string hex, err;
    {
      hashq::Stream s;
      hashq::Start(&s, sink.Fn());
      ASSERT_TRUE(Feed(&s, data, &err)) << err;
      auto digest = hashq::Finish(&s);
      ASSERT_TRUE(digest) << digest.error().text;
      hex = *digest;
    }
    EXPECT_EQ(hex, Md5(data));
    EXPECT_TRUE(sink.bytes == data);
    // Every write is a whole buffer but the last, which holds the rest.
    for (size_t i = 0; i + 1 < sink.writes.size(); ++i) EXPECT_EQ(sink.writes[i], kBufferBytes) << i;
    EXPECT_EQ(sink.writes.size(), (c.size + kBufferBytes - 1) / kBufferBytes);
  }
}

TEST(HashQueue, FailedWriteStopsTheStreamAndIsNoDigestFailure) {
  struct Case {
    const char* name;
    size_t size;
    size_t fail_at;       // the write that fails
    size_t written;       // bytes that reached the sink
    bool add_fails;       // the failure shows in Add (a full buffer), else only in Finish (the rest)
  } cases[] = {
      {"third full buffer", 5 * kBufferBytes, 3, 2 * kBufferBytes, true},
      {"first and only buffer", 1000, 1, 0, false},
      {"the rest after full buffers", 2 * kBufferBytes + 10, 3, 2 * kBufferBytes, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = Pattern(c.size);
    Sink sink;
    sink.fail_at = c.fail_at;
    hashq::Stream s;
    hashq::Start(&s, sink.Fn());
    std::string err;
    EXPECT_EQ(Feed(&s, data, &err), !c.add_fails);
    if (c.add_fails) {
      EXPECT_EQ(err, "write out.apk: no space left on device");
      // Later pieces are refused too, with the same reason, and never written.
      std::string again;
      EXPECT_FALSE(hashq::Add(&s, "more", &again));
      EXPECT_EQ(again, err);
    }
    auto digest = hashq::Finish(&s);
    ASSERT_FALSE(digest);
    EXPECT_TRUE(digest.error().write_failed);
    EXPECT_EQ(digest.error().text, "write out.apk: no space left on device");
    EXPECT_EQ(sink.bytes.size(), c.written);
    EXPECT_TRUE(sink.bytes == data.substr(0, c.written));
  }
}

TEST(HashQueue, TransferCancelledHalfWayStopsAtOnce) {
  for (bool explicit_cancel : {true, false}) {
    SCOPED_TRACE(explicit_cancel ? "cancelled" : "dropped");
    std::string data = Pattern(5 * kBufferBytes + kBufferBytes / 2);
    Sink sink;
    {
      hashq::Stream s;
      hashq::Start(&s, sink.Fn());
      std::string err;
      ASSERT_TRUE(Feed(&s, data, &err)) << err;
      if (explicit_cancel) {
        hashq::Cancel(&s);
        hashq::Cancel(&s);  // twice is harmless, and so is the destructor's
      }
    }
    // The full buffers were written as they filled; the half buffer never was.
    EXPECT_EQ(sink.bytes.size(), 5 * kBufferBytes);
    EXPECT_TRUE(sink.bytes == data.substr(0, 5 * kBufferBytes));
  }
}

// A download that starts over: what was added before the restart is dropped from the digest (the
// writes already made stay for the output to empty), the half-filled buffer is never written,
// and a failed write is forgotten.
TEST(HashQueue, RestartDigestsOnlyWhatComesAfter) {
  struct Case {
    const char* name;
    size_t before;   // bytes added before the restart
    size_t fail_at;  // a write that fails before the restart; 0: none
  } cases[] = {
      {"within the first buffer", 1000, 0},
      {"after two whole writes", 2 * kBufferBytes + 500, 0},
      {"more than the queue holds", 5 * kBufferBytes + 7, 0},
      {"after a failed write", 2 * kBufferBytes + 500, 2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string first = Pattern(c.before);
    const std::string second = Pattern(kBufferBytes + 77).substr(33);
    Sink sink;
    sink.fail_at = c.fail_at;
    hashq::Stream s;
    hashq::Start(&s, sink.Fn());
    std::string err;
    EXPECT_EQ(Feed(&s, first, &err), c.fail_at == 0) << err;
    hashq::Restart(&s);
    sink.fail_at = 0;
    const size_t written = sink.bytes.size();
    EXPECT_EQ(written % kBufferBytes, 0u);
    ASSERT_TRUE(Feed(&s, second, &err)) << err;
    auto digest = hashq::Finish(&s);
    ASSERT_TRUE(digest) << digest.error().text;
    EXPECT_EQ(*digest, Md5(second));
    EXPECT_TRUE(sink.bytes == first.substr(0, written) + second);
  }
}

}  // namespace
