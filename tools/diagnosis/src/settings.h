// netdoctor's own settings: where the cloud's MQTT service and the probe of the Internet
// check are, and which CA certificate a server must chain to. One file of "key = value" lines
// ('#' starts a comment), <run dir>/diagnosis/netdoctor.conf; every key has a default that a
// real gateway needs, so a missing file means all defaults. Keys:
//
//   mqtt_domain_template   MQTT domain of any region id not listed below; "{region}" stands
//                          for the region id           (default
//                          iot-as-mqtt.{region}.orvikcloud.com)
//   mqtt_domain.<region>   MQTT domain of one region id, same form (none by default)
//   default_region_domain  MQTT domain of the default region: the name-resolution check and
//                          the authentication step's host      (iot-as-mqtt.cn-east.orvikcloud.com)
//   probe_address          IPv4 address of the Internet check            (default 8.8.8.8)
//   probe_port             its TCP port                                  (default 53)
//   ca_file                PEM file of the CA certificate    (default: the built-in certificate)
//   connect_timeout_ms     bound of each TCP connection attempt          (default 5000)
//   tls_timeout_ms         bound of each wait during the TLS check       (default 5000)
#ifndef NETDOCTOR_SETTINGS_H
#define NETDOCTOR_SETTINGS_H

#include <map>
#include <string>

namespace netdoctor {

struct Settings {
  std::string mqtt_domain_template = "iot-as-mqtt.{region}.orvikcloud.com";
  std::map<std::string, std::string> region_domains;
  std::string default_region_domain = "iot-as-mqtt.cn-east.orvikcloud.com";
  std::string probe_address = "8.8.8.8";
  int probe_port = 53;
  std::string ca_file;
  std::string ca_pem;  // contents of ca_file; empty: the built-in certificate
  int connect_timeout_ms = 5000;
  int tls_timeout_ms = 5000;
};

// The settings file's path under the run directory.
std::string settings_path();

// Reads `path` over the defaults in `out` (a missing file leaves them) and loads the CA file.
// Returns 0, or -1 with a one-line reason in `error` (unknown key, bad number or address,
// unreadable CA file).
int load_settings(const std::string& path, Settings& out, std::string& error);

// The MQTT domain of region id `region`: its own entry or the template, "{region}" replaced.
// Empty when the region id or the result is not a valid host name.
std::string mqtt_domain_for(const Settings& s, const std::string& region);

// True for a host name of letters, digits, '-' and '.' of 1 to 253 characters.
bool valid_host_name(const std::string& host);

}  // namespace netdoctor

#endif
