// The upload's form as it is sent: each read and rewind reported, and the bar they draw.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "clientlog/log.h"
#include "form/form.h"
#include "progress/progress.h"
#include "upload/steps.h"
#include "upload/upload.h"

namespace upload {

namespace {

// Ends the bar's line on standard output as well, unless standard output is the output file,
// which must hold the file's bytes alone.
void FinishBar(UploadBar& p) {
  progress::Finish(p.bar);
  if (p.stdout_is_output) return;
  std::fputs("\n", stdout);
  std::fflush(stdout);
}

// Takes the count of one read. The form is longer than the file, so the total passes the file's
// size by the read that delivers the form's last bytes, and the bar shows 100 % from then on.
void Report(UploadBar& p, int64_t n) {
  p.total += n;
  if (n <= 0) {
    FinishBar(p);
    clientlog::Debugf("upload done");
  } else if (p.total > p.size) {
    FinishBar(p);
  } else {
    progress::Add(p.bar, n);
  }
}

// Sending starts over from `offset` of the form (a redirect): counting starts there again, so
// the resent bytes are not counted twice.
void Rewind(UploadBar& p, int64_t offset) {
  p.total = offset;
  if (!p.bar.finished) p.bar.current = std::min(offset, p.bar.current);
}

}  // namespace

size_t Read(ProgressReader& r, char* buf, size_t size, std::string* err) {
  size_t n = 0;
  if (!form::Read(r.form, buf, size, &n, err)) return 0;
  if (r.Reporter) r.Reporter(int64_t(n));
  return n;
}

bool Seek(ProgressReader& r, int64_t offset) {
  if (!form::Seek(r.form, offset)) return false;
  if (r.Rewound) r.Rewound(offset);
  return true;
}

std::unique_ptr<UploadBar> Watch(ProgressReader& reader, bool stdout_is_output) {
  // The size the stream holds the file to, taken from the open file.
  const int64_t size = reader.form.size;
  auto shown = std::make_unique<UploadBar>(UploadBar{progress::New(size), 0, size, stdout_is_output});
  UploadBar* p = shown.get();
  reader.Reporter = [p](int64_t n) { Report(*p, n); };
  reader.Rewound = [p](int64_t offset) { Rewind(*p, offset); };
  return shown;
}

}  // namespace upload
