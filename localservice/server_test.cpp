// The service over real loopback connections: in-process for the HTTP layer, and the built program
// for start-up, TLS and stopping on a signal.
#include "server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <regex>
#include <thread>

#include "md5.h"
#include "testca.h"
#include "testutil.h"

// Exercises the service over real loopback sockets in two ways. The first tests run the routes on
// a thread of this process, which lets them look into the service object. The later ones spawn the
// built program, learn its port from the first line it prints, and judge it by replies, exit
// status, log file and the files it leaves. Uploads share one form builder and one account, so the
// signature, the boundary and the field values must stay in step across tests. Raw sockets stand
// in for the HTTP client where a request must be slow, pipelined or malformed. Log files are
// mostly read after the program has exited, or polled until the awaited line appears.
extern char** environ;

namespace ls {
namespace {

using testing::ReadFile;
using testing::TempDir;
namespace fs = std::filesystem;

const std::string kAkey = "alice";
// A distinctive value, because the log checks search for this exact text; a common word could turn
// up there for other reasons.
const std::string kSkey = "s3cret-never-logged";
// Must not contain "!", which TrickyContent puts after a cut-off copy of it to keep that copy from
// becoming whole.
const std::string kBoundary = "kelvaneBoundary7MA4YWxkTrZu0gW";

// A service on 127.0.0.1 in this process, stopped and joined when the object goes.
struct InProcess {
  // Declared first so that it is destroyed last: the data directory outlives the service that
  // keeps its files there.
  TempDir dir;
  httplib::Server server;
  std::unique_ptr<Service> service;
  std::thread thread;
  int port = 0;

