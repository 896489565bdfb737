// The cached lookup: whether a run may use it, the input's digest and the request for an earlier task.
#include "cache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "api/api.h"
#include "clientlog/log.h"
#include "http/http.h"
#include "sign/sign.h"
#include "utils/fd.h"
#include "utils/utils.h"

using clientlog::Debugf;

namespace cache {

bool Usable(const options::Options& E) {
  if (E.ConfigID == 0) return true;
  Debugf("no cached lookup with -config %d: the lookup does not name the configuration, so it could give "
         "another configuration's result",
         E.ConfigID);
  return false;
}

bool GetCachedTaskID(const options::Options& E, Lookup* out) {
  *out = Lookup{};
  Debugf("filepath:%s", E.Input);
  // Non-blocking: should the input have turned into a FIFO since it was checked, the read
  // fails instead of waiting for a writer.
  utils::Fd held(::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  const int fd = held.Get();
  if (!held.Valid()) {
    const std::string why = utils::ErrnoText(errno);
    clientlog::Error("open file failed", "open " + E.Input + ": " + why);
    out->err = E.Input + " not exist or can not be read";
    out->cause = "input file " + E.Input + ": " + why;
    return false;
  }
  // The file's size and time go with its digest: the upload tells by them whether the file
  // changed since it was digested.
  std::string md5, e;
  bool read_ok = utils::StampFile(fd, &out->digest, &e) && utils::Md5WithFile(fd, &md5, &e);
  // After the last byte: the digest is of one file only if nothing wrote to it meanwhile and
  // its name still leads to it.
  std::string what;
  if (read_ok) what = utils::ChangesOf(fd, out->digest);
  // A file that holds more than its size says (one under /proc has size 0) cannot be sent as
  // the file digested: the upload sends that size.
  if (read_ok && what.empty()) what = utils::MoreThanSize(fd, out->digest.size);
  if (read_ok && what.empty()) what = utils::ChangesAt(E.Input, out->digest);
  held.Reset();
  if (!read_ok) {
    clientlog::Error("read file failed", e);
    out->err = "input file can not be read";
    out->cause = "input file " + E.Input + ": " + e;
    return false;
  }
  if (!what.empty()) {
    out->changed = true;
    out->err = "input file " + E.Input + " changed while it was read for its digest: " + what;
    return false;
  }
  std::string file_sign;
  if (!sign::FileSign(E.Akey, md5, E.Skey, &file_sign, &e)) {
    Debugf("%s,%s", E.Akey, md5);
    out->err = "gen sign error," + e;
    return false;
  }
  out->digest.md5 = md5;

  std::string body = api::CachedLookupBody(E.Akey, E.Lib, md5, E.Type, E.Shell, file_sign, utils::Timestamp());
  http::Request req = api::CachedLookup(E.URL, body);
  http::Response resp;
  if (!http::Perform(req, &resp, &e)) {
    if (resp.code != 0) Debugf("read response body failed. %s", e);
    else Debugf("load cache failed. %s", e);
    return true;
  }
  api::PackResponse reply;
  if (!api::CachedLookupAccepted(resp, &reply)) return true;
  Debugf("cache found:%s", reply.Data.TaskID);
  out->task_id = reply.Data.TaskID;
  return true;
}

}  // namespace cache
