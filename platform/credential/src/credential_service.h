// The credential service "iot.gateway.credential": hands out short-lived cloud credentials
// read from a settings file.
#ifndef CREDENTIAL_SERVICE_H
#define CREDENTIAL_SERVICE_H

#include <string>

#include "corvex/service.h"

namespace credential {

// The settings file, read again on every request so that an operator (or a test) changes the
// answers by rewriting it: <run dir>/credential/credential.json unless given.
std::string default_settings_path();

// The reply text of "getCredential" for `role` (the caller's argument) and the settings in
// `path`, at wall-clock time `now_ms`.
std::string answer(const std::string& path, const std::string& role, uint64_t now_ms);

class CredentialService {
 public:
  explicit CredentialService(std::string settings_path) : path_(std::move(settings_path)) {}
  int run();

 private:
  std::string path_;
  corvex::bus::Service bus_;
  corvex::bus::Router router_;
};

}  // namespace credential

#endif