  explicit InProcess(ServiceConfig config = {}) {
    // Binding comes before the service is made, because the base URL in its configuration needs
    // the port the system picked.
    port = server.bind_to_any_port("127.0.0.1");
    config.accounts = {{kAkey, kSkey}};
    config.base_url = "http://127.0.0.1:" + std::to_string(port);
    config.data_dir = dir.path;
    service = MakeService(config);
    // The null log turns off request lines, so these tests print nothing for each request.
    InstallRoutes(server, *service, nullptr);
    // listen_after_bind blocks until the server is stopped, hence a thread of its own. It captures
    // `this`, so the object must stay where it is while the thread runs.
    thread = std::thread([this] { server.listen_after_bind(); });
    // Waiting here keeps a test from connecting too early, and keeps the destructor from stopping
    // a server that is not yet running. A constructor cannot use the ASSERT macros, so a failure
    // is recorded and the test goes on.
    if (!testca::WaitUntilRunning(server)) ADD_FAILURE() << "the service did not start";
  }
  ~InProcess() {
    // Stopping must come before the join: it makes listen_after_bind return, without which the
    // join would wait for good. A std::thread destroyed while still joinable would end the
    // process.
    server.stop();
    thread.join();
  }
  httplib::Client Client() const { return httplib::Client("127.0.0.1", port); }
};

// The multipart body the client sends for an upload of `content`.
std::string UploadBody(const std::string& content, const std::string& sign) {
  // The file part comes first, so the service meets the content before the account and the
  // signature that vouch for it. The CRLF after the content belongs to the next delimiter and is
  // not part of the file.
  std::string b = "--" + kBoundary +
                  "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"app.apk\"\r\n"
                  "Content-Type: application/octet-stream\r\n\r\n" +
                  content + "\r\n";
  auto field = [&](const std::string& name, const std::string& value) {
    b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  // The cached lookup in ChunkedUploadStatusAndDownload repeats these settings to find the same
  // task; changing one here without the other makes that lookup miss.
  field("type", "standard");
  field("lib", "");
  field("akey", kAkey);
  field("timestamp", "1700000000");
  field("sign", sign);
  field("shellVersion", "");
  field("configID", "0");
  // The trailing "--" marks the end of the form. Each field ended with CRLF, so this delimiter
  // starts on a line of its own, as multipart requires.
  return b + "--" + kBoundary + "--\r\n";
}

// Bytes that look like parts of the boundary, so the form parser meets near-misses across pieces.
std::string TrickyContent(std::size_t size) {
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(42);
  std::string s;
  // A near-miss adds up to 34 bytes at once (4 + 29 + 1), so the result can be a little longer
  // than `size`. Callers should use the string's own length.
  while (s.size() < size) {
    // About one draw in fifty adds a near-miss. The remainder by the boundary's length, 30, is at
    // most 29, so the copy lacks at least its last character and cannot end the file part early.
    if (rng() % 50 == 0) {
      // "!" is not in the boundary, so no near-miss is completed by the byte after it.
      s += "\r\n--" + kBoundary.substr(0, rng() % kBoundary.size()) + "!";
    } else {
      // The cast keeps the low eight bits of the draw, so NUL, CR and LF bytes occur in the
      // content too.
      s.push_back(static_cast<char>(rng()));
    }
  }
  return s;
}

// Giving Post a provider without a length makes httplib send the body with chunked transfer
// coding. `body` is captured by reference, which is fine because Post returns only after the
// exchange is over.
httplib::Result PostChunked(httplib::Client& cli, const std::string& path, const std::string& body,
                            const std::string& type) {
  return cli.Post(
      path,
      [&body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body.size()) {
          // Pieces of 32785 bytes do not line up with buffers of a power-of-two size, so
          // delimiters and near-misses get split at varying places. The last piece is whatever
          // remains.
          sink.write(body.data() + offset, std::min<std::size_t>(32 * 1024 + 17, body.size() - offset));
        } else {
          // Reached once the offset equals the body's size. It ends the chunked body; without it
          // the provider would be called again and again.
          sink.done();
        }
        // Returning false would cancel the request.
        return true;
      },
      type);
}

TEST(Server, ChunkedUploadStatusAndDownload) {
  InProcess svc;
  auto cli = svc.Client();
  // Three mebibytes make about 96 pieces, so the parser has to carry its state across many reads.
  const std::string content = TrickyContent(3 << 20);
  const std::string body = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
  auto up = PostChunked(cli, "/api/v5/apk?Q=abcd", body, "multipart/form-data; boundary=" + kBoundary);
  ASSERT_TRUE(up);
  ASSERT_EQ(up->status, 200) << up->body;
  auto reply = nlohmann::json::parse(up->body);
  ASSERT_TRUE(reply["success"].get<bool>()) << up->body;
  std::string id = reply["data"]["taskId"];
  // This looks straight into the service's task table, which is possible because it runs in this
  // process. The reply has come by then, so the upload is already entered.
  EXPECT_EQ(svc.service->tasks.at(id).input_md5, Md5Hex(content));  // received intact

  auto st = cli.Get("/api/v5/apk/status?task_id=" + id + "&akey=" + kAkey);
  ASSERT_TRUE(st);
  auto data = nlohmann::json::parse(st->body)["data"];
  // The first status query must already show 100: nothing here polls, and the lines below need the
  // `url` and `md5` given with it.
  ASSERT_EQ(data["status"], 100) << st->body;
  auto got = cli.Get(data["url"].get<std::string>());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Length"), std::to_string(got->body.size()));
  EXPECT_EQ(Md5Hex(got->body), data["md5"]);
  // The result starts with the uploaded bytes but may be longer, so just that prefix is compared;
  // the whole is covered by the MD5 check above.
  EXPECT_EQ(got->body.substr(0, content.size()), content);
  // Parts of it, from offsets that no read around the page cache can start at.
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{4097, got->body.size() - 1}, {(1 << 20) + 1, 2 << 20}}) {
    // Both ends of a byte range are inclusive, hence the + 1 in the comparison below: 1048577 to
    // 2097152 is 1048576 bytes.
    auto part = cli.Get(data["url"].get<std::string>(),
                        {{"Range", "bytes=" + std::to_string(from) + "-" + std::to_string(to)}});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206);
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of binary data; the
    // offset says which range it was.
    EXPECT_TRUE(part->body == got->body.substr(from, to - from + 1)) << from;
  }
  // The rest of the file as a resuming client asks for it, under the validator of the first reply.
  const std::string etag = got->get_header_value("ETag"), modified = got->get_header_value("Last-Modified");
  EXPECT_EQ(got->get_header_value("Accept-Ranges"), "bytes");
  ASSERT_FALSE(etag.empty());
  ASSERT_FALSE(modified.empty());
  const std::size_t size = got->body.size();
  const std::string n = std::to_string(size), last = std::to_string(size - 1);
  // The rows fix when a range is honoured. It is with no If-Range or one that matches by tag or
  // date, giving 206. A validator that differs, or a list of two ranges, gives the whole file with
  // 200, and a start at the file's size gives 416.
  struct Case {
    const char* name;
    httplib::Headers headers;
    int status;
    std::string content_range;
    // Compared to the end of the file, so a row must ask for a range that reaches the last byte or
    // expect the whole file.
    std::size_t from;  // the first byte sent
  } cases[] = {
      {"the rest", {{"Range", "bytes=1000-"}}, 206, "bytes 1000-" + last + "/" + n, 1000},
      {"the rest of the same file", {{"Range", "bytes=1000-"}, {"If-Range", etag}}, 206, "bytes 1000-" + last + "/" + n,
       1000},
      {"the rest of the file of that date", {{"Range", "bytes=1000-"}, {"If-Range", modified}}, 206,
       "bytes 1000-" + last + "/" + n, 1000},
      {"the rest of another version", {{"Range", "bytes=1000-"}, {"If-Range", "\"other\""}}, 200, "", 0},
      {"the last bytes", {{"Range", "bytes=-100"}}, 206, "bytes " + std::to_string(size - 100) + "-" + last + "/" + n,
       size - 100},
      {"two ranges", {{"Range", "bytes=0-1,5-6"}}, 200, "", 0},
      {"past the end", {{"Range", "bytes=" + n + "-"}}, 416, "bytes */" + n, size},
  };
  for (const Case& c : cases) {
    auto r = cli.Get(data["url"].get<std::string>(), c.headers);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    // A missing header reads as an empty string, so the rows with "" also require that a 200 reply
    // has no Content-Range.
    EXPECT_EQ(r->get_header_value("Content-Range"), c.content_range) << c.name;
    // The validator is expected on the 416 reply too, so a client whose partial copy is too long
    // can tell which version it asked about.
    EXPECT_EQ(r->get_header_value("ETag"), etag) << c.name;
    // The body of a 416 reply is not a piece of the file, so there is nothing to compare it with.
    if (c.status != 416) {
      EXPECT_TRUE(r->body == got->body.substr(c.from)) << c.name;
    }
  }

  // The same file and settings are then found by the cached lookup.
  nlohmann::json cached = {{"akey", kAkey}, {"lib", ""}, {"md5", Md5Hex(content)}, {"shellType", "standard"},
                           {"shellVersion", ""}, {"sign", FileSign(kAkey, Md5Hex(content), kSkey)},
                           {"timestamp", "1700000000"}};
  // The added newline checks that white space after the JSON value is accepted.
  auto hit = cli.Post("/api/v5/apk/cached", cached.dump() + "\n", "application/json");
  ASSERT_TRUE(hit);
  // This reply names the field `task_id`, while the upload reply names it `taskId`; both spellings
  // are part of what clients rely on.
  EXPECT_EQ(nlohmann::json::parse(hit->body)["data"]["task_id"], id);
}

