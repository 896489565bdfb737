// Command line of kelvane-localservice: the arguments read into Options, the usage text, and the
// account secrets hidden in the process's own arguments once read.
#include "options.h"

#include <charconv>
#include <cstring>

namespace ls {
namespace {

bool ParseCount(const std::string& text, int64_t* out) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be the number: "12x", an empty text, a negative value and one too large
  // for int64_t all fail, and `out` is then left as it was.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return false;
  *out = v;
  return true;
}

// One argument being read: its option name, and its value when written as --name=value. `at` is
// the position in `args`, moved on when the value is the next argument.
struct OptionArg {
  const std::vector<std::string>& args;
  std::size_t& at;
  std::string name;
  std::string value;
  bool has_value = false;
};

// Options that take a value take it from "=..." or from the next argument.
bool TakeValue(OptionArg& arg, std::string* out, std::string* err) {
  if (!arg.has_value) {
    if (arg.at + 1 >= arg.args.size()) {
      *err = "option " + arg.name + " needs a value";
      return false;
    }
    arg.value = arg.args[++arg.at];
  }
  *out = arg.value;
  return true;
}

bool TakeCount(OptionArg& arg, int64_t* out, std::string* err) {
  std::string text;
  if (!TakeValue(arg, &text, err)) return false;
  if (!ParseCount(text, out)) {
    *err = "option " + arg.name + " needs a whole number of 0 or more";
    return false;
  }
  return true;
}

bool TakeNoValue(const OptionArg& arg, std::string* err) {
  if (arg.has_value) *err = "option " + arg.name + " takes no value";
  return !arg.has_value;
}

bool ApplyListen(OptionArg& arg, Options& o, std::string* err) {
  std::string text;
  if (!TakeValue(arg, &text, err)) return false;
  if (!ParseListen(text, &o.host, &o.port)) {
    *err = "--listen needs HOST:PORT";
    return false;
  }
  return true;
}

bool ApplyPublicUrl(OptionArg& arg, Options& o, std::string* err) {
  if (!TakeValue(arg, &o.public_url, err)) return false;
  // Replies put paths after it, so it is a scheme and an authority, nothing more.
  const bool scheme = o.public_url.rfind("http://", 0) == 0 || o.public_url.rfind("https://", 0) == 0;
  const auto rest = o.public_url.substr(o.public_url.find("//") + 2);
  if (!scheme || rest.empty() || rest.find_first_of("/?# ") != std::string::npos) {
    *err = "--public-url needs http://HOST[:PORT] or https://HOST[:PORT], without a path";
    return false;
  }
  return true;
}

bool ApplyAccount(OptionArg& arg, Options& o, std::string* err) {
  std::string text;
  if (!TakeValue(arg, &text, err) || !AddAccount(text, o.accounts, err)) return false;
  AddAccount(text, o.given_accounts, err);
  return true;
}

bool ApplyAccountsFile(OptionArg& arg, Options& o, std::string* err) {
  std::string text;
  if (!TakeValue(arg, &text, err) || !LoadAccountsFile(text, o.accounts, err)) return false;
  o.accounts_files.push_back(text);
  return true;
}

bool ApplyDataDir(OptionArg& arg, Options& o, std::string* err) {
  if (!TakeValue(arg, &o.data_dir, err)) return false;
  if (o.data_dir.empty()) {
    *err = "--data-dir needs a directory";
    return false;
  }
  return true;
}

// A byte count, as --max-upload and --max-data take it.
template <uint64_t Options::*kMember>
bool SetSize(OptionArg& arg, Options& o, std::string* err) {
  std::string text;
  if (!TakeValue(arg, &text, err)) return false;
  if (!ParseSize(text, &(o.*kMember))) {
    *err = arg.name + " needs a byte count, e.g. 4G, 512M or 1048576";
    return false;
  }
  return true;
}

bool ApplyTrustProxy(OptionArg& arg, Options& o, std::string* err) {
  std::string text;
  if (!TakeValue(arg, &text, err)) return false;
  if (text.empty() || text.size() > 45 || text.find_first_not_of("0123456789abcdefABCDEF.:") != std::string::npos) {
    *err = "--trust-proxy needs the front's IP address, e.g. 127.0.0.1";
    return false;
  }
  o.trusted_fronts.push_back(text);
  return true;
}

// Options that set one member of Options: a flag, a text, a count.
template <bool Options::*kMember>
bool SetFlag(OptionArg& arg, Options& o, std::string* err) {
  if (!TakeNoValue(arg, err)) return false;
  o.*kMember = true;
  return true;
}

template <std::string Options::*kMember>
bool SetText(OptionArg& arg, Options& o, std::string* err) {
  return TakeValue(arg, &(o.*kMember), err);
}

template <int64_t Options::*kMember>
bool SetCount(OptionArg& arg, Options& o, std::string* err) {
  return TakeCount(arg, &(o.*kMember), err);
}

// Every option: its name and how it is read into Options.
struct OptionRule {
  const char* name;
  bool (*apply)(OptionArg& arg, Options& o, std::string* err);
};

constexpr OptionRule kOptionRules[] = {
    {"--help", SetFlag<&Options::help>},
    {"-h", SetFlag<&Options::help>},
    {"--listen", ApplyListen},
    {"--tls-cert", SetText<&Options::tls_cert>},
    {"--tls-key", SetText<&Options::tls_key>},
    {"--account", ApplyAccount},
    {"--accounts", ApplyAccountsFile},
    {"--daily-quota", SetCount<&Options::daily_quota>},
    {"--task-seconds", SetCount<&Options::task_seconds>},
    {"--key-polls", SetCount<&Options::key_polls>},
    {"--mirror", SetFlag<&Options::mirror>},
    {"--as-default-service", SetFlag<&Options::as_default_service>},
    {"--data-dir", ApplyDataDir},
    {"--public-url", ApplyPublicUrl},
    {"--max-age", SetCount<&Options::max_age>},
    {"--max-upload", SetSize<&Options::max_upload>},
    {"--max-data", SetSize<&Options::max_data>},
    {"--trust-proxy", ApplyTrustProxy},
};

const OptionRule* FindRule(const std::string& name) {
  for (const OptionRule& rule : kOptionRules) {
    if (name == rule.name) return &rule;
  }
  return nullptr;
}

}  // namespace

