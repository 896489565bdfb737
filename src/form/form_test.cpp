// Tests of the form in memory: its exact bytes, names quoted, fresh boundaries, and a server
// that parses it back.
#include "form/form.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "testca.h"

namespace form {
namespace {

TEST(Form, ExactBytes) {
  Writer w;
  w.boundary = "BND";
  CreateFormFile(w, "file", "app.apk");
  // The content ends in a line break of its own. The expected bytes then show two in a row, as the
  // one before the next boundary belongs to the delimiter and not to the file.
  w.buf.append("DATA\r\n");
  WriteField(w, "type", "1");
  WriteField(w, "empty", "");
  Close(w);
  EXPECT_EQ(w.buf,
            "--BND\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"app.apk\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n"
            "DATA\r\n"
            "\r\n--BND\r\n"
            "Content-Disposition: form-data; name=\"type\"\r\n\r\n"
            "1"
            "\r\n--BND\r\n"
            "Content-Disposition: form-data; name=\"empty\"\r\n\r\n"
            "\r\n--BND--\r\n");
  EXPECT_EQ(ContentType(w), "multipart/form-data; boundary=BND");
}

TEST(Form, FirstPartMayBeText) {
  Writer w;
  w.boundary = "b";
  WriteField(w, "a", "x");
  Close(w);
  EXPECT_EQ(w.buf, "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--b--\r\n");
}

// A quote is escaped differently in the two places: a backslash in the field name, %22 in the file
// name. An existing "%0A" in a file name passes through unchanged.
TEST(Form, QuotesBackslashesAndLineBreaksInNames) {
  struct Case {
    std::string name, filename, want;
  };
  const Case cases[] = {
      {"f", R"(a"b.apk)", R"(name="f"; filename="a%22b.apk")"},
      {R"(n\m)", R"(c:\x\y.apk)", R"(name="n\\m"; filename="c:\\x\\y.apk")"},
      {R"(\")", "\xc3\xa9.apk", "name=\"\\\\\\\"\"; filename=\"\xc3\xa9.apk\""},
      {R"(a"b)", "l1\r\nl2\n\r%0A.apk", R"(name="a\"b"; filename="l1%0D%0Al2%0A%0D%0A.apk")"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.boundary = "b";
    CreateFormFile(w, c.name, c.filename);
    EXPECT_NE(w.buf.find("Content-Disposition: form-data; " + c.want + "\r\n"), std::string::npos)
        << w.buf;
    Writer t;
    t.boundary = "b";
    WriteField(t, c.filename, "v");
    EXPECT_EQ(t.buf.find("filename"), std::string::npos);
  }
}

TEST(Form, FreshRandomBoundaries) {
  Writer a = New(), b = New(1 << 20);
  for (const Writer* w : {&a, &b}) {
    ASSERT_EQ(w->boundary.size(), 60u);
    EXPECT_EQ(w->boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << w->boundary;
    EXPECT_TRUE(w->buf.empty());
    EXPECT_TRUE(w->first);
  }
  EXPECT_NE(a.boundary, b.boundary);
  EXPECT_GE(b.buf.capacity(), size_t{1} << 20);
}

// A standard multipart parser (the test server's) reads back what was written.
TEST(Form, ParsesBackOnAServer) {
  // Builds 30000 bytes in which each 6-byte group opens like a delimiter, with a line break and
  // two dashes, followed by a varying byte and a NUL. A parser or writer that stopped at either
  // would cut the content short.
  std::string content;
  for (int i = 0; i < 5000; i++) content += std::string("\r\n--") + char(i % 256) + '\0';
  Writer w = New(content.size() + 4096);
  CreateFormFile(w, "file", "my app.apk");
  w.buf.append(content);
  const std::pair<std::string, std::string> fields[] = {
      {"type", "apk"}, {"lib", ""}, {"akey", "AK"}, {"timestamp", "1700000000"},
      {"sign", "0123456789abcdef0123456789abcdef"}, {"shellVersion", "v2"}, {"configID", "0"}};
  for (const auto& [name, value] : fields) WriteField(w, name, value);
  Close(w);

  httplib::MultipartFormDataMap got;
  httplib::Server server;
  // Runs on the server's thread. `got` is read only after that thread is joined, so it needs no
  // lock.
  server.Post("/form", [&](const httplib::Request& req, httplib::Response& res) {
    got = req.files;
    res.set_content("ok", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread thread([&] { server.listen_after_bind(); });
  ASSERT_TRUE(testca::WaitUntilRunning(server));

  httplib::Client client("127.0.0.1", port);
  auto res = client.Post("/form", w.buf, ContentType(w));
  server.stop();
  thread.join();

  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  // The seven text fields and the file.
  ASSERT_EQ(got.size(), 8u);
  const auto& file = got.find("file")->second;
  EXPECT_EQ(file.filename, "my app.apk");
  EXPECT_EQ(file.content_type, "application/octet-stream");
  EXPECT_TRUE(file.content == content) << "file content differs";
  for (const auto& [name, value] : fields) {
    auto it = got.find(name);
    ASSERT_NE(it, got.end()) << name;
    EXPECT_EQ(it->second.content, value) << name;
    EXPECT_EQ(it->second.filename, "") << name;
    EXPECT_EQ(it->second.content_type, "") << name;
  }
}

}  // namespace
}  // namespace form
