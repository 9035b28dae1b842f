#include "data_business.h"

#include <stdlib.h>

#include <memory>
#include <vector>

#include "slog_macros.h"
#include "tick.h"

namespace Maruvo {
namespace Iot {
namespace Datastore {

namespace {
const char* const kObjectPath = "/iot/dmp/datastore";
const char* const kInterface = "iot.dmp.datastore";
const char* const kWatchdogThread = "datastore";
constexpr int kWatchdogPeriodS = 10;

using corvex::bus::Connection;
using corvex::bus::Message;
using corvex::bus::MethodInfo;

// The standard document folded onto one line: each line break and the indentation after it
// become one blank.
std::string one_line(const std::string& xml) {
  std::string out;
  for (size_t i = 0; i < xml.size(); ++i) {
    if (xml[i] != '\n') {
      out += xml[i];
      continue;
    }
    while (i + 1 < xml.size() && xml[i + 1] == ' ') ++i;
    if (i + 1 < xml.size()) out += ' ';
  }
  return out;
}
}  // namespace

struct CDataBusiness::Method {
  MethodInfo info;
  void (CDataBusiness::*handle)(Connection&, const Message&);
};

const std::vector<CDataBusiness::Method>& CDataBusiness::methods() {
  static const std::vector<Method> table = {
      {{kInterface, "get_data", {{"key", "s"}}, {{"code", "i"}, {"value", "ay"}}},
       &CDataBusiness::handle_get},
      {{kInterface, "set_data", {{"key", "s"}, {"value", "ay"}}, {{"code", "i"}}},
       &CDataBusiness::handle_set},
  };
  return table;
}

const std::string& CDataBusiness::introspection() {
  static const std::string text = [] {
    std::vector<MethodInfo> infos;
    for (const Method& m : methods()) infos.push_back(m.info);
    return one_line(corvex::bus::introspection_xml(infos));
  }();
  return text;
}

CDataBusiness::CDataBusiness(const std::string& address, const std::string& name,
                             Platform::CSemaphore& stop)
    : DBus::CDBusServer(address, name, {}), stop_(stop) {
  // The service answers by member alone, whatever interface a caller names (or none), so the
  // rows carry no interface; the MethodInfo of each only makes up the introspection text.
  for (const Method& m : methods()) {
    auto handle = m.handle;
    router_.add("", m.info.member, [this, handle](Connection& conn, const Message& call) {
      (this->*handle)(conn, call);
    });
  }
  router_.add("", "Introspect",
              [](Connection& conn, const Message& call) { conn.reply(call, introspection()); });
  router_.on_exception = [](const Message& call, const std::string& what) {
    SLOG_ERROR("message_request, method:%s failed: %s.", call.member().c_str(), what.c_str());
  };
}

CDataBusiness::~CDataBusiness() {
  // The engine's thread calls into this object: it must end before this object does.
  disconnect_from_bus();
}

int CDataBusiness::start() {
  if (connect_to_bus() != 0) {
    SLOG_ERROR("start, connect to dbus fail.");
    SLOG_ERROR("start, data business start error.");
    return -1;
  }
  set_feed_dog(kObjectPath, kWatchdogThread, kWatchdogPeriodS);
  started_ = true;
  return 0;
}

void CDataBusiness::stop() {
  disconnect_from_bus();
  for (int i = 0; i < 10 && files_.busy(); ++i) Platform::tick_sleep(100);
  started_ = false;
}

void CDataBusiness::message_request(DBus::CDBusRequest& request, DBus::CDBusResponse&,
                                    bool& send_reply) {
  const Message call = Message::ref(request.get_dbus_message());
  if (router_.dispatch(bus_connection(), call)) {
    // The row has answered (or the caller asked for no answer).
    send_reply = false;
    return;
  }
  // Any other member gets the engine's empty method return.
  SLOG_WARN("message_request, method error, method:%s.", request.get_method().c_str());
}

void CDataBusiness::message_signal(DBus::CDBusSignal& signal) {
  (void)signal;
  SLOG_DEBUG("message_signal, recvice a signal.");
}

void CDataBusiness::message_error(int code) {
  SLOG_INFO("message_error, recvice a error:%d.", code);
  stop_.post();
}

void CDataBusiness::handle_get(Connection& conn, const Message& call) {
  DBus::CDBusRequest request(call.get());
  int32_t code = kCodeNoKey;
  std::string key;
  std::vector<uint8_t> value;
  if (request.get_string(key)) code = files_.read_file(key, value) ? kCodeOk : kCodeGetFailed;
  SLOG_INFO("handle_get, key:%s, count:%d, code:%d.", key.c_str(), int(value.size()), code);
  if (value.empty())
    conn.reply(call, code);
  else
    conn.reply(call, code, value);
}

void CDataBusiness::handle_set(Connection& conn, const Message& call) {
  DBus::CDBusRequest request(call.get());
  int32_t code = kCodeNoKey;
  std::string key;
  uint8_t* raw = nullptr;
  int length = 0;
  // A value argument that is there but is not bytes is refused rather than taken for none.
  const std::string signature = call.signature();
  const bool value_is_bytes =
      signature.size() < 2 || signature[0] != 's' || signature.compare(1, 2, "ay") == 0;
  if (!value_is_bytes) {
    code = kCodeInvalidValue;
  } else if (request.get_string(key)) {
    // The wrapper hands the array out as a malloc'ed block.
    const bool got = request.get_array(raw, length);
    std::unique_ptr<uint8_t, decltype(&free)> value(raw, &free);
    // An empty or missing value is refused as a missing argument: nothing is stored or
    // deleted, and the caller does not take it for a stored value.
    if (got && length > 0)
      code = files_.save_file(key, value.get(), uint32_t(length)) ? kCodeOk : kCodeSetFailed;
  }
  SLOG_INFO("handle_set, key:%s, count:%d, code:%d.", key.c_str(), length, code);
  conn.reply(call, code);
}

}  // namespace Datastore
}  // namespace Iot
}  // namespace Maruvo
