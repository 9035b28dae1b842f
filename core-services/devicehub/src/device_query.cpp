// Device queries: "getDeviceList" (authorized devices by cloud identifier), "getLocalDeviceList"
// (every registered device by local key), both narrowed by a selector, and "getDeviceProfile".
//
// Selector grammar: "" (no filtering); a JSON object whose string members are rules, in member
// order; otherwise one rule "key=value" cut at the first "=". Rules are combined with AND. Keys
// are matched case-insensitively; the values of the state, activation and authorization rules
// too. Every rule is checked before any device is looked at, so a bad rule is reported whether
// or not devices exist; the records are then walked once, each tested against all rules.
#include <ctype.h>
#include <stdlib.h>

#include <unordered_set>

#include "config_manager_client.h"
#include "device_register.h"
#include "identifiers.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Message;

namespace {

// The cast matters for bytes above 127: where char is signed they would be negative, and tolower
// is undefined for such values.
std::string lower(std::string s) {
  for (char& c : s) c = char(tolower((unsigned char)c));
  return s;
}

// One compiled condition. The kind decides which of the two operands `matches` reads: `text` for
// product key and driver name, `want` for the others.
struct Rule {
  enum Kind { kDeviceState, kCloudState, kProductKey, kDriverName, kActivation, kAuthorized };
  Kind kind;
  std::string text;  // product key / driver name
  int want = 0;      // 1/0 for the state and authorization rules; 1, 0, -1 for activation
};

// Compiles one rule; 0, or 100001 with the rule's message.
int compile_rule(const std::string& rawKey, const std::string& rawValue, Rule& r,
                 std::string& message) {
  // Both forms are kept: the lower-case value serves the rules with fixed words, while product key
  // and driver name use the raw value and so compare case-sensitively.
  const std::string key = lower(rawKey);
  SLOG_DEBUG("filterDeviceTestRuleMatch input: %s = %s", key.c_str(), rawValue.c_str());
  const std::string value = lower(rawValue);
  if (key == "devicestate" || key == "devicecloudstate") {
    r.kind = key == "devicestate" ? Rule::kDeviceState : Rule::kCloudState;
    if (value == "online" || value == "offline") {
      r.want = value == "online";
      return kOk;
    }
    message = key == "devicestate"
                  ? "getDeviceList argument deviceState should be 'online' or 'offline'."
                  : "getDeviceList argument deviceCloudState should be 'online' or 'offline'.";
    return kInvalidParam;
  }
  if (key == "productkey") {
    r.kind = Rule::kProductKey;
    r.text = rawValue;
    if (is_valid_product_key(rawValue)) return kOk;
    message = "invalid parameters, format of productKey is illegal.";
    return kInvalidParam;
  }
  // Any driver name is accepted, even an empty one, so an unknown driver gives an empty list and
  // not an error.
  if (key == "drivername") {
    r.kind = Rule::kDriverName;
    r.text = rawValue;
    return kOk;
  }
  if (key == "activation") {
    r.kind = Rule::kActivation;
    if (value == "activated" || value == "notactivated" || value == "activationfailed") {
      // The three words map to the stored activation numbers: "activated" is 1, "notActivated" 0
      // and "activationFailed" -1. A record with any other number matches none of them.
      r.want = value == "activated" ? 1 : value == "notactivated" ? 0 : -1;
      return kOk;
    }
    message =
        "filterDeviceTestRuleMatch argument 'activation' should be 'activated', 'notActivated' "
        "or 'activationFailed'.";
    return kInvalidParam;
  }
  if (key == "authorized") {
    r.kind = Rule::kAuthorized;
    if (value == "true" || value == "false") {
      r.want = value == "true";
      return kOk;
    }
    message = "filterDeviceTestRuleMatch argument 'authorized' should be 'True' or 'False'.";
    return kInvalidParam;
  }
  message = "filterDeviceTestRuleMatch got unsupported rule, selector: " + key +
            ", selector value: " + rawValue + ".";
  return kInvalidParam;
}

// Tests one record against one compiled rule. It reads live record fields, so the caller must hold
// the device table's lock, as selectDevices does.
bool matches(const Rule& r, const VodaDevicePrototype& d) {
  switch (r.kind) {
    case Rule::kDeviceState:
      return d.localOnline() == bool(r.want);
    case Rule::kCloudState:
      return d.cloudOnline() == bool(r.want);
    case Rule::kProductKey:
      return d.productKey == r.text;
    case Rule::kDriverName:
      // A record without a device name never matches, even when its driver fits.
      return d.driverName == r.text && !d.deviceName.empty();
    case Rule::kActivation:
      return d.activation == r.want;
    case Rule::kAuthorized:
      // The two values are not opposites. A record with authorized 1 but no device name matches
      // neither "true" nor "false", and neither does one whose authorized is something other than
      // 0 or 1.
      return r.want ? d.authorized == 1 && !d.deviceName.empty() : d.authorized == 0;
  }
  return false;
}

// The selector argument: none counts as "", a non-string is refused.
bool selector_arg(const Message& call, std::string& selector) {
  corvex::bus::Reader rd(call);
  // Without an argument `selector` keeps the caller's value, which both handlers leave empty, so
  // the call runs unfiltered.
  if (rd.at_end()) return true;
  return rd.next_string(selector);
}

// Builds the answer for both list methods. open_reply leaves the outer object open, so of the two
// EndObject calls at the end the first closes "params" and the second the whole reply. devNum is
// taken from `ids` itself and so always equals the length of devList.
std::string list_reply(int code, const std::string& message, const std::vector<std::string>& ids) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, code, message);
  w.Key("params");
  w.StartObject();
  w.Key("devNum");
  w.Uint64(ids.size());
  w.Key("devList");
  w.StartArray();
  for (const auto& id : ids) w.String(id.c_str(), rapidjson::SizeType(id.size()));
  w.EndArray();
  w.EndObject();
  w.EndObject();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace

