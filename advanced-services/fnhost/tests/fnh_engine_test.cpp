// Engine mode on a private bus: the host starts the stand-in execution engine with its script,
// the engine registers and runs the functions with the real runtimes.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "fnhost_fixture.h"
#include "ws_client.h"

namespace {

// A path that cannot be opened gives an empty string rather than a failure, so a caller polling a
// file that is not written yet sees text without a match.
std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Signal 0 delivers nothing and just asks whether the process exists. The pid > 0 test matters
// because kill() takes 0 and negative values as process groups, and runtime_pid gives -1 when it
// has no answer. A process that has ended but was not yet reaped still counts as alive.
bool process_alive(int pid) { return pid > 0 && kill(pid, 0) == 0; }

}  // namespace

class FnhEngineTest : public FnhostTest {
 protected:
  // The arguments and environment are set before the base SetUp because the host is expected to be
  // running once that returns: the next step already waits for the engine's first registration.
  void SetUp() override {
    host_args_ = {"-e"};
    host_env_ = {{"FNHOST_EA_IFACE", "lo"}};
    FnhostTest::SetUp();
    ASSERT_TRUE(wait_registered(1));
  }

  // Waits until the host has seen `n` engine registrations in its life of this test.
  bool wait_registered(size_t n) {
    // The count runs over the whole log, and registrations from before a restart stay in it. A
    // test that restarts the host once therefore waits for 2, the first being the one from SetUp,
    // and after a second restart for 3.
    return eventually([&] { return count_of(host_log(), "Receive registerEA request.") >= n; },
                      30000);
  }

  std::string engine_log() { return read_file(bus().run_dir() + "/fnhost/ea-start.log"); }
  // A missing or empty pid file reads as 0, which a caller must rule out before it signals the
  // pid.
  int engine_pid() { return atoi(read_file(bus().run_dir() + "/fnhost/exec-engine.pid").c_str()); }

  // Finds the slot in the shared job table whose raw text holds the id. The quotes are part of the
  // search, so "ea-del" does not match a longer id such as "ea-del-2". Gives -1 when no slot in
  // use holds it.
  int saved_job(const std::string& id) {
    for (int i = 0; i < FNH_TABLE_SIZE; ++i) {
      const job_record_t* job = &region_->shm->job_table[i];
      if (job->in_use == 1 && std::string(job->raw).find("\"" + id + "\"") != std::string::npos)
        return i;
    }
    return -1;
  }

  // The id serves as the name too. config_extra is spliced in after other settings, so it has to
  // start with a comma, as in ,"timeout":2.
  std::string probe(const std::string& id, const std::string& config_extra = "") {
    return function_item(id, id, "python3", "index.handler", code_dir(id, FNH_TEST_PROBE_DIR),
                         "LongLived", config_extra);
  }

  // The runtime's pid, from the probe's echo.
  int runtime_pid(const std::string& id) {
    // This is a real invocation, so it also shows that the function runs. An answer that is not
    // JSON gives -1, which fails the callers' check for a pid above 0.
    Invocation inv = invoke(id, "{\"op\":\"echo\"}");
    Json r = parse_json(inv.decoded);
    return r ? int(json_number(r.get(), "pid")) : -1;
  }
};

TEST_F(FnhEngineTest, TheEngineIsGivenThePortTheHostListensOn) {
  EXPECT_NE(engine_log().find("registered with the host at 127.0.0.1:" + std::to_string(port_)),
            std::string::npos)
      << engine_log();
}

