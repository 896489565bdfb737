// The bash completions of both programs for each form an option and its value can take, and
// the local service's completion held against the options its help text lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support.h"

namespace docs {
namespace {

// The completions for each form a value can take: the next word, "=" kept in the word, or "="
// as a word of its own (bash's default word breaks).
TEST(Docs, CompletionOfOptionForms) {
  Scratch dir;
  struct Case {
    std::string script, program;
    std::vector<std::string> words;
    std::vector<std::string> want;  // in any order
  };
  const std::string k = kKelvaneCompletion, s = kServiceCompletion;
  const Case cases[] = {
      {k, "kelvane", {"kelvane", "-ty"}, {"-type"}},
      {k, "kelvane", {"kelvane", "--ty"}, {"--type"}},
      {k, "kelvane", {"kelvane", "--no"}, {"--nocache"}},
      {k, "kelvane", {"kelvane", "-type", "wb"}, {"wbaes"}},
      {k, "kelvane", {"kelvane", "--type", "st"}, {"standard"}},
      {k, "kelvane", {"kelvane", "-type=wb"}, {"-type=wbaes"}},
      {k, "kelvane", {"kelvane", "--type=u"}, {"--type=ultimate"}},
      {k, "kelvane", {"kelvane", "-type", "=", "wb"}, {"wbaes"}},
      {k, "kelvane", {"kelvane", "-type", "=", ""}, {"free", "standard", "ultimate", "so", "dex", "jar", "wbaes"}},
      {k, "kelvane", {"kelvane", "-o", "completion-pr"}, {"completion-probe.apk"}},
      {k, "kelvane", {"kelvane", "--i", "completion-pr"}, {"completion-probe.apk"}},
      {k, "kelvane", {"kelvane", "-o=completion-pr"}, {"-o=completion-probe.apk"}},
      {k, "kelvane", {"kelvane", "-i", "=", "completion-pr"}, {"completion-probe.apk"}},
      {k, "kelvane", {"kelvane", "-akey", "-"}, {}},
      {k, "kelvane", {"kelvane", "-url=h"}, {}},
      {k, "kelvane", {"kelvane", "-v=t"}, {"-v=true"}},
      {k, "kelvane", {"kelvane", "-nocache", "=", "f"}, {"false"}},
      {k, "kelvane", {"kelvane", "-v", "-dir"}, {"-direct"}},
      {k, "kelvane", {"kelvane", "-type", "so", "-li"}, {"-lib"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--ta"}, {"--task-seconds"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--tls"}, {"--tls-cert", "--tls-key"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--tls-cert", "completion-pr"}, {"completion-probe.apk"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--accounts=completion-pr"}, {"--accounts=completion-probe.apk"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--tls-key", "=", "completion-pr"}, {"completion-probe.apk"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--data-dir", "pro"}, {"probe-dir"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--account", "--"}, {}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--listen", "127"}, {"127.0.0.1:0"}},
      {s, "kelvane-localservice", {"kelvane-localservice", "--mirror", "--as"}, {"--as-default-service"}},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& w : c.words) shown += "[" + w + "]";
    EXPECT_EQ(AsSet(Complete(c.script, c.program, c.words, dir.path)), AsSet(c.want)) << shown;
  }
}

// The local service's completion offers every option its own help text lists.
TEST(Docs, LocalServiceCompletionKnowsItsOptions) {
  Scratch dir;
  FILE* p = popen((std::string("'") + KELVANE_LOCALSERVICE_BIN + "' --help 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string help;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) help.append(buf, n);
  pclose(p);
  std::set<std::string> listed;
  std::regex option(R"((^|[ ,])(--?[a-z][a-z-]*))");
  for (const std::string& line : SplitLines(help)) {
    if (line.rfind("  -", 0) != 0) continue;
    // The option column ends at the first run of two spaces.
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    for (std::sregex_iterator it(column.begin(), column.end(), option), end; it != end; ++it)
      listed.insert((*it)[2]);
  }
  ASSERT_FALSE(listed.empty()) << help;
  std::set<std::string> offered = AsSet(Complete(kServiceCompletion, "kelvane-localservice", {"kelvane-localservice", "-"}, dir.path));
  for (const std::string& o : listed) EXPECT_TRUE(offered.count(o)) << o << " is not completed";
  for (const std::string& o : offered) EXPECT_TRUE(listed.count(o)) << o << " is not an option of the service";
}

}  // namespace
}  // namespace docs