// Each bad request must get a JSON object with `success` false, whatever its HTTP status, and the
// service must go on answering afterwards.
TEST(Server, MalformedRequestsAreAnsweredNotFatal) {
  InProcess svc;
  auto cli = svc.Client();
  struct Case {
    const char* what;
    std::string method, path, body, type;
    int status;
  };
  // Starts a file part and stops without a closing delimiter. Alone it is a form cut off; the
  // cached-lookup row completes it, so that there the content type is what gets it refused.
  const std::string bad_form = "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc";
  // The cut-off form expects 200: its content type and boundary were acceptable, so the failure is
  // told in the reply's `success` field and not by the status.
  const Case cases[] = {
      {"upload that is not a form", "POST", "/api/v5/apk?Q=x", "hello", "text/plain", 400},
      {"form without a boundary", "POST", "/api/v5/apk?Q=x", "hello", "multipart/form-data", 400},
      {"form cut off", "POST", "/api/v5/apk?Q=x", bad_form, "multipart/form-data; boundary=" + kBoundary, 200},
      {"key request that is not a form", "POST", "/api/v5/apk/genkey?Q=x", "{}", "application/json", 400},
      {"cached lookup sent as a form", "POST", "/api/v5/apk/cached", bad_form + "\r\n--" + kBoundary + "--\r\n",
       "multipart/form-data; boundary=" + kBoundary, 400},
      {"cached lookup with broken JSON", "POST", "/api/v5/apk/cached", "{\"akey\"", "application/json", 400},
      {"status without values", "GET", "/api/v5/apk/status", "", "", 400},
      {"traversal", "GET", "/files/../../etc/passwd", "", "", 404},
      {"encoded traversal", "GET", "/files/%2e%2e/%2e%2e/etc/passwd", "", "", 404},
      {"encoded slash", "GET", "/files/0123456789abcdef01234567/..%2f..%2fx", "", "", 404},
      {"unknown path", "GET", "/", "", "", 404},
      {"body sent to an unknown path", "POST", "/api/v5/other", std::string(1 << 20, 'b'), "text/plain", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The GET rows leave body and type empty because they are not sent.
    auto res = c.method == "GET" ? cli.Get(c.path) : cli.Post(c.path, c.body, c.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    // With exceptions turned off, text that is not JSON gives a discarded value, which fails the
    // is_object check and prints the body instead of throwing.
    auto reply = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(reply.is_object()) << res->body;
    EXPECT_FALSE(reply["success"].get<bool>());
  }
  auto still = cli.Get("/api/v5/apk/status?task_id=x&akey=y");
  ASSERT_TRUE(still);
  EXPECT_EQ(nlohmann::json::parse(still->body)["message"], "task not found");
}

// The built program, started with `args`; killed at the end of the test if still running.
struct Program {
  // Stays -1 unless a child is running that this object must reap. A test that waits for the child
  // itself has to set it back to -1.
  pid_t pid = -1;
  // The read end of the pipe that is the child's standard output.
  int out = -1;
  std::string err_path;

  Program(const std::vector<std::string>& args, const std::string& err_file, const std::string& tmpdir) {
    err_path = err_file;
    int pipe_fds[2];
    // EXPECT is used here and for the spawn because a constructor cannot use the ASSERT macros.
    EXPECT_EQ(pipe(pipe_fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // These actions run in the child, in this order: standard output becomes the pipe, the read
    // end is closed, and standard error goes to a file emptied first.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> argv_s = {LOCALSERVICE_BIN};
    // The strings must all be in place before their addresses are taken below, as growing the
    // vector could move them.
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    // The argument and environment arrays must both end with a null pointer.
    argv.push_back(nullptr);
    // The child gets these two variables and nothing of the test's own environment, so settings on
    // the machine cannot change the outcome. TMPDIR keeps its temporary files inside the test's
    // directory.
    std::vector<std::string> env_s = {"TMPDIR=" + tmpdir, "PATH=/usr/bin:/bin"};
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // The program path is used as it stands, without a search of PATH. The arrays need to live
    // only until this call returns.
    EXPECT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end. Otherwise a child that dies without printing would
    // leave the pipe open, and FirstLine would wait out its guard time instead of seeing the end.
    close(pipe_fds[1]);
    out = pipe_fds[0];
  }
  ~Program() {
    // The check matters beyond tidiness: kill with pid -1 would signal every process the user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGKILL);
      // Reaps the killed child so that no zombie is left for the rest of the test run.
      waitpid(pid, nullptr, 0);
    }
    if (out >= 0) close(out);
  }

  // The first line on standard output; empty when none comes within a generous guard time.
  std::string FirstLine() {
    std::string line;
    char c;
    while (true) {
      pollfd p{out, POLLIN, 0};
      // Reading one byte at a time takes nothing beyond the newline. The 30 seconds apply to each
      // byte, and an end of output or a timeout returns what has come so far.
      if (poll(&p, 1, 30'000) <= 0 || read(out, &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  // Sends `sig` and gives the exit status (-1 when it did not exit normally).
  int StopWith(int sig) {
    kill(pid, sig);
    int status = 0;
    waitpid(pid, &status, 0);
    // The child is reaped, and its number may be given to another process, so the destructor must
    // not signal it.
    pid = -1;
    // A program killed by the signal itself gives -1, so a result of 0 shows that it caught the
    // signal and shut down in order.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

TEST(Program, ServesAndStopsCleanlyOnSignals) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    // A directory apart from the log file, so that what is counted in it below was made by the
    // program.
    fs::create_directory(dir / "tmp");
    // Port 0 lets the system choose a free one, so tests can run side by side; the first output
    // line tells which it was.
    Program prog({"--listen", "127.0.0.1:0", "--account", kAkey + ":" + kSkey}, dir / "err.log", dir / "tmp");
    std::string address = prog.FirstLine();
    // rfind with position 0 tests for a prefix.
    ASSERT_EQ(address.rfind("http://127.0.0.1:", 0), 0u) << address;
    // Without --data-dir the program makes one directory under TMPDIR, and that is the single
    // entry expected.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "tmp"), fs::directory_iterator()), 1);  // its data

    httplib::Client cli(address);
    auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    // The wrong signature serves twice: it must bring a 400, and its text "nope" must not show up
    // in the log.
    auto key = cli.Post("/api/v5/apk/genkey?Q=zz", httplib::MultipartFormDataItems{{"akey", kAkey, "", ""},
                                                                                {"sign", "nope", "", ""}});
    ASSERT_TRUE(key);
    EXPECT_EQ(key->status, 400);

    EXPECT_EQ(prog.StopWith(sig), 0);
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the temporary data directory is gone
    // Read after the program has ended, so its last lines are sure to be written.
    std::string log = ReadFile(dir / "err.log");
    // The path is followed directly by the status, so the query with its account name is left out
    // of the log.
    EXPECT_NE(log.find("GET /api/v5/apk/status 200 "), std::string::npos) << log;
    EXPECT_NE(log.find("POST /api/v5/apk/genkey 400 "), std::string::npos) << log;
    EXPECT_EQ(log.find(kSkey), std::string::npos) << log;
    EXPECT_EQ(log.find("task_id="), std::string::npos) << log;
    EXPECT_EQ(log.find("nope"), std::string::npos) << log;
    // Each line starts with the monotonic time the request arrived and ends with its User-Agent.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"((^|\n)[0-9]+\.[0-9]{6} GET /api/v5/apk/status 200 [0-9]+ bytes )"
                                                  R"([0-9]+ ms agent "cpp-httplib/0\.11\.4" client 127\.0\.0\.1\n)")))
        << log;
  }
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A raw connection to 127.0.0.1:`port` that sends its request a byte at a time.
struct Trickler {
  int fd = -1;
  explicit Trickler(int port) {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Trickler() { close(fd); }
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
  // would end the whole test program. A partial send counts as failure too.
  bool Send(const std::string& bytes) { return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size()); }
};

TEST(Program, ASecondInstanceOnATakenPortFails) {
  TempDir dir;
  Program first({"--account", kAkey + ":" + kSkey}, dir / "first.log", dir.path);
  const std::string address = first.FirstLine();
  ASSERT_FALSE(address.empty());
  const std::string taken = "127.0.0.1:" + std::to_string(PortOf(address));
  Program second({"--listen", taken, "--account", kAkey + ":" + kSkey}, dir / "second.log", dir.path);
  int status = 0;
  // Returns once the second instance has given up; resetting the pid then tells its destructor
  // that nothing is left to stop.
  waitpid(second.pid, &status, 0);
  second.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  // Status 1 stands for a failed start, as opposed to 2 for a command line that is wrong in
  // itself.
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(ReadFile(dir / "second.log").find("cannot listen on " + taken), std::string::npos)
      << ReadFile(dir / "second.log");
}

TEST(Program, SlowClientsLeaveOthersServed) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  // Twice as many connections as the workers kept ready, each sending a byte now and then.
  std::vector<std::unique_ptr<Trickler>> slow;
  // The bytes add up to "GEEEE…" with no line end, so these requests are never complete and each
  // connection stays busy.
  for (int i = 0; i < 32; ++i) {
    slow.push_back(std::make_unique<Trickler>(port));
    slow.back()->Send("G");
  }
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      for (auto& t : slow) t->Send("E");
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  httplib::Client cli("127.0.0.1", port);
  // Bounds the wait when the service does not answer, so that a failure is reported instead of a
  // long stall.
  cli.set_read_timeout(5);
  const auto start = std::chrono::steady_clock::now();
  auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
  const auto took = std::chrono::steady_clock::now() - start;
  // The thread is stopped and joined before the first ASSERT: returning from the test with it
  // still running would end the process.
  done = true;
  drip.join();
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(nlohmann::json::parse(res->body)["message"], "task not found");
  EXPECT_LT(took, std::chrono::seconds(1));
}

TEST(Program, AStopClosesATricklingUploadAfterItsGraceTime) {
  TempDir dir;
  fs::create_directory(dir / "data");
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", dir / "data"}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  Trickler t(port);
  // Announces 100000 bytes but sends just the head of the file part. The thread below adds four
  // bytes a second, so the body would need nearly seven hours and the upload is certain to be open
  // at the stop.
  ASSERT_TRUE(t.Send("POST /api/v5/apk?Q=x HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                     kBoundary + "\r\nContent-Length: 100000\r\n\r\n--" + kBoundary +
                     "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.apk\"\r\n\r\n"));
  std::atomic<bool> done{false};
  // Ends by itself once a send fails, which happens after the service has closed the connection.
  std::thread drip([&] {
    while (!done && t.Send("x")) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  });
  // The upload is under way once its directory exists.
  // (tasks/ itself is there from the start).
  for (int i = 0; i < 100 && (!fs::exists(dir / "data/tasks") || fs::is_empty(dir / "data/tasks")); ++i) {
    // Waits up to five seconds in all. The test for existence comes first in the condition because
    // is_empty throws on a missing path.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto start = std::chrono::steady_clock::now();
  // Returns after the program has exited, so the time measured covers the whole shutdown.
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  drip.join();
  EXPECT_LT(took, std::chrono::seconds(8));  // five seconds of grace, then the connection is closed
  EXPECT_TRUE(fs::is_empty(dir / "data/tasks")) << "a partial upload was left";
  EXPECT_NE(ReadFile(dir / "err.log").find("closed 1 connection(s) at stop"), std::string::npos);
}

// Threads of a running program, from /proc.
int ThreadsOf(pid_t pid) {
  // The error code keeps the iterator from throwing when threads or the process vanish during the
  // walk; a process that is gone counts as 0.
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

TEST(Program, ThePoolFollowsTheConnectionsItHolds) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  httplib::Client cli("127.0.0.1", port);
  // One request is served before the threads are counted, so the baseline is that of a pool
  // already at work.
  ASSERT_TRUE(cli.Get("/healthz"));
  const int idle = ThreadsOf(prog.pid);
  {
    // More silent connections than the pool keeps ready, each holding a worker until its request
    // comes; a status query still gets a worker of its own at once.
    std::vector<std::unique_ptr<Trickler>> silent;
    // These connections send nothing at all, unlike those in the slow client test, so a worker
    // waits on each for a first byte.
    for (int i = 0; i < 80; ++i) silent.push_back(std::make_unique<Trickler>(port));
    // Polls for up to two seconds, since the pool grows as connections are taken up. Asking for 40
    // of the possible 80 leaves room for workers that were ready before.
    for (int i = 0; i < 100 && ThreadsOf(prog.pid) < idle + 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GE(ThreadsOf(prog.pid), idle + 40);
    cli.set_read_timeout(5);
    auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
    ASSERT_TRUE(res);
  }
  // Once they are gone, the extra workers end after a short idle time.
  for (int i = 0; i < 100 && ThreadsOf(prog.pid) > idle; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Fewer threads than the baseline are fine, as a worker counted then may have ended since.
  EXPECT_LE(ThreadsOf(prog.pid), idle);
}

TEST(Program, AccountSecretsAreHiddenFromTheProcessList) {
  TempDir dir;
  // The two accounts use the two spellings of the option, separate and joined with "=", because
  // the secret sits at a different place in each.
  Program prog({"--account", "first:hidden-one", "--account=second:hidden-two"}, dir / "err.log", dir.path);
  // The first line shows that start-up is over, by which time the arguments must have been
  // overwritten.
  ASSERT_FALSE(prog.FirstLine().empty());
  std::string cmdline = ReadFile("/proc/" + std::to_string(prog.pid) + "/cmdline");
  // The kernel separates the arguments by NUL bytes; spaces make them readable in a failure
  // message.
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  EXPECT_EQ(cmdline.find("hidden"), std::string::npos) << cmdline;
  // The mask has the length of the secret: "hidden-one" has ten characters and so becomes ten x's,
  // while the account name stays readable.
  EXPECT_NE(cmdline.find("first:xxxxxxxxxx"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find("--account=second:xxxxxxxxxx"), std::string::npos) << cmdline;
}

TEST(Program, DownloadAddressesNameAHostClientsCanReach) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line, host;  // "PORT" stands for the port served
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, "http://0.0.0.0:PORT", "http://127.0.0.1:PORT"},
      {{"--listen", "0.0.0.0:0", "--public-url", "http://build-host.example:8080"}, "http://build-host.example:8080",
       "http://build-host.example:8080"},
      {{"--listen", "127.0.0.1:0"}, "http://127.0.0.1:PORT", "http://127.0.0.1:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--account", kAkey + ":" + kSkey});
    Program prog(args, dir / "err.log", dir.path);
    const std::string first = prog.FirstLine();
    // The start line on standard error names the address listened on.
    std::smatch m;
    std::string log;
    // The port is read from the log because with --public-url the first output line does not show
    // it. `m` points into `log`, so the text must not change after a match; the loop sees to that
    // by ending before the next read.
    for (int i = 0; i < 100 && !std::regex_search(log, m, std::regex(R"(listening on [^ ]*:([0-9]+),)")); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      log = ReadFile(dir / "err.log");
    }
    ASSERT_FALSE(m.empty()) << log;
    const int port = std::stoi(m[1]);
    // Replaces the first "PORT" by the real number and leaves text without it alone, as in the
    // public URL row.
    auto expand = [&](std::string s) {
      auto at = s.find("PORT");
      if (at != std::string::npos) s.replace(at, 4, std::to_string(port));
      return s;
    };
    EXPECT_EQ(first, expand(c.first_line));
    httplib::Client cli("127.0.0.1", port);
    const std::string content = "file";
    auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                       "multipart/form-data; boundary=" + kBoundary);
    ASSERT_TRUE(up);
    std::string id = nlohmann::json::parse(up->body)["data"]["taskId"];
    auto st = cli.Get("/api/v5/apk/status?task_id=" + id + "&akey=" + kAkey);
    ASSERT_TRUE(st);
    EXPECT_EQ(nlohmann::json::parse(st->body)["data"]["host"], expand(c.host));
  }
}

TEST(Program, ServesHttpsWithTheGivenCertificate) {
  if (!testca::HaveOpenssl()) GTEST_SKIP() << "openssl is needed";
  TempDir dir;
  testca::TestCA ca;
  std::string err;
  ASSERT_TRUE(testca::Make(dir.path, &ca, &err)) << err;
  const std::string cert = ca.cert, key = ca.key;
  Program prog({"--tls-cert", cert, "--tls-key", key, "--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  std::string address = prog.FirstLine();
  ASSERT_EQ(address.rfind("https://127.0.0.1:", 0), 0u) << address;
  // The client is given the IP address the program printed, so the test certificate has to be
  // valid for that address.
  httplib::SSLClient cli("127.0.0.1", std::stoi(address.substr(address.rfind(':') + 1)));
  // Trusting the test's own CA with verification on makes a successful request prove that the
  // program serves the certificate it was given.
  cli.set_ca_cert_path(ca.ca.c_str());
  cli.enable_server_certificate_verification(true);
  auto res = cli.Get("/api/v5/apk/status?task_id=abc&akey=" + kAkey);
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(nlohmann::json::parse(res->body)["message"], "task not found");
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
}

TEST(Program, BadCommandLinesAndStartFailures) {
  struct Case {
    std::vector<std::string> args;
    // 2 is for command lines that cannot be accepted, 1 for a well-formed one whose start then
    // fails, as with certificate files that do not exist, and 0 for help.
    int status;
  };
  // A certificate without its key, an accounts path that cannot be read as a file, and a public
  // URL with a path all count as command line errors, found before the service starts.
  const Case cases[] = {
      {{"--no-such-option"}, 2},
      {{"--listen", "nohostport"}, 2},
      {{"--daily-quota", "-1"}, 2},
      {{"--tls-cert", "only-cert.pem"}, 2},
      {{"--accounts", "/nonexistent/accounts"}, 2},
      {{"--accounts", "/"}, 2},
      {{"--account", "ak:"}, 2},
      {{"--max-upload", "12Q"}, 2},
      {{"--public-url", "http://build-host:8080/path"}, 2},
      {{"--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"}, 1},
      {{"--help"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    TempDir dir;
    Program prog(c.args, dir / "err.log", dir.path);
    int status = 0;
    waitpid(prog.pid, &status, 0);
    prog.pid = -1;
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.status) << ReadFile(dir / "err.log");
  }
}

// Sends `request` on a fresh connection to 127.0.0.1:`port` and gives everything the service sends
// back until it closes the connection (or a guard time passes, which leaves the result short).
std::string Exchange(int port, const std::string& request, bool* closed = nullptr) {
  Trickler t(port);
  t.Send(request);
  std::string got;
  char buf[4096];
  if (closed) *closed = false;
  for (;;) {
    pollfd p{t.fd, POLLIN, 0};
    // The five seconds apply to each wait for more data, not to the whole exchange.
    if (poll(&p, 1, 5'000) <= 0) break;
    ssize_t n = read(t.fd, buf, sizeof buf);
    // Zero is an orderly close by the service and a negative value a reset; both count as closed.
    // After a timeout `closed` stays false.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// The statuses of the replies in `text`, in order.
std::vector<int> Statuses(const std::string& text) {
  std::vector<int> out;
  // Kept in a variable because the iterator refers to the expression while it runs; a temporary
  // would be gone too early.
  std::regex status(R"(HTTP/1\.1 ([0-9]{3}) )");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), status); it != std::sregex_iterator(); ++it) {
    out.push_back(std::stoi((*it)[1]));
  }
  return out;
}

TEST(Program, RequestsHttpRefusesAreRefusedAndTheirConnectionsClosed) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string form = "Content-Type: multipart/form-data; boundary=" + kBoundary + "\r\n";
  const std::string body = UploadBody("abc", "x");
  const std::string len = std::to_string(body.size());
  std::string many_headers;
  // Two hundred short headers pass the limit on their number, while the long-header row passes a
  // limit on size with few of them.
  for (int i = 0; i < 200; ++i) many_headers += "X-Filler-" + std::to_string(i) + ": 1\r\n";
  struct Case {
    const char* what;
    std::string request;
    int status;
  };
  // The length rows carry a real upload body, so a service that chose one reading of the length
  // would go on to treat it as a form. Repeating the same length in a list is refused as well.
  const Case cases[] = {
      {"length and chunked", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: " + len +
                                 "\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 400},
      {"two lengths", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: " + len +
                          "\r\nContent-Length: 5\r\n\r\n" + body, 400},
      {"a length list", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: " + len + ", " +
                            len + "\r\n\r\n" + body, 400},
      {"a signed length", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "Content-Length: +" + len +
                              "\r\n\r\n" + body, 400},
      {"a NUL byte", std::string("GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\0b\r\n\r\n", 43), 400},
      {"a folded header", "GET /healthz HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"HTTP/1.1 without Host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /healthz HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"an unknown transfer coding", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form +
                                         "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
      // Refused before any of the body comes: nothing of it is sent here.
      {"a body without length or chunks", "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\n" + form + "\r\n", 411},
      {"too many headers", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + many_headers + "\r\n", 431},
      {"headers too long", "GET /healthz HTTP/1.1\r\nHost: x\r\n" + std::string(9, 'X') + ": " +
                               std::string(8000, 'v') + "\r\n" + "Y: " + std::string(8000, 'v') + "\r\n" +
                               "Z: " + std::string(8000, 'v') + "\r\n" + "W: " + std::string(8000, 'v') + "\r\n" +
                               "V: " + std::string(8000, 'v') + "\r\n" + "U: " + std::string(8000, 'v') + "\r\n" +
                               "T: " + std::string(8000, 'v') + "\r\n" + "S: " + std::string(8000, 'v') + "\r\n" +
                               "R: " + std::string(8000, 'v') + "\r\n\r\n", 431},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool closed = false;
    // A good request follows each bad one on the same connection. If the service went on reading
    // after the refusal, it would answer this one and a second status would show up.
    const std::string reply = Exchange(port, c.request + "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n", &closed);
    EXPECT_EQ(Statuses(reply), std::vector<int>{c.status}) << reply;  // and nothing after it is answered
    EXPECT_TRUE(closed);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  }
  // Each refusal is logged with the client's address, also those refused before their headers were whole.
  prog.StopWith(SIGTERM);
  const std::string log = ReadFile(dir / "err.log");
  // The byte count is part of the text searched for, so a change to the 431 reply can call for a
  // change here.
  EXPECT_NE(log.find(" GET /healthz 431 55 bytes "), std::string::npos) << log;
  // A dash in place of the address would mean that a request was logged before its client was
  // known.
  EXPECT_EQ(log.find("client -"), std::string::npos) << log;
}

TEST(Program, NoTaskComesOfARefusedRequest) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string content = "refused";
  // Correctly signed and complete, so the framing headers alone stand between this body and a new
  // task.
  const std::string body = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
  const std::string head = "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" +
                           kBoundary + "\r\n";
  const std::string len = std::to_string(body.size());
  // The second framing adds a 0 to the length, making the two differ by a factor of ten; the third
  // repeats the same value in one header.
  for (const std::string& framing : {"Content-Length: " + len + "\r\nTransfer-Encoding: chunked\r\n",
                                     "Content-Length: " + len + "\r\nContent-Length: " + len + "0\r\n",
                                     "Content-Length: " + len + ", " + len + "\r\n", "Content-Length: +" + len + "\r\n"}) {
    EXPECT_EQ(Statuses(Exchange(port, head + framing + "\r\n" + body)), std::vector<int>{400}) << framing;
  }
  // No task came of any of them.
  httplib::Client cli("127.0.0.1", port);
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health);
  // The task count is read from the service itself, so a task made despite a 400 reply would be
  // noticed.
  EXPECT_EQ(nlohmann::json::parse(health->body)["tasks"], 0) << health->body;
}

TEST(Program, PipelinedRequestsAreAnsweredInOrder) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey}, dir / "err.log", dir.path);
  const int port = PortOf(prog.FirstLine());
  const std::string content = "pipelined";
  const std::string body = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
  // All four requests go out in one write, so the service must use the upload's Content-Length to
  // find where the next one begins. The last asks for a close, which ends Exchange without its
  // guard time.
  const std::string requests =
      "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /api/v5/apk?Q=a HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=" + kBoundary +
      "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body +
      "GET /nowhere HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string reply = Exchange(port, requests);
  // The 404 in the middle must not close the connection, or the last status would be missing.
  EXPECT_EQ(Statuses(reply), (std::vector<int>{200, 200, 404, 200})) << reply;
  // The first health reply was made before the upload and counts no task, so this text can come
  // from the last reply alone.
  EXPECT_NE(reply.find("\"tasks\":1"), std::string::npos) << reply;  // the last one saw the upload's task
}

TEST(Program, HealthCountsWithoutSecrets) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey, "--account", "bob:other-secret"}, dir / "err.log", dir.path);
  httplib::Client cli(prog.FirstLine());
  const std::string content = "health";
  auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                     "multipart/form-data; boundary=" + kBoundary);
  ASSERT_TRUE(up);
  auto res = cli.Get("/healthz");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // Comparing the whole object means that a member added to the health reply fails here and has to
  // be considered.
  EXPECT_EQ(nlohmann::json::parse(res->body),
            nlohmann::json({{"status", "ok"}, {"tasks", 1}, {"keyPackages", 0}, {"accounts", 2}}));
  EXPECT_EQ(res->body.find("secret"), std::string::npos);
}