TEST_F(FnhEngineTest, EachRuntimeAnswersThroughTheEngineAsThroughTheHostsOwnProcesses) {
  for (const HelloExample& c : hello_examples()) {
    SCOPED_TRACE(c.runtime);
    std::string name = std::string("ea-hello-") + c.runtime;
    std::string dir = hello_dir(name, c);
    ASSERT_EQ(deploy(function_item(name, name, c.runtime, c.handler, dir, "OnDemand")), 0);
    // The deploy call can return before the engine has confirmed the function, so the record is
    // polled before the first invocation.
    EXPECT_TRUE(eventually([&] { return record(name).engine_deploy_status == 1; }));
    Invocation inv = invoke(name, c.payload);
    EXPECT_EQ(inv.code, 0) << inv.message << " " << inv.data;
    EXPECT_NE(inv.decoded.find(c.expect), std::string::npos) << inv.decoded;
    // No process of the host's own runs the function.
    EXPECT_EQ(record(name).pid, 0);
  }
  // A function's failure reaches the caller as in process mode.
  ASSERT_EQ(deploy(probe("ea-probe")), 0);
  Invocation failed = invoke("ea-probe", "{\"op\":\"fail\",\"text\":\"on purpose\"}");
  EXPECT_EQ(failed.code, 101505);
  EXPECT_NE(failed.decoded.find("on purpose"), std::string::npos) << failed.decoded;
  // Waiting for the total first lets late answers arrive before the errors are read. The one error
  // is the probe's deliberate failure above.
  EXPECT_TRUE(eventually([&] { return region_->shm->engine_queue.answered >= 8; }));
  EXPECT_EQ(region_->shm->engine_queue.answered_error, 1u);
}

TEST_F(FnhEngineTest, DeleteAndResetStopTheFunctionsInTheEngine) {
  // Two descriptions joined by a comma go out in one deploy call.
  ASSERT_EQ(deploy(probe("ea-del") + "," + probe("ea-reset")), 0);
  int del_pid = runtime_pid("ea-del");
  int reset_pid = runtime_pid("ea-reset");
  ASSERT_GT(del_pid, 0);
  ASSERT_GT(reset_pid, 0);

  Json r = parse_json(call_host("deleteFunction", "ea-del"));
  EXPECT_EQ(json_number(r.get(), "code"), 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(del_pid); }));
  // The other function must still run, otherwise an engine that died altogether would pass for a
  // working delete.
  EXPECT_TRUE(process_alive(reset_pid));
  EXPECT_EQ(invoke("ea-del", "{}").code, 101508);

  r = parse_json(call_host("reset", ""));
  EXPECT_EQ(json_number(r.get(), "code"), 0);
  EXPECT_TRUE(eventually([&] { return !process_alive(reset_pid); }));
  EXPECT_EQ(saved_job("ea-reset"), -1);

  // The engine starts afresh: a new deploy runs again.
  ASSERT_EQ(deploy(probe("ea-again")), 0);
  EXPECT_GT(runtime_pid("ea-again"), 0);
}

TEST_F(FnhEngineTest, TheEngineGetsCredentialsForItsFunctionsWithoutThemBeingLogged) {
  ASSERT_EQ(deploy(function_item("ea-cred", "ea-cred", "python3", "index.handler",
                                 code_dir("ea-cred", FNH_TEST_PROBE_DIR), "LongLived", "",
                                 ",\"roleArn\":\"acs:ram::1:role/edge\"")),
            0);
  Invocation inv = invoke("ea-cred", "{\"op\":\"credentials\"}");
  ASSERT_EQ(inv.code, 0) << inv.message;
  Json r = parse_json(inv.decoded);
  EXPECT_EQ(json_string(r.get(), "accessKeyId"), "AKID-test") << inv.decoded;
  EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(r.get(), "has_secret")), 1);
  std::string log = host_log();
  // Shows that the credential request went through the host and its log, without which the search
  // for the secret below would prove nothing.
  EXPECT_NE(log.find("[fc_ea_get_credential]"), std::string::npos);
  EXPECT_EQ(log.find("S3CR3T-never-logged"), std::string::npos);

  // The credential service failing gives the function an error answer, not a hang.
  write_credentials("not json");
  Invocation failed = invoke("ea-cred", "{\"op\":\"credentials\"}");
  // The invocation itself succeeds: the function receives the error and returns it as its own
  // answer.
  EXPECT_EQ(failed.code, 0);
  EXPECT_NE(failed.decoded.find("\"error\""), std::string::npos) << failed.decoded;
}

