// The function host on a private bus with real runtimes: deployment, invocation through every
// runtime, processes, the runtime services and the host's own start and stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fnh_b64.h"
#include "fnhost_fixture.h"
#include "listen_address.h"
#include "ws_client.h"

namespace {

using corvex::bus::Message;

// The tests pass this id to record() and invoke(). The deployed function's name is the id plus
// "-name", which is why log files and log lines show "probe-fn-name" instead.
const char kProbe[] = "probe-fn";

// Builds one element of the "functions" array for the python probe. config_extra is spliced in
// after other config members, so a non-empty value must begin with a comma, as in
// ",\"timeout\":2". Tests that deploy two probes from the same folder pass a different id, which
// also gives them a different name.
[[maybe_unused]] std::string probe_item(const std::string& dir,
                                        const std::string& run_mode = "LongLived",
                                        const std::string& config_extra = "",
                                        const std::string& id = kProbe) {
  return FnhostTest::function_item(id, id + "-name", "python3", "index.handler", dir, run_mode,
                                   config_extra);
}

}  // namespace

// Adds nothing to the fixture. The separate type gives these tests a suite name of their own.
class FnhostBusTest : public FnhostTest {};

// Runs the hello example of each runtime in turn on the same host. A failed deployment ends the
// whole test, while a wrong answer is recorded and the loop goes on to the next runtime.
TEST_F(FnhostBusTest, EachRuntimeAnswersAnInvocationWithItsHandlersResult) {
  for (const HelloExample& c : hello_examples()) {
    SCOPED_TRACE(c.runtime);
    std::string name = std::string("hello-") + c.runtime;
    std::string dir = hello_dir(name, c);
    ASSERT_EQ(deploy(function_item(name, name, c.runtime, c.handler, dir, "LongLived")), 0);
    Invocation inv = invoke(name, c.payload);
    EXPECT_EQ(inv.code, 0) << inv.message << " " << inv.data;
    EXPECT_NE(inv.decoded.find(c.expect), std::string::npos) << inv.decoded;
    // The name is made from the runtime, for instance "hello-python3", so finding it in the answer
    // shows that this very function replied and that it was told its own name.
    EXPECT_NE(inv.decoded.find(name), std::string::npos) << inv.decoded;
  }
}

// Sends the bad requests one after another to the same host, then looks at both tables once at the
// end. A row that slipped through would therefore show up there even if its answer looked right.
TEST_F(FnhostBusTest, BadDeploymentsAreRefusedWithTheirCodeAndNothingIsDeployed) {
  // A valid code folder, so that a row with another defect is refused for that defect and not for
  // its path.
  std::string dir = probe_dir();
  std::string outside = "/tmp";
  // 5000 characters in one variable make a request that is well formed but larger than the host
  // will save. It gets 101500, where the other rows get 101501.
  std::string long_env =
      "\"environment\":{\"variables\":{\"BIG\":\"" + std::string(5000, 'x') + "\"}}";
  // One refused request and its expected answer. The debug port row uses 1023, the value just
  // under the accepted range of 1024 to 65535.
  struct Case {
    const char* what;
    std::string request;  // the whole "deployFunction" argument
    int code;
    const char* message_part;  // "" when the code's name is the message
  } cases[] = {
      {"empty request", "", 101501, "ERROR_FC_PARAM_PARSE_FAIL"},
      {"not JSON", "{functions", 101501, "ERROR_FC_PARAM_PARSE_FAIL"},
      {"no functions array", "{\"function\":[]}", 101501, "ERROR_FC_PARAM_PARSE_FAIL"},
      {"missing functionId",
       "{\"functions\":[{\"codePath\":\"" + dir +
           "\",\"config\":{\"functionName\":\"n\",\"handler\":\"index.handler\",\"runMode\":"
           "\"LongLived\",\"fcRuntime\":\"python3\"}}]}",
       101501, "ERROR_FC_PARAM_PARSE_FAIL"},
      {"missing runMode",
       "{\"functions\":[{\"codePath\":\"" + dir +
           "\",\"config\":{\"functionId\":\"x1\",\"functionName\":\"n\",\"handler\":\"index."
           "handler\",\"fcRuntime\":\"python3\"}}]}",
       101501, "ERROR_FC_PARAM_PARSE_FAIL"},
      {"unknown runtime", "{\"functions\":[" + probe_item(dir, "LongLived", "", "x2") + "]}", 0,
       ""},
      {"code path that does not exist", "{\"functions\":[" + probe_item(dir + "/nope") + "]}",
       101501, "No such directory"},
      {"code path outside the run folder", "{\"functions\":[" + probe_item(outside) + "]}", 101501,
       "Outside the run folder"},
      {"code path climbing out of the run folder",
       "{\"functions\":[" + probe_item(dir + "/../../../..") + "]}", 101501,
       "Outside the run folder"},
      {"function name with a space",
       "{\"functions\":[" +
           FnhostTest::function_item("x3", "two words", "python3", "index.handler", dir,
                                     "LongLived") +
           "]}",
       101501, "functionName has illegal chars"},
      {"handler reaching out of the code folder",
       "{\"functions\":[" +
           FnhostTest::function_item("x4", "n4", "python3", "../../etc.handler", dir, "LongLived") +
           "]}",
       101501, "handler has illegal chars"},
      {"debug port below 1024",
       "{\"functions\":[" +
           FnhostTest::function_item("x5", "n5", "python3", "index.handler", dir, "LongLived", "",
                                     ",\"runEnv\":\"develop\",\"debugPort\":1023") +
           "]}",
       101501, "Debug port=1023: Should between 1024 ~ 65535."},
      {"debug mode on a host that does not allow it",
       "{\"functions\":[" +
           FnhostTest::function_item("x7", "n7", "nodejs8", "index.handler", dir, "OnDemand", "",
                                     ",\"runEnv\":\"develop\",\"debugPort\":9229") +
           "]}",
       101501, "Debug mode is not allowed on this host"},
      {"request too long to be saved",
       "{\"functions\":[" + probe_item(dir, "LongLived", "," + long_env, "x6") + "]}", 101500,
       "too long to be saved"},
  };
  // The runtime case needs its own runtime text.
  cases[5].request =
      "{\"functions\":[" +
      FnhostTest::function_item("x2", "n2", "java", "index.handler", dir, "LongLived") + "]}";
  // Index 5 counts the rows from zero and means "unknown runtime". A row inserted above it has to
  // move this index in all three assignments, or another case is overwritten.
  cases[5].code = 101501;
  // Compared letter by letter with the host's message, so the spelling here has to stay the same
  // as the host's.
  cases[5].message_part = "[fcRuntime error:java]. Only nodejs8/python3/c are supportted.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Goes through call_host rather than deploy() because the message and the data are checked
    // along with the code, and because some of the requests are not JSON at all.
    Json r = parse_json(call_host("deployFunction", c.request));
    ASSERT_TRUE(r);
    EXPECT_EQ(json_number(r.get(), "code"), c.code);
    // A substring match, so a row names just the telling part of a message that may also hold a
    // path.
    EXPECT_NE(json_string(r.get(), "message").find(c.message_part), std::string::npos)
        << json_string(r.get(), "message");
    EXPECT_EQ(json_string(r.get(), "data"), "{}");
  }
  // fc_table holds the functions and job_table the saved requests that a restarted host reloads.
  // Both must be free of the refused items, otherwise a refused function could come back with the
  // next start.
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) EXPECT_NE(region_->shm->fc_table[i].deployed, 1) << i;
  for (int i = 0; i < FNH_TABLE_SIZE; ++i) EXPECT_NE(region_->shm->job_table[i].in_use, 1) << i;

  // The job format answers an empty request with the text "[]" as data.
  EXPECT_EQ(call_host("deployJob", ""),
            "{\"code\":101501,\"message\":\"ERROR_FC_PARAM_PARSE_FAIL\",\"data\":\"[]\"}");
}