TEST(Program, FormsAreBoundedInPartsAndFieldBytes) {
  TempDir dir;
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", dir / "data"}, dir / "err.log", dir.path);
  httplib::Client cli(prog.FirstLine());
  // Puts the extra parts in front of a valid, signed upload, so the limits are what refuses the
  // form and they are met before the file.
  auto form_with = [&](int fields, std::size_t field_size) {
    std::string b;
    for (int i = 0; i < fields; ++i) {
      b += "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"extra" + std::to_string(i) + "\"\r\n\r\n" +
           std::string(field_size, 'f') + "\r\n";
    }
    const std::string content = "form";
    std::string upload = UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey));
    return b + upload;
  };
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  // The first form has 48 parts, 40 extra ones and the 8 of the upload, but hardly any text. The
  // second has 13 parts with 300 KiB of extra text, 60 KiB in each of five fields.
  const Case cases[] = {
      {"many small parts", form_with(40, 1), 400},
      {"text fields past their total", form_with(5, 60 * 1024), 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto res = cli.Post("/api/v5/apk?Q=a", c.body, "multipart/form-data; boundary=" + kBoundary);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << res->body;
    EXPECT_FALSE(nlohmann::json::parse(res->body)["success"].get<bool>());
  }
  // is_empty throws on a missing path, so this also needs tasks/ itself to be there.
  EXPECT_TRUE(fs::is_empty(dir / "data/tasks"));
}