// Compiles the selector into rules, then walks the table and appends local keys in local mode or
// cloud identifiers otherwise. On a bad selector it returns before anything is appended, with the
// reason in `message`.
int VodaRegisterRecipient::selectDevices(const std::string& selector, bool localMode,
                                         std::vector<std::string>& out, std::string& message) {
  const char* method = localMode ? "getLocalDeviceList" : "getDeviceList";
  std::vector<Rule> rules;
  // Held to the end, so the whole list reflects one state of the table. `out` receives copies of
  // the identifiers, which stay valid after the lock is gone.
  corvex::MutexLock<DeviceTable> lk(devices_);
  if (selector.empty()) {
    for (const auto& d : devices_.all()) {
      if (localMode)
        out.push_back(d.first);
      else if (!d.second->deviceName.empty())
        out.push_back(d.second->cloudId());
    }
    // Two records may carry one cloud identifier; each identifier is listed once.
    if (!localMode) {
      // The set only remembers what was seen; the separate vector keeps the order of first
      // appearance, which the set would lose.
      std::unordered_set<std::string> seen;
      std::vector<std::string> unique;
      for (auto& id : out)
        if (seen.insert(id).second) unique.push_back(std::move(id));
      out.swap(unique);
    }
    message = "success";
    return kOk;
  }
  if (!localMode) {
    // Combined with AND like the caller's own rules, so this cannot be switched off:
    // "authorized=false" asks for both 1 and 0 and yields an empty list. Local mode has no such
    // built-in rule.
    rules.push_back(Rule{Rule::kAuthorized, std::string(), 1});
  }
  rapidjson::Document d;
  std::vector<std::pair<std::string, std::string>> raw;
  // Members that are not strings are dropped without an error. In cloud mode an object left
  // without rules still goes on with the built-in authorization rule. Valid JSON that is no object
  // falls through to the "key=value" form.
  if (parse_json(selector, d) && d.IsObject()) {
    for (const auto& m : d.GetObject())
      if (m.value.IsString()) raw.emplace_back(json_str(m.name), json_str(m.value));
    // An object without a single rule selects nothing in local mode.
    if (raw.empty() && localMode) return kOk;
  } else {
    // Only the first "=" separates, so "driverName=a=b" gives the value "a=b". Spaces are kept:
    // "driverName =x" has the key "driverName ", which compile_rule refuses as unsupported.
    const size_t eq = selector.find('=');
    if (eq == std::string::npos) {
      if (localMode)
        SLOG_ERROR("getLocalDeviceList selector has grammar errors.\n");
      else
        SLOG_ERROR("getDeviceList selector has grammar errors, selector: %s\n", selector.c_str());
      message = "invalid parameters, selector has grammar errors";
      return kInvalidParam;
    }
    raw.emplace_back(selector.substr(0, eq), selector.substr(eq + 1));
  }
  for (const auto& kv : raw) {
    Rule r{Rule::kDeviceState, std::string(), 0};
    const int rc = compile_rule(kv.first, kv.second, r, message);
    // The first bad rule ends the query, and `message` is the text that compile_rule set for it.
    if (rc != kOk) {
      SLOG_WARN("%s: %s", method, message.c_str());
      return rc;
    }
    rules.push_back(std::move(r));
  }

  // Both names must be known before the gateway is left out. Otherwise records whose product key
  // and device name are still empty would equal the unset gateway and vanish from the list.
  const bool gatewayKnown = !gatewayProductKey_.empty() && !gatewayDeviceName_.empty();
  std::unordered_set<std::string> seen;
  auto consider = [&](const std::string& localKey, const VodaDevicePrototype& rec) {
    if (gatewayKnown && rec.productKey == gatewayProductKey_ &&
        rec.deviceName == gatewayDeviceName_)
      return;
    // A record is dropped at the first rule it fails, which is what makes the combination an AND.
    for (const Rule& r : rules)
      if (!matches(r, rec)) return;
    if (localMode) {
      out.push_back(localKey);
    } else {
      std::string id = rec.cloudId();
      // Two records can share a cloud identifier while their local keys differ, so only the cloud
      // list needs this check.
      if (seen.insert(id).second) out.push_back(std::move(id));
    }
  };
  // A product rule narrows the walk to that product's records; every rule is still tested.
  const Rule* product = nullptr;
  // The pointer refers into `rules`, which must not grow from here on. With several product rules
  // the last one picks the walk; if they name different products, no record passes all of them and
  // the result is empty.
  for (const Rule& r : rules)
    if (r.kind == Rule::kProductKey) product = &r;
  if (!product) {
    for (const auto& e : devices_.all())
      if (e.second) consider(e.first, *e.second);
    return kOk;
  }
  const std::vector<std::string>* keys = devices_.localKeysOf(product->text);
  // No records for that product is an empty result, not an error.
  if (!keys) return kOk;
  for (const std::string& k : *keys) {
    DevicePtr rec = devices_.find(k);
    // A key whose record is not found in the table is skipped.
    if (rec) consider(k, *rec);
  }
  return kOk;
}

