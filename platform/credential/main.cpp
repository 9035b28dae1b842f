// credential: the gateway's credential service stand-in. Usage: credential [settings-file]
#include "credential_service.h"
#include "slog.h"

int main(int argc, char** argv) {
  log_init("credential", 0, 0, 0);
  std::string path = argc > 1 ? argv[1] : credential::default_settings_path();
  int rc = credential::CredentialService(path).run();
  log_destroy();
  return rc;
}
