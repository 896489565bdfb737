// Text from replies that would act on the terminal or reorder a line (C1 controls, bidirectional
// overrides and isolates, line separators) reaches the log escaped, like control bytes.
#include <gtest/gtest.h>

#include "service.h"

namespace e2e {
namespace {

// Byte sequences that must never reach standard error raw: C1 controls as UTF-8 (C2 80 to
// C2 9F), U+202A to U+202E, U+2066 to U+2069, U+2028 and U+2029.
std::string RawActor(const std::string& text) {
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
    if (a == 0xc2 && b >= 0x80 && b <= 0x9f) return "C1 control at byte " + std::to_string(i);
    if (i + 2 < text.size() && a == 0xe2) {
      unsigned char c = static_cast<unsigned char>(text[i + 2]);
      if ((b == 0x80 && ((c >= 0xaa && c <= 0xae) || c == 0xa8 || c == 0xa9)) || (b == 0x81 && c >= 0xa6 && c <= 0xa9))
        return "U+20xx at byte " + std::to_string(i);
    }
  }
  return "";
}

TEST(ReplyText, ActingCharactersAreEscaped) {
  Server s;
  std::string status_body;
  s.svr.Get("/api/v5/apk/status", [&](const httplib::Request&, httplib::Response& res) {
    Reply(res, status_body);
  });
  s.Start();
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;  // the status reply as sent
    std::string line;  // how the log shows it
  } cases[] = {
      // U+009B is CSI: "\u009b2J" clears a terminal that takes 8-bit controls; U+202E shows
      // "exe.apk" as "kpa.exe"; U+2028 starts a new line in some viewers.
      {"C1 and bidirectional characters in a refusal",
       R"({"success":false,"message":"\u009b2J\u0085 evil\u202eexe.apk\u202c \u2066x\u2069\u2028[INFO] fake\u2029"})",
       "[ERROR] error: \\u009b2J\\u0085 evil\\u202eexe.apk\\u202c \\u2066x\\u2069\\u2028[INFO] fake\\u2029\n"},
      // Not JSON: the debug line shows the bytes as they came, a lone C1 byte escaped.
      {"lone C1 bytes in a reply that is no JSON", "\x9b" "2J\xc2\x9b" "31m{",
       "[DEBUG] packResp:200, \\x9b2J\\u009b31m{\n"},
  };
  for (auto& c : cases) {
    status_body = c.body;
    RunResult r = e2e::Run({"-url", s.URL(), "-akey", "AK", "-g", "t-1", "-o", "out.apk", "-v"}, dir.path, 60);
    EXPECT_EQ(r.status, 16) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(Joined(Messages(r.err)), c.line)) << c.name << "\n" << r.err;
    EXPECT_EQ(RawActor(r.err), "") << c.name;
    EXPECT_EQ(RawActor(r.out), "") << c.name;
  }
}

}  // namespace
}  // namespace e2e