// One request carries two resources, a valid function and one of the unknown type "thing". The
// good one must be deployed although the request as a whole reports a failure.
TEST_F(FnhostBusTest, JobFormatDeploysFromItsConfigFileAndDeleteJobRemovesIt) {
  std::string dir = probe_dir();
  std::string config = bus().run_dir() + "/functions/probe-job.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the host is asked to read it.
  std::ofstream(config) << "{\"functionId\":\"job-fn\",\"functionName\":\"job-fn\","
                           "\"serviceName\":\"svc\",\"fcRuntime\":\"python3\",\"timeout\":5}";
  std::string item =
      "[{\"resourceId\":\"job-fn\",\"resourceName\":\"job\",\"resourceType\":"
      "\"function\",\"content\":{\"origin\":\"file\",\"file\":\"" +
      dir + "\"},\"config\":\"" + config +
      "\"},{\"resourceId\":\"bad\",\"resourceName\":"
      "\"bad\",\"resourceType\":\"thing\",\"content\":{\"origin\":\"o\",\"file\":\"" +
      dir + "\"},\"config\":\"" + config + "\"}]";
  Json r = parse_json(call_host("deployJob", item));
  ASSERT_TRUE(r);
  // The code for the whole request is 101501 because the second item failed. The outcome of each
  // resource stands in the data array, in the order of the request.
  EXPECT_EQ(json_number(r.get(), "code"), 101501);
  const cJSON* data = cJSON_GetObjectItemCaseSensitive(r.get(), "data");
  // Stops the test here if the array has another length, since elements 0 and 1 are read next.
  ASSERT_EQ(cJSON_GetArraySize(data), 2);
  EXPECT_EQ(json_number(cJSON_GetArrayItem(data, 0), "code"), 0);
  EXPECT_EQ(json_string(cJSON_GetArrayItem(data, 0), "resourceId"), "job-fn");
  EXPECT_EQ(json_number(cJSON_GetArrayItem(data, 1), "code"), 101501);
  // No runMode in the config: LongLived, started at once; the default handler is index.handler.
  fc_record_t fc = record("job-fn");
  EXPECT_STREQ(fc.run_mode, "LongLived");
  EXPECT_STREQ(fc.handler, "index.handler");
  Invocation inv = invoke("job-fn", "{\"op\":\"echo\",\"text\":\"from a job\"}");
  EXPECT_EQ(inv.code, 0) << inv.data;
  EXPECT_NE(inv.decoded.find("from a job"), std::string::npos);

  // The resourceId alone is enough for deletion; neither the content nor the config file is named
  // again.
  EXPECT_EQ(call_host("deleteJob", "[{\"resourceId\":\"job-fn\"}]"),
            "{\"code\":0,\"message\":\"success\",\"data\":\"{}\"}");
  EXPECT_EQ(record("job-fn").deployed, 0);
  // A deleted function answers like one that was never deployed, with 101508.
  EXPECT_EQ(invoke("job-fn", "{}").code, 101508);
}

