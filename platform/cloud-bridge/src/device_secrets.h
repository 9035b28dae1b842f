// The device secrets the stand-in cloud has issued, per (product key, device name). Kept in
// memory only, for the life of the process; never logged.
#ifndef CLOUD_BRIDGE_DEVICE_SECRETS_H
#define CLOUD_BRIDGE_DEVICE_SECRETS_H

#include <map>
#include <string>
#include <utility>

namespace corvex::bridge {

// Fills `out` with 32 lower-case hex characters from 16 bytes of getrandom(2). Returns false
// (leaving `out` alone) when the kernel gives no randomness.
bool random_secret(std::string& out);

class DeviceSecrets {
 public:
  // The device's secret, issuing a new random one on first use. False when none could be made.
  bool issue(const std::string& product_key, const std::string& device_name, std::string& out);
  // Records `secret` as the device's secret (replacing an issued one).
  void remember(const std::string& product_key, const std::string& device_name,
                const std::string& secret);
  // The device's secret, "" when none was issued.
  std::string find(const std::string& product_key, const std::string& device_name) const;

 private:
  std::map<std::pair<std::string, std::string>, std::string> secrets_;
};

}  // namespace corvex::bridge

#endif