TEST_F(FnhEngineTest, FunctionsRunByTheEngineReachTheHostsServices) {
  // Both are deployed before the cases run, since the second case has ea-svc invoke ea-peer.
  ASSERT_EQ(deploy(probe("ea-svc") + "," + probe("ea-peer")), 0);
  struct Case {
    const char* what;
    std::string request;
    std::string expect;
  } cases[] = {
      {"device call",
       "{\"op\":\"device\",\"productKey\":\"" PROBE_PK "\",\"deviceName\":\"" PROBE_DN
       "\",\"service\":\"get\",\"params\":{\"k\":1}}",
       "{\"answer\": {\"k\": 1}}"},
      {"another function",
       "{\"op\":\"invoke\",\"functionId\":\"ea-peer\",\"payload\":{"
       "\"op\":\"echo\",\"text\":\"via engine\"}}",
       "\"echo\": \"via engine\""},
      {"publish", "{\"op\":\"publish\",\"topic\":\"/ea/out\",\"payload\":\"hi\"}",
       "{\"published\": true}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Invocation inv = invoke("ea-svc", c.request);
    EXPECT_EQ(inv.code, 0) << inv.message;
    EXPECT_NE(inv.decoded.find(c.expect), std::string::npos) << inv.decoded;
  }
  PublishedEvent e;
  // The function's answer says that the publish was accepted; the event at the peer shows that
  // topic and payload arrived.
  ASSERT_TRUE(peers_.wait_event(&e));
  EXPECT_EQ(e.path, "/ea/out");
  EXPECT_EQ(e.payload, "hi");
}

TEST_F(FnhEngineTest, AVanishedEngineLeavesTimeOutsAnsweredAndNothingStuck) {
  ASSERT_EQ(deploy(probe("ea-gone", ",\"timeout\":2")), 0);
  ASSERT_GT(runtime_pid("ea-gone"), 0);
  // An invocation in flight when the engine dies.
  uint64_t sent = region_->shm->engine_queue.last_invoke_id;
  // Runs on another thread because the call blocks until it is answered. The function sleeps 30
  // seconds against a time-out of 2, so the answer cannot come from the function itself.
  auto pending = std::async(std::launch::async, [&] {
    return invoke("ea-gone", "{\"op\":\"sleep\",\"seconds\":30}", 20000);
  });
  ASSERT_TRUE(eventually([&] { return region_->shm->engine_queue.last_invoke_id > sent; }));
  int pid = engine_pid();
  // With a pid of 0 the kill below would hit the test's own process group.
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);

  Invocation in_flight = pending.get();
  EXPECT_EQ(in_flight.code, 101503) << in_flight.message;
  // Without an engine nothing is sent; the caller still gets its answer.
  Invocation after = invoke("ea-gone", "{}");
  EXPECT_EQ(after.code, 101503) << after.message;
  EXPECT_TRUE(eventually([&] { return region_->shm->engine_queue.not_handled >= 1; }));
  // The host still answers on the bus after losing its engine.
  EXPECT_NE(call_host("Introspect", "").find("iot.gateway.fnhost"), std::string::npos);
}

TEST_F(FnhEngineTest, AnInvocationTheEngineNeverAnswersTimesOutAfterTheFunctionsTimeOut) {
  ASSERT_EQ(stop_host(), 0);
  // The host has to be stopped first: the setting goes in through the environment it is started
  // with.
  host_env_["EXEC_ENGINE_IGNORE_INVOKE"] = "1";
  ASSERT_TRUE(start_host());
  ASSERT_TRUE(wait_registered(2));
  ASSERT_EQ(deploy(probe("ea-silent", ",\"timeout\":1")), 0);
  Invocation inv = invoke("ea-silent", "{}");
  EXPECT_EQ(inv.code, 101503) << inv.message;
  EXPECT_TRUE(eventually([&] { return region_->shm->engine_queue.not_handled >= 1; }));
  EXPECT_NE(host_log().find("[TIMEOUT][EA]"), std::string::npos);
}

