// Helpers for the tests of the request rules free of sockets: an account, the forms the client
// sends, fed in small pieces, and a service over a temporary data directory with a clock of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "rules/md5.h"
#include "rules/service.h"
#include "rules/upload.h"
#include "testutil.h"

namespace ls::servicetest {

namespace fs = std::filesystem;
using testing::TempDir;

inline const std::string kAkey = "alice";
inline const std::string kSkey = "s3cret";
inline const std::string kContent = "an uploaded file, not a zip archive";

struct Part {
  std::string name, filename, value;
};

// The form the client sends for `content`, signed with `skey`.
inline std::vector<Part> UploadForm(const std::string& content, const std::string& skey = kSkey,
                                    const std::string& akey = kAkey) {
  return {{"file", "app.apk", content},
          {"type", "", "standard"},
          {"lib", "", "arm64-v8a"},
          {"akey", "", akey},
          {"timestamp", "", "1700000000"},
          {"sign", "", FileSign(akey, Md5Hex(content), skey)},
          {"shellVersion", "", "5.1"},
          {"configID", "", "0"}};
}

inline std::vector<Part> Without(std::vector<Part> parts, const std::string& name) {
  std::erase_if(parts, [&](const Part& p) { return p.name == name; });
  return parts;
}

inline std::vector<Part> With(std::vector<Part> parts, const std::string& name, const std::string& value) {
  for (Part& p : parts) {
    if (p.name == name) p.value = value;
  }
  return parts;
}

// Feeds `parts` through a FormSink in small pieces, as the HTTP layer would.
inline void Feed(FormSink& form, const std::vector<Part>& parts) {
  for (const Part& p : parts) {
    FormPartHeader(form, p.name, p.filename);
    for (std::size_t at = 0; at < p.value.size(); at += 7) {
      std::string piece = p.value.substr(at, 7);
      FormPartData(form, piece.data(), piece.size());
    }
  }
}

struct Fixture {
  TempDir dir;
  int64_t now = 1'700'000'000'000;
  std::unique_ptr<Service> service;

  explicit Fixture(ServiceConfig config = {}) {
    config.accounts = {{kAkey, kSkey}, {"bob", "bobs-secret"}};
    config.base_url = "http://127.0.0.1:1234";
    config.data_dir = dir.path;
    service = MakeService(config);
    service->now_ms = [this] { return now; };
  }

  Reply Upload(const std::vector<Part>& parts, bool body_ok = true) {
    FormSink form;
    UploadSlot slot;
    EXPECT_TRUE(BeginUpload(*service, &slot, form));
    Feed(form, parts);
    return FinishUpload(*service, slot, form, body_ok);
  }

  Reply Status(const std::string& id, const std::string& akey = kAkey) {
    return TaskStatus(*service, {{"task_id", id}, {"akey", akey}});
  }

  Reply GenKeyWith(const std::vector<Part>& parts) {
    FormSink form;
    Feed(form, parts);
    return GenKey(*service, form, true);
  }

  // Task directories left on disk.
  std::size_t TaskDirs() {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(dir / "tasks", ec); !ec && it != fs::directory_iterator(); ++it) ++n;
    return n;
  }
};


/// The message of a reply; empty when it has none.
inline std::string Message(const Reply& r) { return r.body.value("message", ""); }

}  // namespace ls::servicetest
