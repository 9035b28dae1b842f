// Provisioning of device trinities: "importDeviceTrinity" and the configuration entries
// "gw_voda_devicetuple" / "gw_voda_devicetuple_cloud" add to the trinity table and the name
// pools; a "device_config" deployment replaces the provisioned set.
//
// A deployment writes several SST keys (the trinity table, one pool per product, the assignment
// table). So that a failure or a kill in the middle never leaves half of it, the old values of
// every key it will write are first stored under "__VODA_DEPLOY_UNDO". Only once all writes
// succeeded and that journal is cleared does the deployment count; a failed write rolls the
// keys back at once, and a journal found at start (the process died in between) rolls them
// back before the tables load.
//
// Lock order as everywhere in the registration module: device table -> pool -> assignment ->
// trinity.
#include <stdlib.h>

#include <map>
#include <set>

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

// Holds one object with "trinity" (the old table), "assignments" (the old local key to cloud
// identifier map) and "pools" (product key to its old name array, or null where none could be
// read). "{}" means no deployment is open: recovery looks for the "trinity" member and does
// nothing without it.
constexpr const char* kSstDeployUndo = "__VODA_DEPLOY_UNDO";

// The cloud identifier of a trinity element [pk, dn, secret]; false when it is not valid.
bool trinity_of(const rapidjson::Value& e, std::string& cloudId, std::string& secret) {
  if (!is_string_array(e, 3)) return false;
  // The product key must be exactly 11 bytes because the callers later cut the joined identifier
  // at fixed offsets: substr(0, 11) is the product key, the character at index 11 is skipped, and
  // substr(12) is the device name.
  cloudId = join_id(json_str(e[0]), json_str(e[1]));
  secret = json_str(e[2]);
  return is_valid_cloud_id(cloudId) && e[0].GetStringLength() == 11;
}

// The set makes the array sorted and free of duplicates, so {"b", "a"} gives ["a","b"] and an
// empty set gives "[]".
std::string names_json(const std::set<std::string>& names) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  w.StartArray();
  for (const auto& n : names) w.String(n.c_str(), rapidjson::SizeType(n.size()));
  w.EndArray();
  return std::string(sb.GetString(), sb.GetSize());
}

}  // namespace

bool VodaRegisterRecipient::hasDeviceTrinity(const std::string& cloudId) {
  return trinity_.contains(cloudId);
}

// Takes a list of [product key, device name, secret] arrays and works in two passes: the first
// only counts bad elements, the second collects the good ones. The secrets are then merged into
// the trinity table and the unassigned names into one pool per product key.
int VodaRegisterRecipient::mergeTrinities(const rapidjson::Value& list, bool fromConfig,
                                          std::string& message) {
  size_t invalid = 0;
  std::string cloudId, secret;
  for (const auto& e : list.GetArray())
    if (!trinity_of(e, cloudId, secret)) ++invalid;
  // A list is refused only when nothing in it is usable. With three elements and one bad, 1 != 3
  // and the other two are imported; an empty list gives 0 == 0 and is refused.
  if (invalid == list.Size()) {
    message = fromConfig
                  ? "Invalid input: can not find valid device trinities from requested parameter."
                  : "Invalid input: can not find valid device trinities from request parameter.";
    return kInvalidParam;
  }

  // Held until return, so that reading a pool key, adding names and writing it back is one step
  // for everyone who takes this mutex.
  corvex::MutexLock<corvex::Mutex> pl(pool_.mutex());
  std::map<std::string, std::set<std::string>> newNames;
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : list.GetArray()) {
    if (!trinity_of(e, cloudId, secret)) continue;
    // A name already assigned to a device must not return to the pool, or it could be handed out
    // twice. Its secret is still merged below.
    if (!assignments_.cloudIdAssigned(cloudId))
      newNames[cloudId.substr(0, 11)].insert(cloudId.substr(12));
    entries.emplace_back(cloudId, secret);
  }
  // The table is written before the pools, so a name enters a pool only after its secret has been
  // stored.
  int rc = trinity_.merge(conn_, entries);
  if (rc != kOk) {
    if (fromConfig) {
      SLOG_ERROR("Error occurred when writing key: %s to SST (DataStore), error code: %d.\n",
                 kSstDeviceTrinity, rc);
      message = "Unable to store " + std::string(kSstDeviceTrinity);
    } else {
      SLOG_ERROR("Unable to store %s.\n", kSstDeviceTrinity);
      message = "Unable to store " + std::string(kSstDeviceTrinity);
    }
    return kStorageFailed;
  }

  for (const auto& p : newNames) {
    const std::string key = kSstPoolPrefix + p.first;
    std::string text;
    // Starts from the new names and adds the stored ones, since the write below replaces the whole
    // key. Stored ["a","b"] with new "b" and "c" becomes ["a","b","c"].
    std::set<std::string> pool = p.second;
    rc = sst_->get(conn_, key, text);
    if (rc != kOk || text.empty()) {
      SLOG_WARN(
          "Can't get existing valid device names of %s from SST (DataStore) when importing new "
          "device triples, return code is: %d. First time importing device triple for this "
          "ProductKey also causes this message.",
          p.first.c_str(), rc);
      SLOG_INFO("A new key will be created in SST (DataStore) for ProductKey: %s", p.first.c_str());
    } else {
      rapidjson::Document d;
      if (!parse_json(text, d) || !d.IsArray()) {
        SLOG_ERROR("Stored device names of product key %s is not a valid array.", p.first.c_str());
      } else {
        for (const auto& n : d.GetArray())
          if (n.IsString()) pool.insert(json_str(n));
      }
    }
    if (sst_->set(conn_, key, names_json(pool)) != kOk) {
      SLOG_ERROR("Unable to store valid device names of %s to SST.\n", p.first.c_str());
      message = "Unable to store valid device names.";
      return kStorageFailed;
    }
  }
  message = "Succeeded";
  return kOk;
}