// The failures follow each other on one deployed probe, so the test also shows that the function
// remains usable after an exception and after a time-out. The time-out of 2 s keeps the sleeping
// case short.
TEST_F(FnhostBusTest, InvocationErrorsReachTheBusCaller) {
  ASSERT_EQ(deploy(probe_item(probe_dir(), "LongLived", ",\"timeout\":2")), 0);
  // A function that raises: 101505 with the error text as data.
  Invocation failed = invoke(kProbe, "{\"op\":\"fail\",\"text\":\"broken on purpose\"}");
  EXPECT_EQ(failed.code, 101505);
  EXPECT_EQ(failed.message, "ERROR_FC_USER_FC_HANDLE_FAIL");
  EXPECT_NE(failed.decoded.find("broken on purpose"), std::string::npos) << failed.decoded;
  // The runtime's standard error (its traceback) lands in the function's own log.
  const std::string fn_log = bus().run_dir() + "/log/fnhost.probe-fn-name.log";
  // The error output travels apart from the reply and may reach the file later than the answer
  // reaches the caller, so the file is read again until the text appears.
  EXPECT_TRUE(eventually([&] {
    std::ifstream f(fn_log);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return text.find("RuntimeError: broken on purpose") != std::string::npos;
  }));
  // A function that never answers: 101503 once its time-out has passed, and its process is
  // replaced.
  pid_t before = record(kProbe).pid;
  // The 60 s sleep is far beyond the function's 2 s limit, so the answer has to come from the host
  // and not from the handler.
  Invocation slow = invoke(kProbe, "{\"op\":\"sleep\",\"seconds\":60}");
  EXPECT_EQ(slow.code, 101503);
  EXPECT_EQ(slow.data, "{}");
  // Both conditions are needed: process_running may still be 1 for the old process, and just a new
  // positive pid shows the replacement.
  EXPECT_TRUE(eventually([&] {
    fc_record_t fc = record(kProbe);
    return fc.process_running == 1 && fc.pid != before && fc.pid > 0;
  }));
  // The fresh process must also take tasks, not merely exist.
  EXPECT_EQ(invoke(kProbe, "{\"op\":\"echo\"}").code, 0);
  // Unknown function, and a request without a payload.
  EXPECT_EQ(invoke("nobody", "{}").code, 101508);
  // Sent as raw text because invoke() takes a payload. The function exists, so 101501 here is
  // about the request and not about an unknown id, which would give 101508.
  Json r = parse_json(call_host("invokeFunction", "{\"functionId\":\"probe-fn\"}"));
  EXPECT_EQ(json_number(r.get(), "code"), 101501);
}

// The process dies in the middle of a task. The caller gets 101503, the same code as for a
// function that never answers, and the host then brings up a new process.
TEST_F(FnhostBusTest, LongLivedFunctionIsStartedAgainAfterACrash) {
  ASSERT_EQ(deploy(probe_item(probe_dir(), "LongLived", ",\"timeout\":2")), 0);
  Invocation first = invoke(kProbe, "{\"op\":\"echo\"}");
  ASSERT_EQ(first.code, 0);
  // Taken after a successful invocation, so the pid belongs to a process that has really served a
  // task and can be compared with its successor.
  fc_record_t before = record(kProbe);
  Invocation crash = invoke(kProbe, "{\"op\":\"crash\"}");
  EXPECT_EQ(crash.code, 101503);
  EXPECT_TRUE(eventually([&] {
    fc_record_t fc = record(kProbe);
    return fc.process_running == 1 && fc.pid > 0 && fc.pid != before.pid;
  }));
  // The test asks for at least one more end than before and does not fix the exact number.
  EXPECT_GT(record(kProbe).end_count, before.end_count);
  Invocation again = invoke(kProbe, "{\"op\":\"echo\"}");
  EXPECT_EQ(again.code, 0);
  EXPECT_NE(host_log().find("Exit. Start LongLived FC again."), std::string::npos);
}

TEST_F(FnhostBusTest, OnDemandFunctionStartsWithItsFirstTaskAndStopsWhenIdle) {
  ASSERT_EQ(deploy(probe_item(probe_dir(), "OnDemand")), 0);
  // Has to be checked before the first invocation, since that is what starts the process.
  EXPECT_EQ(record(kProbe).process_running, 0);
  std::string token_before = record(kProbe).auth_token;
  Invocation inv = invoke(kProbe, "{\"op\":\"echo\",\"text\":\"wake\"}");
  EXPECT_EQ(inv.code, 0) << inv.data;
  // Read straight after the answer, because the process is stopped again once it has been idle for
  // the short test period.
  EXPECT_EQ(record(kProbe).process_running, 1);
  // The idle time is 2 s in the tests (FNHOST_IDLE_TIMEOUT_S); the token changes with the stop.
  EXPECT_TRUE(eventually([&] { return record(kProbe).process_running == 0; }));
  EXPECT_NE(std::string(record(kProbe).auth_token), token_before);
  // A second wake-up after the idle stop shows that the new token is the one the next process
  // works with.
  EXPECT_EQ(invoke(kProbe, "{\"op\":\"echo\"}").code, 0);
}

TEST_F(FnhostBusTest, ProcessOverItsMemoryLimitIsKilled) {
  // 1 MiB: any python interpreter is over it at once.
  ASSERT_EQ(deploy(probe_item(probe_dir(), "LongLived", ",\"memorySize\":1048576")), 0);
  // The count may already be above 1 when it is polled: a LongLived function is started again
  // after its process ends, and the new process breaks the same limit. Hence the comparison with
  // >= and not ==.
  EXPECT_TRUE(eventually([&] { return record(kProbe).oom_kills >= 1; }));
  EXPECT_NE(host_log().find("[OOM_KILLED][probe-fn-name PID="), std::string::npos);
}

TEST_F(FnhostBusTest, DeviceServiceCallsAnswerWithTheDevicesReply) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  // The service name picks the behaviour of the simulated device. The expected text is what the
  // probe's handler saw, either the answer or the error code and text it caught.
  struct Case {
    const char* service;
    const char* device;
    const char* expect;  // part of the function's answer
  } cases[] = {
      {"set", PROBE_DN, "{\"answer\": {\"power\": 1}}"},
      {"reboot", PROBE_DN, "\"rebooted\": true"},
      {"broken", PROBE_DN, "\"error\": 101501, \"text\": \"inner failure\""},
      {"offline", PROBE_DN, "\"error\": 101506, \"text\": \"device offline\""},
      {"set", "abc", "\"error\": 101501, \"text\": \"ERROR_FC_PARAM_PARSE_FAIL\""},
      {"silent", PROBE_DN, "\"error\": 101503, \"text\": \"ERROR_FC_REQUEST_TIMEOUT\""},
      // Valid as a device name, but no bus name can hold it: answered at once, not left waiting.
      {"set", "lamp-01",
       "\"error\": 101506, \"text\": \"device name cannot be called on the bus\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    std::string ev = std::string("{\"op\":\"device\",\"productKey\":\"") + PROBE_PK +
                     "\",\"deviceName\":\"" + c.device + "\",\"service\":\"" + c.service +
                     "\",\"params\":{\"power\":1}}";
    Invocation inv = invoke(kProbe, ev);
    // The invocation itself succeeds in all rows. A failed device call is reported inside the
    // function's answer and does not become a failure of the function.
    EXPECT_EQ(inv.code, 0) << inv.data;
    EXPECT_NE(inv.decoded.find(c.expect), std::string::npos) << inv.decoded;
  }
  // Five of the seven rows reach a device: set, reboot, broken, offline and silent. The calls to
  // "abc" and "lamp-01" are refused by the host before anything is sent to a device.
  EXPECT_EQ(peers_.device_calls(), 5);
}

