// What the document tests share: reading the sources, the text of a roff page as a reader sees
// it, and running a bash completion function.
#pragma once

#include <set>
#include <string>
#include <vector>

namespace docs {

/// The source tree, and the build's directory of configured manual pages.
extern const std::string kSource;
extern const std::string kPages;
/// The completion scripts of the two programs: the client's as the build made it, the service's
/// from the source tree.
extern const std::string kKelvaneCompletion;
extern const std::string kServiceCompletion;

/// The client's manual page as the build made it (roff).
std::string ManPage();
/// A whole file (a failed expectation when it cannot be read).
std::string ReadFile(const std::string& path);
/// The lines of `text`, without their line feeds.
std::vector<std::string> SplitLines(const std::string& text);
/// `text` with each run of blanks and line feeds made one space, none at the ends.
std::string Collapse(const std::string& text);
/// What a reader sees of roff lines: font requests give their words (the alternating fonts'
/// joined without a space), other requests nothing, escapes resolved, blanks collapsed.
std::string RoffText(const std::vector<std::string>& lines);

/// One `.TP` entry of a manual page section: its tag line and the lines of its paragraph.
struct Entry {
  std::string tag;
  std::vector<std::string> body;
};
/// The `.TP` entries of the section `name` of the roff page `page`.
std::vector<Entry> Entries(const std::string& page, const std::string& name);

/// Runs the completion that `script` registers for `program` on `words` (the last is the word
/// under the cursor) in the directory `cwd`; the replies, one each.
std::vector<std::string> Complete(const std::string& script, const std::string& program,
                                  const std::vector<std::string>& words, const std::string& cwd);
/// The shells besides bash that the client's completion is made for.
enum class Shell { kZsh, kFish };
/// The shell's name ("zsh", "fish").
std::string ShellName(Shell shell);
/// Whether the shell is installed (found on PATH).
bool HaveShell(Shell shell);
/// Runs the client's completion made for `shell` (in the build's doc/ directory) on each command
/// line of `lines` (no single quotes), the cursor at its end, in one shell in the directory
/// `cwd`; for each line, the offered words, one each.
std::vector<std::vector<std::string>> CompleteIn(Shell shell, const std::vector<std::string>& lines,
                                                 const std::string& cwd);
/// The words of `v` as a set.
std::set<std::string> AsSet(const std::vector<std::string>& v);

/// A scratch directory holding the file completion-probe.apk and the directory probe-dir,
/// removed with the object.
struct Scratch {
  std::string path;
  Scratch();
  ~Scratch();
};

}  // namespace docs
