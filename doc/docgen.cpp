// The maker of the client's documents that come from its option table: run by the build, it
// fills the completions' option lists and the manual page's OPTIONS entries into their templates.
//
//   kelvane-docgen TEMPLATE OUTPUT
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "flags/flags.h"
#include "options/options.h"

namespace {

std::string Join(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// `text` with every `mark` replaced by `value`.
std::string Replace(std::string text, const std::string& mark, const std::string& value) {
  for (size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size())
    text.replace(at, mark.size(), value);
  return text;
}

// A name in roff, its dashes kept from becoming hyphens.
std::string Roff(const std::string& text) { return Replace(text, "-", "\\-"); }

// The manual page's OPTIONS entries: a tag with the value's name, then the paragraph with the
// default put in. The parser takes -help for the usage text too, so -h's tag names it.
std::string ManualOptions(const flags::FlagSet& fs) {
  std::string out;
  for (const flags::Flag& f : fs.flags) {
    out += ".TP\n";
    if (f.name == "h")
      out += ".BR \\-h \", \" \\-help\n";
    else if (f.value.empty())
      out += ".B \\-" + Roff(f.name) + "\n";
    else
      out += ".BI \\-" + Roff(f.name) + " \" " + f.value + "\"\n";
    out += Replace(f.manual, "@DEFAULT@", f.def_text);
  }
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The completions' marks and their lists: options whose value is a file, the one option with
// words to offer and its words, options with a value of the user's own, switches.
bool CompletionMarks(const flags::FlagSet& fs, std::map<std::string, std::string>* marks, std::string* err) {
  std::vector<std::string> files, values, switches, words;
  std::string words_option;
  for (const flags::Flag& f : fs.flags) {
    if (flags::KindOf(f) == flags::Kind::Switch) {
      switches.push_back(f.name);
    } else if (f.completion == flags::Completion::kFile) {
      files.push_back(f.name);
    } else if (f.completion == flags::Completion::kWords) {
      if (!words_option.empty()) {
        *err = "the completions offer words for one option only: -" + words_option + " and -" + f.name;
        return false;
      }
      words_option = f.name;
      words = f.words;
    } else {
      values.push_back(f.name);
    }
  }
  if (words_option.empty() || files.empty() || values.empty() || switches.empty()) {
    *err = "the completions need options of each class: a file, words, a value of the user's own, a switch";
    return false;
  }
  *marks = {{"@KELVANE_COMPLETE_FILES@", Join(files)},
            {"@KELVANE_COMPLETE_TYPES@", Join(words)},
            {"@KELVANE_COMPLETE_VALUES@", Join(values)},
            {"@KELVANE_COMPLETE_SWITCHES@", Join(switches)},
            {"@KELVANE_COMPLETE_WORDS_OPTION@", words_option}};
  return true;
}

bool ReadAll(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: kelvane-docgen TEMPLATE OUTPUT\n");
    return 2;
  }
  options::Options scratch;
  flags::FlagSet fs;
  cli::DeclareOptions(scratch, fs);
  std::string text, err;
  if (!ReadAll(argv[1], &text)) {
    std::fprintf(stderr, "kelvane-docgen: cannot read %s\n", argv[1]);
    return 1;
  }
  std::map<std::string, std::string> marks;
  if (!CompletionMarks(fs, &marks, &err)) {
    std::fprintf(stderr, "kelvane-docgen: %s\n", err.c_str());
    return 1;
  }
  marks["@KELVANE_MAN_OPTIONS@"] = ManualOptions(fs);
  for (const auto& [mark, value] : marks) text = Replace(text, mark, value);
  if (text.find("@KELVANE_") != std::string::npos) {
    std::fprintf(stderr, "kelvane-docgen: %s holds a mark it does not know\n", argv[1]);
    return 1;
  }
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) {
    std::fprintf(stderr, "kelvane-docgen: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
