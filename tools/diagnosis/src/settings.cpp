/*
 * Turns the settings file into a Settings object and derives the MQTT domain of a region from it.
 * load_settings overwrites the defaults line by line, stops at the first bad line with its path
 * and number, and then loads the CA file that the final settings name. Domain templates are stored
 * unchecked, because they can be judged only after mqtt_domain_for has put a region id into them.
 */
#include "settings.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "corvex/settings.h"

namespace netdoctor {

namespace {

// '\r' is in the set so that files with CRLF line ends parse alike; getline has already removed
// the '\n'.
std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// Writes `out` only on success, so a rejected value leaves the default standing. Empty text needs
// its own test because strtol would return 0 with `end` on the terminator, which looks like a
// valid number. Text such as "53x" fails because `end` stops at the 'x'.
bool parse_int(const std::string& text, int lo, int hi, int& out) {
  if (text.empty()) return false;
  // strtol sets errno on overflow but does not clear it, so an old error would otherwise reject a
  // good number.
  errno = 0;
  char* end = nullptr;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  out = int(v);
  return true;
}

// Underscores pass here but not in valid_host_name, so a region id with one works only if its
// domain does not contain the id. The cast to unsigned char matters because isalnum is undefined
// for negative char values.
bool valid_region_id(const std::string& r) {
  if (r.empty() || r.size() > 63) return false;
  for (char c : r)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
  return true;
}

}  // namespace

std::string settings_path() { return corvex::run_path("/corvex/run/diagnosis/netdoctor.conf"); }

// Checks the characters and the total length, not the length of each label: a label of 64 letters
// passes here and fails later, in name resolution.
bool valid_host_name(const std::string& host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  return true;
}

// Lines take effect as they are read: on -1, `out` keeps the values of the lines before the bad
// one, and a repeated key takes its last value.
int load_settings(const std::string& path, Settings& out, std::string& error) {
  std::ifstream in(path);
  if (in) {
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      // The cut comes before the split at '=', so a value cannot contain '#'.
      size_t hash = line.find('#');
      if (hash != std::string::npos) line.erase(hash);
      line = trim(line);
      if (line.empty()) continue;
      size_t eq = line.find('=');
      const std::string where = path + ":" + std::to_string(n) + ": ";
      if (eq == std::string::npos) {
        error = where + "expected key = value";
        return -1;
      }
      const std::string key = trim(line.substr(0, eq));
      const std::string value = trim(line.substr(eq + 1));
      // "mqtt_domain." has 12 characters, so "mqtt_domain.lab" yields the region id "lab". A
      // malformed id falls through to the unknown-key error.
      if (key == "mqtt_domain_template") {
        out.mqtt_domain_template = value;
      } else if (key.rfind("mqtt_domain.", 0) == 0 && valid_region_id(key.substr(12))) {
        out.region_domains[key.substr(12)] = value;
      } else if (key == "default_region_domain") {
        if (!valid_host_name(value)) {
          error = where + "default_region_domain is not a host name";
          return -1;
        }
        out.default_region_domain = value;
      } else if (key == "probe_address") {
        in_addr a;
        if (inet_pton(AF_INET, value.c_str(), &a) != 1) {
          error = where + "probe_address is not an IPv4 address";
          return -1;
        }
        out.probe_address = value;
      } else if (key == "probe_port") {
        if (!parse_int(value, 1, 65535, out.probe_port)) {
          error = where + "probe_port is not a port number";
          return -1;
        }
      } else if (key == "ca_file") {
        out.ca_file = value;
      } else if (key == "connect_timeout_ms" || key == "tls_timeout_ms") {
        int& field = key == "connect_timeout_ms" ? out.connect_timeout_ms : out.tls_timeout_ms;
        if (!parse_int(value, 1, 600000, field)) {
          error = where + key + " is not a number of milliseconds";
          return -1;
        }
      } else {
        error = where + "unknown key " + key;
        return -1;
      }
    }
  }
  // Runs even without a settings file, since `out` may already name a CA file. An empty ca_pem
  // selects the built-in certificate, so a file that cannot be used must be an error and not leave
  // it empty unnoticed.
  out.ca_pem.clear();
  if (!out.ca_file.empty()) {
    std::ifstream ca(out.ca_file);
    std::stringstream ss;
    ss << ca.rdbuf();
    if (!ca || ss.str().find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
      error = "ca_file " + out.ca_file + " cannot be read as a PEM certificate";
      return -1;
    }
    out.ca_pem = ss.str();
  }
  return 0;
}

// With the template "{region}.localhost", region "lab" gives "lab.localhost". The id is validated
// first and so contains no braces; each replacement therefore removes a pair and the loop ends.
// The final check also rejects leftover braces of a mistyped placeholder.
std::string mqtt_domain_for(const Settings& s, const std::string& region) {
  if (!valid_region_id(region)) return "";
  auto it = s.region_domains.find(region);
  std::string domain = it != s.region_domains.end() ? it->second : s.mqtt_domain_template;
  for (size_t at; (at = domain.find("{region}")) != std::string::npos;)
    domain.replace(at, 8, region);
  return valid_host_name(domain) ? domain : "";
}

}  // namespace netdoctor
