#include "upload/upload.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "clientlog/log.h"
#include "exitcode/exitcode.h"
#include "form/form.h"
#include "http/http.h"
#include "progress/progress.h"
#include "sign/sign.h"
#include "utils/utils.h"

using clientlog::Debugf;
using clientlog::Errorf;
using clientlog::Infof;

namespace upload {

namespace {

// Closes a file descriptor when the scope ends, on every path.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The input file's bytes in memory: one uninitialised allocation of the file's size, backed
// by huge pages where the kernel allows, so copying a large file in costs one pass over it.
struct FileBuffer {
  char* data = nullptr;
  size_t size = 0;      // bytes held
  size_t mapped = 0;    // bytes mapped
  ~FileBuffer() {
    if (data) ::munmap(data, mapped);
  }
};

// Reads the whole open file `fd`, whose size was `size_hint` when looked at, into `out`.
// On a read error, `out` holds what was read and `err` says why.
bool ReadFile(int fd, int64_t size_hint, FileBuffer* out, std::string* err) {
  size_t want = size_t(std::max<int64_t>(size_hint, 0));
  for (;;) {
    if (out->size == out->mapped) {
      // The file may have grown since its size was taken: map a larger buffer.
      // Room past the expected size lets the read that finds the end land without growing.
      size_t grow = out->mapped == 0 ? want + 64 * 1024 : out->mapped + (out->mapped >> 2) + (1 << 20);
      size_t len = (grow + (2 << 20) - 1) & ~size_t((2 << 20) - 1);
      void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) {
        *err = "mmap: " + utils::ErrnoText(errno);
        return false;
      }
      ::madvise(p, len, MADV_HUGEPAGE);
      if (out->data) {
        std::memcpy(p, out->data, out->size);
        ::munmap(out->data, out->mapped);
      }
      out->data = static_cast<char*>(p);
      out->mapped = len;
    }
    ssize_t n = ::read(fd, out->data + out->size, out->mapped - out->size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = "read: " + utils::ErrnoText(errno);
      return false;
    }
    if (n == 0) return true;
    out->size += size_t(n);
  }
}

// Sends a finished form and reads the reply; false (logged) when no reply came.
bool Send(const std::string& url, const form::Writer& w, int64_t timeout, ProgressReader* reader,
          http::Response* resp) {
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back("Content-Type: " + form::ContentType(w));
  if (reader) {
    req.reader = [reader](char* buf, size_t size, bool*) { return Read(*reader, buf, size); };
  } else {
    req.body = w.buf;
  }
  req.timeout_seconds = timeout > 0 ? long(timeout) : 0;
  std::string err;
  if (!http::Perform(req, resp, &err)) {
    // A reply that broke off after it began is used as far as it came, and its JSON decides:
    // sending the request again could give the service the same file twice.
    if (resp->cut) return true;
    Errorf("error: %v", err);
    return false;
  }
  return true;
}

// Handles a refusal: logs it as the service worded it and ends the run when it is a known one.
void Refused(const char* format, const std::string& message) {
  Errorf(format, message);
  permissionCheck(message);
}

// The signed text fields that the upload and the key package request share, in their order.
void WriteSignedFields(form::Writer& w, const options::Options& E, const std::string& sign) {
  form::WriteField(w, "type", E.Type);
  form::WriteField(w, "lib", E.Lib);
  form::WriteField(w, "akey", E.Akey);
  form::WriteField(w, "timestamp", utils::Timestamp());
  form::WriteField(w, "sign", sign);
  form::WriteField(w, "shellVersion", E.Shell);
}

// Reads the reply to an upload or key package request: true with the envelope when the service
// accepted the request. Failures are logged; a known refusal ends the run.
bool Accepted(const http::Response& resp, ApkServerResponse* reply) {
  if (resp.code != 200 && resp.code != 400) {
    Errorf("response status code: %d", resp.code);
    return false;
  }
  std::string err;
  if (!DecodeApkServerResponse(resp.body, reply, &err)) {
    Errorf("error: %v", err);
    return false;
  }
  // A 400 is a refusal whatever "success" says.
  if (resp.code == 400) {
    Refused("%s", reply->Message);
    return false;
  }
  if (!reply->Success) {
    Refused("message: %s", reply->Message);
    return false;
  }
  return true;
}

}  // namespace

size_t Read(ProgressReader& r, char* buf, size_t size) {
  size_t n = 0;
  while (n < size && r.part < r.parts.size()) {
    std::string_view piece = r.parts[r.part];
    size_t take = std::min(size - n, piece.size() - r.offset);
    std::memcpy(buf + n, piece.data() + r.offset, take);
    n += take;
    r.offset += take;
    if (r.offset == piece.size()) {
      ++r.part;
      r.offset = 0;
    }
  }
  if (r.Reporter) r.Reporter(int64_t(n));
  return n;
}