TEST(Program, OneServicePerDataDirectoryAndItsFilesPrivate) {
  TempDir dir;
  const std::string data = dir / "data";
  // Whatever the umask it is started with, nobody else may read what it keeps.
  const mode_t old = umask(0);
  Program first({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "first.log", dir.path);
  // The child took over the mask when it was spawned, so the test can have its own back at once.
  umask(old);
  httplib::Client cli(first.FirstLine());
  const std::string content = "private";
  auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                     "multipart/form-data; boundary=" + kBoundary);
  ASSERT_TRUE(up);
  // KeySign takes the account and its secret but no file hash, since a key request carries no
  // file.
  auto key = cli.Post("/api/v5/apk/genkey?Q=a", httplib::MultipartFormDataItems{
                                                    {"type", "wbaes", "", ""}, {"lib", "", "", ""},
                                                    {"akey", kAkey, "", ""}, {"timestamp", "1700000000", "", ""},
                                                    {"sign", KeySign(kAkey, kSkey), "", ""},
                                                    {"shellVersion", "", "", ""}});
  ASSERT_TRUE(key);
  ASSERT_TRUE(nlohmann::json::parse(key->body)["success"].get<bool>()) << key->body;
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(data)) {
    struct stat st{};
    // lstat looks at the entry itself, so a symbolic link would be judged by its own mode.
    ASSERT_EQ(lstat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, e.is_directory() ? 0700u : 0600u) << e.path();
    files += e.is_regular_file();
  }
  EXPECT_GE(files, 5);  // lock, task record and result, key record and archive
  struct stat st{};
  // The walk above visits what is inside the directory but not the directory itself, which is
  // checked here.
  ASSERT_EQ(stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A second service on the same directory, even one that would expire everything at once, ends
  // at once and leaves the first one's files alone.
  Program second({"--account", kAkey + ":" + kSkey, "--data-dir", data, "--max-age", "1"}, dir / "second.log",
                 dir.path);
  int status = 0;
  waitpid(second.pid, &status, 0);
  second.pid = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // The whole log is compared, so the second instance may print nothing besides this, such as a
  // report of files it removed.
  EXPECT_EQ(ReadFile(dir / "second.log"), "kelvane-localservice: data directory " + data + " is in use by process " +
                                              std::to_string(first.pid) + " (another kelvane-localservice)\n");
  const std::string id = nlohmann::json::parse(up->body)["data"]["taskId"];
  auto st2 = cli.Get("/api/v5/apk/status?task_id=" + id + "&akey=" + kAkey);
  ASSERT_TRUE(st2);
  // Downloading the result shows that the task's files are still there, not just its entry in the
  // first service's memory.
  auto got = cli.Get(nlohmann::json::parse(st2->body)["data"]["url"].get<std::string>());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

TEST(Program, AFailedStartLeavesNoDirectoryItMade) {
  TempDir dir;
  // Neither new/ nor new/data exists yet, and the missing certificate makes the start fail.
  Program prog({"--data-dir", dir / "new/data", "--tls-cert", "/nonexistent/c.pem", "--tls-key", "/nonexistent/k.pem"},
               dir / "err.log", dir.path);
  int status = 0;
  waitpid(prog.pid, &status, 0);
  prog.pid = -1;
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_FALSE(fs::exists(dir / "new/data"));
  EXPECT_TRUE(fs::exists(dir / "new"));  // its parent was made as a path to it; only the directory itself is the service's
}

TEST(Program, StartLineCountsWhatWasKeptMovedAndRemoved) {
  TempDir dir;
  const std::string data = dir / "data";
  // Task directories have names of 24 hexadecimal digits, so 'a' and 'b' repeated pass for tasks
  // the service made.
  const std::string bad = data + "/tasks/" + std::string(24, 'a');
  // This task has a result but an empty record. It cannot be read back, yet may hold something of
  // value, so it is moved and not deleted.
  fs::create_directories(bad + "/result");
  testing::WriteFile(bad + "/result/app.apk", "result");
  testing::WriteFile(bad + "/record.json", "");
  // With an upload directory and no record, this is what an interrupted upload leaves, and it is
  // removed.
  const std::string partial = data + "/tasks/" + std::string(24, 'b');
  fs::create_directories(partial + "/upload");
  testing::WriteFile(partial + "/upload/input", "half");
  // The name does not have the form of a task, so the file must be reported and left where it is.
  testing::WriteFile(data + "/tasks/README", "mine");
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "err.log", dir.path);
  ASSERT_FALSE(prog.FirstLine().empty());
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  const std::string log = ReadFile(dir / "err.log");
  EXPECT_NE(log.find("kelvane-localservice: warning: moved tasks/" + std::string(24, 'a') + " to quarantine/tasks/" +
                     std::string(24, 'a') + ": record.json is empty\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("kelvane-localservice: left alone tasks/README: not made by the service\n"), std::string::npos)
      << log;
  // Just the two task directories enter these counts; README is reported on its own line.
  EXPECT_NE(log.find("0 task(s) and 0 key package(s) kept, 1 moved to quarantine, 1 partial removed;"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadFile(data + "/tasks/README"), "mine");
  EXPECT_FALSE(fs::exists(partial));
}

TEST(Program, SighupRereadsTheAccountsFile) {
  TempDir dir;
  // A space separates name and secret here and a colon does so in the later file, so both forms
  // are covered.
  testing::WriteFile(dir / "accounts", kAkey + " " + kSkey + "\n");
  Program prog({"--accounts", dir / "accounts"}, dir / "err.log", dir.path);
  httplib::Client cli(prog.FirstLine());
  // Asks for a file that was not uploaded. Success therefore says that the account and its
  // signature were accepted, not that a task was found. A request without a reply counts as false.
  auto lookup = [&](const std::string& akey, const std::string& skey) {
    const std::string md5 = Md5Hex("x");
    nlohmann::json j = {{"akey", akey}, {"lib", ""}, {"md5", md5}, {"shellType", "standard"}, {"shellVersion", ""},
                        {"sign", FileSign(akey, md5, skey)}, {"timestamp", "1700000000"}};
    auto res = cli.Post("/api/v5/apk/cached", j.dump(), "application/json");
    return res ? nlohmann::json::parse(res->body)["success"].get<bool>() : false;
  };
  EXPECT_TRUE(lookup(kAkey, kSkey));
  EXPECT_FALSE(lookup("bob", "bobs-secret"));
  testing::WriteFile(dir / "accounts", "bob:bobs-secret\n");
  // The signal returns before the program has acted on it, so the log is polled for up to five
  // seconds before the new accounts are tried.
  kill(prog.pid, SIGHUP);
  std::string log;
  for (int i = 0; i < 250 && log.find("accounts reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir / "err.log");
  }
  EXPECT_NE(log.find("kelvane-localservice: accounts reloaded, 1 account(s)\n"), std::string::npos) << log;
  EXPECT_TRUE(lookup("bob", "bobs-secret"));
  // The file replaces the accounts as a whole: a name no longer in it stops working.
  EXPECT_FALSE(lookup(kAkey, kSkey));
  // An unreadable file keeps the accounts in force.
  fs::remove(dir / "accounts");
  // A directory in the file's place cannot be read even by root, whom file permissions would not
  // stop.
  fs::create_directory(dir / "accounts");
  kill(prog.pid, SIGHUP);
  for (int i = 0; i < 250 && log.find("accounts not reloaded") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir / "err.log");
  }
  EXPECT_NE(log.find("warning: accounts not reloaded: accounts file " + dir / "accounts" + " is a directory"),
            std::string::npos)
      << log;
  // The refused reload must leave the accounts of the last good one working.
  EXPECT_TRUE(lookup("bob", "bobs-secret"));
  EXPECT_EQ(prog.StopWith(SIGTERM), 0);
  EXPECT_EQ(ReadFile(dir / "err.log").find("bobs-secret"), std::string::npos);
}

// Storage failures on a real small file system (root only): the client gets the protocol's reply,
// the log the path and the cause.
TEST(Program, StorageFaultsAreNamed) {
  TempDir dir;
  const std::string data = dir / "small";
  fs::create_directory(data);
  // The user is checked first, so mount is not even tried without root. One mebibyte is the room
  // the data directory gets.
  if (geteuid() != 0 || system(("mount -t tmpfs -o size=1m tmpfs " + data + " 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "mounting a tmpfs needs root";
  }
  // Declared after the temporary directory and so destroyed before it: the file system is
  // unmounted before its mount point is removed, also when an assertion ends the test early.
  struct Unmount {
    std::string path;
    // The lazy unmount works even while something still uses the file system. The "!" keeps the
    // compiler from warning about an ignored result.
    ~Unmount() { (void)!system(("umount -l " + path).c_str()); }
  } unmount{data};
  {
    // The log lies outside the small file system, so it can still be written when that one is
    // full. The inner block ends this program before the remount, which would fail while files are
    // open for writing.
    Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "full.log", dir.path);
    httplib::Client cli(prog.FirstLine());
    // Two mebibytes cannot fit into one, so the write fails partway through the upload.
    const std::string content(2 << 20, 'z');
    auto up = cli.Post("/api/v5/apk?Q=a", UploadBody(content, FileSign(kAkey, Md5Hex(content), kSkey)),
                       "multipart/form-data; boundary=" + kBoundary);
    ASSERT_TRUE(up);
    EXPECT_EQ(nlohmann::json::parse(up->body)["message"], "upload file failed") << up->body;
    // A full disk fails the upload but not the service, which must still stop in order.
    EXPECT_EQ(prog.StopWith(SIGTERM), 0);
    const std::string log = ReadFile(dir / "full.log");
    // The log names the path and the system's error, neither of which the client is told in the
    // message checked above.
    EXPECT_TRUE(std::regex_search(log, std::regex("kelvane-localservice: error: storage: cannot write " + data +
                                                  "/tasks/[0-9a-f]{24}/upload/input: ENOSPC \\(No space left on "
                                                  "device\\)\n")))
        << log;
  }
  ASSERT_EQ(system(("mount -o remount,ro " + data).c_str()), 0);
  Program prog({"--account", kAkey + ":" + kSkey, "--data-dir", data}, dir / "ro.log", dir.path);
  int status = 0;
  waitpid(prog.pid, &status, 0);
  prog.pid = -1;
  // With its data directory read-only the program must refuse to start, and not wait for the first
  // upload to fail.
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 1);
  EXPECT_NE(ReadFile(dir / "ro.log").find("EROFS (Read-only file system)"), std::string::npos)
      << ReadFile(dir / "ro.log");
}

}  // namespace
}  // namespace ls
