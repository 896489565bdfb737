// What the document tests share: the files read, roff text as a reader sees it, completions run
// in real shells.
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace docs {

const std::string kSource = KELVANE_SOURCE_DIR;
const std::string kPages = KELVANE_DOC_BUILD_DIR;
const std::string kKelvaneCompletion = kPages + "/kelvane.bash-completion";
const std::string kServiceCompletion = kSource + "/doc/kelvane-localservice.bash-completion";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Non-fatal, so an unreadable file also yields an empty string.
  EXPECT_TRUE(in) << "cannot read " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string ManPage() { return ReadFile(kPages + "/kelvane.1"); }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed adds no empty line, but blank lines inside the text are kept: "a\n\nb\n"
  // gives "a", "", "b".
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

namespace {

// The arguments of a roff request line, double quotes grouping words.
std::vector<std::string> RequestArgs(const std::string& line) {
  std::vector<std::string> args;
  std::string cur;
  bool quoted = false, any = false;
  // Starts at the first blank, which skips the request name; a line without blanks has no
  // arguments.
  for (size_t i = line.find_first_of(" \t"); i != std::string::npos && i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') {
      quoted = !quoted;
      // Set by the quote itself, so that "" counts as an empty argument.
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

}  // namespace

std::string RoffText(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    std::string piece;
    if (!line.empty() && line[0] == '.') {
      // For ".B -o" the blank is at 2, so one character is taken: "B". Without a blank the count
      // is huge and substr takes the whole rest.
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
  // The backslash escape comes last because it produces a backslash: resolved earlier, "\e-" would
  // become "\-" and then "-".
  const std::pair<std::string, std::string> escapes[] = {
      {"\\-", "-"}, {"\\(lq", "\""}, {"\\(rq", "\""}, {"\\&", ""}, {"\\c", ""}, {"\\e", "\\"}};
  for (const auto& [from, to] : escapes)
    for (size_t at; (at = text.find(from)) != std::string::npos;) text.replace(at, from.size(), to);
  return Collapse(text);
}

std::vector<Entry> Entries(const std::string& page, const std::string& name) {
  std::vector<Entry> entries;
  bool inside = false, want_tag = false;
  for (const std::string& line : SplitLines(page)) {
    if (line.rfind(".SH", 0) == 0) {
      // The rest begins with the blank after .SH, so RoffText handles it as plain text, not as a
      // request.
      inside = RoffText({line.substr(3)}) == name;
      continue;
    }
    if (!inside) continue;
    // .TP makes the next line a tag; the lines after it are its body until another .TP or .SH.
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

std::vector<std::string> Complete(const std::string& script, const std::string& program,
                                  const std::vector<std::string>& words, const std::string& cwd) {
  // The sed call extracts the function name after -F from the registration, and the function gets
  // the program, the current word and the previous one, as bash itself passes them. Paths and
  // words are placed in single quotes, so they must contain none.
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
  // Catches a failed cd or source; the completion function's own status is hidden by the final
  // printf.
  EXPECT_EQ(pclose(p), 0) << cmd;
  // With no replies printf still prints one empty line, which must not count as a reply.
  for (const std::string& line : SplitLines(out))
    if (!line.empty()) replies.push_back(line);
  return replies;
}

std::string ShellName(Shell shell) { return shell == Shell::kZsh ? "zsh" : "fish"; }

bool HaveShell(Shell shell) {
  return std::system(("command -v " + ShellName(shell) + " >/dev/null 2>&1").c_str()) == 0;
}

std::vector<std::vector<std::string>> CompleteIn(Shell shell, const std::vector<std::string>& lines,
                                                 const std::string& cwd) {
  // Each shell prints a line's words and then "--".
  std::string cmd = "cd '" + cwd + "' && ";
  // Both shells start without the user's configuration, which could otherwise change the offers.
  if (shell == Shell::kZsh)
    cmd += "zsh -f '" + kSource + "/test/docs/zsh_complete.zsh' '" + kPages + "'";
  else
    cmd += "fish --no-config -c 'source \"$argv[1]\"; for l in $argv[2..]; complete -C \"$l\"; printf \"%s\\n\" --; end' '" +
           kPages + "/kelvane.fish'";
  for (const std::string& line : lines) cmd += " '" + line + "'";
  // One group is open from the start and each "--" opens the next, so output for two lines leaves
  // three groups, the last one empty and removed below.
  std::vector<std::vector<std::string>> replies(1);
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(pclose(p), 0) << cmd;
  for (const std::string& l : SplitLines(out)) {
    if (l == "--")
      replies.emplace_back();
    else if (!l.empty())
      replies.back().push_back(l.substr(0, l.find('\t')));  // fish adds a description after a tab
  }
  replies.pop_back();
  EXPECT_EQ(replies.size(), lines.size()) << cmd << "\n" << out;
  // Keeps one group per command line even after the count expectation failed, so callers can index
  // by line.
  replies.resize(lines.size());
  return replies;
}

std::set<std::string> AsSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

Scratch::Scratch() {
  // A writable array, since mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/kelvane-docs-XXXXXX";
  path = mkdtemp(tmpl);
  // The temporary stream closes at the end of the statement, so the file is complete before a test
  // looks at it.
  std::ofstream(path + "/completion-probe.apk") << "x";
  std::filesystem::create_directory(path + "/probe-dir");
}

Scratch::~Scratch() { std::filesystem::remove_all(path); }

}  // namespace docs
