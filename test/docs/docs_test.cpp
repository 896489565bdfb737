// The manual page, the bash completions and the README held against the program's own tables:
// every declared option in the page's OPTIONS and in the completion, every exit status in the
// page's and the README's EXIT STATUS with the same cause, and the completion's behaviour for
// the forms an option can take.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "exitcode/exitcode.h"
#include "flags/flags.h"

namespace {

const std::string kSource = KELVANE_SOURCE_DIR;
const std::string kPages = KELVANE_DOC_BUILD_DIR;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Collapse(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n') {
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The arguments of a roff request line, double quotes grouping words.
std::vector<std::string> RequestArgs(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  for (size_t i = line.find_first_of(" \t"); i != std::string::npos && i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (any) args.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
      any = true;
    }
  }
  if (any) args.push_back(cur);
  return args;
}

// What a reader sees of some lines of a manual page: font requests give their words (the
// alternating ones joined without a space), other requests nothing, escapes resolved.
std::string RoffText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    std::string piece;
    if (!line.empty() && line[0] == '.') {
      std::string request = line.substr(1, line.find_first_of(" \t") - 1);
      std::vector<std::string> args = RequestArgs(line);
      if (request == "B" || request == "I") {
        for (size_t i = 0; i < args.size(); ++i) piece += (i ? " " : "") + args[i];
      } else if (request.size() == 2 && std::string("BIR").find(request[0]) != std::string::npos &&
                 std::string("BIR").find(request[1]) != std::string::npos) {
        for (const std::string& a : args) piece += a;
      } else {
        continue;
      }
    } else {
      piece = line;
    }
    text += piece + " ";
  }
  const std::pair<std::string, std::string> escapes[] = {
      {"\\-", "-"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\&", ""}, {"\\c", ""}, {"\\e", "\\"}};
  for (const auto& [from, to] : escapes)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return Collapse(text);
}

// One `.TP` entry of a manual page section: its tag line and the lines of its paragraph.
struct Entry {
  std::string tag;
  std::vector<std::string> body;
};

// The `.TP` entries of the section `name` of the roff page `page`.
std::vector<Entry> Entries(const std::string& page, const std::string& name) {
  std::vector<Entry> entries;
  bool inside = false, want_tag = false;
  for (const std::string& line : SplitLines(page)) {
    if (line.rfind(".SH", 0) == 0) {
      inside = RoffText({line.substr(3)}) == name;
      continue;
    }
    if (!inside) continue;
    if (line == ".TP") {
      want_tag = true;
    } else if (want_tag) {
      entries.push_back({line, {}});
      want_tag = false;
    } else if (!entries.empty() && line != ".PP") {
      entries.back().body.push_back(line);
    }
  }
  return entries;
}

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

// Runs the completion function of `program` from `script` for the words `words` (the last one is
// the word under the cursor), in `cwd`; returns the replies, one each.
std::vector<std::string> Complete(const std::string& script, const std::string& program,
                                  const std::vector<std::string>& words, const std::string& cwd) {
  std::string cmd = "cd '" + cwd + "' && bash --norc --noprofile -c '"
                    "source \"$1\" || exit 1; shift; "
                    "fn=$(complete -p \"$1\" | sed -n \"s/.* -F \\([^ ]*\\) .*/\\1/p\"); "
                    "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=\"$*\"; COMP_POINT=${#COMP_LINE}; "
                    "\"$fn\" \"$1\" \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"; "
                    "printf \"%s\\n\" \"${COMPREPLY[@]}\"' _ '" +
                    script + "' '" + program + "'";
  for (const std::string& w : words) cmd += " '" + w + "'";
  std::vector<std::string> replies;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return replies;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  for (const std::string& line : SplitLines(out))
    if (!line.empty()) replies.push_back(line);
  return replies;
}

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// A scratch directory with a file and a directory for file-name completion.
struct Scratch {
  std::string path;
  Scratch() {
    char tmpl[] = "/tmp/kelvane-docs-XXXXXX";
    path = mkdtemp(tmpl);
    std::ofstream(path + "/completion-probe.apk") << "x";
    std::filesystem::create_directory(path + "/probe-dir");
  }
  ~Scratch() { std::filesystem::remove_all(path); }
};

const std::string kKelvaneCompletion = kSource + "/doc/kelvane.bash-completion";
const std::string kServiceCompletion = kSource + "/doc/kelvane-localservice.bash-completion";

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
