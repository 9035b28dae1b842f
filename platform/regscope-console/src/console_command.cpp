/*
 * Turns a command line into one debugger request, sends it over the bus and waits for the matching
 * reply. ParseOptions fills Options, building the params itself for the connect shorthand; Run
 * completes the gateway identity, wraps the request with BuildRequest and hands it to the cloud
 * bridge. The bridge's direct answer tells just whether it took the request; the result arrives
 * later as a consoleReply signal, picked out by request id.
 */
#include "console_command.h"

#include <poll.h>
#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <unistd.h>

#include "corvex/bus.h"
#include "corvex/clock.h"

namespace corvex::console {

namespace {

constexpr char kUsage[] =
    "usage: regscope-console [options] METHOD [PARAMS]\n"
    "       regscope-console [options] connect HOST:PORT [SLAVE_ID]\n"
    "Sends a Modbus debugger request as the cloud console and prints the reply.\n"
    "  PARAMS               JSON text of the request's \"params\"\n"
    "  --gateway PK/NAME    the gateway's identity (default: read from the configuration service)\n"
    "  --device PK/NAME     the device named in the request (default a1Modbus001/slave-1)\n"
    "  --protocol TEXT      request protocol (default modbus-tcp)\n"
    "  --timeout MS         how long to wait for the reply (default 15000)\n"
    "Examples:\n"
    "  regscope-console connect 127.0.0.1:1502 1\n"
    "  regscope-console newProperty '{\"identifier\":\"level\",\"content\":{\"registerType\":"
    "\"holdingRegister\",\"address\":\"0x00\",\"dataType\":\"uint16\",\"scaling\":1}}'\n"
    "  regscope-console readProperty '{\"identifier\":\"level\"}'\n";

// Splits at the first slash and needs text on both sides: "a1Modbus001/slave-1" gives
// "a1Modbus001" and "slave-1", while "/x" and "x/" are refused. On failure the outputs keep their
// old values.
bool split_pair(const std::string& v, std::string& a, std::string& b) {
  const size_t slash = v.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == v.size()) return false;
  a = v.substr(0, slash);
  b = v.substr(slash + 1);
  return true;
}

// Returns `s` quoted and escaped as a JSON string. JSON text passed through here becomes a string
// value inside another document, which is how the connect parameters are nested.
std::string json_string(const std::string& s) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.String(s.c_str(), rapidjson::SizeType(s.size()));
  return sb.GetString();
}

// {"connection": text, "device": {...,"deviceConfig": text}} for a slave at host:port.
std::string connect_params(const Options& o, const std::string& address, const std::string& id,
                           std::string& error) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "connect takes HOST:PORT, not " + address;
    return std::string();
  }
  const std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  // The port and the id go into the JSON unquoted, so anything but digits is refused here before
  // it can break the text.
  if (port.empty() || port.find_first_not_of("0123456789") != std::string::npos ||
      id.find_first_not_of("0123456789") != std::string::npos || id.empty()) {
    error = "connect takes HOST:PORT [SLAVE_ID] with numbers for the port and the id";
    return std::string();
  }
  // This object and `config` are encoded as strings below, not embedded as objects, so the
  // receiver has to parse them a second time.
  const std::string connection = "{\"serverId\":\"console\",\"name\":\"" + host + ":" + port +
                                 "\",\"protocol\":\"modbus-tcp\",\"ip\":" + json_string(host) +
                                 ",\"port\":" + port + "}";
  const std::string config = "{\"slaveId\":" + id + ",\"serverId\":\"console\"}";
  return "{\"connection\":" + json_string(connection) +
         ",\"device\":{\"productKey\":" + json_string(o.device_product_key) +
         ",\"deviceName\":" + json_string(o.device_name) +
         ",\"deviceConfig\":" + json_string(config) + "}}";
}