bool upload(const options::Options& E, const std::string& sign, std::string* taskID) {
  struct stat st;
  if (::stat(E.Input.c_str(), &st) != 0) {
    int e = errno;
    if (e == ENOENT) Errorf("file not found %s", E.Input);
    else if (e == EACCES) Errorf("%s permission denied", E.Input);
    else Errorf("can not stat file: %s, %s", E.Input, utils::ErrnoText(e));
    return false;
  }
  int64_t size = int64_t(st.st_size);

  // The form is held in three pieces (the part headers before the file, the file, the rest),
  // so the file is read into memory once and never copied again.
  form::Writer w = form::New();
  form::CreateFormFile(w, "file", utils::BaseName(E.Input));
  std::string head = std::move(w.buf);
  w.buf.clear();

  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Infof("can not open file: %s, %s", E.Input, utils::ErrnoText(errno));
    return false;
  }
  FdCloser closer{fd};
  std::string err;
  FileBuffer file;
  if (!ReadFile(fd, size, &file, &err)) Infof("copying fileWriter %v", err);

  ProgressReader reader;
  std::unique_ptr<progress::Bar> bar;
  if (E.Verbose) {
    bar = std::make_unique<progress::Bar>(progress::New(size));
    int64_t total = 0;
    progress::Bar* b = bar.get();
    reader.Reporter = [b, total, size](int64_t n) mutable {
      total += n;
      if (n <= 0) {
        progress::Finish(*b);
        std::fputs("\n", stdout);
        std::fflush(stdout);
        Debugf("upload done");
      } else if (total > size) {
        progress::Finish(*b);
        std::fputs("\n", stdout);
        std::fflush(stdout);
      } else {
        progress::Add(*b, n);
      }
    };
  }

  WriteSignedFields(w, E, sign);
  form::WriteField(w, "configID", std::to_string(E.ConfigID));
  form::Close(w);
  reader.parts = {head, std::string_view(file.data ? file.data : "", file.size), w.buf};

  Debugf("upload apk to: %s,(%d)", E.URL, E.UploadTimeout);
  http::Response resp;
  if (!Send(E.URL + "/api/v5/apk?Q=" + clientlog::Q, w, E.UploadTimeout, &reader, &resp)) return false;
  Debugf("upload response: %d, %s", resp.code, resp.body);
  ApkServerResponse reply;
  if (!Accepted(resp, &reply)) return false;
  auto it = reply.Data.find("taskId");
  *taskID = it == reply.Data.end() ? "" : it->second;
  Debugf("TaskId is %s", *taskID);
  return true;
}

int DoUpload(options::Options& E) {
  int fd = ::open(E.Input.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Errorf("e.Input file can not read");
    return exitcode::kInputUnreadable;
  }
  FdCloser closer{fd};
  std::string md5, err;
  if (!utils::Md5WithFile(fd, &md5, &err)) {
    Debugf("filepath:%s", E.Input);
    Errorf("e.Input file can not read,%v", err);
    return exitcode::kInputUnreadable;
  }
  std::string fileSign;
  if (!sign::FileSign(E.Akey, md5, E.Skey, &fileSign, &err)) {
    Debugf("%s,%s", E.Akey, md5);
    Errorf("generate signature error,%v", err);
    return exitcode::kSignatureFailed;
  }
  Infof("Uploading file to server");
  Debugf("Upload file to server(%s): e.Input: %s, e.Akey: %s, sign: %s,type: %s, e.Lib: %s, shell version: %s, "
         "configID:%d\n",
         E.URL, E.Input, E.Akey, fileSign, E.Type, E.Lib, E.Shell, E.ConfigID);
  std::string taskID;
  if (!upload(E, fileSign, &taskID)) {
    Infof("upload failed, retry");
    utils::SleepSeconds(1);
    if (!upload(E, fileSign, &taskID)) {
      Infof("Failed to upload file.");
      return exitcode::kUploadFailed;
    }
  }
  E.TaskID = taskID;
  return exitcode::kSuccess;
}

bool GetAvailableKeys(const options::Options& E, const std::string& sign, std::map<std::string, std::string>* data,
                      bool* ready) {
  *ready = false;
  form::Writer w = form::New();
  WriteSignedFields(w, E, sign);
  form::Close(w);

  Debugf("get key from %s,(%d)", E.URL, E.UploadTimeout);
  http::Response resp;
  if (!Send(E.URL + "/api/v5/apk/genkey?Q=" + clientlog::Q, w, E.UploadTimeout, nullptr, &resp)) return false;
  Debugf("upload response: %d, %s", resp.code, resp.body);
  ApkServerResponse reply;
  if (!Accepted(resp, &reply)) return false;
  auto it = reply.Data.find("taskId");
  if (it == reply.Data.end() || it->second.empty()) return true;
  Debugf("TaskId is %s", it->second);
  *data = std::move(reply.Data);
  *ready = true;
  return true;
}

}  // namespace upload