// The configuration entry holds the bare array, without the "params" wrapper of the bus method. No
// caller waits for a reply here, so the failure text goes to the log.
int VodaRegisterRecipient::trinityListModified(const std::string& value) {
  rapidjson::Document d;
  if (!parse_json(value, d) || !d.IsArray()) return kInvalidParam;
  std::string message;
  const int rc = mergeTrinities(d, true, message);
  if (rc != kOk) SLOG_ERROR("%s", message.c_str());
  return rc;
}

int VodaRegisterRecipient::onImportDeviceTrinity(const Message& call, std::string& reply) {
  std::string text, busError;
  if (!read_string_arg(call, text, &busError)) {
    SLOG_ERROR("Unable to get parameter from DBusMessage 'importDeviceTrinity', %s: %s",
               "org.freedesktop.DBus.Error.InvalidArgs", busError.c_str());
    reply = code_message_reply(kBusArgs, busError);
    return kBusArgs;
  }
  rapidjson::Document d;
  // The first test that fails picks the answer. The order matters: HasMember may only be called on
  // an object, and d["params"] only once the member is known to exist.
  const char* refusal = nullptr;
  if (!parse_json(text, d))
    refusal = "Argument is not a valid json string";
  else if (!d.IsObject())
    refusal = "Argument should be JSon object";
  else if (!d.HasMember("params"))
    refusal = "Argument should contain key 'params'";
  else if (!d["params"].IsArray())
    refusal = "Value of key 'params' should be an array";
  if (refusal) {
    reply = code_message_reply(kInvalidParam, refusal);
    return kInvalidParam;
  }
  std::string message;
  const int rc = mergeTrinities(d["params"], false, message);
  reply = standard_reply(rc, message);
  return rc;
}

// Writes the journaled values back to the store and touches no table in memory. deployConfig also
// calls it while holding its locks, so it must not take any of them itself.
int VodaRegisterRecipient::recoverInterruptedDeployment() {
  std::string text;
  if (sst_->get(conn_, kSstDeployUndo, text) != kOk) return kOk;
  rapidjson::Document j;
  if (!parse_json(text, j) || !j.IsObject() || !j.HasMember("trinity")) return kOk;
  SLOG_ALWAYS("An interrupted deployConfig is rolled back.");
  // One failed write does not stop the others; it is only remembered in rc, so as many keys as
  // possible get their old value back.
  int rc = kOk;
  if (j["trinity"].IsObject() && sst_->set(conn_, kSstDeviceTrinity, to_json(j["trinity"])) != kOk)
    rc = kStorageFailed;
  if (j.HasMember("assignments") && j["assignments"].IsObject() &&
      sst_->set(conn_, kSstRegisteredDict, to_json(j["assignments"])) != kOk)
    rc = kStorageFailed;
  if (j.HasMember("pools") && j["pools"].IsObject()) {
    for (const auto& p : j["pools"].GetObject()) {
      // A pool that did not exist before becomes an empty one (the store cannot delete).
      const std::string old = p.value.IsArray() ? to_json(p.value) : "[]";
      if (sst_->set(conn_, kSstPoolPrefix + json_str(p.name), old) != kOk) rc = kStorageFailed;
    }
  }
  // The journal is cleared last, and only after every write succeeded. Otherwise it stays and the
  // rollback can be repeated, which is harmless because it writes the same old values again.
  if (rc == kOk) rc = sst_->set(conn_, kSstDeployUndo, "{}");
  if (rc != kOk) SLOG_ERROR("Unable to roll back the interrupted deployConfig: %d", rc);
  return rc;
}