// Covers both directions between the python and the node runtime. The node function is OnDemand,
// so the first nested invocation also has to start its process while the calling task waits.
TEST_F(FnhostBusTest, FunctionsInvokeEachOtherAcrossRuntimes) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  std::string js = code_dir("hello-js", std::string(FNH_TEST_EXAMPLES_DIR) + "/nodejs8/hello");
  ASSERT_EQ(
      deploy(function_item("hello-js", "hello-js", "nodejs8", "index.handler", js, "OnDemand")), 0);
  // python -> node, and node -> python through the example's "forward".
  Invocation a = invoke(
      kProbe, "{\"op\":\"invoke\",\"functionId\":\"hello-js\",\"payload\":{\"name\":\"p\"}}");
  EXPECT_EQ(a.code, 0) << a.data;
  EXPECT_NE(a.decoded.find("hello, p"), std::string::npos) << a.decoded;
  Invocation b = invoke("hello-js", "{\"name\":\"n\",\"forward\":\"probe-fn\"}");
  EXPECT_EQ(b.code, 0) << b.data;
  // The text has no blanks after the colons, as JSON.stringify writes it, whereas the probe's own
  // answers do, as in "echo": "after". The echo is empty because the forwarded call carries no
  // text for the probe.
  EXPECT_NE(b.decoded.find("\"forwarded\":{\"echo\":\"\",\"function\":\"probe-fn-name\""),
            std::string::npos)
      << b.decoded;
  // An undeployed destination leaves the caller to its own time-out: the probe's is 60 s, so
  // only the host's log is checked here.
}

// Publishes once with a good topic, then tries four others. The topic becomes the object path of a
// bus signal, and this explains the limits on its form.
TEST_F(FnhostBusTest, PublishReachesTheSignalRouterAndBadTopicsAreRefused) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  Invocation inv =
      invoke(kProbe, "{\"op\":\"publish\",\"topic\":\"/a_b/c\",\"payload\":\"temp=21\"}");
  EXPECT_EQ(inv.code, 0) << inv.data;
  PublishedEvent e;
  ASSERT_TRUE(peers_.wait_event(&e));
  EXPECT_EQ(e.path, "/a_b/c");
  // The interface is built from the function's id, not its name. The hyphen of "probe-fn" turns
  // into an underscore because D-Bus interface names cannot hold a hyphen.
  EXPECT_EQ(e.iface, "iot.fc.FCShort_probe_fn");
  EXPECT_EQ(e.payload, "temp=21");
  // The last row passes the topic check, but a D-Bus object path may not have an empty element
  // between two slashes, so no signal can follow from it.
  struct Case {
    const char* topic;
    const char* expect;
  } cases[] = {
      {"/a-b", "\"error\": 101501"},     // a character topics may not hold
      {"a/b", "\"error\": 101501"},      // not beginning with '/'
      {"/", "\"error\": 101501"},        // too short
      {"/a//b", "\"published\": true"},  // acknowledged, though the bus cannot carry it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    Invocation bad = invoke(kProbe, std::string("{\"op\":\"publish\",\"topic\":\"") + c.topic +
                                        "\",\"payload\":\"x\"}");
    EXPECT_NE(bad.decoded.find(c.expect), std::string::npos) << bad.decoded;
  }
  // Only the first publish reached the router.
  EXPECT_FALSE(peers_.wait_event(&e, 500));
}

TEST_F(FnhostBusTest, CredentialsReachTheFunctionAndNeverTheLog) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  // The probe reports whether it received a secret and a token but not their values, so the answer
  // can be printed on failure without showing them.
  Invocation inv = invoke(kProbe, "{\"op\":\"credentials\"}");
  EXPECT_EQ(inv.code, 0) << inv.data;
  EXPECT_NE(
      inv.decoded.find("\"accessKeyId\": \"AKID-test\", \"has_secret\": true, \"has_token\": true"),
      std::string::npos)
      << inv.decoded;
  // A refusal of the credential service reaches the function with its code and cause.
  write_credentials("{\"fail\":{\"code\":4242,\"cause\":\"role not allowed\"}}");
  // Asked after the credentials were replaced, so this also shows that the earlier success is not
  // handed out a second time.
  Invocation refused = invoke(kProbe, "{\"op\":\"credentials\"}");
  EXPECT_NE(refused.decoded.find("\"error\": 4242, \"text\": \"role not allowed\""),
            std::string::npos)
      << refused.decoded;
  // Read after both the granted and the refused request, so one look at the log covers the two
  // paths.
  std::string log = host_log();
  EXPECT_EQ(log.find("S3CR3T-never-logged"), std::string::npos);
  EXPECT_EQ(log.find(record(kProbe).auth_token), std::string::npos);
}

