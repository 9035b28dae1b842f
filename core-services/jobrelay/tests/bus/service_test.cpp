// jobrelay's own bus API and process behaviour.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "bridge_control.h"
#include "relay_fixture.h"

namespace jobrelay_test {
namespace {

class ServiceTest : public RelayTest {};

TEST_F(ServiceTest, AnswersItsSelfDescription) {
  startRelay();
  Json::Value v = parse(callRelay("getSelfDescribing", ""));
  EXPECT_EQ(v["data"]["ability"]["securied"]["algorithm"].asString(), "aes-256-cbc");
  EXPECT_EQ(v["data"]["ability"]["securied"]["padding"].asString(), "zero");
}

}  // namespace
}  // namespace jobrelay_test

namespace jobrelay_test {
namespace {

// Builds the payload that registerExecutor takes. The bus name doubles as the interface name, and
// storeType is always the one-element list ["file"], so a caller who wants it empty has to
// overwrite it afterwards.
Json::Value registration(const std::string& executorName, const std::string& busName,
                         const std::string& path, const std::string& watch) {
  Json::Value reg(Json::objectValue);
  reg["linkType"] = 0;
  reg["executorName"] = executorName;
  reg["storeType"].append("file");
  // An empty watch leaves the member out altogether instead of adding an empty string to the list.
  // The "no types" case relies on this and then empties storeType itself.
  if (!watch.empty()) reg["watchType"].append(watch);
  reg["executorAddr"]["name"] = busName;
  reg["executorAddr"]["path"] = path;
  reg["executorAddr"]["interface"] = busName;
  return reg;
}

// Registers one good executor, sends three bad registrations, reads the stored configuration back,
// and then restarts the dispatcher. The job at the end can reach the executor only through what
// was stored.
TEST_F(ServiceTest, RegistrationsSurviveARestartAndRejectedOnesAreNotKept) {
  ASSERT_GT(bus().start("stream-compute", "iot.test.custom", {"--name", "iot.test.custom"}), 0);
  startRelay();
  Json::Value ok = parse(
      callRelay("registerExecutor",
                compact(registration("Custom", "iot.test.custom", "/iot/test/custom", "custom"))));
  EXPECT_EQ(ok["code"].asInt(), 0);
  EXPECT_EQ(ok["message"].asString(), "registerExecutor success");

  struct Case {
    const char* what;
    std::string payload;
    const char* message;
  } cases[] = {
      {"not JSON", "{", "registerExecutor params parse json error"},
      {"path without /", compact(registration("Bad1", "iot.x", "no/slash", "t")),
       "registerExecutor executorAddr error"},
      {"no types",
       [] {
         // With watch empty there is no watchType, and the next line empties storeType, so the
         // payload is valid JSON with a good address but names no type at all.
         Json::Value r = registration("Bad2", "iot.x", "/iot/x", "");
         r["storeType"] = Json::Value(Json::arrayValue);
         return compact(r);
       }(),
       "registerExecutor *Type param error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Json::Value r = parse(callRelay("registerExecutor", c.payload));
    // Every refusal here carries the same code, 100000, so only the message shows which check
    // turned the payload down.
    EXPECT_EQ(r["code"].asInt(), 100000);
    EXPECT_EQ(r["message"].asString(), c.message);
  }
  // Executors are stored as members keyed by executorName. The "not JSON" case has no name, so
  // only Bad1 and Bad2 can be looked up.
  Json::Value stored = parse(getConfig("gw_jobm_executors"));
  EXPECT_TRUE(stored.isMember("Custom"));
  EXPECT_FALSE(stored.isMember("Bad1"));
  EXPECT_FALSE(stored.isMember("Bad2"));
  Json::Value parser(Json::objectValue);
  parser["executorName"] = "P";
  // watchType is given as a plain string. The handler wants a list, so the right member name with
  // the wrong type is refused just like a missing one.
  parser["watchType"] = "device_config";
  EXPECT_EQ(parse(callRelay("registerParser", compact(parser)))["message"].asString(),
            "Parser should contain JSON ARRAY MEMBER storeType or watchType");

  // After a restart the stored executor gets "custom" resources without registering again.
  EXPECT_EQ(stopRelay(), 0);
  startRelay();
  serveZip("c.zip", {{"c.txt", "C"}});
  JobResult r = runJob(deploymentOf("custom", "c1", "c.zip"));
  ASSERT_TRUE(r.reply.ok);
  EXPECT_EQ(r.status(), 3) << compact(r.reply.payload);
  Json::Value calls = standinCalls("iot.test.custom");
  // The count is asserted before indexing. Exactly one call also shows that neither the
  // registrations nor the restart made the dispatcher call the executor.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["member"].asString(), "deployJob");
}

// Sends bad input by both ways in, bus calls first and cloud messages second, and ends with a
// normal deployment to show that the dispatcher still does its work.
TEST_F(ServiceTest, BadArgumentsGetTheirAnswersAndNeverStopTheService) {
  startRelay();
  // One mebibyte of opening brackets is an array nested 1048576 levels deep that never closes,
  // which drives a parser that recurses per level to its depth limit.
  const std::string huge(1u << 20, '[');
  struct Case {
    const char* member;
    std::string arg;
    int code;
    // A null message means that only the code is checked for that row.
    const char* message;
  } cases[] = {
      {"registerExecutor", "", 100000, "registerExecutor params parse json error"},
      {"registerExecutor", huge, 100000, "registerExecutor params parse json error"},
      {"registerExecutor", R"({"executorName":{},"executorAddr":[]})", 100000, nullptr},
      {"registerExecutor", R"([1,2])", 100000, nullptr},
      {"registerParser", "", 100000, "Invalid payload"},
      {"registerParser", huge, 100000, "Invalid payload"},
      {"registerParser", R"({"watchType":["t"],"executorName":5,"executorAddr":"x"})", 100000,
       nullptr},
      {"syncJobStatus", "", 100000, "syncJobStatus fail, params error"},
      {"syncJobStatus", huge, 100000, "syncJobStatus fail, params error"},
      {"syncJobStatus", R"({"jobId":"7","jobStatus":4,"executor":"x"})", 100000,
       "syncJobStatus fail, params error"},
      {"syncJobStatus", R"({"jobId":7,"jobStatus":4,"executor":"../../x"})", 0,
       "syncJobStatus success"},
  };
  for (const Case& c : cases) {
    // The argument is cut to 60 characters so that a failing row does not print a mebibyte of
    // brackets.
    SCOPED_TRACE(std::string(c.member) + " " + c.arg.substr(0, 60));
    Json::Value r = parse(callRelay(c.member, c.arg));
    EXPECT_EQ(r["code"].asInt(), c.code) << compact(r);
    if (c.message) {
      EXPECT_EQ(r["message"].asString(), c.message);
    }
  }
  // A wrong-typed argument reads as empty text.
  std::string err;
  // Built by hand because the argument has to be an int32 instead of text. The expected code is
  // the one that the empty-string row for registerExecutor gets.
  corvex::bus::Message r = corvex::test::call(conn(), kRelay, "/iot/job/manager", kRelay,
                                              "registerExecutor", 5000, &err, int32_t(5));
  EXPECT_EQ(parse(corvex::test::first_string(r))["code"].asInt(), 100000);
  EXPECT_FALSE(parse(callRelay("getSelfDescribing", "")).isNull());

  // Scheduler messages that are not what they should be: skipped or reported, never fatal.
  const std::string junk(1u << 20, 'j');
  // In order: ackContent that is a number, a missing id, an ackCode given as text, an executor
  // that climbs out of its folder, and an ackCode of 77. The acknowledgements read further down
  // are those of 1, 4 and 6.
  Json::Value bad[] = {
      parse(R"({"id":1,"ackCode":10201,"jobId":1,"ackContent":5})"),
      parse(R"({"ackCode":10201,"jobId":2})"), parse(R"({"id":3,"ackCode":"10201","jobId":3})"),
      parse(R"({"id":4,"ackCode":10201,"jobId":4,"executor":"../..","ackContent":"{}"})"),
      parse(R"({"id":5,"ackCode":77,"jobId":5,"ackContent":"{}"})")};
  Json::Value withJunk = parse(R"({"id":6,"ackCode":10201,"jobId":6})");
  // A mebibyte of the letter j is well-formed Base64, since its length divides by four. It decodes
  // to 786432 bytes, so its form alone does not give it away as junk.
  withJunk["ackContent"] = junk;
  for (const Json::Value& e : bad) ASSERT_TRUE(queueElement(e));
  ASSERT_TRUE(queueElement(withJunk));
  // These two go straight to the reply topic: one is not JSON, the other is JSON with the wrong
  // types for id and attrs. The 0 only says that the injection worked; survival is shown by what
  // follows.
  EXPECT_EQ(corvex::test::bridge::injectMessage(conn(),
                                                std::string(kPrefix) + "/scheduler/sysReply", junk),
            0);
  EXPECT_EQ(corvex::test::bridge::injectMessage(
                conn(), std::string(kPrefix) + "/scheduler/sysReply", R"({"id":"x","attrs":5})"),
            0);
  // The add jobs with content that is not JSON, a bad executor or junk are each acknowledged
  // as failed.
  for (int64_t ack : {1, 4, 6}) {
    CloudMessage m = nextPublished("/scheduler/publish/syncStatusPassive");
    ASSERT_TRUE(m.ok) << ack;
    EXPECT_EQ(m.payload["attrs"][0].asInt64(), ack);
    EXPECT_EQ(m.payload["attrs"][1].asInt(), 4);
  }
  serveZip("s.zip", {{"a", "A"}});
  // A normal job ending in status 3 after all of the above shows that no bad message blocked the
  // queue or the dispatcher.
  EXPECT_EQ(runJob(deploymentOf("stream", "after", "s.zip")).status(), 3);
}

// An executor reports through syncJobStatus, and the dispatcher publishes the outcome to the
// cloud. Only 4 goes out as 4; the other reported values tried, 2, 3 and the out-of-range 9, all
// go out as 3.
TEST_F(ServiceTest, ExecutorReportsReachTheCloudWithTheirOutcome) {
  startRelay();
  struct Case {
    int jobStatus;
    int sent;
  } cases[] = {{4, 4}, {2, 3}, {3, 3}, {9, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jobStatus);
    Json::Value rep(Json::objectValue);
    rep["jobId"] = 42;
    rep["jobStatus"] = c.jobStatus;
    rep["executor"] = "FunctionComputeConfig";
    rep["result"] = "done";
    rep["foreignKey"] = "fk";
    EXPECT_EQ(parse(callRelay("syncJobStatus", compact(rep)))["message"].asString(),
              "syncJobStatus success");
    CloudMessage m = nextPublished("/scheduler/publish/syncStatusActive");
    ASSERT_TRUE(m.ok);
    const Json::Value& a = m.payload["attrs"];
    EXPECT_EQ(a[0].asInt64(), 1001);
    EXPECT_EQ(a[1].asString(), "FunctionComputeConfig");
    EXPECT_EQ(a[2][0]["jobId"].asInt64(), 42);
    EXPECT_EQ(a[2][0]["jobStatus"].asInt(), c.sent);
    // The result travels as JSON text inside the JSON message, so it is parsed a second time. The
    // executor's plain "done" ends up under "detail".
    EXPECT_EQ(parse(a[2][0]["result"].asString())["detail"].asString(), "done");
  }
}

TEST_F(ServiceTest, StartsTheRuleEngineOnDemandAndHandsItRuleTriggers) {
  // The activation file the gateway's bus configuration points at.
  mkdir((runDir() + "/services").c_str(), 0755);
  // The stream is a temporary, so the file is written and closed by the end of this statement,
  // before the dispatcher starts and needs the name to be activatable.
  std::ofstream(runDir() + "/services/iot.runtime.js.service")
      << "[D-BUS Service]\nName=iot.runtime.js\nExec=" << corvex::test::bin_dir()
      << "/rule-engine\n";
  startRelay();
  // Nothing in this test starts the engine itself, so the name can appear only through the
  // activation file.
  ASSERT_TRUE(bus().wait_name("iot.runtime.js", true));
  corvex::test::SignalWaiter rules;
  // The match has to be in place before the trigger is injected, or the signal could pass unseen.
  ASSERT_TRUE(rules.add_match("type='signal',member='IFTTTEngine_Event_Invoke'"));
  ASSERT_EQ(corvex::test::bridge::injectMessage(conn(), std::string(kPrefix) + "/edge/rule/trigger",
                                                R"({"rule":"r1"})"),
            0);
  corvex::bus::Message s = rules.wait_signal(kRelay, "IFTTTEngine_Event_Invoke");
  ASSERT_TRUE(s);
  Json::Value calls = standinCalls("iot.runtime.js");
  ASSERT_EQ(calls.size(), 1u);
  Json::Value sent = parse(calls[0]["arg"].asString());
  // The trigger is handed on as its original text, so it is compared as a string and not as parsed
  // JSON.
  EXPECT_EQ(sent["payload"].asString(), R"({"rule":"r1"})");
  EXPECT_EQ(sent["interface"].asString(), "actionOnce");

  // When it goes away it is started again.
  std::string err;
  // The bus daemon launched the engine, so the test holds no process id for it and has to ask the
  // daemon who owns the name.
  corvex::bus::Message pid = corvex::test::call(
      conn(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", 5000, &err, std::string("iot.runtime.js"));
  corvex::bus::Reader rd(pid);
  uint32_t engine = 0;
  ASSERT_TRUE(pid && rd.next_uint32(engine));
  kill(static_cast<pid_t>(engine), SIGTERM);
  // Waiting for the name to vanish comes first. Otherwise the old owner could satisfy the next
  // wait, and the restart would go unproved.
  ASSERT_TRUE(bus().wait_name("iot.runtime.js", false));
  EXPECT_TRUE(bus().wait_name("iot.runtime.js", true));
}

TEST_F(ServiceTest, FeedsTheWatchdogBeforeTheCloudTakesItAndEndsOnItsTerminate) {
  // No gateway identity yet: the dispatcher cannot register as a runner.
  ASSERT_TRUE(setConfig("gw_system_productkey", ""));
  corvex::test::SignalWaiter dog;
  corvex::bus::Error err;
  // Owning this name is what makes dog the watchdog in the sender check below. With DO_NOT_QUEUE
  // the request either gets the name at once or fails.
  ASSERT_EQ(dog.connection().request_name("iot.gateway.watchdog", DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  relay_ = bus().start("jobrelay", kRelay);
  ASSERT_GT(relay_, 0);
  corvex::bus::Message feed = dog.wait_signal("iot.gateway.watchdog", "feedDog");
  ASSERT_TRUE(feed);
  corvex::bus::Reader r(feed);
  std::string service, thread;
  int32_t countdown = 0;
  // The arguments have to be read in the order they were sent. The thread name is read only to
  // reach the countdown and is not compared.
  ASSERT_TRUE(r.next_string(service) && r.next_string(thread) && r.next_int32(countdown));
  EXPECT_EQ(service, kRelay);
  EXPECT_EQ(countdown, 19);

  // "Terminate" from anyone but the watchdog is ignored; from the watchdog it ends the
  // dispatcher cleanly.
  auto terminate = [](corvex::bus::Connection& c) {
    // Both connections send the same path, interface and member, so the sender is the only thing
    // by which the dispatcher can tell the two signals apart.
    corvex::bus::Message t =
        corvex::bus::Message::signal("/iot/gateway/watchdog", "iot.gateway.watchdog", "Terminate");
    c.send(t);
    // Sending only queues the signal; the flush pushes it out before the test goes on.
    c.flush();
  };
  terminate(conn());
  EXPECT_FALSE(parse(callRelay("getSelfDescribing", "")).isNull());
  terminate(dog.connection());
  EXPECT_EQ(bus().wait_exit(relay_), 0);
  // The process has ended and its id may be reused, so the fixture must not keep it.
  relay_ = -1;
}

TEST_F(ServiceTest, ACrashStaysACrashAndABrokenPipeIsNone) {
  startRelay();
  // The default action of SIGPIPE ends a process, so an answer on the next line shows that the
  // dispatcher does not leave it at the default.
  kill(relay_, SIGPIPE);
  EXPECT_FALSE(parse(callRelay("getSelfDescribing", "")).isNull());
  // A second dispatcher leaves the running one alone.
  pid_t second = bus().start("jobrelay", "");
  // The second instance is expected to end by itself with 0, not with an error.
  EXPECT_EQ(bus().wait_exit(second), 0);
  EXPECT_FALSE(parse(callRelay("getSelfDescribing", "")).isNull());
  // A death by signal is reported as 128 plus its number, so SIGSEGV gives 139 on Linux. A handler
  // that turned the crash into a normal exit would fail here.
  EXPECT_EQ(bus().stop(relay_, SIGSEGV), 128 + SIGSEGV);
  relay_ = -1;
}

}  // namespace
}  // namespace jobrelay_test