// Checks the message, builds the new table, pools and assignments in local maps, journals the old
// values, writes the keys, clears the journal, and only then changes the tables in memory. A
// refusal before the journal is written leaves the store as it was.
int VodaRegisterRecipient::deployConfig(const std::string& text, std::string* message) {
  SLOG_INFO("VODA registration subsystem is processing deployConfig.");
  std::string msg;
  auto fail = [&](int code, const std::string& m) {
    if (message) *message = m;
    SLOG_ERROR("%s", m.c_str());
    return code;
  };
  rapidjson::Document d;
  if (!parse_json(text, d))
    return fail(kInvalidParam, "Invalid device config, expecting a JSON string.");
  if (!d.IsObject()) return fail(kInvalidParam, "Deploy message should be an object.");
  if (!d.HasMember("key"))
    return fail(kInvalidParam, "Deploy message object should contain key \"key\".");
  if (!d["key"].IsString() || json_str(d["key"]) != "device_config")
    return fail(kInvalidParam,
                "value of \"key\" in Deploy message object should be \"device_config\".");
  if (!d.HasMember("value"))
    return fail(kInvalidParam, "Deploy message object should contain key \"value\".");
  if (!d["value"].IsArray())
    return fail(kInvalidParam, "value of \"value\" in Deploy message object should be JSON array.");

  // Taken only after the message's outer form is checked, and held to the end, so that other
  // holders of these locks never meet a half-deployed state.
  corvex::MutexLock<DeviceTable> dl(devices_);
  corvex::MutexLock<corvex::Mutex> pl(pool_.mutex());
  corvex::MutexLock<TrinityTable> tl(trinity_);

  std::map<std::string, std::string> table;              // cloud id -> secret
  std::map<std::string, std::set<std::string>> newPool;  // product key -> names
  std::map<std::string, std::string> kept;               // local key -> cloud id
  // Files each identifier in exactly one place: under its local key in `kept` if a device already
  // has it, else in its product's pool. An assignment whose identifier is not deployed again never
  // reaches `kept` and so is dropped. For a repeated identifier the last secret wins.
  auto take = [&](const std::string& cloudId, const std::string& secret) {
    table[cloudId] = secret;
    std::string localKey;
    if (assignments_.localKeyOf(cloudId, &localKey)) {
      SLOG_INFO("found existing assignment: %s -> %s", localKey.c_str(), cloudId.c_str());
      kept[localKey] = cloudId;
    } else {
      newPool[cloudId.substr(0, 11)].insert(cloudId.substr(12));
    }
  };

  std::string gpk, gdn, gds;
  // The client hands over an allocated C string, which is copied and then freed here. A failed
  // read and a null value both count as missing.
  auto read = [&](const char* key, std::string& out) {
    char* v = nullptr;
    if (get_config(conn_.get(), key, &v, 10000) != 0 || !v) return false;
    out = v;
    free(v);
    return true;
  };
  // The deployment replaces the whole table, so the gateway's own trinity is added from its
  // configuration. If a part is missing or invalid, the gateway is left out and the deployment
  // goes on.
  if (read("gw_system_productkey", gpk) && read("gw_system_devicename", gdn) &&
      read("gw_system_devicesecret", gds) && is_valid_cloud_id(join_id(gpk, gdn)) &&
      gpk.size() == 11)
    take(join_id(gpk, gdn), gds);

  for (const auto& e : d["value"].GetArray()) {
    std::string pk, dn, secret;
    // Stricter than an import: one bad element refuses the whole deployment, and nothing has been
    // written yet.
    if (!string_member(e, "productKey", pk) || !string_member(e, "deviceName", dn) ||
        !string_member(e, "deviceSecret", secret) || pk.size() != 11 ||
        !is_valid_cloud_id(join_id(pk, dn)))
      return fail(kInvalidParam,
                  "Invalid input: can not find valid device trinities from device config.");
    take(join_id(pk, dn), secret);
  }

  // The journal: the old value of every key about to be written.
  rapidjson::Document j(rapidjson::kObjectType);
  // Everything put into the journal is copied with this allocator, because the documents it is
  // parsed from end with their scope, before the journal is written out.
  auto& a = j.GetAllocator();
  {
    rapidjson::Document t;
    parse_json(trinity_.storedText(), t);
    j.AddMember("trinity", rapidjson::Value(t, a), a);
    rapidjson::Document as;
    parse_json(string_map_json(assignments_.snapshot()), as);
    j.AddMember("assignments", rapidjson::Value(as, a), a);
    rapidjson::Value pools(rapidjson::kObjectType);
    // Only the pools in `newPool` are journaled, as these are the only ones written below.
    for (const auto& p : newPool) {
      std::string old;
      rapidjson::Document od;
      rapidjson::Value v;
      if (sst_->get(conn_, kSstPoolPrefix + p.first, old) == kOk && parse_json(old, od))
        v.CopyFrom(od, a);
      // `v` is still null when no old pool could be read; recovery turns that null into "[]".
      pools.AddMember(rapidjson::Value(p.first.c_str(), a), v, a);
    }
    j.AddMember("pools", pools, a);
  }
  // Must succeed before the first real write. If it fails, no other key has changed and there is
  // nothing to roll back.
  int rc = sst_->set(conn_, kSstDeployUndo, to_json(j));
  if (rc != kOk)
    return fail(kStorageFailed,
                "Error occurred when writing device triples to SST (DataStore), error code: " +
                    std::to_string(rc));

  std::string assignments = string_map_json(kept);
  rc = trinity_.store(conn_, table);
  if (rc != kOk) {
    msg = "Error occurred when writing device triples to SST (DataStore), error code: " +
          std::to_string(rc);
    rc = kStorageFailed;
  }
  // Stops at the first failure, since rc is part of the loop condition; the later steps are then
  // skipped as well.
  for (auto p = newPool.begin(); rc == kOk && p != newPool.end(); ++p) {
    if (sst_->set(conn_, kSstPoolPrefix + p->first, names_json(p->second)) != kOk) {
      msg = "Unable to store received valid DeviceNames of ProductKey " + p->first +
            " to SST (DataStore).";
      rc = kStorageFailed;
    }
  }
  if (rc == kOk) {
    rc = sst_->set(conn_, kSstRegisteredDict, assignments);
    if (rc != kOk) msg = "Unable to store assignment table to SST (DataStore).";
  }
  if (rc == kOk) {
    // This write is the point of commit. A process that dies before it finds the full journal at
    // the next start and returns to the old values; after it, the new ones stand. A failure to
    // clear counts as a failed deployment.
    rc = sst_->set(conn_, kSstDeployUndo, "{}");
    if (rc != kOk)
      msg = "Error occurred when writing device triples to SST (DataStore), error code: " +
            std::to_string(rc);
  }
  if (rc != kOk) {
    // Nothing of a failed deployment stays: the old keys are written back.
    recoverInterruptedDeployment();
    return fail(rc, msg);
  }

  // Memory follows only after the commit, so a rolled-back deployment never gets this far.
  trinity_.replace(table);
  // The assignment table was stored whole above; the table takes it in from the store.
  assignments_.load(conn_, nullptr);
  for (const auto& k : kept) {
    SLOG_INFO("recovering cloud_id assignment: %s -> %s", k.first.c_str(), k.second.c_str());
    // Devices that keep their identifier may have been given a new secret, so their live records
    // are updated too. The lookup in `table` always hits, because `take` fills it for every
    // identifier it keeps.
    if (DevicePtr rec = devices_.find(k.first)) rec->deviceSecret = table[k.second];
  }
  SLOG_ALWAYS("VODA registration subsystem successfully finished deployConfig.");
  return kOk;
}

}  // namespace voda