TEST_F(FnhEngineTest, AFunctionDeployedWhileTheHostWaitsForTheEngineKeepsItsSavedRecord) {
  ASSERT_EQ(stop_host(), 0);
  host_env_["EXEC_ENGINE_REGISTER_DELAY_S"] = "3";
  ASSERT_TRUE(start_host());
  // Deployed before waiting for the second registration, while the engine still holds its own
  // back.
  ASSERT_EQ(deploy(probe("ea-early")), 0);
  ASSERT_TRUE(wait_registered(2));
  ASSERT_TRUE(eventually([&] { return record("ea-early").engine_deploy_status == 1; }));
  EXPECT_GE(saved_job("ea-early"), 0);
  EXPECT_GT(runtime_pid("ea-early"), 0);

  // It comes back after the next restart.
  ASSERT_EQ(stop_host(), 0);
  // The last start goes without the delay, so the function has to come back from its saved record,
  // as nothing deploys it again.
  host_env_.erase("EXEC_ENGINE_REGISTER_DELAY_S");
  ASSERT_TRUE(start_host());
  ASSERT_TRUE(wait_registered(3));
  EXPECT_TRUE(eventually([&] { return record("ea-early").engine_deploy_status == 1; }));
  EXPECT_GT(runtime_pid("ea-early"), 0);
}

TEST_F(FnhEngineTest, OnlyTheRegisteredEngineConnectionSpeaksForTheEngine) {
  ASSERT_EQ(deploy(probe("ea-owner")), 0);
  WsClient other;
  ASSERT_TRUE(other.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol"));
  // Another connection can neither take the engine's place nor ask for credentials.
  ASSERT_TRUE(other.send_text("{\"requestType\":\"registerEA\"}"));
  ASSERT_TRUE(other.send_text(
      "{\"requestType\":\"GetCredential\",\"requestId\":\"x-1\",\"roleArn\":\"role/x\"}"));
  std::string answer;
  // A result of 0 means that nothing was received. The wait also gives the host time to handle
  // both messages before its log is counted.
  EXPECT_EQ(other.recv(answer, 1500), 0) << answer;
  EXPECT_EQ(count_of(host_log(), "Receive registerEA request."), 1u);
  // The engine still gets the work.
  EXPECT_GT(runtime_pid("ea-owner"), 0);
}

TEST_F(FnhEngineTest, CronTriggersAreHandedToTheEngine) {
  ASSERT_EQ(stop_host(), 0);
  // With an expression that matches at any time, the result depends on the tick and not on the
  // clock when the test runs.
  host_env_["FNHOST_CRON_TICK_S"] = "1";
  ASSERT_TRUE(start_host());
  ASSERT_TRUE(wait_registered(2));
  ASSERT_EQ(
      deploy(probe("ea-cron",
                   ",\"triggers\":[{\"type\":\"cron\",\"content\":{\"cron\":\"* * * * *\"}}]")),
      0);
  int job = saved_job("ea-cron");
  // The index is used on the job table next, so -1 has to stop the test here.
  ASSERT_GE(job, 0);
  EXPECT_TRUE(eventually([&] { return region_->shm->job_table[job].invoke_total >= 2; }));
  // The create and two timer invocations, answered by the engine.
  EXPECT_TRUE(eventually([&] { return region_->shm->engine_queue.answered >= 3; }));
}

TEST_F(FnhEngineTest, AnEngineThatNeverRegistersLeavesSavedFunctionsUndeployed) {
  // Deployed while the engine from SetUp is registered, so that a saved record exists for the next
  // start.
  ASSERT_EQ(deploy(probe("ea-later")), 0);
  ASSERT_EQ(stop_host(), 0);
  // The host's wait of 1 ends long before the engine's delay of 30, so the host gives up first.
  host_env_["FNHOST_EA_WAIT_S"] = "1";
  host_env_["EXEC_ENGINE_REGISTER_DELAY_S"] = "30";
  ASSERT_TRUE(start_host());
  ASSERT_TRUE(eventually(
      [&] { return host_log().find("EA connect to fnhost timeout") != std::string::npos; }));
  // Giving up leaves the function undeployed but keeps its saved record.
  EXPECT_EQ(record("ea-later").deployed, 0);
  EXPECT_GE(saved_job("ea-later"), 0);
}