// Yields an empty string for each kind of failure: no reply, unexpected argument types or a
// non-zero code. The caller therefore cannot tell a failed lookup from an empty value and treats
// both as not configured.
std::string get_config(bus::Connection& conn, const char* key) {
  bus::Message m = bus::Message::method_call("iot.dmp.configmanager", "/iot/dmp/configmanager",
                                             "iot.dmp.configmanager", "get_config");
  if (!m.append(key)) return std::string();
  bus::Error err;
  bus::Message r = conn.call(m, 5000, err);
  bus::Reader rd(r);
  int32_t code = -1;
  std::string value;
  if (!r || !rd.next_int32(code) || !rd.next_string(value) || code != 0) return std::string();
  return value;
}

}  // namespace

// Options and words may be mixed in any order. Asking for help also returns false, with the usage
// as the error text.
bool ParseOptions(const std::vector<std::string>& args, Options& o, std::string& error) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that lacks its value skips its own branch and ends up reported as unknown: a
    // trailing "--device" gives "unknown option --device".
    const bool has_value = i + 1 < args.size();
    if (a == "-h" || a == "--help") {
      error = kUsage;
      return false;
    } else if (a == "--gateway" && has_value) {
      if (!split_pair(args[++i], o.gateway_product_key, o.gateway_device_name)) {
        error = "--gateway takes PRODUCT_KEY/DEVICE_NAME";
        return false;
      }
    } else if (a == "--device" && has_value) {
      if (!split_pair(args[++i], o.device_product_key, o.device_name)) {
        error = "--device takes PRODUCT_KEY/DEVICE_NAME";
        return false;
      }
    } else if (a == "--protocol" && has_value) {
      o.protocol = args[++i];
    } else if (a == "--timeout" && has_value) {
      o.timeout_ms = atoi(args[++i].c_str());
      if (o.timeout_ms <= 0) {
        error = "--timeout takes milliseconds";
        return false;
      }
    } else if (a.compare(0, 2, "--") == 0) {
      error = "unknown option " + a + "\n" + kUsage;
      return false;
    } else {
      words.push_back(a);
    }
  }
  if (words.empty() || words.size() > 3) {
    error = kUsage;
    return false;
  }
  o.method = words[0];
  // A second word starting with "{" is taken as ready-made PARAMS, so connect can also be sent
  // with hand-written JSON. Otherwise the word is HOST:PORT, and the slave id defaults to 1.
  if (o.method == "connect" && words.size() >= 2 && words[1].compare(0, 1, "{") != 0) {
    o.params = connect_params(o, words[1], words.size() == 3 ? words[2] : "1", error);
    // Successful connect parameters are never empty, so an empty text marks the failure whose
    // reason is already in `error`.
    return !o.params.empty();
  }
  if (words.size() == 3) {
    error = kUsage;
    return false;
  }
  if (words.size() == 2) {
    // The parse is just a check; the text itself is sent as typed.
    rapidjson::Document d;
    d.Parse(words[1].c_str());
    if (d.HasParseError()) {
      error = "PARAMS is not JSON: " + words[1];
      return false;
    }
    o.params = words[1];
  }
  return true;
}

// The strings are escaped, but o.params is spliced in as raw JSON, so it must already be valid;
// ParseOptions sees to that for the command line. Without params the member is left out
// altogether.
std::string BuildRequest(const Options& o, const std::string& request_id) {
  std::string r = "{\"requestId\":" + json_string(request_id) +
                  ",\"version\":\"1.0\",\"method\":" + json_string(o.method) +
                  ",\"protocol\":" + json_string(o.protocol) +
                  ",\"device\":{\"productKey\":" + json_string(o.device_product_key) +
                  ",\"deviceName\":" + json_string(o.device_name) + "}";
  if (!o.params.empty()) r += ",\"params\":" + o.params;
  return r + "}";
}

