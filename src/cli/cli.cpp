// The front end: the declaration of the option table, the usage text, the start-up checks, the
// hiding of the secret key, the fault guard and the choice of one job.
#include "cli/cli.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <type_traits>
#include <variant>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "handler/handler.h"
#include "http/http.h"
#include "outfile/outfile.h"
#include "utils/utils.h"

namespace cli {

namespace {

void WriteTo(FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// SIGABRT too: an abort (a failed assertion, std::terminate) or a `kill -ABRT` is a fault like
// the others, reported with one line and status 1.
constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
// "error: " and the signal's description, one per fault signal, written before any fault: the
// handler may not allocate or call strsignal.
char g_fault_text[std::size(kFaultSignals)][128];

// A crash inside a job (an invalid memory access, say) is reported like any other fault:
// one error line and status 1, not a core dump and a signal status that scripts misread.
void OnFault(int sig) {
  const char* text = "error: fatal signal";
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    if (kFaultSignals[i] == sig) text = g_fault_text[i];
  outfile::RemovePendingTemp();
  clientlog::ErrorFromSignal(text);
  _exit(exitcode::kFailure);
}

void ArmFaultSignals() {
  if (kSanitized) return;  // the sanitizers' own reports are worth more than our line
  for (size_t i = 0; i < std::size(kFaultSignals); ++i)
    std::snprintf(g_fault_text[i], sizeof g_fault_text[i], "error: %s", strsignal(kFaultSignals[i]));
  struct sigaction sa {};
  sa.sa_handler = OnFault;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESETHAND;
  for (int sig : kFaultSignals) sigaction(sig, &sa, nullptr);
}

// The secret key stays in memory for the whole run: keep it out of core files and away from
// other processes of the same user (ptrace, /proc/PID/mem).
void GuardMemory() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  struct rlimit none {0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

// Runs the chosen job; any exception that escapes it is a fault of the program, reported once
// as an error line with status 1 rather than an abort with a core dump.
int RunJob(options::Options& E, const utils::Clock& clock) {
  ArmFaultSignals();
  try {
    clientlog::Debugf("version:%s\n", E.Version);
    // The job: a task ID fetches its result, the key type asks for a key package, anything
    // else protects the input file.
    if (!E.TaskID.empty()) return handler::DoDownload(E, clock);
    if (utils::EqualFoldAscii(E.Type, "wbaes")) return handler::DoKeyProtect(E, clock);
    return handler::DoFileProtect(E, clock);
  } catch (const std::exception& e) {
    clientlog::Errorf("error: %s", e.what());
  } catch (...) {
    clientlog::Errorf("error: %s", "unknown error");
  }
  return exitcode::kFailure;
}

}  // namespace

void DeclareOptions(options::Options& E, flags::FlagSet& fs) {
  E.Version = utils::Version;
  for (const Option& o : OptionTable()) {
    flags::Flag& f = std::visit(
        [&](const auto& b) -> flags::Flag& {
          using Field = std::decay_t<decltype(b)>;
          if constexpr (std::is_same_v<Field, SwitchField>)
            return flags::Switch(fs, &(E.*b.field), o.name, b.def, o.usage);
          else if constexpr (std::is_same_v<Field, TextField>)
            return flags::Text(fs, &(E.*b.field), o.name, b.def, o.usage);
          else
            return flags::Integer(fs, &(E.*b.field), o.name, b.def, o.usage);
        },
        o.field);
    f.value = o.value;
    f.completion = o.completion;
    f.words = o.words;
    f.manual = o.manual;
  }
  flags::SetUsagePrinter(PrintUsage);
}

std::string Banner(const std::string& version) {
  const std::string site = utils::kDefaultURL;
  const std::string run = "    ./kelvane -akey $akey -skey $skey ";
  std::string b;
  b += "tarni protect client version: " + version + ", website: " + site + "\n";
  b += "\n";
  b += "Usage: kelvane [-hvV] [-url server address] -akey akey -skey skey [-i input_file] [-o output_file] "
       "[-t timeout_second] [-type free|standard|ultimate|so|jar|wbaes]\n";
  b += "Examples:\n";
  b += "    A: (free version) protect apk file (dex) and download\n";
  b += run + "-i input.apk -o output.apk -type free\n";
  b += "\n";
  b += "    B: (standard version) protect apk file (dex and so) and download\n";
  b += run + "-i input.apk -o output.apk -type standard\n";
  b += "\n";
  b += "    B.1: (standard version) protect apk file (dex and customized so files) and download\n";
  b += run + "-i input.apk -o output.apk -type standard -lib filename1.so:filename2.so\n";
  b += "\n";
  b += "    B.2: (standard version) protect apk file (dex only) and download\n";
  b += run + "-i input.apk -o output.apk -type dex\n";
  b += "\n";
  b += "    B.3: (standard version) protect apk file (so) and download\n";
  b += run + "-i input.apk -o output.apk -type so\n";
  b += "\n";
  b += "    B.4: (standard version) protect apk file (customized so files) and download\n";
  b += run + "-i input.apk -o output.apk -type so -lib filename1.so:filename2.so\n";
  b += "\n";
  b += "    C: (ultimate version) protect apk file (dex, ultimate, so & h5 customized on website) and download\n";
  b += run + "-i input.apk -o output.apk -type ultimate\n";
  b += "\n";
  b += "    D: get packed file by taskID (timeout when protect apk files)\n";
  b += "    ./kelvane -akey $akey -g $taskID -o output.apk\n";
  b += "\n";
  b += "    E: (wbaes version)get aes key\n";
  b += run + "-o key.zip -type wbaes\n";
  b += "\n";
  b += "    F: (android sdk version) protect jar|aar file and download, please refer to " + site +
       "/doc#/android-sdk-explain\n";
  b += run + "-i input.jar -o output.jar -type jar\n";
  b += "\n";
  b += "    F.1: (android sdk version) protect jar|aar with customized so and download, please refer to " + site +
       "/doc#/android-sdk-explain\n";
  b += run + "-i input.jar -o output.jar -type jar -lib filename1.so:filename2.so\n";
  b += "\n";
  b += "    F.2: (android sdk version) protect jar|aar with customized so, with tarniprotect-sdk.cfg configured on "
       "website and download,\n";
  b += "\t     configID is the identifier of tarniprotect-sdk.cfg, please login the website to get the configID\n";
  b += run + "-i input.jar -o output.jar -type jar -lib filename1.so:filename2.so -config 100\n";
  b += "\n";
  b += "Options:\n";
  return b;
}

void usage(const flags::FlagSet& fs) {
  WriteTo(stdout, Banner(utils::Version));
  WriteTo(stderr, flags::Defaults(fs));
}

void PrintUsage() {
  options::Options defaults;
  flags::FlagSet fs;
  DeclareOptions(defaults, fs);
  usage(fs);
}

void HideValues(const flags::Result& r, const std::string& name, char** argv) {
  for (const flags::ValueAt& v : r.values) {
    if (v.name != name) continue;
    char* arg = argv[v.arg + 1];
    size_t len = std::strlen(arg);
    if (v.offset < len) std::memset(arg + v.offset, 'x', len - v.offset);
  }
}

std::vector<std::string> TakeArguments(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  // `ps` and /proc/PID/cmdline show the argument memory itself: the copy is all the program
  // needs from here on. The options are parsed here only to find the values exactly where the
  // real parse will take them; an argument that merely looks like "-skey" stays.
  options::Options scratch;
  flags::FlagSet fs;
  DeclareOptions(scratch, fs);
  HideValues(flags::Parse(fs, args), "skey", argv);
  return args;
}

exitcode::Stop checkParam(options::Options& E, flags::FlagSet& fs, const std::vector<std::string>& args) {
  flags::Result r = flags::Parse(fs, args);
  if (r.outcome == flags::Outcome::kHelp) {
    usage(fs);
    return exitcode::StopWith(exitcode::kSuccess);
  }
  if (r.outcome == flags::Outcome::kError) {
    WriteTo(stderr, r.message + "\n");
    usage(fs);
    return exitcode::StopWith(exitcode::kUsageOrDailyQuota);
  }
  if (E.Help) {
    usage(fs);
    return exitcode::StopWith(exitcode::kSuccess);
  }
  if (E.ShowVersion) {
    WriteTo(stdout, std::string("version: ") + E.Version + "\n" + "build-time:" + utils::BuildTime + "\n" +
                        "commit-id:" + utils::CommitID + "\n");
    return exitcode::StopWith(exitcode::kSuccess);
  }
  if (!utils::IsValidURL(E.URL)) {
    WriteTo(stdout, "address format error\n");
    return exitcode::StopWith(exitcode::kFailure);
  }
  clientlog::InitLog(E.Verbose, utils::GetHostNameFromURL(E.URL));
  if (E.Akey.empty()) {
    clientlog::Errorf("akey is required");
    usage(fs);
    return exitcode::StopWith(exitcode::kFailure);
  }
  if (E.Output.empty()) {
    clientlog::Errorf("output file is required");
    usage(fs);
    return exitcode::StopWith(exitcode::kFailure);
  }
  return {};
}

int Main(const std::vector<std::string>& args, const utils::Clock& clock) {
  // A closed pipe on either stream must not kill the run; writes to it just fail.
  signal(SIGPIPE, SIG_IGN);
  GuardMemory();
  http::GlobalInit();
  options::Options E;
  flags::FlagSet fs;
  DeclareOptions(E, fs);
  exitcode::Stop stop = checkParam(E, fs, args);
  if (stop.now) return stop.status;
  int status = RunJob(E, clock);
  // A shell redirect would have opened a FIFO output at the start and closed it at the end:
  // a reader waiting for the file learns that none comes.
  if (status != exitcode::kSuccess) outfile::EndWithoutFile(E.Output);
  return status;
}

}  // namespace cli
