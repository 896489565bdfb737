// The program's option table: every option with its field and default, its line in the option
// list, what the completions offer for its value and its paragraph in the manual page.
#include "cli/cli.h"
#include "utils/utils.h"

namespace cli {

namespace {

using flags::Completion;
using O = options::Options;

}  // namespace

const std::vector<Option>& OptionTable() {
  // In the manual page's order. "@DEFAULT@" in a paragraph is the option's default, put in when
  // the page is made; the option list adds it by itself.
  static const std::vector<Option> table = {
    {"akey", TextField{&O::Akey, ""}, "access_key", "akey", Completion::kNothing, {},
     R"roff(Access key of the account.
Required for every job.
)roff"},
    {"skey", TextField{&O::Skey, ""}, "security_key", "skey", Completion::kNothing, {},
     R"roff(Secret key of the account.
It only signs requests: it is never sent, shown, logged or stored.
Required to protect a file and to obtain a key package.
Its bytes in the argument list are overwritten as the first thing the program
does, so
.BR ps (1)
and
.I /proc/PID/cmdline
show
.B xxxx
in its place from then on.
Until then, from the
.B exec
through the loading of the shared libraries (about a millisecond on an idle
machine, tens of milliseconds on a busy one), any local user can read it
there.
On a host shared with other users, close that window: mount
.I /proc
with
.B \%hidepid=invisible
(\c
.B hidepid=2
on older kernels), give each CI runner a user of its own, or run kelvane in a
container of its own.
)roff"},
    {"i", TextField{&O::Input, ""}, "input file", "file", Completion::kFile, {},
     R"roff(Input file to protect: a regular file (a symlink to one is fine), which must
not change
while kelvane runs.
A pipe, FIFO, device or socket is refused before any request (status 6).
A directory fails when it is read: with the cached lookup the run ends with
status 7,
with
.B \-nocache
with status 6; either way after a line naming the path and the reason.
)roff"},
    {"o", TextField{&O::Output, ""}, "output file", "file", Completion::kFile, {},
     R"roff(Output file.
Required for every job.
)roff"},
    {"type", TextField{&O::Type, ""}, "encrypt type: [standard|ultimate|so|jar]", "type", Completion::kWords, {"free", "standard", "ultimate", "so", "dex", "jar", "wbaes"},
     R"roff(Protection kind, sent to the service as given, as the usage line names them:
.BR free ,
.BR standard ,
.BR ultimate ,
.BR so ,
.BR jar ;
.B wbaes
(in any letter case) asks for a white\-box AES key package instead.
)roff"},
    {"lib", TextField{&O::Lib, ""}, "protect `so` files, file name separate by Colons, eg: -lib libmylib1.so:libmylib2.so:libmylib3.so", "libs", Completion::kNothing, {},
     R"roff(Native libraries to protect, separated by colons, for example
.BR libfoo.so:libbar.so .
)roff"},
    {"shell", TextField{&O::Shell, ""}, "protect tools version", "version", Completion::kNothing, {},
     R"roff(Version of the protection tools to use.
)roff"},
    {"config", IntegerField{&O::ConfigID, 0}, "config id", "id", Completion::kNothing, {},
     R"roff(Identifier of an SDK configuration set up on the service's website (default
@DEFAULT@).
When it is not 0, the cached lookup is skipped and the file uploaded: the lookup
names the file and
.BR \-type ,
.B \-lib
and
.BR \-shell ,
never the configuration, so it could return the result of another
configuration.
For the same reason a run without
.B \-config
can still be given the result of an earlier run with one for the same file:
use
.B \-nocache
where that matters.
)roff"},
    {"g", TextField{&O::TaskID, ""}, "taskID", "task_id", Completion::kNothing, {},
     R"roff(Fetch the result of an earlier task by its ID.
)roff"},
    {"t", IntegerField{&O::Timeout, 300}, "max query timeout(second), range[5-43200]", "seconds", Completion::kNothing, {},
     R"roff(How long to wait for a task, from 5 to 43200 seconds (default @DEFAULT@).
)roff"},
    {"ut", IntegerField{&O::UploadTimeout, 600}, "max upload time(second)", "seconds", Completion::kNothing, {},
     R"roff(Time limit of the upload and of each key package request (default @DEFAULT@; 0 or
less: none; at most 2147483, longer values are cut to it).
)roff"},
    {"url", TextField{&O::URL, utils::kDefaultURL}, "server address", "address", Completion::kNothing, {},
     R"roff(Address of the service (default
.BR @DEFAULT@ ).
)roff"},
    {"nocache", SwitchField{&O::NoCache, false}, "disable cache", "", Completion::kNothing, {},
     R"roff(Do not ask for a cached result: always upload.
The input is then read once: its digest is made while it is sent, and the
signed fields
follow the file in the form.
The cached lookup has no time limit of its own.
)roff"},
    {"direct", SwitchField{&O::Direct, false}, "download direct from website", "", Completion::kNothing, {},
     R"roff(Never download from a mirror.
)roff"},
    {"v", SwitchField{&O::Verbose, false}, "verbose log", "", Completion::kNothing, {},
     R"roff(Debug log lines and, during an upload, a progress bar on standard error.
On a terminal the bar is redrawn in place; otherwise (a CI log, a file) a
plain line is
written at each tenth of the upload and at its end.
The debug lines show the access key, the request signatures and the task ID:
keep such logs private.
)roff"},
    {"V", SwitchField{&O::ShowVersion, false}, "client version", "", Completion::kNothing, {},
     R"roff(Print the version, the build time and the commit, then exit.
)roff"},
    {"h", SwitchField{&O::Help, false}, "this help", "", Completion::kNothing, {},
     R"roff(Print the usage text, then exit: its banner on standard output, the option
list on standard error.
)roff"},
  };
  return table;
}

}  // namespace cli
