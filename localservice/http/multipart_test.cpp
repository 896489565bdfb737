// The streaming form parser: the same form read whole and cut at every byte gives the same parts;
// forms that are not whole or well-formed fail.
#include "http/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ls {
namespace {

// Parses `body` fed in pieces of `piece` bytes; gives "name|filename=value;..." and whether the
// form was whole.
std::string Parse(const std::string& body, std::size_t piece, bool* whole, const std::string& boundary = "XyZ") {
  std::string out;
  MultipartParser p;
  p.boundary = boundary;
  p.on_part = [&](const std::string& name, const std::string& filename) {
    out += (out.empty() ? "" : ";") + name + "|" + filename + "=";
    return true;
  };
  p.on_data = [&](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  };
  bool ok = true;
  for (std::size_t at = 0; at < body.size() && ok; at += piece) ok = FeedForm(p, body.data() + at, std::min(piece, body.size() - at));
  *whole = ok && FormComplete(p);
  return out;
}

TEST(Multipart, PartsAreTheSameHoweverTheBodyIsCut) {
  // The file's bytes hold near-misses of the delimiter.
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a;b.apk\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n\r\n--Xy\r\n--XyQ--X\r\n"
      "\r\n--XyZ\r\ncontent-disposition: form-data; name=akey\r\n\r\nalice\r\n--XyZ--\r\nepilogue";
  const std::string want = "file|a;b.apk=\r\n--Xy\r\n--XyQ--X\r\n;akey|=alice";
  for (std::size_t piece = 1; piece <= body.size(); ++piece) {
    bool whole = false;
    EXPECT_EQ(Parse(body, piece, &whole), want) << piece;
    EXPECT_TRUE(whole) << piece;
  }
}

TEST(Multipart, MalformedOrCutFormsFail) {
  const struct {
    const char* what;
    std::string body, boundary;
  } cases[] = {
      {"cut inside a part", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc", "XyZ"},
      {"no closing delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--XyZ", "XyZ"},
      {"another boundary", "--Other\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--Other--\r\n", "XyZ"},
      {"a part header without a colon", "--XyZ\r\nContent-Disposition\r\n\r\nabc\r\n--XyZ--\r\n", "XyZ"},
      {"garbage after a delimiter", "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nabc\r\n--XyZxx", "XyZ"},
      {"part headers without end", "--XyZ\r\n" + std::string(9000, 'h'), "XyZ"},
      {"no boundary", "--\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    bool whole = true;
    Parse(c.body, 3, &whole, c.boundary);
    EXPECT_FALSE(whole) << c.what;
  }
}

TEST(Multipart, BoundaryOfTheContentType) {
  EXPECT_EQ(FormBoundary("multipart/form-data; boundary=abc"), "abc");
  EXPECT_EQ(FormBoundary("Multipart/Form-Data;boundary=\"a b\""), "a b");
  EXPECT_EQ(FormBoundary("multipart/form-data; charset=x; boundary=abc"), "abc");
  EXPECT_EQ(FormBoundary("multipart/form-data"), "");
  EXPECT_EQ(FormBoundary("text/plain; boundary=abc"), "");
  EXPECT_TRUE(IsFormType("multipart/form-data"));
  EXPECT_FALSE(IsFormType("application/json"));
}

}  // namespace
}  // namespace ls
