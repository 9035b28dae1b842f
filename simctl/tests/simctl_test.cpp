// simctl against the device simulator (in this process, on a free loopback port) and against
// a raw listener that records the bytes simctl sends; the simulator's driver side (get, watch).
#include "simctl.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "simulator.h"

namespace {

// What one run leaves behind: the status that run() returned and the full text of both streams,
// copied so that it outlives the stream buffers.
struct Result {
  int status;
  std::string out, err;
};

// Runs simctl's command in this process with CORVEX_SIMULATOR_ADDRESS set to `address`.
Result simctl_run(const std::string& address, const std::vector<std::string>& words) {
  // The environment belongs to the whole process, so two runs must not overlap, and unsetenv below
  // keeps the address from reaching later code.
  setenv("CORVEX_SIMULATOR_ADDRESS", address.c_str(), 1);
  // The program name counts, as in main: the words {"property"} give an argc of 2. The pointers
  // refer to the strings in `words`, which live until the run is over.
  std::vector<const char*> argv = {"simctl"};
  for (const std::string& w : words) argv.push_back(w.c_str());
  char *out = nullptr, *err = nullptr;
  size_t out_len = 0, err_len = 0;
  FILE* fo = open_memstream(&out, &out_len);
  FILE* fe = open_memstream(&err, &err_len);
  Result r;
  r.status = simctl::run(int(argv.size()), argv.data(), fo, fe);
  // Closing a memory stream brings its pointer and length up to date, so the text is read only
  // after this. The buffers then belong to this function, which frees them once they are copied.
  fclose(fo);
  fclose(fe);
  r.out.assign(out, out_len);
  r.err.assign(err, err_len);
  free(out);
  free(err);
  unsetenv("CORVEX_SIMULATOR_ADDRESS");
  return r;
}

// The error line must be valid JSON with code 1 and this message.
void expect_error(const Result& r, const std::string& message) {
  // A failed ASSERT here leaves only this helper; the calling test goes on.
  EXPECT_EQ(1, r.status);
  EXPECT_EQ("", r.out);
  ASSERT_FALSE(r.err.empty());
  EXPECT_EQ('\n', r.err.back());
  // Parsing undoes the escapes, so `message` is compared as raw text: a quote or line end in it is
  // the real character, not its escaped form.
  cJSON* j = cJSON_Parse(r.err.c_str());
  ASSERT_NE(nullptr, j) << r.err;
  EXPECT_EQ(1, cJSON_GetObjectItem(j, "code")->valueint);
  const cJSON* m = cJSON_GetObjectItem(j, "message");
  ASSERT_TRUE(cJSON_IsString(m));
  EXPECT_NE(std::string::npos, std::string(m->valuestring).find(message)) << r.err;
  cJSON_Delete(j);
}

// Runs a simulator on a thread of its own for the length of one test. Listening happens in the
// constructor, before the thread starts, so the port is known as soon as the object exists.
class SimulatorThread {
 public:
  SimulatorThread() {
    std::string error;
    EXPECT_EQ(0, sim_.listen("127.0.0.1:0", error)) << error;
    thread_ = std::thread([this] { sim_.run(); });
  }
  ~SimulatorThread() {
    // stop() has to come before join(), which waits for run() to return. The join must happen here
    // because the thread uses sim_, and destroying a std::thread that is still joinable ends the
    // process.
    sim_.stop();
    thread_.join();
  }
  // A host name here and a numeric address in RawListener put both forms of address through
  // simctl.
  std::string address() const { return "localhost:" + std::to_string(sim_.port()); }
  int port() const { return sim_.port(); }