int VodaRegisterRecipient::onGetDeviceList(const Message& call, std::string& reply) {
  std::string selector, message;
  std::vector<std::string> ids;
  if (!selector_arg(call, selector)) {
    SLOG_ERROR("getDeviceList received illegal selector.\n");
    reply = standard_reply(kInvalidParam, "Invalid parameter: selector should be string");
    return kInvalidParam;
  }
  int rc = selectDevices(selector, false, ids, message);
  // An error reply always shows devNum 0 and an empty devList, whatever the selection had
  // gathered.
  if (rc != kOk) ids.clear();
  reply = list_reply(rc, message, ids);
  return rc;
}

int VodaRegisterRecipient::onGetLocalDeviceList(const Message& call, std::string& reply) {
  std::string selector, message;
  std::vector<std::string> ids;
  if (!selector_arg(call, selector)) {
    SLOG_ERROR("getLocalDeviceList received illegal selector.\n");
    reply = standard_reply(kInvalidParam, "Invalid parameter: selector should be string");
    return kInvalidParam;
  }
  // Differs from onGetDeviceList in the mode flag: `ids` then holds local keys, and neither
  // authorization nor a device name is required.
  int rc = selectDevices(selector, true, ids, message);
  if (rc != kOk) ids.clear();
  reply = list_reply(rc, message, ids);
  return rc;
}

// Fetches the profile by product, not by device: only the product key part of the identifier goes
// into the configuration key, so all devices of a product get the same text. It reads no device
// record and takes no table lock, so the device need not be registered.
int VodaRegisterRecipient::getDeviceProfile(const std::string& cloudId, std::string& profile,
                                            std::string& message) {
  std::string pk, dn;
  split_id(cloudId, pk, dn);
  char* value = nullptr;
  const int rc = get_config(conn_.get(), ("gw_TSL_" + pk).c_str(), &value, 1000);
  if (rc != 0) {
    message = "Unable to get TSL from ConfigManager";
    SLOG_ERROR("Unable to get TSL from ConfigManager, error code: %d", rc);
    return rc;
  }
  // A successful call can still deliver no value; this must be caught before the assignment below,
  // since building a string from a null pointer is undefined.
  if (!value) {
    message = "TSL from ConfigManager is NULL";
    return kStorageFailed;
  }
  profile = value;
  // The buffer belongs to this function after the call and is released with free once its text has
  // been copied into `profile`.
  free(value);
  message = "success.";
  return kOk;
}

int VodaRegisterRecipient::onGetDeviceProfile(const Message& call, std::string& reply) {
  std::string cloudId;
  // The outcome of the read is not tested here; whatever it leaves in `cloudId` has to pass the
  // identifier check that follows.
  read_string_arg(call, cloudId, nullptr);
  if (!is_valid_cloud_id(cloudId)) {
    SLOG_ERROR("getDeviceProfile received illegal cloud id.\n");
    reply = standard_reply(kInvalidParam, "Invalid parameter: cloud ID is illegal.");
    return kInvalidParam;
  }
  std::string profile, message;
  const int rc = getDeviceProfile(cloudId, profile, message);
  rapidjson::Document p;
  // The profile is parsed so that it goes into the reply as JSON and not as a quoted string. After
  // a failed fetch, or for text that does not parse, "profile" is {}; in the second case the code
  // still says success.
  if (rc != kOk || !parse_json(profile, p)) p.SetObject();
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, rc, message);
  w.Key("params");
  w.StartObject();
  w.Key("profile");
  // Replays the parsed document into the same writer, which places it as the value of "profile".
  p.Accept(w);
  w.EndObject();
  w.EndObject();
  reply.assign(sb.GetString(), sb.GetSize());
  return rc;
}

}  // namespace voda
