#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "listen_address.h"
#include "temp_dir.h"
#include "ws_server_internal.h"
#include "ws_test_client.h"
#include "wsserver.h"

namespace {

// Limits that only end a test that would hang; a loaded machine under the sanitizers stays
// well within them.
constexpr auto kWait = std::chrono::seconds(150);

// What the server's callbacks saw; the tests wait on its condition variable.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<void*> established;
  std::vector<void*> closed;
  std::vector<std::string> received;
  bool all_zero_terminated = true;
  // Runs on the network thread for every message; the default echoes it back, in binary
  // mode when it starts with "B:". Set before the server starts, or through set_handler once
  // it runs (the network thread reads it under `mu`).
  std::function<void(void*, const std::string&)> on_message;

  void set_handler(std::function<void(void*, const std::string&)> h) {
    std::lock_guard<std::mutex> lock(mu);
    on_message = std::move(h);
  }

  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, kWait, pred);
  }
};

void on_establish(void* conn, void* user) {
  Recorder* r = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> lock(r->mu);
  r->established.push_back(conn);
  r->cv.notify_all();
}

void on_close(void* conn, void* user) {
  Recorder* r = static_cast<Recorder*>(user);
  std::lock_guard<std::mutex> lock(r->mu);
  r->closed.push_back(conn);
  r->cv.notify_all();
}

void on_receive(void* conn, const char* data, int len, void* user) {
  Recorder* r = static_cast<Recorder*>(user);
  std::string msg(data, size_t(len));
  std::function<void(void*, const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(r->mu);
    if (data[len] != '\0') r->all_zero_terminated = false;
    r->received.push_back(msg);
    r->cv.notify_all();
    handler = r->on_message;
  }
  if (handler) handler(conn, msg);
}

// The default handler: echoes a message back, in binary mode when it starts with "B:".
void echo_back(void* conn, const std::string& msg) {
  int mode = msg.compare(0, 2, "B:") == 0 ? WSS_MODE_BINARY : WSS_MODE_TEXT;
  wss_add_msg(conn, msg.data(), int(msg.size()), mode);
}

class WsServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start(0); }

  // The handler (rec_.on_message, echo_back unless a test set another) is handed over here,
  // before the network thread that calls it starts.
  void start(int use_ssl) {
    port_ = free_tcp_port();
    ASSERT_GT(port_, 0);
    config_ = {"127.0.0.1", port_,         use_ssl,      keepalive_,
               nullptr,     cert_.c_str(), key_.c_str(), "maruvo-iot-corvex-protocol"};
    if (!rec_.on_message) rec_.on_message = echo_back;
    wss_callbacks_t cbs = {on_establish, &rec_, on_close, &rec_, on_receive, &rec_};
    ASSERT_EQ(wss_init(&config_, &cbs), 0);
    running_ = true;
  }

  void TearDown() override {
    if (running_) ws_server_destroy();
    wss_set_max_msg_size(0);
  }

  std::vector<std::string> args(const char* scenario) { return {scenario, std::to_string(port_)}; }

  int port_ = 0;
  int keepalive_ = 60;
  std::string cert_, key_;
  wss_config_t config_{};
  Recorder rec_;
  bool running_ = false;
};

TEST(WsServerInit, RefusesMissingArgumentsAndUnknownTlsMode) {
  wss_config_t tls2 = {"127.0.0.1", 1, 2, 1, nullptr, nullptr, nullptr, nullptr};
  wss_config_t plain = {"127.0.0.1", 1, 0, 1, nullptr, nullptr, nullptr, nullptr};
  wss_callbacks_t cbs = {};
  EXPECT_EQ(wss_init(nullptr, &cbs), 1);
  EXPECT_EQ(wss_init(&plain, nullptr), 1);
  EXPECT_EQ(wss_init(&tls2, &cbs), 1);
}

TEST(WsServerInit, AddMsgRefusesBadArguments) {
  int fake = 0;
  const char data[] = "x";
  struct Case {
    void* conn;
    const void* data;
    int len;
    int mode;
  } cases[] = {{nullptr, data, 1, 0}, {&fake, nullptr, 1, 0}, {&fake, data, 0, 0},
               {&fake, data, 1, 2},   {&fake, data, 1, -1},   {&fake, data, 1, 0}};
  // The last case is well formed but names no open connection.
  for (const Case& c : cases) EXPECT_EQ(wss_add_msg(c.conn, c.data, c.len, c.mode), -1);
  EXPECT_EQ(wss_clear_msg(nullptr), 0);
}

