#include "cache/cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "api/api.h"
#include "clientlog/log.h"
#include "http/http.h"
#include "sign/sign.h"
#include "utils/utils.h"

using clientlog::Debugf;

namespace cache {

bool GetCachedTaskID(const options::Options& E, std::string* taskID, std::string* fileMd5, std::string* err) {
  taskID->clear();
  fileMd5->clear();
  Debugf("filepath:%s", E.Input);
  // Non-blocking: should the input have turned into a FIFO since it was checked, the read
  // fails instead of waiting for a writer.
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    clientlog::Error("open file failed", "open " + E.Input + ": " + utils::ErrnoText(errno));
    *err = E.Input + " not exist or can not be read";
    return false;
  }
  std::string md5, e;
  bool read_ok = utils::Md5WithFile(fd, &md5, &e);
  ::close(fd);
  if (!read_ok) {
    clientlog::Error("read file failed", e);
    *err = "input file can not be read";
    return false;
  }
  std::string fileSign;
  if (!sign::FileSign(E.Akey, md5, E.Skey, &fileSign, &e)) {
    Debugf("%s,%s", E.Akey, md5);
    *err = "gen sign error," + e;
    return false;
  }
  *fileMd5 = md5;

  std::string body = api::CachedLookupBody(E.Akey, E.Lib, md5, E.Type, E.Shell, fileSign, utils::Timestamp());
  http::Request req = api::CachedLookup(E.URL, body);
  http::Response resp;
  if (!http::Perform(req, &resp, &e)) {
    if (resp.code != 0) Debugf("read response body failed. %s", e);
    else Debugf("load cache failed. %s", e);
    return true;
  }
  if (resp.code != 200) return true;
  api::PackResponse reply;
  if (!api::DecodePackResponse(resp.body, &reply, &e)) {
    Debugf("load cache failed. %s", e);
    return true;
  }
  if (!reply.Success || reply.Data.TaskID.empty()) return true;
  Debugf("cache found:%s", reply.Data.TaskID);
  *taskID = reply.Data.TaskID;
  return true;
}

}  // namespace cache