// Loads a small device table through notify_config, then lets the probe search it by tags.
TEST_F(FnhostBusTest, DeviceSearchListsTheDevicesCarryingEveryTag) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  // Two devices of the same product that differ in the value of one tag, so a filter can match
  // one, both or neither.
  std::string table =
      "[{\"deviceName\":\"d1\",\"productKey\":\"pk1\",\"tags\":[{\"key\":\"room\",\"value\":\"1\"}]"
      "},"
      "{\"deviceName\":\"d2\",\"productKey\":\"pk1\",\"tags\":[{\"key\":\"room\",\"value\":\"2\"}]}"
      "]";
  corvex::bus::Message m = corvex::bus::Message::method_call(
      "iot.gateway.fnhost", "/iot/gateway/fnhost", "iot.gateway.fnhost", "notify_config");
  ASSERT_TRUE(m.append("device_config", table));
  corvex::bus::Error err;
  // The call waits for the status 0, so the table is in place before the first search.
  EXPECT_EQ(corvex::test::first_int32(conn().call(m, 10000, err)), 0);
  // The tags in an answer are those asked for, not all that the device carries: the empty filter
  // matches both devices and lists each with an empty tag array, although both have a "room" tag.
  struct Case {
    const char* tags;
    const char* expect;
  } cases[] = {
      {"[{\"room\":\"1\"}]",
       "{\"devices\": [{\"productKey\": \"pk1\", \"deviceName\": \"d1\", \"tags\": [{\"room\": "
       "\"1\"}]}]}"},
      {"[]",
       "{\"devices\": [{\"productKey\": \"pk1\", \"deviceName\": \"d1\", \"tags\": []}, "
       "{\"productKey\": \"pk1\", \"deviceName\": \"d2\", \"tags\": []}]}"},
      {"[{\"room\":\"3\"}]", "{\"devices\": []}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tags);
    Invocation inv = invoke(kProbe, std::string("{\"op\":\"tags\",\"tags\":") + c.tags + "}");
    // Compares the whole answer, so the order of the devices, which is that of the table, and the
    // spacing count as well.
    EXPECT_EQ(inv.decoded, c.expect);
  }
}

TEST_F(FnhostBusTest, SignalNamingAFunctionBecomesItsTask) {
  // A function id of 32 characters, as signal members carry them.
  const std::string id = "0123456789abcdef0123456789abcdef";
  // This folder is used for a handler of the test's own: index.py is overwritten before the
  // deployment, so the runtime never loads the example's code.
  std::string dir = code_dir("sig", std::string(FNH_TEST_EXAMPLES_DIR) + "/python3/hello");
  // The example publishes its greeting when the event names a topic; a device task's event is
  // {"type":"device","payload":...}: the probe echoes it back through a publish instead.
  std::ofstream(dir + "/index.py") << "import json\n"
                                      "def handler(event, context):\n"
                                      "    context.publish('/sig/out', event.decode())\n"
                                      "    return {}\n";
  ASSERT_EQ(deploy(function_item(id, "sig", "python3", "index.handler", dir, "LongLived")), 0);
  // The member name carries the target: "FC", the 32 characters of the id, then an underscore and
  // a suffix.
  corvex::bus::Message s = corvex::bus::Message::signal(
      "/sys/pk1/d1/thing/event", "iot.test.events", ("FC" + id + "_x").c_str());
  // With a destination the bus delivers the signal straight to the host. Without one it would be a
  // broadcast, which reaches just those connections that have a matching rule.
  ASSERT_TRUE(dbus_message_set_destination(s.get(), "iot.gateway.fnhost"));
  ASSERT_TRUE(s.append("{\"temp\":21}"));
  ASSERT_TRUE(conn().send(s));
  // libdbus queues outgoing messages; flushing makes sure the signal has left before the test
  // waits for its effect.
  conn().flush();
  PublishedEvent e;
  // The long wait of 20 s leaves room for the python process to start before it can take the task.
  ASSERT_TRUE(peers_.wait_event(&e, 20000));
  Json body = parse_json(e.payload);
  EXPECT_EQ(json_string(body.get(), "type"), "device");
  // The signal's argument arrives as a JSON string inside the event, not as a nested object, and
  // the signal's object path arrives as the topic.
  EXPECT_EQ(json_string(body.get(), "payload"), "{\"temp\":21}");
  EXPECT_EQ(json_string(body.get(), "topic"), "/sys/pk1/d1/thing/event");
}

