// The bash completions of both programs for each form an option and its value can take, the
// client's zsh and fish completions tried in those shells, the client's three held against its
// option table, and the local service's completion held against the options its help text lists.
#include <gtest/gtest.h>

#include <cstdio>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "flags/flags.h"
#include "options/options.h"
#include "support.h"
#include "textmatch.h"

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

// The client's zsh and fish completions, each in a real shell, for each form an option and its
// value can take there (both keep "-o=out" one word).
TEST(Docs, CompletionInZshAndFish) {
  Scratch dir;
  struct Case {
    std::string line;
    std::vector<std::string> want;  // in any order
  };
  const Case cases[] = {
      {"kelvane -ty", {"-type"}},
      {"kelvane --ty", {"--type"}},
      {"kelvane --no", {"--nocache"}},
      {"kelvane -type wb", {"wbaes"}},
      {"kelvane --type st", {"standard"}},
      {"kelvane -type=wb", {"-type=wbaes"}},
      {"kelvane --type=u", {"--type=ultimate"}},
      {"kelvane -o completion-pr", {"completion-probe.apk"}},
      {"kelvane --i completion-pr", {"completion-probe.apk"}},
      {"kelvane -o=completion-pr", {"-o=completion-probe.apk"}},
      {"kelvane -akey -", {}},
      {"kelvane -url=h", {}},
      {"kelvane -v=t", {"-v=true"}},
      {"kelvane -v -dir", {"-direct"}},
      {"kelvane -type so -li", {"-lib"}},
  };
  for (Shell shell : {Shell::kZsh, Shell::kFish}) {
    if (!HaveShell(shell)) {
      std::cout << "[  SKIPPED ] " << ShellName(shell) << " is not installed (scripts/setup.sh --tests installs it)\n";
      continue;
    }
    std::vector<std::string> lines;
    for (const Case& c : cases) lines.push_back(c.line);
    std::vector<std::vector<std::string>> got = CompleteIn(shell, lines, dir.path);
    for (size_t i = 0; i < lines.size(); ++i)
      EXPECT_EQ(AsSet(got[i]), AsSet(cases[i].want)) << ShellName(shell) << ": " << lines[i];
  }
  if (!HaveShell(Shell::kZsh) || !HaveShell(Shell::kFish)) GTEST_SKIP() << "zsh or fish is not installed";
}

// The client's zsh and fish completions offer exactly the options of its option table, and
// "true" and "false" after "=" for exactly its switches (bash's: CompletionKnowsTheOptionTable).
TEST(Docs, ZshAndFishCompletionsKnowTheOptionTable) {
  Scratch dir;
  options::Options scratch;
  flags::FlagSet fs;
  cli::DeclareOptions(scratch, fs);
  std::set<std::string> declared;
  for (const flags::Flag& f : fs.flags) declared.insert("-" + f.name);
  ASSERT_FALSE(declared.empty());
  for (Shell shell : {Shell::kZsh, Shell::kFish}) {
    if (!HaveShell(shell)) {
      std::cout << "[  SKIPPED ] " << ShellName(shell) << " is not installed (scripts/setup.sh --tests installs it)\n";
      continue;
    }
    std::vector<std::string> lines = {"kelvane -"};
    for (const flags::Flag& f : fs.flags) lines.push_back("kelvane -" + f.name + "=t");
    std::vector<std::vector<std::string>> got = CompleteIn(shell, lines, dir.path);
    EXPECT_EQ(AsSet(got[0]), declared) << ShellName(shell);
    for (size_t i = 0; i < fs.flags.size(); ++i) {
      const flags::Flag& f = fs.flags[i];
      EXPECT_EQ(got[i + 1] == std::vector<std::string>{"-" + f.name + "=true"}, flags::KindOf(f) == flags::Kind::Switch)
          << ShellName(shell) << ": -" << f.name;
    }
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
  for (const std::string& line : SplitLines(help)) {
    if (line.rfind("  -", 0) != 0) continue;
    // The option column ends at the first run of two spaces.
    std::string column = line.substr(2, line.find("  ", 2) - 2);
    for (const textmatch::Groups& m : textmatch::FindAll(column, R"((^|[ ,])(--?[a-z][a-z-]*))")) listed.insert(m[2]);
  }
  ASSERT_FALSE(listed.empty()) << help;
  std::set<std::string> offered = AsSet(Complete(kServiceCompletion, "kelvane-localservice", {"kelvane-localservice", "-"}, dir.path));
  for (const std::string& o : listed) EXPECT_TRUE(offered.count(o)) << o << " is not completed";
  for (const std::string& o : offered) EXPECT_TRUE(listed.count(o)) << o << " is not an option of the service";
}

}  // namespace
}  // namespace docs