 private:
  simulator::Simulator sim_;
  std::thread thread_;
};

// A driver's connection to the simulator: newline-framed JSON requests and answers.
class DriverConn {
 public:
  explicit DriverConn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(0, connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa));
  }
  ~DriverConn() { close(fd_); }
  // Sends the text exactly as given; a caller that wants a newline after it includes it.
  void send_text(const std::string& text) {
    EXPECT_EQ(ssize_t(text.size()), write(fd_, text.data(), text.size()));
  }
  // The next line (or what came before the simulator closed), "" on time-out.
  std::string line(int timeout_ms = 5000) {
    for (;;) {
      // The buffer is searched before the socket is read, because one read may bring several
      // lines. What follows the first newline stays in buf_ for the next call.
      size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      pollfd p{fd_, POLLIN, 0};
      // The time-out applies to each wait for data, not to the whole line. On a time-out the part
      // already received stays in buf_, so a later call can still complete it.
      if (poll(&p, 1, timeout_ms) <= 0) return "";
      char b[4096];
      ssize_t n = read(fd_, b, sizeof b);
      // At the end of the connection or on a read error, the unfinished rest is handed out once;
      // the next call finds the buffer empty.
      if (n <= 0) {
        std::string rest = buf_;
        buf_.clear();
        return rest;
      }
      buf_.append(b, size_t(n));
    }
  }

 private:
  int fd_ = -1;
  std::string buf_;
};

