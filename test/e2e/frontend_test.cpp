// The command line as the user meets it: usage and version texts, parser messages, the start-up
// checks, the first log line and the choice of job.
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "flags/flags.h"
#include "harness.h"
#include "options/options.h"
#include "utils/utils.h"

namespace {

// The usage text with "@VERSION@" and "@URL@" where this build's version and default address go.
const char* const kBannerShape =
    "tarni protect client version: @VERSION@, website: @URL@\n"
    "\n"
    "Usage: kelvane [-hvV] [-url server address] -akey akey -skey skey [-i input_file] [-o output_file] "
    "[-t timeout_second] [-type free|standard|ultimate|so|jar|wbaes]\n"
    "Examples:\n"
    "    A: (free version) protect apk file (dex) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type free\n"
    "\n"
    "    B: (standard version) protect apk file (dex and so) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type standard\n"
    "\n"
    "    B.1: (standard version) protect apk file (dex and customized so files) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type standard -lib filename1.so:filename2.so\n"
    "\n"
    "    B.2: (standard version) protect apk file (dex only) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type dex\n"
    "\n"
    "    B.3: (standard version) protect apk file (so) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type so\n"
    "\n"
    "    B.4: (standard version) protect apk file (customized so files) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type so -lib filename1.so:filename2.so\n"
    "\n"
    "    C: (ultimate version) protect apk file (dex, ultimate, so & h5 customized on website) and download\n"
    "    ./kelvane -akey $akey -skey $skey -i input.apk -o output.apk -type ultimate\n"
    "\n"
    "    D: get packed file by taskID (timeout when protect apk files)\n"
    "    ./kelvane -akey $akey -g $taskID -o output.apk\n"
    "\n"
    "    E: (wbaes version)get aes key\n"
    "    ./kelvane -akey $akey -skey $skey -o key.zip -type wbaes\n"
    "\n"
    "    F: (android sdk version) protect jar|aar file and download, please refer to "
    "@URL@/doc#/android-sdk-explain\n"
    "    ./kelvane -akey $akey -skey $skey -i input.jar -o output.jar -type jar\n"
    "\n"
    "    F.1: (android sdk version) protect jar|aar with customized so and download, please refer to "
    "@URL@/doc#/android-sdk-explain\n"
    "    ./kelvane -akey $akey -skey $skey -i input.jar -o output.jar -type jar -lib filename1.so:filename2.so\n"
    "\n"
    "    F.2: (android sdk version) protect jar|aar with customized so, with tarniprotect-sdk.cfg configured on "
    "website and download,\n"
    "\t     configID is the identifier of tarniprotect-sdk.cfg, please login the website to get the configID\n"
    "    ./kelvane -akey $akey -skey $skey -i input.jar -o output.jar -type jar -lib filename1.so:filename2.so "
    "-config 100\n"
    "\n"
    "Options:\n";

// `shape` with this build's version and default address put in.
std::string Built(std::string shape) {
  for (const auto& [mark, value] : {std::pair<std::string, std::string>{"@VERSION@", utils::Version},
                                    {"@URL@", utils::kDefaultURL}}) {
    for (size_t at; (at = shape.find(mark)) != std::string::npos;) shape.replace(at, mark.size(), value);
  }
  return shape;
}

const std::string kBanner = Built(kBannerShape);
// The option list as the option table makes it (its layout is pinned in flags_test.cpp).
std::string OptionList() {
  options::Options scratch;
  flags::FlagSet fs;
  cli::DeclareOptions(scratch, fs);
  return flags::Defaults(fs);
}

const std::string kOptionList = OptionList();

// Names a failing case in SCOPED_TRACE. The brackets keep empty arguments visible: {"-url", ""}
// becomes [-url][].
std::string Join(const std::vector<std::string>& args) {
  std::string s;
  for (auto& a : args) s += "[" + a + "]";
  return s;
}

TEST(FrontendBanner, KeepsItsShapeAndNamesTheBuiltVersion) {
  // The banner the program prints, checked by its rules rather than against a copy of itself.
  auto version = e2e::Run({"-V"});
  auto help = e2e::Run({"-h"});
  ASSERT_EQ(help.status, 0);
  auto vlines = e2e::Lines(version.out);
  ASSERT_FALSE(vlines.empty());
  ASSERT_EQ(vlines[0].rfind("version: ", 0), 0u);
  ASSERT_FALSE(help.out.empty());
  EXPECT_EQ(help.out.back(), '\n');
  auto lines = e2e::Lines(help.out);
  ASSERT_EQ(lines.size(), 42u);
  EXPECT_EQ(lines[0], "tarni protect client version: " + vlines[0].substr(9) + ", website: " + utils::kDefaultURL);
  EXPECT_EQ(lines[41], "Options:");
  for (size_t i = 4; i < 40; ++i) {  // lines 5 to 40: indented examples
    if (lines[i].empty()) continue;
    const char* indent = i == 38 ? "\t     " : "    ";
    EXPECT_EQ(lines[i].rfind(indent, 0), 0u) << "line " << i + 1 << ": " << lines[i];
  }
  EXPECT_EQ(help.out.find('%'), std::string::npos);  // no placeholder left unfilled
}

// Help comes before the version and before the address check: -h wins over -V in either order, and
// an empty -url after it still ends with 0, although the same address alone ends with 1 in
// FrontendAddress. -help works too without being in the option list.
TEST(FrontendHelp, PrintsTheUsageTextAndEndsWithZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--h"}, {"-h=true"}, {"-help"}, {"--help"}, {"-h", "-V"}, {"-V", "-h"},
      {"-help", "-x"},  // help is acted on when it is met; what follows is not read
      {"-h", "-url", ""},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Join(args));
    auto r = e2e::Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, kOptionList);
  }
}

