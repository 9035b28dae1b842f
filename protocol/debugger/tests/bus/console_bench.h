// Bus-level test bench of regscope: a private bus with the real configuration service and
// cloud bridge (which plays the console), regscope started as a child, and bus services the
// test plays itself (the Modbus debugging driver, the credential service, the watchdog)
// through ScriptedService. Every wait is on an event with a time-out.
#ifndef REGSCOPE_TESTS_BUS_CONSOLE_BENCH_H
#define REGSCOPE_TESTS_BUS_CONSOLE_BENCH_H

#include <rapidjson/document.h>
#include <sys/types.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bus_fixture.h"
#include "corvex/bus.h"
#include "corvex/service.h"
#include "corvex/thread_annotations.h"

namespace regscope_test {

constexpr char kProxyName[] = "iot.driver.modbus.debugger.proxy";
constexpr char kDriverName[] = "iot.driver.modbus.debugger";
constexpr char kCredentialName[] = "iot.gateway.credential";
constexpr char kGatewayPk[] = "a1GateWay01";
constexpr char kGatewayDn[] = "gw-1";
constexpr char kDevicePk[] = "a1Modbus001";
constexpr char kDeviceDn[] = "slave-1";

// A bus service played by the test on its own thread: owns `name`, records every method call
// and answers it from a script (default: `default_answer(member)`).
class ScriptedService {
 public:
  struct Call {
    std::string member;
    std::vector<std::string> args;  // Strings as they are, integers as decimal text.
  };
  using AnswerFn = std::function<std::string(const Call&)>;

  ScriptedService(const std::string& name, AnswerFn default_answer);
  ~ScriptedService();
  bool ok() const { return joined_; }

  // Later calls of `member` are answered with `text`.
  void answer(const std::string& member, const std::string& text);
  // Later calls of `member` are answered by `fn`.
  void answer_with(const std::string& member, AnswerFn fn);
  // Later calls of `member` get no answer at all.
  void silence(const std::string& member);
  std::vector<Call> calls();
  std::vector<std::string> members();
  void clear_calls();

 private:
  void on_call(const corvex::bus::Message& m);

  corvex::bus::Service service_;
  corvex::bus::Router router_;
  std::thread thread_;
  bool joined_ = false;
  AnswerFn default_answer_;  // Set once, before the service thread starts.
  // The test's thread scripts and reads; the service's thread records and answers.
  corvex::Mutex mu_;
  std::map<std::string, AnswerFn> script_ GUARDED_BY(mu_);
  std::set<std::string> silent_ GUARDED_BY(mu_);
  std::vector<Call> calls_ GUARDED_BY(mu_);
};

// The driver's usual answer record.
std::string driver_answer(int code, const std::string& message, const std::string& params_json);

// A console reply as the console sees it.
struct Reply {
  bool received = false;
  std::string requestId;
  std::string code;
  std::string message;  // "errorMessage", "<absent>" when left out.
  std::string data;     // Compact JSON text of "data", "" when left out.
  std::string devicePk;
  std::string deviceDn;
  rapidjson::Document doc;  // The inner reply.
  // Text of the value at a JSON pointer into "data" ("/value"); "<absent>" when there is none;
  // strings without quotes, other values as compact JSON.
  std::string at(const char* pointer) const;
};

class ConsoleBench : public corvex::test::BusFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts regscope with the settings of the bench plus `args`; false when it did not take its
  // name.
  bool StartRegscope(const std::vector<std::string>& args = {});
  // Sends one console request and waits for the reply carrying its request id.
  Reply Request(const std::string& method, const std::string& params_json,
                const std::string& protocol = "modbus-tcp", bool with_device = true,
                int timeout_ms = 10000);
  // Sends a request that is expected to get no reply.
  void SendOnly(const std::string& method, const std::string& params_json,
                const std::string& protocol, const std::string& request_id);
  // Waits for the next console reply of any request.
  Reply NextReply(int timeout_ms = 10000);
  // Emits a raw "subscribe_event" payload on the request topic.
  void InjectPayload(const std::string& payload);

  // connect params for a slave at 127.0.0.1:`port` with `slave_id`.
  static std::string ConnectParams(int port, int slave_id);

  std::unique_ptr<corvex::test::SignalWaiter> replies_;
  int log_port_ = 0;
  int log_fd_ = -1;  // UDP socket receiving regscope's log records.
  int next_id_ = 0;
};

// Starts the cloud IoT API stand-in (python) with one key, or with the key of a credential
// settings file when `key_id` is empty and `secret` names that file; stops it on destruction.
class CloudApi {
 public:
  CloudApi(const std::string& dir, const std::string& key_id, const std::string& secret,
           const std::string& token);
  ~CloudApi();
  int port() const { return port_; }
  std::string ca_file() const { return dir_ + "/cert.pem"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = -1;
};

}  // namespace regscope_test

#endif
