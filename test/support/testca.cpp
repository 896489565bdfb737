// Test-only: the test authorities and the server certificates they sign (the right host, a wrong
// host, an expired one), made with the openssl tool.
#include "testca.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace testca {

namespace {

// Runs "openssl ARGS" quietly; false when it failed.
bool Openssl(const std::string& args, std::string* err) {
  std::string cmd = "openssl " + args + " >/dev/null 2>&1";
  // The tool's output is discarded, so on failure `err` carries only the command line; on success
  // it is left untouched.
  if (std::system(cmd.c_str()) == 0) return true;
  *err = "failed: " + cmd;
  return false;
}

// Quotes a path for the shell.
std::string Q(const std::string& path) { return "'" + path + "'"; }

const char* const kKey = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

// A certificate for `san` signed by the authority at `ca` (with `ca`.key), valid for `days`
// (negative: it expired that many days ago).
bool Leaf(const std::string& dir, const std::string& name, const std::string& san, int days, const std::string& ca,
          std::string* cert, std::string* key, std::string* err) {
  *cert = dir + "/" + name + ".pem";
  *key = dir + "/" + name + ".key";
  std::string csr = dir + "/" + name + ".csr", ext = dir + "/" + name + ".ext";
  // The temporary stream closes at the end of this statement, so the extensions are on disk before
  // openssl reads them.
  std::ofstream(ext) << "subjectAltName=" << san << "\nbasicConstraints=CA:FALSE\n";
  return Openssl("req" + std::string(kKey) + " -subj /CN=" + san.substr(san.find(':') + 1) + " -keyout " + Q(*key) +
                     " -out " + Q(csr),
                 err) &&
         Openssl("x509 -req -in " + Q(csr) + " -CA " + Q(ca + ".pem") + " -CAkey " + Q(ca + ".key") +
                     " -CAcreateserial -days " + std::to_string(days) + " -extfile " + Q(ext) + " -out " + Q(*cert),
                 err);
}

// `path` has no extension; Leaf later finds the pair by adding the same ".pem" and ".key".
bool Authority(const std::string& path, const std::string& name, std::string* err) {
  return Openssl("req -x509" + std::string(kKey) + " -days 2 -subj /CN=" + name +
                     " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign -keyout " +
                     Q(path + ".key") + " -out " + Q(path + ".pem"),
                 err);
}

}  // namespace

bool HaveOpenssl() { return std::system("openssl version >/dev/null 2>&1") == 0; }

bool Make(const std::string& dir, TestCA* out, std::string* err) {
  std::string ca = dir + "/ca", other = dir + "/other-ca";
  out->ca = ca + ".pem";
  out->other_ca = other + ".pem";
  out->ca_dir = dir + "/ca-dir";
  if (!Authority(ca, "kelvane-test-ca", err) || !Authority(other, "kelvane-other-ca", err)) return false;
  if (!Leaf(dir, "server", "IP:127.0.0.1", 2, ca, &out->cert, &out->key, err) ||
      !Leaf(dir, "wrong-host", "DNS:otherhost.example", 2, ca, &out->wrong_host_cert, &out->wrong_host_key, err) ||
      !Leaf(dir, "expired", "IP:127.0.0.1", -1, ca, &out->expired_cert, &out->expired_key, err))
    return false;
  // A directory as OpenSSL looks certificates up: named by their subject hash.
  ::mkdir(out->ca_dir.c_str(), 0755);
  // The copy must come first, since rehash only links certificates already in the directory.
  return Openssl("x509 -in " + Q(out->ca) + " -out " + Q(out->ca_dir + "/ca.pem"), err) &&
         Openssl("rehash " + Q(out->ca_dir), err);
}

}  // namespace testca