TEST(SimctlMessage, IsCompactJsonInFixedOrderWithHtmlCharactersEscaped) {
  struct Case {
    std::vector<const char*> argv;
    std::string expected;
  } cases[] = {
      {{"simctl", "property", "a1B2c3D4e5F", "lamp1", "{\"temperature\":30}"},
       "{\"productKey\":\"a1B2c3D4e5F\",\"deviceName\":\"lamp1\",\"type\":\"property\","
       "\"identifier\":\"property\",\"params\":\"{\\\"temperature\\\":30}\"}"},
      // Any other command word is an event of that type.
      {{"simctl", "alert", "pk", "dn", "alarm", "<b>&\n\x01"},
       "{\"productKey\":\"pk\",\"deviceName\":\"dn\",\"type\":\"alert\",\"identifier\":\"alarm\","
       "\"params\":\"\\u003cb\\u003e\\u0026\\n\\u0001\"}"},
      {{"simctl", "event", "pk", "d\xc3\xa9v\xff", "e\xe2\x80\xa8", "\\"},
       "{\"productKey\":\"pk\",\"deviceName\":\"d\xc3\xa9v\\ufffd\",\"type\":\"event\","
       "\"identifier\":\"e\\u2028\",\"params\":\"\\\\\"}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.expected, simctl::build_message(int(c.argv.size()), c.argv.data()));
}

// Records what a client sends and answers with `reply`.
class RawListener {
 public:
  // The port in `sa` is left at zero, so the kernel picks a free one and getsockname reports it.
  // The socket listens before the thread starts, so a client may connect before accept is reached.
  explicit RawListener(std::string reply) : reply_(std::move(reply)) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 1);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] {
      // Serves one connection and reads once, so a message longer than 4096 bytes would be
      // recorded cut short. Without a client the thread stays in accept, and so would the join in
      // the destructor.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char b[4096];
      ssize_t n = read(c, b, sizeof b);
      if (n > 0) got_.assign(b, size_t(n));
      // A failed write leaves its mark in the recorded text, so the test's comparison of the
      // message shows it.
      if (write(c, reply_.data(), reply_.size()) < 0) got_ += "<write failed>";
      close(c);
    });
  }
  ~RawListener() {
    // received() may already have joined the thread, and joining twice would throw.
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string received() {
    // Joining first makes got_ complete and readable without a lock. It also means that this can
    // be called only once per listener.
    thread_.join();
    return got_;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::string reply_;
  std::string got_;
  std::thread thread_;
};

// A reply of 600 bytes is printed as its first 512, the value of kMaxReply, plus a newline. The
// recorded request is compared whole, so even a line end sent after the message would fail the
// test.
TEST(Simctl, SendsOneMessageAndPrintsAtMost512BytesOfTheAnswer) {
  struct Case {
    std::string reply;
    std::string printed;
  } cases[] = {
      {"{\"ok\":true}", "{\"ok\":true}\n"},
      {std::string(600, 'r'), std::string(512, 'r') + "\n"},
  };
  for (const Case& c : cases) {
    RawListener raw(c.reply);
    Result r = simctl_run(raw.address(), {"property", "pk", "dn", "{\"a\":1}"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_EQ(c.printed, r.out);
    EXPECT_EQ(
        "{\"productKey\":\"pk\",\"deviceName\":\"dn\",\"type\":\"property\","
        "\"identifier\":\"property\",\"params\":\"{\\\"a\\\":1}\"}",
        raw.received());
  }
}

TEST(Simctl, ArgumentErrorsAndUsage) {
  // Fewer than two words: the usage, exit 0, nothing sent.
  for (std::vector<std::string> words : {std::vector<std::string>{}, {"property"}}) {
    // Port 1 normally has no listener, so an attempt to connect would show up as an error instead
    // of the usage with status 0.
    Result r = simctl_run("127.0.0.1:1", words);
    EXPECT_EQ(0, r.status);
    EXPECT_EQ(0u, r.out.find("Usage: ./simctl <command>\n\nwhere <command> is one of:\n"));
    EXPECT_NE(std::string::npos,
              r.out.find("    ./simctl event xxx yyy alarm '{\"temperature\":90}'\n"));
  }
  // Each case is one word short: "property" needs three words after it, other commands four. The
  // "alert" case shows that the larger count is not tied to the word "event".
  const std::vector<std::string> short_ones[] = {
      {"property", "pk", "dn"}, {"event", "pk", "dn", "alarm"}, {"alert", "pk", "dn", "x"}};
  for (const auto& words : short_ones)
    expect_error(simctl_run("127.0.0.1:1", words), "No enough params");
}

TEST(Simctl, AnAbsentSimulatorOrBadAddressGivesValidErrorJson) {
  // Binding to port zero makes the kernel choose an unused port, and the socket never listens on
  // it. Closing it leaves a port number at which a connection is refused.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);  // nothing listens there now
  const std::string closed = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  expect_error(simctl_run(closed, {"property", "pk", "dn", "{}"}), "Connection refused");
  // Error texts that hold quotes, backslashes and line ends stay one valid JSON line.
  expect_error(simctl_run("127.0.0.1:\"x\\y\n", {"property", "pk", "dn", "{}"}),
               "127.0.0.1:\"x\\y\n");
}

TEST(Simctl, PropertiesAndEventsReachTheSimulatorAndItsWatchingDrivers) {
  SimulatorThread sim;
  DriverConn watcher(sim.port());
  watcher.send_text("{\"request\":\"watch\",\"productKey\":\"a1B2c3D4e5F\"}\n");
  // The answer is read before anything is changed, so the watch is in place when the first
  // property arrives.
  EXPECT_EQ("{\"code\":0,\"message\":\"success\"}", watcher.line());

  Result r =
      simctl_run(sim.address(), {"property", "a1B2c3D4e5F", "lamp1", "{\"temperature\":30}"});
  EXPECT_EQ(0, r.status) << r.err;
  EXPECT_EQ(
      "{\"code\":0,\"message\":\"success\",\"data\":{\"productKey\":\"a1B2c3D4e5F\","
      "\"deviceName\":\"lamp1\",\"properties\":{\"temperature\":30}}}\n",
      r.out);
  // The second message is merged into the stored properties: temperature goes from 30 to 31 in its
  // old place and "on" is added after it. The answer shows the merged state.
  r = simctl_run(sim.address(),
                 {"property", "a1B2c3D4e5F", "lamp1", "{\"on\":true,\"temperature\":31}"});
  EXPECT_NE(std::string::npos, r.out.find("\"properties\":{\"temperature\":31,\"on\":true}"))
      << r.out;
  r = simctl_run(sim.address(), {"event", "a1B2c3D4e5F", "lamp1", "alarm", "{\"level\":2}"});
  EXPECT_EQ(
      "{\"code\":0,\"message\":\"success\",\"data\":{\"productKey\":\"a1B2c3D4e5F\","
      "\"deviceName\":\"lamp1\",\"event\":\"alarm\",\"params\":{\"level\":2}}}\n",
      r.out);
  // A device of another product is not this watcher's.
  simctl_run(sim.address(), {"property", "zzzzzzzzzzz", "other", "{\"x\":1}"});

  // The notices were sent while simctl ran and waited on the connection; they are read in the
  // order of the commands.
  EXPECT_EQ(
      "{\"productKey\":\"a1B2c3D4e5F\",\"deviceName\":\"lamp1\",\"type\":\"property\","
      "\"params\":{\"temperature\":30}}",
      watcher.line());
  // A watcher gets the params of this one message in the order they were sent, with "on" first,
  // not the merged state that simctl printed.
  EXPECT_EQ(
      "{\"productKey\":\"a1B2c3D4e5F\",\"deviceName\":\"lamp1\",\"type\":\"property\","
      "\"params\":{\"on\":true,\"temperature\":31}}",
      watcher.line());
  EXPECT_EQ(
      "{\"productKey\":\"a1B2c3D4e5F\",\"deviceName\":\"lamp1\",\"type\":\"event\","
      "\"identifier\":\"alarm\",\"params\":{\"level\":2}}",
      watcher.line());

  DriverConn driver(sim.port());
  // Two requests go out in one write with no newline between them, so the simulator has to find
  // where the first JSON value ends. It answers each on a line of its own, and a device it has not
  // heard of gets empty properties, not an error.
  driver.send_text(
      "{\"request\":\"get\",\"productKey\":\"a1B2c3D4e5F\",\"deviceName\":\"lamp1\"}"
      "{\"request\":\"get\",\"productKey\":\"a1B2c3D4e5F\",\"deviceName\":\"none\"}\n");
  EXPECT_EQ(
      "{\"code\":0,\"message\":\"success\",\"data\":{\"productKey\":\"a1B2c3D4e5F\","
      "\"deviceName\":\"lamp1\",\"properties\":{\"temperature\":31,\"on\":true}}}",
      driver.line());
  EXPECT_EQ(
      "{\"code\":0,\"message\":\"success\",\"data\":{\"productKey\":\"a1B2c3D4e5F\","
      "\"deviceName\":\"none\",\"properties\":{}}}",
      driver.line());
}

TEST(Simctl, TheSimulatorRefusesWhatItCannotApply) {
  SimulatorThread sim;
  struct Case {
    std::vector<std::string> words;
    const char* answer;
  } cases[] = {
      {{"property", "pk", "dn", "[1,2]"},
       "{\"code\":1,\"message\":\"params is not a JSON object\"}\n"},
      {{"property", "pk", "dn", "not json"},
       "{\"code\":1,\"message\":\"params is not a JSON object\"}\n"},
  };
  for (const Case& c : cases) {
    Result r = simctl_run(sim.address(), c.words);
    EXPECT_EQ(0, r.status);  // simctl prints whatever the simulator answers
    EXPECT_EQ(c.answer, r.out);
  }
  DriverConn bad(sim.port());
  // No newline follows the request: a complete JSON value is enough to get an answer.
  bad.send_text("{\"productKey\": 5}");
  EXPECT_EQ(
      "{\"code\":1,\"message\":\"productKey, deviceName, type, identifier and params must be "
      "texts\"}",
      bad.line());
  DriverConn garbage(sim.port());
  // The braces balance but `tru` is not a JSON literal, so the answer is an error and not a wait
  // for more input.
  garbage.send_text("{\"a\":tru}");
  EXPECT_EQ("{\"code\":1,\"message\":\"the request is not valid JSON\"}", garbage.line());
}

// The result is the number of bytes up to and including the closing bracket, or 0 when the value
// is unfinished or absent. Leading blanks count and later text does not: two blanks plus a value
// of 15 bytes give 17. Brackets inside strings are ignored, also after an escaped quote.
TEST(SimulatorFraming, FindsTheEndOfTheFirstValue) {
  struct Case {
    const char* text;
    size_t end;
  } cases[] = {
      {"{\"a\":1}", 7},     {"  {\"a\":{\"b\":[1]}} {", 17},
      {"{\"a\":\"}\"}", 9}, {"{\"a\":\"\\\"}\"}", 11},
      {"{\"a\":1", 0},      {"", 0},
      {"[1,[2]]x", 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.end, simulator::json_value_end(c.text, strlen(c.text))) << c.text;
}

}  // namespace