TEST_F(WsServerTest, ClientExchangesMessagesOfEveryKind) {
  int bad_mode = 0;
  auto echo = rec_.on_message;
  rec_.set_handler([&bad_mode, echo](void* conn, const std::string& msg) {
    // Mode 2 is refused and queues nothing: the echo below is the only reply.
    bad_mode = wss_add_msg(conn, "zz", 2, 2);
    echo(conn, msg);
  });
  PyClient client(args("exchange"));
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.closed.size() == 1; }));

  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(bad_mode, -1);
  ASSERT_EQ(rec_.established.size(), 1u);
  EXPECT_EQ(rec_.closed[0], rec_.established[0]);
  EXPECT_TRUE(rec_.all_zero_terminated);
  // The fragmented message reached the callback once, whole.
  EXPECT_EQ(std::count(rec_.received.begin(), rec_.received.end(), "T:one-two-three"), 1);
  EXPECT_EQ(std::count(rec_.received.begin(), rec_.received.end(), "T:one-"), 0);
  EXPECT_EQ(rec_.received.size(), 5u);
}

// Pings every second; the connection is only hung up when a pong is a second late.
class WsServerPingTest : public WsServerTest {
 protected:
  void SetUp() override {
    keepalive_ = 1;
    start(0);
  }
};

TEST_F(WsServerPingTest, IdleHealthyConnectionSurvivesThePings) {
  PyClient client(args("idle"));
  std::string line = client.read_line();
  EXPECT_EQ(line.rfind("PINGS ", 0), 0u) << line;
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.closed.size() == 1; }));
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.received, std::vector<std::string>{"T:after idle"});
}

TEST_F(WsServerTest, MessagesQueuedFromSeveralThreadsArriveCompleteAndInOrder) {
  constexpr int kThreads = 4, kPerThread = 300;
  std::vector<void*> started;
  rec_.set_handler([&](void* conn, const std::string& msg) {
    if (msg != "T:start") return;
    std::lock_guard<std::mutex> lock(rec_.mu);
    started.push_back(conn);
    rec_.cv.notify_all();
  });
  PyClient client(
      {"ordered", std::to_string(port_), std::to_string(kThreads), std::to_string(kPerThread)});
  ASSERT_EQ(client.read_line(), "READY");
  ASSERT_TRUE(rec_.wait_for([&] { return started.size() == 2; }));
  std::vector<void*> conns;
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    conns = started;
  }
  std::vector<std::thread> senders;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([t, &conns, &failures] {
      for (int i = 0; i < kPerThread; ++i) {
        for (void* c : conns) {
          std::string m = "t" + std::to_string(t) + ":" + std::to_string(i);
          if (wss_add_msg(c, m.data(), int(m.size()), WSS_MODE_TEXT) != 0) ++failures[t];
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
}

TEST_F(WsServerTest, ClientThatVanishesGetsItsCloseCallbackAndItsQueueFreed) {
  void* flooded = nullptr;
  rec_.set_handler([&](void* conn, const std::string& msg) {
    if (msg != "T:flood") return;
    std::lock_guard<std::mutex> lock(rec_.mu);
    flooded = conn;
    rec_.cv.notify_all();
  });
  PyClient client(args("vanish"));
  ASSERT_EQ(client.read_line(), "READY");
  ASSERT_TRUE(rec_.wait_for([&] { return flooded != nullptr; }));

  // Far more than the socket buffers hold: most of it must still be queued at the kill.
  std::string payload(1 << 20, '\0');
  std::mt19937 rng(7);
  for (char& c : payload) c = char(rng());
  testing::internal::CaptureStdout();
  for (int i = 0; i < 48; ++i)
    ASSERT_EQ(wss_add_msg(flooded, payload.data(), int(payload.size()), WSS_MODE_BINARY), 0);
  client.kill_now();
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.closed.size() == 1; }));
  EXPECT_EQ(rec_.closed[0], flooded);
  // The connection is gone: nothing more can be queued for it.
  EXPECT_EQ(wss_add_msg(flooded, "x", 1, WSS_MODE_TEXT), -1);
  // Once the network thread has been joined the close has run to its end; the queue's
  // messages were freed by the close (teardown frees what is left without a word).
  ws_server_destroy();
  running_ = false;
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("drop msg, key: "), std::string::npos);
}

TEST_F(WsServerTest, OversizedMessageClosesOnlyItsConnection) {
  wss_set_max_msg_size(64 * 1024);
  PyClient client(args("ceiling"));
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.received, std::vector<std::string>{"T:still here"});
}

TEST_F(WsServerTest, DestroyClosesOpenConnectionsThroughTheCloseCallback) {
  PyClient client(args("hold"));
  ASSERT_EQ(client.read_line(), "READY");
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.established.size() == 1; }));
  EXPECT_EQ(ws_server_destroy(), 0);
  running_ = false;
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    EXPECT_EQ(rec_.closed, rec_.established);
  }
  EXPECT_EQ(client.read_line(), "CLOSED");
  EXPECT_EQ(client.wait(), 0);
}

// A server whose handler makes the next service round fail on "T:restart".
class WsServerRestartTest : public WsServerTest {
 protected:
  void SetUp() override {
    rec_.on_message = [this](void* conn, const std::string& msg) {
      if (msg != "T:restart") return echo_back(conn, msg);
      // Queued in the same service round as the failure: never written, dropped at the close.
      queued = wss_add_msg(conn, "T:lost", 6, WSS_MODE_TEXT);
      failed = wss_fail_next_service();
    };
    start(0);
  }
  // Written on the network thread, read once it has been joined.
  int queued = 1, failed = 1;
};

