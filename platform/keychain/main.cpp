// keychain: the gateway's store of protected items.
#include "corvex/settings.h"
#include "keychain_service.h"
#include "slog.h"

int main() {
  log_init("keychain", 1, 0, 2);
  keychain::KeychainService service;
  const int rc = service.run(corvex::run_path("/corvex/run/keychain"));
  log_destroy();
  return rc;
}
