// The manual page, the completion and the README held against the program's own tables: every
// declared option in the page's OPTIONS and in the completion, every exit status in the page's
// and the README's EXIT STATUS with the same cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "exitcode/exitcode.h"
#include "flags/flags.h"
#include "support.h"

namespace docs {
namespace {

std::string ManPage() { return ReadFile(kPages + "/kelvane.1"); }

// The options the program declares, by name.
std::map<std::string, flags::Kind> DeclaredOptions() {
  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  std::map<std::string, flags::Kind> names;
  for (const flags::Flag& f : fs.flags) names[f.name] = f.kind;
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

// The statuses of the exit status table: those named in exitcode.h and those of the refusal
// messages.
std::set<int> StatusTable() {
  std::set<int> statuses;
  std::string header = ReadFile(kSource + "/src/exitcode/exitcode.h");
  size_t start = header.find("enum Status");
  EXPECT_NE(start, std::string::npos);
  std::string body = header.substr(start, header.find("};", start) - start);
  std::regex value(R"(\bk\w+\s*=\s*(\d+)\s*,)");
  for (std::sregex_iterator it(body.begin(), body.end(), value), end; it != end; ++it)
    statuses.insert(std::stoi((*it)[1]));
  for (const auto& [message, status] : exitcode::MessageCode()) statuses.insert(status);
  return statuses;
}

// A cause as both documents word it: code marks gone, the first letter small, no final stop.
std::string Cause(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  text = Collapse(text);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Every status of the table is in the README's and the manual page's EXIT STATUS, with the same
// cause in both, each refusal message quoted in its status's cause; neither names another status.
TEST(Docs, ExitStatusesAreTheStatusTable) {
  std::map<int, std::string> readme, page;
  bool inside = false;
  std::regex row(R"(^\|\s*(\d+)\s*\|\s*(.*?)\s*\|\s*$)");
  for (const std::string& line : SplitLines(ReadFile(kSource + "/README.md"))) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Exit statuses";
    std::smatch m;
    if (inside && std::regex_match(line, m, row)) readme[std::stoi(m[1])] = Cause(m[2]);
  }
  for (const Entry& e : Entries(ManPage(), "EXIT STATUS")) page[std::stoi(RoffText({e.tag}))] = Cause(RoffText(e.body));

  std::set<int> table = StatusTable();
  ASSERT_FALSE(table.empty());
  std::set<int> in_readme, in_page;
  for (const auto& [s, cause] : readme) in_readme.insert(s);
  for (const auto& [s, cause] : page) in_page.insert(s);
  EXPECT_EQ(in_readme, table) << "the README's exit statuses";
  EXPECT_EQ(in_page, table) << "the manual page's exit statuses";
  for (int s : table) EXPECT_EQ(page[s], readme[s]) << "status " << s << ": the manual page and the README differ";
  for (const auto& [message, s] : exitcode::MessageCode())
    EXPECT_NE(readme[s].find("\"" + message + "\""), std::string::npos) << "status " << s << " lacks \"" << message << "\"";
}

}  // namespace
}  // namespace docs
