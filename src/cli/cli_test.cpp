// Tests of the front end: the option table bound to the run options, and the hiding of the key.
#include "cli/cli.h"

#include <gtest/gtest.h>

#include "utils/utils.h"

namespace {

// The jobs read these fields without checking whether an option was given, so the declared
// defaults must land in the record itself, not only in the option list.
TEST(CliDeclareOptions, StoresDefaultsInTheRecord) {
  options::Options E;
  E.Timeout = 1;
  E.Output = "stale";
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  EXPECT_EQ(E.Timeout, 300);
  EXPECT_EQ(E.UploadTimeout, 600);
  EXPECT_EQ(E.ConfigID, 0);
  EXPECT_EQ(E.URL, utils::kDefaultURL);
  EXPECT_EQ(E.Version, utils::Version);
  EXPECT_EQ(E.Output, "");
  EXPECT_FALSE(E.Verbose || E.Help || E.ShowVersion || E.NoCache || E.Direct);
}

TEST(CliDeclareOptions, BindsEveryOptionToItsField) {
  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  flags::Result r = flags::Parse(
      fs, {"-h", "-i", "in", "-o", "out", "-url", "http://u", "-type", "ty", "-lib", "l", "-akey", "a", "-skey",
           "s", "-g", "id", "-t", "7", "-v", "-V", "-shell", "sh", "-nocache", "-direct", "-config", "9", "-ut",
           "11"});
  ASSERT_EQ(r.outcome, flags::Outcome::kOk) << r.message;
  EXPECT_TRUE(E.Help && E.Verbose && E.ShowVersion && E.NoCache && E.Direct);
  EXPECT_EQ(E.Input, "in");
  EXPECT_EQ(E.Output, "out");
  EXPECT_EQ(E.URL, "http://u");
  EXPECT_EQ(E.Type, "ty");
  EXPECT_EQ(E.Lib, "l");
  EXPECT_EQ(E.Akey, "a");
  EXPECT_EQ(E.Skey, "s");
  EXPECT_EQ(E.TaskID, "id");
  EXPECT_EQ(E.Timeout, 7);
  EXPECT_EQ(E.Shell, "sh");
  EXPECT_EQ(E.ConfigID, 9);
  EXPECT_EQ(E.UploadTimeout, 11);
}

// The key's bytes are overwritten where the parser took them, in every form, and nowhere else.
TEST(CliHideValues, OverwritesOnlyTheKeyValuesTaken) {
  std::vector<std::string> args = {"-skey", "s1", "-o", "-skey", "--skey=s22", "-akey", "a", "-skey", "s333", "-i"};
  std::vector<std::string> storage = {"kelvane"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  options::Options E;
  flags::FlagSet fs;
  cli::DeclareOptions(E, fs);
  flags::Result r = flags::Parse(fs, args);
  cli::HideValues(r, "skey", argv.data());
  std::vector<std::string> shown(argv.begin(), argv.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"kelvane", "-skey", "xx", "-o", "-skey", "--skey=xxx", "-akey", "a",
                                             "-skey", "xxxx", "-i"}));
  EXPECT_EQ(E.Skey, "s333");  // the parsed copy stays
  EXPECT_EQ(E.Output, "-skey");
}

// The entry's copy of the arguments is taken before the key is overwritten in argv.
TEST(CliTakeArguments, CopiesThenHides) {
  std::vector<std::string> storage = {"kelvane", "-akey", "a", "-skey=s1", "-o", "o", "-skey", "s22", "rest"};
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  std::vector<std::string> args = cli::TakeArguments(int(argv.size()), argv.data());
  EXPECT_EQ(args, (std::vector<std::string>{"-akey", "a", "-skey=s1", "-o", "o", "-skey", "s22", "rest"}));
  std::vector<std::string> shown(argv.begin(), argv.end());
  EXPECT_EQ(shown, (std::vector<std::string>{"kelvane", "-akey", "a", "-skey=xx", "-o", "o", "-skey", "xxx", "rest"}));
}

}  // namespace