int Run(const Options& options, std::string& out) {
  Options o = options;
  bus::Error err;
  bus::Connection conn = bus::Connection::open(err);
  if (!conn) {
    out = std::string("cannot open the bus: ") + err.message();
    return 2;
  }
  if (o.gateway_product_key.empty()) {
    o.gateway_product_key = get_config(conn, "gw_system_productkey");
    o.gateway_device_name = get_config(conn, "gw_system_devicename");
    if (o.gateway_product_key.empty() || o.gateway_device_name.empty()) {
      out =
          "the gateway's identity is not configured (gw_system_productkey, "
          "gw_system_devicename); give it with --gateway PK/NAME";
      return 2;
    }
  }
  // Subscribes before sending, since a reply that came before the match was in place would be
  // missed.
  if (!conn.add_match("type='signal',interface='iot.bridge.mqtt.control',member='consoleReply'",
                      err)) {
    out = std::string("cannot watch the console replies: ") + err.message();
    return 2;
  }
  // Process id plus wall-clock time tells this run's reply from those to other consoles.
  const std::string request_id =
      "console-" + std::to_string(getpid()) + "-" + std::to_string(corvex::wall_ms());
  bus::Message m = bus::Message::method_call("iot.bridge.mqtt", "/iot/bridge/mqtt",
                                             "iot.bridge.mqtt.control", "consoleRequest");
  if (!m.append(o.gateway_product_key, o.gateway_device_name, BuildRequest(o, request_id))) {
    out = "the request cannot be sent (text that is not UTF-8?)";
    return 2;
  }
  bus::Message r = conn.call(m, 5000, err);
  bus::Reader rr(r);
  int32_t code = -1;
  if (!r || !rr.next_int32(code) || code != 0) {
    // Without a bus error the code is shown; it stays -1 when the answer held no readable number.
    out =
        "the cloud bridge did not take the request" +
        (err.is_set() ? std::string(": ") + err.message() : " (code " + std::to_string(code) + ")");
    return 2;
  }

  // Waits for the reply carrying our request id; other replies are someone else's.
  const int64_t deadline = corvex::mono_ms() + o.timeout_ms;
  for (;;) {
    // Empties the queue before blocking on the socket: the reply may have been read in already
    // during the call above, and waiting for new data would overlook it.
    while (DBusMessage* raw = dbus_connection_pop_message(conn.get())) {
      bus::Message s = bus::Message::adopt(raw);
      if (!s.is_signal("iot.bridge.mqtt.control", "consoleReply")) continue;
      bus::Reader sr(s);
      std::string topic, payload;
      if (!sr.next_string(topic) || !sr.next_string(payload)) continue;
      rapidjson::Document outer, inner;
      outer.Parse(payload.c_str());
      // The payload is JSON in two layers: an outer object whose "data" is a string that holds the
      // actual reply. Payloads of another shape are skipped, not treated as errors.
      if (outer.HasParseError() || !outer.IsObject() || !outer.HasMember("data") ||
          !outer["data"].IsString())
        continue;
      inner.Parse(outer["data"].GetString());
      if (inner.HasParseError() || !inner.IsObject() || !inner.HasMember("requestId") ||
          !inner["requestId"].IsString() || request_id != inner["requestId"].GetString())
        continue;
      rapidjson::StringBuffer sb;
      rapidjson::PrettyWriter<rapidjson::StringBuffer> w(sb);
      inner.Accept(w);
      out = sb.GetString();
      // Success needs the code as the string "0"; a numeric 0 or a missing code gives status 1.
      return inner.HasMember("code") && inner["code"].IsString() &&
                     std::string(inner["code"].GetString()) == "0"
                 ? 0
                 : 1;
    }
    // Recomputed each round on the monotonic clock, so unrelated traffic cannot prolong the wait.
    // With 15000 ms allowed and 4000 gone, the next read blocks for at most 11000.
    const int64_t left = deadline - corvex::mono_ms();
    if (left <= 0) break;
    // Returns false once the connection is closed; a plain time-out returns true and the loop ends
    // at the deadline check.
    if (!dbus_connection_read_write(conn.get(), int(left))) {
      out = "lost the bus";
      return 2;
    }
  }
  out = "no reply within " + std::to_string(o.timeout_ms) + " ms (is regscope running?)";
  return 2;
}

}  // namespace corvex::console