// Reads digits with an optional one-letter unit in powers of 1024, so "4G" is 4 << 30 =
// 4294967296. Units are upper case and stand alone: "4g" and "4GB" are refused.
bool ParseSize(const std::string& text, uint64_t* out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end == text.data()) return false;
  std::string unit(end, text.data() + text.size());
  int shift = 0;
  if (unit == "K") shift = 10;
  else if (unit == "M") shift = 20;
  else if (unit == "G") shift = 30;
  else if (unit == "T") shift = 40;
  else if (!unit.empty()) return false;
  // Refuses a value whose top bits the shift would lose: with T the largest accepted is 16777215,
  // since 16777216 << 40 would be 2^64.
  if (shift > 0 && v > (UINT64_MAX >> shift)) return false;
  *out = v << shift;
  return true;
}

// Splits at the colon before the port and sets `host` and `port` only when both are good.
// "[::1]:8080" gives the host "::1" without its brackets and the port 8080.
bool ParseListen(const std::string& text, std::string* host, int* port) {
  std::string h, p;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be followed directly by a colon, so "[::1]" with no port is refused.
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // Without this, "::1:80" would be split at its last colon and taken as host "::1".
    if (h.find(':') != std::string::npos) return false;  // IPv6 needs brackets
  }
  int64_t v = 0;
  // An empty host is refused, but port 0 is accepted and stands for any free port.
  if (h.empty() || !ParseCount(p, &v) || v > 65535) return false;
  *host = h;
  *port = static_cast<int>(v);
  return true;
}

bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* err) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    OptionArg arg{args, i, args[i], {}, false};
    if (auto eq = arg.name.find('='); arg.name.rfind("--", 0) == 0 && eq != std::string::npos) {
      arg.value = arg.name.substr(eq + 1);
      arg.name = arg.name.substr(0, eq);
      arg.has_value = true;
    }
    const OptionRule* rule = FindRule(arg.name);
    if (rule != nullptr) {
      if (!rule->apply(arg, o, err)) return false;
    } else if (arg.name.rfind("-", 0) == 0) {
      *err = "unknown option " + arg.name;
      return false;
    } else {
      // Not echoed: a stray value may be a key.
      *err = "unexpected argument " + std::to_string(i + 1) + " (every value follows its option)";
      return false;
    }
  }
  if (o.tls_cert.empty() != o.tls_key.empty()) {
    *err = "--tls-cert and --tls-key go together";
    return false;
  }
  *options = std::move(o);
  return true;
}

std::string UsageText() {
  return "usage: kelvane-localservice [options]\n"
         "A local stand-in for the protection service, for testing the kelvane client.\n"
         "\n"
         "  --listen HOST:PORT     address to listen on (127.0.0.1:0; port 0 picks a free one)\n"
         "  --tls-cert FILE        PEM certificate; with --tls-key, serve HTTPS\n"
         "  --tls-key FILE         PEM private key of --tls-cert\n"
         "  --account AKEY:SKEY    an account (repeatable); ps shows the secret as x's once\n"
         "                         the service runs, other users may read it before: on a\n"
         "                         shared machine use --accounts FILE\n"
         "  --accounts FILE        accounts, one \"akey skey\" or \"akey:skey\" a line, # comments\n"
         "  --daily-quota N        tasks per account and day, 0 for no limit (0)\n"
         "  --task-seconds N       seconds a task runs before it is complete (0)\n"
         "  --key-polls N          not-ready answers before each key package (0)\n"
         "  --mirror               report a mirror address (\"backup_url\") and serve it\n"
         "  --as-default-service   report the file server as a path that names the client's\n"
         "                         default service host, so the client looks for a mirror\n"
         "  --data-dir DIR         where files go (a temporary directory, removed at exit);\n"
         "                         what is kept there is served again after a restart\n"
         "  --max-age SECONDS      remove tasks and key packages older than this (0: never)\n"
         "  --max-upload SIZE      largest file an upload may have (8G; K, M, G, T; 0: any)\n"
         "  --max-data SIZE        cap on what the data directory keeps; past it the oldest\n"
         "                         tasks and key packages are removed first (0: no cap)\n"
         "  --trust-proxy ADDR     a front (reverse proxy) at ADDR: the last X-Forwarded-For\n"
         "                         address of its requests is logged as the client\n"
         "  --public-url URL       address given to clients, http[s]://HOST[:PORT]; default:\n"
         "                         the listening one, or with 0.0.0.0 or :: the one each\n"
         "                         request came to\n"
         "  -h, --help             this text\n"
         "\n"
         "The first line on standard output is the address served, e.g. http://127.0.0.1:41234.\n"
         "A request log goes to standard error. SIGINT or SIGTERM stops the service: new\n"
         "connections are refused at once, requests in flight get 5 seconds to finish.\n"
         "SIGHUP reads the --accounts files again (the old accounts stay when that leaves\n"
         "none). GET /healthz answers with counts, and 503 with the cause when the data\n"
         "directory cannot take a file.\n";
}

// Handles both spellings that ParseOptions accepts, "--account VALUE" and "--account=VALUE". The
// longer name "--accounts" matches neither test, so file paths stay readable.
void HideAccountSecrets(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    char* value = nullptr;
    if (std::strcmp(argv[i], "--account") == 0 && i + 1 < argc) {
      // Steps past the value, so it is not examined as an option itself.
      value = argv[++i];
    } else if (std::strncmp(argv[i], "--account=", 10) == 0) {
      value = argv[i] + 10;
    }
    if (value == nullptr) continue;
    // Masks from the first colon to the end and keeps the length, so the terminating zero stays in
    // place: "ak:abc" becomes "ak:xxx". A value without a colon is left as it is.
    if (char* colon = std::strchr(value, ':')) std::memset(colon + 1, 'x', std::strlen(colon + 1));
  }
}

}  // namespace ls