// Here the test plays the runtime itself: it opens the WebSocket with the expected subprotocol and
// asks for a task with a made-up token.
TEST_F(FnhostBusTest, WrongAuthTokenIsRefusedAndNotLogged) {
  WsClient ws;
  ASSERT_TRUE(ws.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol"));
  ASSERT_TRUE(ws.send_text(
      "{\"tag\":\"t1\",\"options\":{\"method\":\"GET\",\"path\":\"/2016-08-15/runtime/task\","
      "\"headers\":{\"Authorization\":\"not-a-real-token-42\"}}}"));
  std::string answer;
  ASSERT_EQ(ws.recv(answer, 10000), 1);
  Json r = parse_json(answer);
  const cJSON* value = cJSON_GetObjectItemCaseSensitive(r.get(), "value");
  EXPECT_EQ(json_string(r.get(), "tag"), "t1");
  // The refusal is an ordinary response to the request, with the same tag, the host's own code in
  // statusCode and the code's name as a base64 body.
  EXPECT_EQ(json_number(value, "statusCode"), 101501);
  std::string body;
  ASSERT_TRUE(fnh_b64_decode(json_string(value, "body"), body));
  EXPECT_EQ(body, "ERROR_FC_PARAM_PARSE_FAIL");
  EXPECT_EQ(host_log().find("not-a-real-token-42"), std::string::npos);
}

// Deployments outlive the host through the saved requests in shared memory. The test stops the
// host, plants one damaged entry, starts the host again and checks that the two sound ones work as
// before.
TEST_F(FnhostBusTest, HostRestartReloadsEveryDeploymentWithNewTokens) {
  std::string dir = probe_dir();
  ASSERT_EQ(deploy(probe_item(dir, "OnDemand",
                              ",\"environment\":{\"variables\":{\"PROBE_VAR\":\"kept\"}}")),
            0);
  ASSERT_EQ(deploy(probe_item(dir, "LongLived", "", "second-fn")), 0);
  std::string token = record(kProbe).auth_token;
  // A host ended by SIGTERM must leave in an orderly way, with exit status 0 and its pid file
  // removed.
  EXPECT_EQ(stop_host(SIGTERM), 0);
  EXPECT_FALSE(std::filesystem::exists(bus().run_dir() + "/fnhost/fnhost.pid"));
  // A saved request that was cut (an older host stored long requests cut) cannot come back:
  // the reload clears it and goes on with the others.
  job_record_t* cut = &region_->shm->job_table[FNH_TABLE_SIZE - 1];
  // The last slot is used because the two deployments above should not have reached it. The
  // assertion guards against overwriting a real entry.
  ASSERT_EQ(cut->in_use, 0);
  // The text breaks off inside the functionId string, so it is not valid JSON.
  snprintf(cut->raw, sizeof cut->raw, "{\"codePath\":\"%s\",\"config\":{\"functionId\":\"cut",
           dir.c_str());
  // Set after the text is written. No host is running at this point, so nothing reads the slot
  // while it is being filled.
  cut->in_use = 1;
  ASSERT_TRUE(start_host());
  // The reload runs once the host serves the bus: wait for its outcome.
  EXPECT_TRUE(eventually([&] {
    // The pointer looks into the shared table itself, so the poll sees the new host clear the
    // slot.
    return cut->in_use == 0 && record(kProbe).deployed == 1 && record("second-fn").deployed == 1;
  }));
  for (const char* id : {kProbe, "second-fn"}) {
    SCOPED_TRACE(id);
    fc_record_t fc = record(id);
    EXPECT_EQ(fc.deployed, 1);
    EXPECT_NE(std::string(fc.auth_token), token);
    Invocation inv = invoke(id, "{\"op\":\"echo\"}");
    EXPECT_EQ(inv.code, 0) << inv.data;
    if (std::string(id) == kProbe) {
      // The variable was given to the first function alone; finding it again shows that the saved
      // request keeps the whole configuration and not just the id.
      EXPECT_NE(inv.decoded.find("\"user_var\": \"kept\""), std::string::npos);
    }
  }
  EXPECT_STREQ(record("second-fn").run_mode, "LongLived");
}

// A second start with another port must end by itself without touching the pid file, the shared
// memory or the tokens of the host that is already serving.
TEST_F(FnhostBusTest, SecondHostLeavesTheRunningOneUntouched) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  std::string pid_file = bus().run_dir() + "/fnhost/fnhost.pid";
  std::ifstream f(pid_file);
  // Keeps the content from before the second start; comparing the text later also catches a file
  // that was rewritten with another pid.
  std::string pid_before((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string token = record(kProbe).auth_token;
  // Started by its full path, as a start-up script would.
  pid_t second = bus().start(corvex::test::bin_dir() + "/fnhost", "", {"-n", "-p", "45001"});
  ASSERT_GT(second, 0);
  // Differs from the status 1 of a host that cannot get its bus name, so a start-up script can
  // tell the two cases apart.
  EXPECT_EQ(bus().wait_exit(second), 255);
  std::ifstream g(pid_file);
  std::string pid_after((std::istreambuf_iterator<char>(g)), std::istreambuf_iterator<char>());
  EXPECT_EQ(pid_after, pid_before);
  // The second host was told to use 45001, so this would change if it had written its port to the
  // shared memory before noticing the first one.
  EXPECT_EQ(region_->shm->ws_port, port_);
  EXPECT_EQ(std::string(record(kProbe).auth_token), token);
  EXPECT_EQ(invoke(kProbe, "{\"op\":\"echo\"}").code, 0);
}

// The order matters: the unknown ids are tried while nothing is deployed, then the probe is
// deployed for the status query, and reset comes after that because it removes the function.
TEST_F(FnhostBusTest, RegistersAsExecutorAndAnswersItsSimpleMethods) {
  EXPECT_EQ(peers_.executor_registrations(), 1);
  const std::string ok = "{\"code\":0,\"message\":\"success\",\"data\":\"{}\"}";
  EXPECT_EQ(call_host("initExecutor", ""), ok);
  // Deleting or restarting an id that is not deployed counts as success, while asking for its
  // status gives 101508.
  EXPECT_EQ(call_host("deleteFunction", "unknown-id"), ok);
  EXPECT_EQ(call_host("restartFunctions", "{\"functions\":[{\"functionId\":\"unknown\"}]}"), ok);
  // The entry lacks functionId, so the request itself is refused, unlike the well-formed one with
  // an unknown id above.
  EXPECT_EQ(call_host("restartFunctions", "{\"functions\":[{\"id\":1}]}"),
            "{\"code\":101501,\"message\":\"ERROR_FC_PARAM_PARSE_FAIL\",\"data\":\"{}\"}");
  EXPECT_EQ(call_host("getJobStatus", "unknown-id"),
            "{\"code\":101508,\"message\":\"ERROR_FC_REQUEST_NOT_EXIST\",\"data\":\"{}\"}");
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  Json st = parse_json(call_host("getJobStatus", kProbe));
  // For a known function data is an object; in the fixed answers above it is the string "{}".
  EXPECT_EQ(json_string(cJSON_GetObjectItemCaseSensitive(st.get(), "data"), "functionId"), kProbe);
  EXPECT_EQ(call_host("reset", ""), ok);
  EXPECT_EQ(record(kProbe).deployed, 0);
  EXPECT_NE(call_host("Introspect", "").find("<method name=\"invokeFC\">"), std::string::npos);
}

// The running host is stopped first to free the name, which the test's own connection then takes
// before a new host is started.
TEST_F(FnhostBusTest, HostThatCannotOwnItsNameExitsWithAFailureStatus) {
  EXPECT_EQ(stop_host(SIGTERM), 0);
  corvex::bus::Error err;
  // The flag makes the request fail at once instead of waiting in the queue, and the assertion
  // makes sure the name is really held before the host tries for it.
  ASSERT_EQ(conn().request_name("iot.gateway.fnhost", DBUS_NAME_FLAG_DO_NOT_QUEUE, err),
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
  // Started through the bus helper and not start_host(), because this host is expected to end and
  // the test needs its pid to collect the exit status.
  pid_t host = bus().start("fnhost", "", {"-n", "-p", std::to_string(port_)});
  ASSERT_GT(host, 0);
  EXPECT_EQ(bus().wait_exit(host), 1);
  // A pid file left behind here would point to a process that no longer exists.
  EXPECT_FALSE(std::filesystem::exists(bus().run_dir() + "/fnhost/fnhost.pid"));
  EXPECT_NE(host_log().find("request name iot.gateway.fnhost is already running!"),
            std::string::npos);
}

// A known method that just reports an error gives a normal reply with code 100000, whereas an
// unknown member must give a D-Bus error. Both have to be answered rather than left to time out.
TEST_F(FnhostBusTest, InvokeFCAndUnknownMembersAreAnsweredAtOnce) {
  struct Case {
    const char* member;
    std::string error;  // the D-Bus error name, or "" for a reply
    std::string reply;
  } cases[] = {
      {"invokeFC", "", "{\"code\":100000,\"message\":\"error\",\"data\":\"{}\"}"},
      {"noSuchMember", "org.freedesktop.DBus.Error.UnknownMethod", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    Message m = Message::method_call("iot.gateway.fnhost", "/iot/gateway/fnhost",
                                     "iot.gateway.fnhost", c.member);
    ASSERT_TRUE(m.append("{}"));
    corvex::bus::Error err;
    // Far longer than any answer takes, so that a missing answer shows as the bus's time-out.
    Message r = conn().call(m, 60000, err);
    // For the row that expects a reply the error name must be empty, so this line checks success
    // and failure alike.
    EXPECT_STREQ(err.name(), c.error.c_str()) << err.message();
    if (c.error.empty()) {
      EXPECT_EQ(corvex::test::first_string(r), c.reply);
    }
  }
}

// Goes through ill-formed arguments of the delete methods and then of notify_config, and finally
// looks at what a newly deployed function receives.
TEST_F(FnhostBusTest, EmptyOrMalformedArgumentsAreAnsweredWithAnErrorAndChangeNothing) {
  const std::string generic = "{\"code\":100000,\"message\":\"error\",\"data\":\"{}\"}";
  const std::string ok = "{\"code\":0,\"message\":\"success\",\"data\":\"{}\"}";
  // An id with an illegal form gets the generic error, although a well-formed unknown id counts as
  // deleted. deleteJob wants an array, and an empty one succeeds because there is nothing to
  // delete.
  struct Call {
    const char* member;
    std::string arg, reply;
  } calls[] = {
      {"deleteFunction", "", generic},
      {"deleteFunction", "../../etc", generic},
      {"deleteFunction", "two words", generic},
      {"deleteFunction", std::string(65, 'a'), generic},
      {"deleteJob", "{\"resourceId\":\"probe-fn\"}", generic},
      {"deleteJob", "\"probe-fn\"", generic},
      {"deleteJob", "[]", ok},
  };
  for (const Call& c : calls) {
    SCOPED_TRACE(std::string(c.member) + "(" + c.arg + ")");
    EXPECT_EQ(call_host(c.member, c.arg), c.reply);
  }

  // The rows build on each other: "WARN" must be accepted before the empty level is refused, as
  // the check at the end looks for "WARN".
  struct Notify {
    const char* key;
    const char* value;
    int32_t code;
  } notifies[] = {
      {"gw_logger_level", "WARN", 0},
      {"gw_logger_level", "", -1},
      {"gw_group_setting", "", -1},
  };
  for (const Notify& n : notifies) {
    SCOPED_TRACE(std::string(n.key) + "=" + n.value);
    Message m = Message::method_call("iot.gateway.fnhost", "/iot/gateway/fnhost",
                                     "iot.gateway.fnhost", "notify_config");
    ASSERT_TRUE(m.append(n.key) && m.append(n.value));
    corvex::bus::Error err;
    Message r = conn().call(m, 20000, err);
    corvex::bus::Reader reader(r);
    // Starts at 1, a value no row expects, so a reply that was not read cannot pass as a match.
    int32_t code = 1;
    ASSERT_TRUE(reader.next_int32(code)) << err.message();
    EXPECT_EQ(code, n.code);
  }
  // The refused empty level left the last one in force for functions started later.
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  // The "var" member names the environment variable that the probe returns as user_var, which
  // makes the level handed to the process visible in the answer.
  Invocation inv = invoke(kProbe, "{\"op\":\"echo\",\"var\":\"FUNCTION_LOG_LEVEL\"}");
  EXPECT_NE(inv.decoded.find("\"user_var\": \"WARN\""), std::string::npos) << inv.decoded;
}

// Deploys the same kind of item that is refused with 101501 on a host started without the setting,
// now with the setting in the host's environment.
TEST_F(FnhostBusTest, DebugModeIsDeployedOnlyOnAHostStartedToAllowIt) {
  const std::string item =
      function_item("dbg-fn", "dbg-fn", "nodejs8", "index.handler", probe_dir(), "OnDemand", "",
                    ",\"runEnv\":\"develop\",\"debugPort\":9229");
  // Refused by a host started without the setting (see BadDeploymentsAreRefused...).
  EXPECT_EQ(stop_host(SIGTERM), 0);
  // Set between stop and start because a process receives its environment when it is started; the
  // host that was running could not have seen it.
  host_env_["CORVEX_FNHOST_DEBUG"] = "1";
  ASSERT_TRUE(start_host());
  EXPECT_EQ(deploy(item), 0);
  // The debug settings must also reach the function's record, not merely pass the check.
  fc_record_t fc = record("dbg-fn");
  EXPECT_EQ(fc.deployed, 1);
  EXPECT_STREQ(fc.run_env, "develop");
  EXPECT_EQ(fc.debug_port, 9229u);
}

namespace {

// A runtime request of the task protocol with `token`; context and body are base64-encoded
// here (none when empty).
std::string runtime_request(const std::string& tag, const std::string& method,
                            const std::string& path, const std::string& token,
                            const std::string& context = "", const std::string& body = "") {
  // Token, tag, method and path are put into the JSON as they are, so they must not contain quotes
  // or backslashes. Context and body may, since base64 hides them.
  std::string headers = "\"Authorization\":\"" + token + "\"";
  if (!context.empty()) headers += ",\"X-Fc-Invoker-Context\":\"" + fnh_b64_encode(context) + "\"";
  // This text closes the headers but leaves the options and the outer object open, so that the
  // optional body becomes a member of options. The two braces at the end close both.
  std::string text = "{\"tag\":\"" + tag + "\",\"options\":{\"method\":\"" + method +
                     "\",\"path\":\"" + path + "\",\"headers\":{" + headers + "}";
  if (!body.empty()) text += ",\"body\":\"" + fnh_b64_encode(body) + "\"";
  return text + "}}";
}

// The decoded body of a runtime response.
std::string response_body(const std::string& answer) {
  Json r = parse_json(answer);
  std::string body;
  // The body lies under "value" in the answer and is base64, the counterpart of the encoding in
  // runtime_request.
  fnh_b64_decode(json_string(cJSON_GetObjectItemCaseSensitive(r.get(), "value"), "body"), body);
  return body;
}

}  // namespace

// A token belongs to the connection that showed it first. Another client presenting the same token
// must be cut off without disturbing the runtime that holds it.
TEST_F(FnhostBusTest, ATokenShownOnASecondConnectionIsRefusedAndTheRuntimeKeepsItsTasks) {
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  // Answered through the runtime: its connection holds the token now.
  ASSERT_EQ(invoke(kProbe, "{\"op\":\"echo\"}").code, 0);
  WsClient thief;
  ASSERT_TRUE(thief.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol"));
  ASSERT_TRUE(thief.send_text(
      runtime_request("t1", "GET", "/2016-08-15/runtime/task", record(kProbe).auth_token)));
  std::string answer;
  // The connection is closed without any message, unlike an unknown token, which is first answered
  // with 101501.
  EXPECT_EQ(thief.recv(answer, 30000), -1) << answer;
  // The new text "after" ties the answer to this call and shows that the task went to the real
  // runtime and not to the second client.
  Invocation inv = invoke(kProbe, "{\"op\":\"echo\",\"text\":\"after\"}");
  EXPECT_EQ(inv.code, 0) << inv.data;
  EXPECT_NE(inv.decoded.find("\"echo\": \"after\""), std::string::npos) << inv.decoded;
}

// The host must take the caller's identity from the token. Both requests therefore claim another
// source in their context, and the test looks at what arrives at the other end.
TEST_F(FnhostBusTest, TheCallersIdIsTheSourceOfItsInvocationsAndPublications) {
  std::string dir = probe_dir();
  ASSERT_EQ(deploy(probe_item(dir)), 0);
  // Never started (OnDemand, no task): the test speaks for it with its token.
  ASSERT_EQ(deploy(probe_item(dir, "OnDemand", "", "caller-fn")), 0);
  // No process of this function is running, so no other connection holds the token and the test's
  // own client can use it.
  std::string token = record("caller-fn").auth_token;
  WsClient ws;
  ASSERT_TRUE(ws.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol"));

  // The "context" operation makes the probe answer with the context it was given. The source must
  // have been replaced by "caller-fn", while the rest of the custom data passes through unchanged.
  ASSERT_TRUE(ws.send_text(runtime_request(
      "inv", "POST", std::string("/2016-08-15/proxy/functions/") + kProbe + "/invoke", token,
      "{\"custom\":{\"source\":\"forged-fn\",\"data\":\"kept\"}}", "{\"op\":\"context\"}")));
  std::string answer;
  ASSERT_EQ(ws.recv(answer, 30000), 1);
  std::string body = response_body(answer);
  EXPECT_NE(body.find("\"source\": \"caller-fn\""), std::string::npos) << body;
  EXPECT_NE(body.find("\"data\": \"kept\""), std::string::npos) << body;
  EXPECT_EQ(body.find("forged-fn"), std::string::npos) << body;

  // The same connection is used again, now for a publication whose context also names a false
  // source.
  ASSERT_TRUE(ws.send_text(runtime_request("pub", "POST", "/system:function:Router/publish", token,
                                           "{\"custom\":{\"topic\":\"/t\",\"source\":\"forged\"}}",
                                           "hello")));
  ASSERT_EQ(ws.recv(answer, 30000), 1);
  PublishedEvent e;
  ASSERT_TRUE(peers_.wait_event(&e));
  // "caller-fn" with its hyphen turned into an underscore: the interface follows the token's
  // function and not the "forged" source.
  EXPECT_EQ(e.iface, "iot.fc.FCShort_caller_fn");
  EXPECT_EQ(e.payload, "hello");
}

TEST_F(FnhostBusTest, RuntimeSocketListensOnLoopbackAndDropsConnectionsWithoutAToken) {
  // Comparing the whole list means that a further listening address on this port, such as one open
  // to the network, would fail the test.
  EXPECT_EQ(corvex::test::tcp_listen_addresses(port_), std::vector<std::string>{"127.0.0.1"});

  EXPECT_EQ(stop_host(SIGTERM), 0);
  // Shortens the time a connection may stay open without a valid token to 300 ms. The host gets it
  // at its start, hence the restart around it.
  host_env_["FNHOST_WS_ADMIT_MS"] = "300";
  ASSERT_TRUE(start_host());
  // Two ways of not being admitted: one client sends nothing at all, the other shows a token the
  // host does not know.
  WsClient silent, wrong;
  ASSERT_TRUE(silent.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol"));
  ASSERT_TRUE(wrong.connect("127.0.0.1", port_, "maruvo-iot-corvex-protocol"));
  ASSERT_TRUE(wrong.send_text(
      runtime_request("t1", "GET", "/2016-08-15/runtime/task", "not-a-real-token-42")));
  std::string answer;
  EXPECT_EQ(wrong.recv(answer, 30000), 1);  // the refusal, 101501
  // The refusal alone does not end the connection; it is dropped afterwards. The long limit just
  // bounds the wait, as the drop itself is due after 300 ms.
  EXPECT_EQ(wrong.recv(answer, 60000), -1);
  EXPECT_EQ(silent.recv(answer, 60000), -1);
  // A runtime that shows its token stays.
  ASSERT_EQ(deploy(probe_item(probe_dir())), 0);
  ASSERT_EQ(invoke(kProbe, "{\"op\":\"echo\"}").code, 0);
  // The task lasts 1 s, more than three times the admission period, so the runtime's connection
  // would have been cut during it if the limit still applied after a valid token.
  EXPECT_EQ(invoke(kProbe, "{\"op\":\"sleep\",\"seconds\":1}").code, 0);
}