TEST_F(WsServerRestartTest, FailedServerIsStartedAgainOnItsPort) {
  testing::internal::CaptureStdout();
  PyClient client(args("restart"));
  EXPECT_EQ(client.read_line(), "CLOSED");
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.closed.size() == 2; }));
  ws_server_destroy();
  running_ = false;
  fflush(stdout);
  std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(queued, 0);
  EXPECT_EQ(failed, 0);
  {
    std::lock_guard<std::mutex> lock(rec_.mu);
    ASSERT_EQ(rec_.established.size(), 2u);
    EXPECT_EQ(rec_.closed, rec_.established);
    EXPECT_EQ(rec_.received, (std::vector<std::string>{"T:restart", "T:after restart"}));
  }
  // The old connection closes and drops its queue before the restart is announced; the
  // restarted server then stops cleanly at the destroy.
  std::vector<std::string> in_order = {
      "drop msg, key: ",
      "error occured, websocket server will be restarted\n",
      "libwebsockets-test-server exited cleanly\n",
  };
  size_t at = 0;
  for (const std::string& line : in_order) {
    size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " after offset " << at << " in:\n" << out;
    at = found + line.size();
  }
  EXPECT_EQ(out.find("error occured"), out.rfind("error occured")) << "restarted once";
}

// A server on TLS: the test makes a self-signed certificate with the openssl tool.
class WsServerTlsTest : public WsServerTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tmp_.ok());
    const std::string& dir_ = tmp_.path();
    cert_ = dir_ + "/cert.pem";
    key_ = dir_ + "/key.pem";
    std::string cmd =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
        "-keyout " +
        key_ + " -out " + cert_ + " >/dev/null 2>&1";
    if (system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl tool is not installed";
    start(1);
  }
  corvex::test::TempDir tmp_{"wss-tls"};
};

TEST_F(WsServerTlsTest, ClientExchangesMessagesOverTls) {
  PyClient client({"tls", std::to_string(port_), cert_});
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
  std::lock_guard<std::mutex> lock(rec_.mu);
  EXPECT_EQ(rec_.received, std::vector<std::string>{"T:over tls"});
}

}  // namespace

TEST_F(WsServerTest, ListensOnTheConfiguredAddressOnly) {
  // The server binds on its own thread: it accepts once the client's connection is served.
  PyClient client(args("hold"));
  ASSERT_EQ(client.read_line(), "READY");
  EXPECT_EQ(corvex::test::tcp_listen_addresses(port_), std::vector<std::string>{"127.0.0.1"});
  client.kill_now();
}

TEST_F(WsServerTest, ConnectionIsClosedOnRequestFromAnotherThread) {
  void* target = nullptr;
  rec_.set_handler([&](void* conn, const std::string& msg) {
    if (msg != "T:close me") return;
    std::lock_guard<std::mutex> lock(rec_.mu);
    target = conn;
    rec_.cv.notify_all();
  });
  PyClient client(args("closing"));
  ASSERT_EQ(client.read_line(), "READY");
  ASSERT_TRUE(rec_.wait_for([&] { return target != nullptr; }));
  EXPECT_EQ(wss_close(target), 0);
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.closed.size() == 1; }));
  EXPECT_EQ(wss_close(target), -1);
}

// Each test starts the server with its own limits.
class WsServerLimitTest : public WsServerTest {
 protected:
  void SetUp() override {}
  void TearDown() override {
    WsServerTest::TearDown();
    wss_set_limits(nullptr);
  }
  void start_with(const wss_limits_t& limits) {
    wss_set_limits(&limits);
    start(0);
  }
};

TEST_F(WsServerLimitTest, ConnectionNotAdmittedInTimeIsClosedWhileAnAdmittedOneStays) {
  rec_.on_message = [](void* conn, const std::string& msg) {
    if (msg == "T:admit") wss_admit(conn);
    echo_back(conn, msg);
  };
  start_with({300, 0, 0});
  PyClient client(args("admission"));
  EXPECT_EQ(client.read_line(), "OK");
  EXPECT_EQ(client.wait(), 0);
}

TEST_F(WsServerLimitTest, ConnectionsBeyondThePerPeerOrTheTotalLimitAreRefused) {
  start_with({0, 3, 2});
  // 127.0.0.2 is a second peer address on the loopback network.
  PyClient holder({"limits", std::to_string(port_), "127.0.0.2"});
  ASSERT_EQ(holder.read_line(), "FREED");
  ASSERT_TRUE(rec_.wait_for([&] { return rec_.closed.size() == 1; }));
  // The closed connection's place is free again.
  PyClient client(args("closing"));
  EXPECT_EQ(client.read_line(), "READY");
  holder.kill_now();
  client.kill_now();
}
