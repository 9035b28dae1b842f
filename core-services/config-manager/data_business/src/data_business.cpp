#include "data_business.h"

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <vector>

#include "slog_macros.h"
#include "tick.h"

namespace Maruvo {
namespace Iot {
namespace Datastore {

namespace {
const char* const kObjectPath = "/iot/dmp/datastore";
const char* const kWatchdogThread = "datastore";
constexpr int kWatchdogPeriodS = 10;
}  // namespace

const char* CDataBusiness::introspection() {
  return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\" "
         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\"> <node> "
         "<interface name=\"org.freedesktop.DBus.Introspectable\"> "
         "<method name=\"Introspect\"> <arg name=\"data\" direction=\"out\" type=\"s\"/> "
         "</method> </interface> <interface name=\"iot.dmp.datastore\"> "
         "<method name=\"get_data\"> <arg name=\"key\" direction=\"in\" type=\"s\"/> "
         "<arg name=\"code\" direction=\"out\" type=\"i\"/> "
         "<arg name=\"value\" direction=\"out\" type=\"ay\"/> </method> "
         "<method name=\"set_data\"> <arg name=\"key\" direction=\"in\" type=\"s\"/> "
         "<arg name=\"value\" direction=\"in\" type=\"ay\"/> "
         "<arg name=\"code\" direction=\"out\" type=\"i\"/> </method> </interface> </node>";
}

CDataBusiness::CDataBusiness(const std::string& address, const std::string& name,
                             Platform::CSemaphore& stop)
    : DBus::CDBusServer(address, name, {}), stop_(stop) {}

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

void CDataBusiness::message_request(DBus::CDBusRequest& request, DBus::CDBusResponse& response,
                                    bool& send_reply) {
  (void)send_reply;
  const std::string method = request.get_method();
  if (method == "get_data") {
    handle_get(request, response);
  } else if (method == "set_data") {
    handle_set(request, response);
  } else if (method == "Introspect") {
    response.set_string(introspection());
  } else {
    SLOG_WARN("message_request, method error, method:%s.", method.c_str());
  }
}

void CDataBusiness::message_signal(DBus::CDBusSignal& signal) {
  (void)signal;
  SLOG_DEBUG("message_signal, recvice a signal.");
}

void CDataBusiness::message_error(int code) {
  SLOG_INFO("message_error, recvice a error:%d.", code);
  stop_.post();
}

void CDataBusiness::handle_get(DBus::CDBusRequest& request, DBus::CDBusResponse& response) {
  int code = kCodeNoKey;
  std::string key;
  std::vector<uint8_t> value;
  if (request.get_string(key)) code = files_.read_file(key, value) ? kCodeOk : kCodeGetFailed;
  SLOG_INFO("handle_get, key:%s, count:%d, code:%d.", key.c_str(), int(value.size()), code);
  response.set_int32(code);
  if (!value.empty()) response.set_array(value.data(), int(value.size()));
}

void CDataBusiness::handle_set(DBus::CDBusRequest& request, DBus::CDBusResponse& response) {
  int code = kCodeNoKey;
  std::string key;
  uint8_t* raw = nullptr;
  int length = 0;
  // A value argument that is there but is not bytes is refused rather than taken for none.
  const char* signature = dbus_message_get_signature(request.get_dbus_message());
  const bool value_is_bytes = !signature || signature[0] != 's' || signature[1] == '\0' ||
                              strncmp(signature + 1, "ay", 2) == 0;
  if (!value_is_bytes) {
    code = kCodeInvalidValue;
  } else if (request.get_string(key)) {
    // The wrapper hands the array out as a malloc'ed block.
    const bool got = request.get_array(raw, length);
    std::unique_ptr<uint8_t, decltype(&free)> value(raw, &free);
    if (got && length > 0) {
      code = files_.save_file(key, value.get(), uint32_t(length)) ? kCodeOk : kCodeSetFailed;
    } else {
      // An empty or missing value stores nothing and deletes nothing.
      code = key.size() <= CDataFileManager::kMaxNameLength ? kCodeOk : kCodeSetFailed;
    }
  }
  SLOG_INFO("handle_set, key:%s, count:%d, code:%d.", key.c_str(), length, code);
  response.set_int32(code);
}

}  // namespace Datastore
}  // namespace Iot
}  // namespace Maruvo
