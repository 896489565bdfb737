// The README's and the manual page's EXIT STATUS held against the program's status table: every
// status in both, each with the table's cause, and each refusal message quoted in its status's
// cause.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>

#include "exitcode/exitcode.h"
#include "support.h"
#include "textmatch.h"

namespace docs {
namespace {

// A cause as both documents word it: code marks gone, the first letter small, no final stop.
std::string Cause(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '`'), text.end());
  text = Collapse(text);
  if (!text.empty() && text.back() == '.') text.pop_back();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The statuses exitcode.h names in its enum, read from the header: each must have its row in the
// table, so that none goes undocumented.
std::set<int> NamedStatuses() {
  std::set<int> statuses;
  std::string header = ReadFile(kSource + "/src/exitcode/exitcode.h");
  size_t start = header.find("enum Status");
  EXPECT_NE(start, std::string::npos);
  std::string body = header.substr(start, header.find("};", start) - start);
  for (const textmatch::Groups& m : textmatch::FindAll(body, R"(\bk\w+\s*=\s*(\d+)\s*,)"))
    statuses.insert(std::stoi(m[1]));
  return statuses;
}

// Every status of the table is in the README's and the manual page's EXIT STATUS with the table's
// cause; neither names another status; each refusal text is quoted in its status's cause.
TEST(Docs, ExitStatusesAreTheStatusTable) {
  std::map<int, std::string> readme, page, table;
  bool inside = false;
  for (const std::string& line : SplitLines(ReadFile(kSource + "/README.md"))) {
    if (line.rfind("## ", 0) == 0) inside = line == "## Exit statuses";
    if (!inside) continue;
    textmatch::Groups m = textmatch::MatchWhole(line, R"(^\|\s*(\d+)\s*\|\s*(.*?)\s*\|\s*$)");
    if (!m.empty()) readme[std::stoi(m[1])] = Cause(m[2]);
  }
  for (const Entry& e : Entries(ManPage(), "EXIT STATUS")) page[std::stoi(RoffText({e.tag}))] = Cause(RoffText(e.body));
  for (const exitcode::StatusEntry& e : exitcode::StatusTable()) table[e.status] = Cause(e.cause);

  ASSERT_FALSE(table.empty());
  for (int named : NamedStatuses()) EXPECT_TRUE(table.count(named)) << "status " << named << " has no row in the table";
  std::set<int> in_table, in_readme, in_page;
  for (const auto& [s, cause] : table) in_table.insert(s);
  for (const auto& [s, cause] : readme) in_readme.insert(s);
  for (const auto& [s, cause] : page) in_page.insert(s);
  EXPECT_EQ(in_readme, in_table) << "the README's exit statuses";
  EXPECT_EQ(in_page, in_table) << "the manual page's exit statuses";
  for (const auto& [s, cause] : table) {
    EXPECT_EQ(readme[s], cause) << "status " << s << ": the README's cause is not the status table's";
    EXPECT_EQ(page[s], cause) << "status " << s << ": the manual page's cause is not the status table's";
  }
  for (const exitcode::StatusEntry& e : exitcode::StatusTable()) {
    std::vector<std::string> texts = e.messages;
    texts.insert(texts.end(), e.substrings.begin(), e.substrings.end());
    for (const std::string& text : texts)
      EXPECT_NE(e.cause.find("\"" + text + "\""), std::string::npos) << "status " << e.status << " lacks \"" << text << "\"";
  }
}

}  // namespace
}  // namespace docs