// Status 2 sets a parse error apart from the 1 that the address and required-option checks give.
// Standard error must be exactly the message and the option list, so a log line or a second
// message would fail the case.
TEST(FrontendParseErrors, MessageThenUsageAndStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The cases keep apart failures with similar texts: 0x is no number, while the twenty nines are
  // one too large for 64 bits; a boolean flag has its own wording; three dashes, or an equals sign
  // with no name before it, break the flag syntax. -t=5s shows that a number with a unit is
  // refused.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-akey", "A", "-x", "-o", "out"}, "flag provided but not defined: -x"},
      {{"-akey"}, "flag needs an argument: -akey"},
      {{"-akey", "A", "-o"}, "flag needs an argument: -o"},
      {{"-t", "abc"}, "invalid value \"abc\" for flag -t: parse error"},
      {{"-t=5s"}, "invalid value \"5s\" for flag -t: parse error"},
      {{"-ut", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -ut: value out of range"},
      {{"-config", "0x"}, "invalid value \"0x\" for flag -config: parse error"},
      {{"-v=maybe"}, "invalid boolean value \"maybe\" for -v: parse error"},
      {{"-nocache="}, "invalid boolean value \"\" for -nocache: parse error"},
      {{"---v"}, "bad flag syntax: ---v"},
      {{"-=v"}, "bad flag syntax: -=v"},
      {{"--=v"}, "bad flag syntax: --=v"},
      // A parse error wins over -V and -h given before it.
      {{"-V", "-t", "x"}, "invalid value \"x\" for flag -t: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    auto r = e2e::Run(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, kBanner);
    EXPECT_EQ(r.err, c.message + "\n" + kOptionList);
  }
}

// The version text is printed before the address is checked: a malformed or empty -url, which
// alone ends with 1, makes no difference next to -V on either side. Of the other options, -v adds
// no log line to standard error.
TEST(FrontendVersion, ThreeLinesOnStdoutAndStatusZero) {
  const std::vector<std::vector<std::string>> cases = {
      {"-V"},
      {"-V", "-url", "not an address"},
      {"-url=", "-V"},
      {"-V", "-akey", "A", "-skey", "SECRET-KEY-1", "-v"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Join(args));
    auto r = e2e::Run(args);
    EXPECT_EQ(r.status, 0);
    auto lines = e2e::Lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // Lines gives the same result with or without a final line feed, so the one at the end is
    // checked on the raw output.
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(lines[0], std::string("version: ") + utils::Version);
    EXPECT_TRUE(e2e::Shaped(lines[1], "build-time:9999-99-99-UTC/99:99:99")) << r.out;
    EXPECT_TRUE(e2e::Shaped(lines[2], "commit-id:" + std::string(40, 'x'))) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(e2e::Has(r.out, "SECRET-KEY"));
  }
}

// The address is checked before the required options: the first two cases also lack -akey and -o,
// yet only the address is reported. An empty -url counts as malformed and does not fall back to
// the default address. Unlike the parse errors, this failure prints neither the usage text nor the
// option list.
TEST(FrontendAddress, MalformedAddressEndsWithOneLineAndStatusOne) {
  const std::vector<std::vector<std::string>> cases = {
      {"-url", ""},
      {"-url="},
      {"-url", "not an address", "-akey", "A", "-o", "out"},
      {"-akey", "A", "-skey", "SECRET-KEY-2", "-o", "out", "-url", "www.example.com"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(Join(args));
    auto r = e2e::Run(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "address format error\n");
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(e2e::Has(r.out, "SECRET-KEY"));
  }
}

TEST(FrontendRequired, MissingAkeyOrOutputLogsAnErrorAndPrintsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string prefix_host;  // inside the square brackets of the log prefix
    std::string message;
  };
  const std::string secret = "SECRET-KEY-3";
  const std::string default_host = utils::kDefaultHost;
  const Case cases[] = {
      {{}, default_host, "akey is required"},
      {{"-akey="}, default_host, "akey is required"},
      {{"-akey", "", "-o", "out.apk"}, default_host, "akey is required"},
      {{"-v", "-o", "out.apk", "-skey", secret}, default_host, "akey is required"},
      {{"-url", "http://127.0.0.1:8080", "-akey", "A"}, "127.0.0.1:8080", "output file is required"},
      {{"-url", "https://Svc.Example/base/", "-akey", "A", "-o="}, "Svc.Example", "output file is required"},
      // Neither the secret key nor the input is asked for at this stage.
      {{"-akey", "A", "-v"}, default_host, "output file is required"},
      // Parsing stops at the plain argument, so -o is never read.
      {{"-akey", "A", "-skey", secret, "input.apk", "-o", "out.apk"}, default_host,
       "output file is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    auto r = e2e::Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, kBanner);
    // One log line, then the option list; no debug line even with -v, since the log line of
    // the version comes only once the checks have passed.
    ASSERT_GE(r.err.size(), kOptionList.size());
    size_t split = r.err.size() - kOptionList.size();
    std::string line = r.err.substr(0, split);
    size_t prefix = e2e::LogPrefixLength(line);
    EXPECT_GT(prefix, 0u) << r.err;
    EXPECT_EQ(line.rfind("[" + c.prefix_host + "] ", 0), 0u) << r.err;
    EXPECT_EQ(line.substr(prefix), "[ERROR] " + c.message + "\n") << r.err;
    EXPECT_EQ(r.err.substr(split), kOptionList);
    EXPECT_FALSE(e2e::Has(r.out + r.err, secret));
  }
}

TEST(FrontendDebugLine, OnlyWithVerboseAndThenFirst) {
  // No secret key and no input: the protection job stops on its own checks without a request.
  e2e::TempDir dir;
  const std::vector<std::string> base = {"-akey", "A", "-o", dir / "out.apk", "-url", "http://127.0.0.1:1"};
  auto quiet = e2e::Run(base);
  EXPECT_FALSE(e2e::Has(quiet.err, "[DEBUG] ")) << quiet.err;

  auto args = base;
  args.push_back("-v");
  auto verbose = e2e::Run(args);
  auto messages = e2e::Messages(verbose.err);
  ASSERT_FALSE(messages.empty()) << verbose.err;
  // Messages skips lines without a log prefix, so this alone would let other text come first; the
  // next check, on the raw first line, rules that out.
  EXPECT_EQ(messages[0], std::string("[DEBUG] version:") + utils::Version);
  EXPECT_EQ(e2e::Lines(verbose.err)[0].rfind("[127.0.0.1:1] ", 0), 0u) << verbose.err;
}

// Which job runs: -g first, then a -type of "wbaes" in any letter case, else file protection.
// A job that returns reports its outcome: 0 when the file was stored and verified, 20 otherwise.
TEST(FrontendJobChoice, PicksTheJobAndReportsItsOutcome) {
  const std::string payload = "protected bytes";
  const std::string good_md5 = e2e::Md5Hex(payload);
  // Has the length and form of an MD5 but does not match the payload, so the file is served
  // normally and fails only when the client verifies it.
  const std::string bad_md5 = std::string(32, '0');
  // Declared after the strings that its handlers capture by reference, so it is destroyed before
  // them; its destructor joins the serving thread, and no handler can then use a string that is
  // gone.
  e2e::Server server;
  // The access key tells the scripted service which digest to report.
  server.svr.Get("/api/v5/apk/status", [&](const httplib::Request& req, httplib::Response& res) {
    std::string md5 = req.get_param_value("akey") == "good" ? good_md5 : bad_md5;
    res.set_content("{\"success\":true,\"data\":{\"task_id\":\"" + req.get_param_value("task_id") +
                        "\",\"status\":100,\"url\":\"/f\",\"md5\":\"" + md5 + "\"}}",
                    "application/json");
  });
  server.svr.Post("/api/v5/apk/genkey", [&](const httplib::Request& req, httplib::Response& res) {
    std::string md5 = req.get_file_value("akey").content == "good" ? good_md5 : bad_md5;
    res.set_content("{\"success\":true,\"data\":{\"taskId\":\"K1\",\"path\":\"/f\",\"md5\":\"" + md5 +
                        "\",\"key\":\"KEYTEXT\"}}",
                    "application/json");
  });
  server.svr.Get("/f", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(payload, "application/octet-stream");
  });
  server.Start();

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string path;  // the one request path expected; empty for none
  };
  // The first case gives both -g and wbaes and shows that -g wins. wbaes2 shows that the type is
  // compared whole: it falls through to file protection, which stops at the missing input with 1
  // and sends no request. Cases with the key "bad" reach the download and end with 20.
  const Case cases[] = {
      {{"-g", "T1", "-type", "wbaes", "-akey", "good"}, 0, "/api/v5/apk/status"},
      {{"-g", "T1", "-akey", "bad"}, 20, "/api/v5/apk/status"},
      {{"-type", "WBAES", "-akey", "good"}, 0, "/api/v5/apk/genkey"},
      {{"-type", "wBaEs", "-akey", "bad"}, 20, "/api/v5/apk/genkey"},
      {{"-type", "wbaes2", "-akey", "good", "-i", "missing.apk"}, 1, ""},
      {{"-type", "free", "-akey", "good", "-i", "missing.apk"}, 1, ""},
      {{"-akey", "good", "-i", "missing.apk"}, 1, ""},
  };
  const std::string secret = "SECRET-KEY-4";
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args));
    // A new directory for each case: an out.bin left by an earlier success cannot pass for this
    // one's result, and the relative name missing.apk, looked up in this directory, does not
    // exist.
    e2e::TempDir dir;
    auto args = c.args;
    args.insert(args.end(), {"-url", server.URL(), "-o", dir / "out.bin", "-skey", secret});
    // The server and its list of requests serve every case, so only the entries from this index on
    // belong to the run below.
    size_t before = server.Requests().size();
    auto r = e2e::Run(args, dir.path);
    EXPECT_EQ(r.status, c.status) << r.err;
    auto seen = server.Requests();
    std::vector<std::string> job_paths;
    for (size_t i = before; i < seen.size(); ++i)
      if (seen[i].path != "/f") job_paths.push_back(seen[i].path);
    if (c.path.empty()) {
      EXPECT_TRUE(job_paths.empty());
      const std::vector<std::string> lines = {"[ERROR] input file not exists",
                                              "[ERROR] input file missing.apk: no such file or directory"};
      EXPECT_EQ(e2e::Messages(r.err), lines);
    } else {
      EXPECT_EQ(job_paths, std::vector<std::string>{c.path});
      // Without a request in this run, back() would give one from an earlier case, or be undefined
      // on an empty list.
      ASSERT_GT(seen.size(), before);
      EXPECT_EQ(seen.back().path, "/f");
      if (c.status == 0) {
        EXPECT_EQ(e2e::ReadFile(dir / "out.bin"), payload);
      }
    }
    EXPECT_FALSE(e2e::Has(r.out + r.err, secret));
  }
}

}  // namespace
