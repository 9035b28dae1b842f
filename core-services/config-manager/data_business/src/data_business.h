// The data manager service "iot.dmp.datastore": "get_data" and "set_data" over the keychain.
//
// Codes in replies: 0 success; 100000 no key argument; 100300 nothing found (or the keychain
// failed); 100301 the value could not be stored (or the key is too long).
#ifndef MARUVO_DATASTORE_DATA_BUSINESS_H
#define MARUVO_DATASTORE_DATA_BUSINESS_H

#include <string>

#include "corvex/codes.h"
#include "data_file_manager.h"
#include "dbus_internal_handle.h"
#include "lock/semaphore.h"

namespace Maruvo {
namespace Iot {
namespace Datastore {

constexpr int kCodeOk = corvex::kOk;
// The general internal-error code, which this service answers for a missing key.
constexpr int kCodeNoKey = corvex::kErrInternal;
// A value argument that is present but not a byte array.
constexpr int kCodeInvalidValue = corvex::kErrInvalidParam;
constexpr int kCodeGetFailed = 100300;
constexpr int kCodeSetFailed = 100301;

class CDataBusiness : public DBus::CDBusServer {
 public:
  // `stop` is posted when the bus connection fails.
  CDataBusiness(const std::string& address, const std::string& name, Platform::CSemaphore& stop);
  ~CDataBusiness() override;

  // Connects and starts feeding the watchdog. 0, or -1 after logging the failure.
  int start();
  // Disconnects, then gives a keychain access in progress up to about one second.
  void stop();

  void message_request(DBus::CDBusRequest& request, DBus::CDBusResponse& response,
                       bool& send_reply) override;
  void message_signal(DBus::CDBusSignal& signal) override;
  void message_error(int code) override;

  // The introspection text answered to "Introspect".
  static const char* introspection();

 private:
  void handle_get(DBus::CDBusRequest& request, DBus::CDBusResponse& response);
  void handle_set(DBus::CDBusRequest& request, DBus::CDBusResponse& response);

  bool started_ = false;
  CDataFileManager files_;
  Platform::CSemaphore& stop_;
};

}  // namespace Datastore
}  // namespace Iot
}  // namespace Maruvo

#endif
