/*
 * Opens the module's private bus connection and keeps it in conn_ until deinitial() or the
 * destructor closes it.
 */
#include "voda_module_base.h"

#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

int VodaModuleBase::initial(corvex::bus::Connection& main) {
  // Set before the open, so it stays set even when this returns kInternal.
  main_ = &main;
  corvex::bus::Error err;
  corvex::bus::Connection c = corvex::bus::Connection::open(err);
  if (err.is_set()) {
    SLOG_ERROR("Unable to open DBus connection: %s, %s", err.name(), err.message());
    return kInternal;
  }
  // A connection can be missing without an error being set, so both are checked before conn_ is
  // replaced.
  if (!c) {
    SLOG_ERROR("Unable to open DBus connection, No error was set but async_connection is nullptr");
    return kInternal;
  }
  conn_ = std::move(c);
  return kOk;
}

int VodaModuleBase::deinitial() {
  conn_.close();
  return kOk;
}

int VodaModuleBase::deployConfig(const std::string&, std::string* message) {
  if (message) *message = "Not implemented.";
  return kOk;
}

VodaModuleBase::~VodaModuleBase() { conn_.close(); }

}  // namespace voda
