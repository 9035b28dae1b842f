// The data manager service "iot.dmp.datastore": "get_data" and "set_data" over the keychain.
// Its members are rows of one table, dispatched by a corvex::bus::Router from message_request
// and answered under any interface; the introspection text is generated from the same table.
//
// Codes in replies: kCodeOk; kCodeNoKey no key argument, or for "set_data" no value or an
// empty one; kCodeGetFailed nothing found (or the
// keychain failed); kCodeSetFailed the value could not be stored (or the key is too long). A
// handler that throws is answered with org.freedesktop.DBus.Error.Failed.
#ifndef MARUVO_DATASTORE_DATA_BUSINESS_H
#define MARUVO_DATASTORE_DATA_BUSINESS_H

#include <string>
#include <vector>

#include "corvex/bus.h"
#include "corvex/codes.h"
#include "data_file_manager.h"
#include "dbus_internal_handle.h"
#include "lock/semaphore.h"

namespace Maruvo {
namespace Iot {
namespace Datastore {

constexpr int kCodeOk = corvex::kOk;
// The general internal-error code, which this service answers for a missing key or value.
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

  // The introspection text answered to "Introspect": one line, blanks between elements.
  static const std::string& introspection();

 private:
  // One row of the method table: what introspection says of it and its handler.
  struct Method;
  static const std::vector<Method>& methods();

  void handle_get(corvex::bus::Connection& conn, const corvex::bus::Message& call);
  void handle_set(corvex::bus::Connection& conn, const corvex::bus::Message& call);

  bool started_ = false;
  CDataFileManager files_;
  Platform::CSemaphore& stop_;
  corvex::bus::Router router_;
};

}  // namespace Datastore
}  // namespace Iot
}  // namespace Maruvo

#endif
