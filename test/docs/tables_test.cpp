// The manual page, the completion and doc/manual.md held against the program's option table: every
// option in the page's OPTIONS and in the completion, every row of the manual's option table,
// and every default and limit the two documents name.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/api.h"
#include "cli/cli.h"
#include "flags/flags.h"
#include "http/http.h"
#include "options/options.h"
#include "support.h"
#include "textmatch.h"
#include "utils/utils.h"

namespace docs {
namespace {


// The options the program declares, by name.
std::map<std::string, flags::Kind> DeclaredOptions() {
  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  std::map<std::string, flags::Kind> names;
  for (const flags::Flag& f : fs.flags) names[f.name] = flags::KindOf(f);
  return names;
}

// Every declared option has an entry in the manual page's OPTIONS, tagged with a value word
// exactly when it takes a value, and the page names no option the program lacks (-help aside,
// the parser's own form of -h).
TEST(Docs, ManualPageOptionsAreTheOptionTable) {
  std::map<std::string, flags::Kind> declared = DeclaredOptions();
  std::map<std::string, bool> documented;  // name -> tagged with a value word
  for (const Entry& e : Entries(ManPage(), "OPTIONS")) {
    std::string tag = RoffText({e.tag});
    std::vector<std::string> words;
    std::istringstream in(tag);
    for (std::string w; in >> w;) words.push_back(w);
    // "-h, -help" names two forms; "-akey akey" one option and its value.
    bool value = false;
    std::vector<std::string> names;
    for (const std::string& w : words) {
      if (w[0] == '-') {
        std::string n = w.substr(1);
        if (!n.empty() && n.back() == ',') n.pop_back();
        names.push_back(n);
      } else {
        value = true;
      }
    }
    for (const std::string& n : names) documented[n] = value;
  }
  for (const auto& [name, kind] : declared) {
    SCOPED_TRACE("-" + name);
    ASSERT_TRUE(documented.count(name)) << "missing from the manual page's OPTIONS";
    EXPECT_EQ(documented[name], kind != flags::Kind::Switch) << "value word in the tag";
  }
  for (const auto& [name, value] : documented)
    EXPECT_TRUE(declared.count(name) || name == "help") << "-" << name << " is not an option of the program";
}

// The SYNOPSIS names every declared option in the form of at least one job, and no option the
// program lacks: a new option has to be placed in the forms of the jobs that read it.
TEST(Docs, SynopsisNamesEveryOption) {
  std::map<std::string, flags::Kind> declared = DeclaredOptions();
  std::set<std::string> named;
  bool inside = false;
  for (const std::string& line : SplitLines(ManPage())) {
    if (line.rfind(".SH", 0) == 0) inside = line == ".SH SYNOPSIS";
    // ".OP \-t seconds", ".B \-akey": the request's first word is an option.
    std::istringstream words(line);
    std::string request, option;
    words >> request >> option;
    if (inside && (request == ".OP" || request == ".B") && option.rfind("\\-", 0) == 0) named.insert(option.substr(2));
  }
  for (const auto& [name, kind] : declared) EXPECT_TRUE(named.count(name)) << "-" << name << " is in no SYNOPSIS form";
  for (const std::string& name : named) EXPECT_TRUE(declared.count(name)) << "-" << name << " is not an option of the program";
}

// The completion offers every declared option and nothing else, in both dash forms, and knows
// which take a value: after one of those the next word is the value, after a switch another option.
TEST(Docs, CompletionKnowsTheOptionTable) {
  Scratch dir;
  std::map<std::string, flags::Kind> declared = DeclaredOptions();
  std::set<std::string> one, two;
  for (const auto& [name, kind] : declared) {
    one.insert("-" + name);
    two.insert("--" + name);
  }
  EXPECT_EQ(AsSet(Complete(kKelvaneCompletion, "kelvane", {"kelvane", "-"}, dir.path)), one);
  EXPECT_EQ(AsSet(Complete(kKelvaneCompletion, "kelvane", {"kelvane", "--"}, dir.path)), two);
  for (const auto& [name, kind] : declared) {
    SCOPED_TRACE("-" + name);
    std::vector<std::string> after = Complete(kKelvaneCompletion, "kelvane", {"kelvane", "-" + name, "-"}, dir.path);
    if (kind == flags::Kind::Switch) {
      EXPECT_EQ(AsSet(after), one) << "a switch is followed by another option";
    } else {
      EXPECT_TRUE(after.empty()) << "the word after an option with a value is its value";
    }
  }
}


// The manual's section `title` ("## Usage"), up to the next heading of its level.
std::string ManualSection(const std::string& title) {
  std::string text = ReadFile(kSource + "/doc/manual.md");
  size_t start = text.find("\n" + title + "\n");
  EXPECT_NE(start, std::string::npos) << title;
  if (start == std::string::npos) return "";
  size_t end = text.find("\n## ", start + 1);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The default as the manual's option table shows it: "off" for a switch, a text in code marks.
// The built-in service address is shown as the manual's own value of KELVANE_DEFAULT_URL (the
// build may set another).
std::string ShownDefault(const flags::Flag& f) {
  switch (flags::KindOf(f)) {
    case flags::Kind::Switch: return f.def_text == "true" ? "on" : "off";
    case flags::Kind::Integer: return f.def_text;
    case flags::Kind::Text: break;
  }
  if (f.def_text == utils::kDefaultURL) {
    std::string build = ManualSection("## Values fixed by the build");
    textmatch::Groups m = textmatch::Find(build, R"(\| `KELVANE_DEFAULT_URL` \| `([^`]*)` \|)");
    if (!m.empty()) return "`" + m[1] + "`";
    ADD_FAILURE() << "the manual names no default of KELVANE_DEFAULT_URL";
  }
  return "`" + f.def_text + "`";
}

bool IsZeroDefault(const flags::Flag& f) { return f.def_text.empty() || f.def_text == "0" || f.def_text == "false"; }

// The limits the documents give for an option's value, as the program holds them.
std::map<std::string, std::string> Limits() {
  return {{"t", std::to_string(api::kPollSeconds) + " to " + std::to_string(api::kMaxWaitSeconds)},
          {"ut", "at most " + std::to_string(http::kMaxTimeoutSeconds)}};
}

// Every option has one row in the manual's option table, with its value's name and its default
// (a row may leave a zero default out), and its limits in the meaning; no row names another.
TEST(Docs, ReadmeOptionTableIsTheOptionTable) {
  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  struct Row {
    std::string value, meaning, def;
  };
  std::map<std::string, Row> rows;
  const std::string row = R"(^\| `-(\w+)(?: (\S+))?` \| (.*?) \| (.*?) ?\|$)";
  for (const std::string& line : SplitLines(ManualSection("## Usage"))) {
    textmatch::Groups m = textmatch::MatchWhole(line, row);
    if (m.empty()) continue;
    EXPECT_FALSE(rows.count(m[1])) << "two rows for -" << m[1];
    rows[m[1]] = {m[2], m[3], m[4]};
  }
  std::map<std::string, std::string> limits = Limits();
  for (const flags::Flag& f : fs.flags) {
    SCOPED_TRACE("-" + f.name);
    auto it = rows.find(f.name);
    ASSERT_NE(it, rows.end()) << "no row in the manual's option table";
    EXPECT_EQ(it->second.value, f.value) << "the value's name";
    if (!it->second.def.empty() || !IsZeroDefault(f)) {
      EXPECT_EQ(it->second.def, ShownDefault(f)) << "the default";
    }
    if (limits.count(f.name)) {
      EXPECT_NE(it->second.meaning.find(limits[f.name]), std::string::npos) << limits[f.name];
    }
    rows.erase(it);
  }
  for (const auto& [name, r] : rows) ADD_FAILURE() << "-" << name << " in the manual is not an option of the program";
}

// Every default the README, the manual and the manual page name for an option ("`-ut`, default 600",
// the page's "-ut, default 600", an OPTIONS entry's "(default 300)") is the option table's, and
// each entry of the page names the limits of its option.
TEST(Docs, DefaultsInTheDocumentsAreTheOptionTable) {
  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  std::map<std::string, std::string> defaults;
  std::set<std::string> nonzero;  // options whose default is not the zero value
  for (const flags::Flag& f : fs.flags) {
    defaults[f.name] = f.def_text;
    if (!IsZeroDefault(f)) nonzero.insert(f.name);
  }
  std::string readme = ReadFile(kSource + "/README.md") + ReadFile(kSource + "/doc/manual.md");
  int seen = 0;
  for (const textmatch::Groups& m : textmatch::FindAll(readme, R"(`-(\w+)`,? default (\w+))")) {
    ++seen;
    ASSERT_TRUE(defaults.count(m[1])) << m[0];
    EXPECT_EQ(m[2], defaults[m[1]]) << "README or manual: " << m[0];
  }
  EXPECT_GT(seen, 0) << "the README's and the manual's prose name no default";
  // The whole page as a reader sees it, for the prose outside OPTIONS.
  std::string page = RoffText(SplitLines(ManPage()));
  for (const textmatch::Groups& m : textmatch::FindAll(page, R"((?:^|[ (])-(\w+),? default (\w+))")) {
    ASSERT_TRUE(defaults.count(m[1])) << m[0];
    EXPECT_EQ(m[2], defaults[m[1]]) << "manual page: " << m[0];
  }
  std::map<std::string, std::string> limits = Limits();
  for (const Entry& e : Entries(ManPage(), "OPTIONS")) {
    std::string tag = RoffText({e.tag}), body = RoffText(e.body);
    std::string name = tag.substr(1, tag.find_first_of(" ,") - 1);
    SCOPED_TRACE("manual page: -" + name);
    for (const textmatch::Groups& m : textmatch::FindAll(body, R"(default ([^ );]+))"))
      EXPECT_EQ(m[1], defaults[name]) << m[0];
    if (nonzero.count(name)) {
      EXPECT_NE(body.find("default " + defaults[name]), std::string::npos) << "the entry names no default";
    }
    if (limits.count(name)) {
      EXPECT_NE(body.find(limits[name]), std::string::npos) << limits[name];
    }
  }
}

}  // namespace
}  // namespace docs
