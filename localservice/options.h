// Command line of kelvane-localservice.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "rules/accounts.h"

namespace ls {

/// Everything the command line sets.
struct Options {
  std::string host = "127.0.0.1";  ///< address to listen on
  int port = 0;                    ///< 0: any free port
  std::string tls_cert;            ///< PEM certificate; with tls_key: serve HTTPS
  std::string tls_key;             ///< PEM private key
  Accounts accounts;               ///< from --account and --accounts
  Accounts given_accounts;         ///< from --account alone
  std::vector<std::string> accounts_files;  ///< the --accounts files, read again on SIGHUP
  int64_t daily_quota = 0;         ///< tasks per account and day; 0: no limit
  int64_t task_seconds = 0;        ///< seconds a task runs
  int64_t key_polls = 0;           ///< not-ready answers before a key package
  bool mirror = false;             ///< offer mirror addresses
  bool as_default_service = false; ///< report a file server address that names the default service host
  std::string data_dir;            ///< empty: a temporary directory removed at exit
  std::string public_url;          ///< the address given to clients; empty: the listening one
  int64_t max_age = 0;             ///< seconds tasks and key packages are kept; 0: for good
  uint64_t max_upload = 8ull << 30;  ///< bytes an upload's file may have at most; 0: no limit
  uint64_t max_data = 0;           ///< bytes the stored tasks and key packages may take; 0: no limit
  std::vector<std::string> trusted_fronts;  ///< --trust-proxy addresses: their X-Forwarded-For is the client
  bool help = false;               ///< print the usage and stop
};

/// Parses the arguments after the program name; false with `err` set for a malformed command line.
bool ParseOptions(const std::vector<std::string>& args, Options* options, std::string* err);

/// The usage text.
std::string UsageText();

/// Overwrites with "x" the secret of every --account value in `argv` (the process's own argument
/// memory, which `ps` shows), after ParseOptions has taken its copy.
void HideAccountSecrets(int argc, char** argv);

/// Reads a byte count: digits, optionally followed by K, M, G or T (powers of 1024); false when malformed.
bool ParseSize(const std::string& text, uint64_t* out);

/// Splits "HOST:PORT" or "[V6HOST]:PORT"; false when malformed or the port is out of range.
bool ParseListen(const std::string& text, std::string* host, int* port);

}  // namespace ls
