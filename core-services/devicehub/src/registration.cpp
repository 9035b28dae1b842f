// Registration and authorization: "registerDevice", "unregisterDevice", "authorizeDevice",
// "unauthorizeDevice" and "allocateDeviceNameAndAuthorizeAsLocalId".
#include <strings.h>
#include <time.h>

#include <algorithm>
#include <set>

#include "device_db.h"
#include "device_register.h"
#include "identifiers.h"
#include "json_util.h"
#include "main_connection_delegate.h"
#include "slog_macros.h"
#include "voda_codes.h"

namespace voda {

using corvex::bus::Connection;
using corvex::bus::Message;

namespace {

// Now in milliseconds: the UTC calendar time converted back with the local time zone (the
// plain current time on a gateway set to UTC); 0 when the clock cannot be read.
int64_t now_epoch_ms() {
  // The result is only as fine as a millisecond: tv_nsec is cut down, so 1,999,999 ns adds 1 ms.
  // Every failing step returns 0, so a caller can store the value without a separate error path.
  struct timespec ts;
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return 0;
  struct tm utc;
  time_t secs = ts.tv_sec;
  if (!gmtime_r(&secs, &utc)) return 0;
  // mktime reads the UTC fields as if they were local time. With a zone two hours ahead of UTC,
  // 12:00 UTC is taken as 12:00 local, and the result is 7,200,000 ms below the plain epoch time.
  time_t local = mktime(&utc);
  if (local == time_t(-1)) return 0;
  // Widening to 64 bits comes before the multiplication, so the product cannot overflow where
  // time_t is 32 bits wide.
  return int64_t(local) * 1000 + ts.tv_nsec / 1000000;
}

// Request checks of "authorizeDevice" and "unauthorizeDevice": {"params": [...]}.
bool parse_params_array(const Message& call, rapidjson::Document& d, std::string& reply) {
  std::string text, busError;
  // The first test that fails sets the message and ends the chain. The order matters: rapidjson
  // allows HasMember and operator[] only on an object, so IsObject has to be settled before
  // 'params' is looked up. On success d holds the parsed request and reply is left untouched.
  const char* m = nullptr;
  if (!read_string_arg(call, text, &busError))
    m = "Unable to get argument string from DBusMessage";
  else if (!parse_json(text, d))
    m = "Argument is not a valid JSon string";
  else if (!d.IsObject())
    m = "Parsed JSon string should be a JSon object";
  else if (!d.HasMember("params"))
    m = "Argument should contain key 'params'";
  else if (!d["params"].IsArray())
    m = "Value of key 'params' should be an array";
  if (!m) return true;
  reply = standard_reply(kInvalidParam, m);
  return false;
}

}  // namespace

// Fills r from the request, or returns an error code with the text in message. Unreadable bus
// arguments give kBusArgs, while everything wrong inside the JSON gives kInvalidParam;
// onRegisterDevice formats the two replies differently, so the codes must stay distinct.
int VodaRegisterRecipient::parseRegisterRequest(const Message& call, RegisterRequest& r,
                                                std::string& message) {
  r.driverName = busOwners_.driverOf(call.sender());
  std::string text, busError;
  if (!read_string_arg(call, text, &busError)) {
    message = busError;
    return kBusArgs;
  }
  rapidjson::Document d;
  if (!parse_json(text, d)) {
    message = "Invalid parameter: JSon string is not legal.";
    return kInvalidParam;
  }
  if (!string_member(d, "productKey", r.productKey)) {
    message = "Invalid parameter: \"productKey\" should be JSon string type";
    return kInvalidParam;
  }
  if (!is_valid_product_key(r.productKey)) {
    message = "Invalid parameter: productKey is not a legal ProductKey.";
    return kInvalidParam;
  }
  // Exactly one of the two identifiers must be present. With both or neither, hasLocal equals
  // hasName and the request is refused; with neither, id is null, and that comparison has to stay
  // first in the condition so that id is not dereferenced.
  const bool hasLocal = d.HasMember("deviceLocalId");
  const bool hasName = d.HasMember("deviceName");
  const rapidjson::Value* id = hasLocal  ? &d["deviceLocalId"]
                               : hasName ? &d["deviceName"]
                                         : nullptr;
  if (hasLocal == hasName || !id->IsString() || json_str(*id).empty()) {
    message =
        "Invalid parameter: parameter should contain deviceName or deviceLocalId, and it should "
        "be JSon string.";
    return kInvalidParam;
  }
  r.id = json_str(*id);
  // Decides the path taken later in authorizeRegistered: a request by name claims that very name
  // from the pool, a request by local identifier gets a name allocated to it.
  r.byName = hasName;
  // A driver name given in the request wins over the one found for the sender.
  string_member(d, "driverName", r.driverName);
  r.isLocal = false;
  // A JSON boolean or a string is accepted, and the string is compared without regard to case, so
  // "True" counts as true. Any other type, such as the number 1, leaves the flag false instead of
  // failing the request.
  if (d.HasMember("isLocal")) {
    const auto& v = d["isLocal"];
    if (v.IsBool()) r.isLocal = v.GetBool();
    if (v.IsString()) r.isLocal = strcasecmp(json_str(v).c_str(), "true") == 0;
  }
  return kOk;
}

// Records the device first and authorizes it second, so rec is set for the caller even when
// authorization fails. The table lock covers only the first half and is released before
// authorizeRegistered, which takes the pool and table locks itself.
int VodaRegisterRecipient::registerAndAuthorize(const RegisterRequest& r, bool forConnect,
                                                DevicePtr& rec, std::string& message) {
  const std::string localKey = join_id(r.productKey, r.id);
  uint64_t rowBatch = 0;
  {
    corvex::MutexLock<DeviceTable> dl(devices_);
    rec = devices_.obtain(localKey);
    const int32_t isLocal = r.isLocal ? 1 : 0;
    // Has to be computed before the assignments below, which overwrite the old driver name and
    // local flag it compares against.
    const bool changed = rec->driverName != r.driverName || rec->isLocal != isLocal;
    rec->productKey = r.productKey;
    rec->localId = r.id;
    rec->driverName = r.driverName;
    rec->lastSeenEpoch = now_epoch_ms();
    rec->isLocal = isLocal;
    rowBatch = devices_.writeRegistration(*rec, changed);
  }
  // The row is committed while the authorization stores to SST; the registration is answered
  // once both are on disk.
  const int rc = authorizeRegistered(r, forConnect, rec, message);
  // A batch number of 0 means there is no row to wait for. The wait comes after the table lock is
  // released, so other users of the table are not held up by the disk, and it also happens when
  // authorization failed.
  if (rowBatch) device_db_wait(rowBatch);
  return rc;
}

// Three ways lead to a name: an existing assignment is reused, a request by name claims that name
// from the pool, and a request by local identifier is given one if automatic authorization is on.
// The name is then written to rec under the table lock.
int VodaRegisterRecipient::authorizeRegistered(const RegisterRequest& r, bool forConnect,
                                               const DevicePtr& rec, std::string& message) {
  const std::string localKey = join_id(r.productKey, r.id);
  std::string assigned;
  // Registering again is harmless: a device that already has an assignment neither consumes
  // another pool name nor needs automatic authorization to be enabled.
  if (assignmentOf(localKey, &assigned)) {
    // An assigned local key always carries its device name.
    std::string pk, dn;
    corvex::MutexLock<DeviceTable> dl(devices_);
    // Only an empty name is filled in, so a name already held by the record is not overwritten by
    // the one from the assignment.
    if (rec->deviceName.empty() && split_id(assigned, pk, dn)) rec->deviceName = dn;
    return kOk;
  }
  std::string name;
  if (r.byName) {
    {
      // The pool lock spans the fetch and the authorization, so no other holder of that lock can
      // take the name between the two steps. The details of the fetch are carried over in taking.
      corvex::MutexLock<corvex::Mutex> pl(pool_.mutex());
      DeviceNamePool::Taking taking;
      if (fetchUnassignedDeviceNameInPoolUnlocked(conn_, r.productKey, r.id, name, &taking) !=
          kOk) {
        message = (forConnect ? "Unable to get available device name for "
                              : "Unable to get available device name for ProductKey: ") +
                  r.productKey;
        return kInvalidParam;
      }
      // The fetch may succeed with a name other than the one asked for. A request by name is bound
      // to that exact name, so a substitute is refused here, before anything has been assigned.
      if (name != r.id) {
        message = "DeviceName " + r.id + " is not found in the usable list of " + r.productKey;
        return kInvalidParam;
      }
      int rc = doAuthorizeDeviceTaking(conn_, r.productKey, r.id, name, taking);
      if (rc != kOk) {
        SLOG_ALWAYS(
            "[Authorization][Failed]: Unable to authorize device with DeviceName %s and "
            "Product Key %s , error code: %d.",
            name.c_str(), r.productKey.c_str(), rc);
        // The two callers' needs differ here. With forConnect the error goes straight back;
        // otherwise kOk is returned with the record's name unchanged, and onRegisterDevice then
        // judges by the record: if the name is still empty, it answers that the device is not
        // authorized.
        if (forConnect) {
          message = "Unable to authorize device with DeviceName " + name + " and ProductKey " +
                    r.productKey;
          return rc;
        }
        return kOk;
      }
    }
    {
      // Taken only after the pool lock has been released. onAllocateDeviceName locks the table
      // first and the pool second, so nesting them the other way round here could deadlock.
      corvex::MutexLock<DeviceTable> dl(devices_);
      rec->deviceName = name;
    }
    SLOG_ALWAYS(
        "[Authorization][Succeeded]: Device with DeviceName %s and ProductKey %s is "
        "automatically assigned.",
        name.c_str(), r.productKey.c_str());
    return kOk;
  }
  // The switch applies only to requests by local identifier. Requests by name were dealt with
  // above and do not depend on it.
  if (!autoAuth_.load()) {
    message = "Device auto authorization is not enabled.";
    return kAutoAuthOff;
  }
  // Whatever code authorizeDevice fails with, the caller sees kPoolEmpty.
  if (authorizeDevice(conn_, r.productKey, r.id, &name) != kOk) {
    message = "No available device name to allocate.";
    return kPoolEmpty;
  }
  corvex::MutexLock<DeviceTable> dl(devices_);
  rec->deviceName = name;
  return kOk;
}

// Answers at once when the record has what it needs, or returns kReplyDeferred with reply left
// empty when the secret has to be fetched by a queued job. A local device needs just a device
// name; a device that is not local needs a secret too.
int VodaRegisterRecipient::onRegisterDevice(const Message& call, std::string& reply) {
  RegisterRequest r;
  std::string message;
  int code = parseRegisterRequest(call, r, message);
  if (code == kBusArgs) {
    reply = code_message_reply(code, message);
  } else if (code != kOk) {
    reply = standard_reply(code, message);
  } else {
    DevicePtr rec;
    code = registerAndAuthorize(r, false, rec, message);
    // Held until the reply has been chosen, so the name, secret and local flag tested below belong
    // to one consistent state of the record.
    corvex::MutexLock<DeviceTable> dl(devices_);
    if (code != kOk) {
      reply = standard_reply(code, message);
    } else {
      // Looks for an already known secret for this product key and name. Its outcome selects the
      // branch: for a device that is not local, a secret gives an immediate answer, a name alone
      // queues the job, and neither is an error.
      getDeviceTrinity(rec->productKey, rec->deviceName, &rec->deviceSecret);
      if (!rec->deviceName.empty()) rec->authorized = 1;
      if (rec->isLocal) {
        if (!rec->deviceName.empty()) {
          reply = cloud_id_reply_text(rec->cloudId());
        } else {
          code = kInvalidParam;
          reply = standard_reply(code,
                                 "Invalid parameter, trying to register a local device that "
                                 "doesn't assign to a Device Trinity");
        }
      } else if (!rec->deviceSecret.empty()) {
        reply = cloud_id_reply_text(rec->cloudId());
      } else if (!rec->deviceName.empty()) {
        // The secret must come from the cloud; the answer follows the job.
        code = kReplyDeferred;
        // The completion captures its own copy of the request, because call is a reference
        // belonging to this handler and the job can finish after the handler has returned.
        Message kept = call;
        delegate_->queueJob(
            kJobRegister, rec, 20000,
            [this, kept](Connection& c, const JobResult& job) {
              const DevicePtr& d = job.record;
              const int result = job.code;
              std::string cloudId, pk, dn;
              {
                // The identifiers are copied out under the lock and used after its release, so
                // building the reply, logging and sending do not hold the table.
                corvex::MutexLock<DeviceTable> lk(devices_);
                cloudId = d->cloudId();
                pk = d->productKey;
                dn = d->deviceName;
              }
              // A lost cloud connection or an unreadable bridge reply still hands the driver its
              // cloud id and the text "Succeeded", but "code" keeps the real result. A driver that
              // must know whether the cloud was reached has to look at the code, not the message.
              const bool ok =
                  result == kOk || result == kCloudDisconnected || result == kBridgeReplyUnreadable;
              rapidjson::StringBuffer sb;
              rapidjson::Writer<rapidjson::StringBuffer> w(sb);
              w.StartObject();
              w.Key("code");
              w.Int(result);
              w.Key("params");
              w.StartObject();
              if (ok) {
                w.Key("deviceCloudId");
                w.String(cloudId.c_str());
              }
              w.EndObject();
              w.Key("message");
              w.String(ok ? "Succeeded" : "Unable to register online.");
              w.EndObject();
              if (result == kOk)
                SLOG_ALWAYS(
                    "[Registration][Succeeded]: Device with ProductKey: %s DeviceName: %s "
                    "is registered to cloud successfully.",
                    pk.c_str(), dn.c_str());
              else if (ok)
                SLOG_ALWAYS(
                    "[Registration][Failed]: Cannot connect to cloud, code %d, unable to "
                    "register device with ProductKey: %s DeviceName: %s",
                    result, pk.c_str(), dn.c_str());
              else
                SLOG_ALWAYS(
                    "[Registration][Failed]: Unable to register device with ProductKey: "
                    "%s DeviceName: %s online. Read log file for further information.",
                    pk.c_str(), dn.c_str());
              answer_later(c, kept, sb.GetString());
            },
            0,
            [this](Connection& c, const DevicePtr& d, const CloudTriple& t) {
              registerSuccessCallback(c, d, t);
            });
      } else {
        code = kInvalidParam;
        reply = standard_reply(
            code, "Device is not authorized and dynamic applying new DeviceName is disabled.");
      }
    }
  }
  // A deferred request is logged neither as success nor as failure here; the job's completion logs
  // its outcome.
  if (code == kOk)
    SLOG_INFO("Successfully registered, DBusMessage sent.");
  else if (code != kReplyDeferred)
    SLOG_WARN("Unable to register, error: %d, %s", code, reply.c_str());
  return code;
}

// Takes over the triple delivered by the cloud job: first into the record under the table lock,
// then into the stored trinities and assignments after the lock is released.
void VodaRegisterRecipient::registerSuccessCallback(Connection& conn, const DevicePtr& rec,
                                                    const CloudTriple& t) {
  {
    corvex::MutexLock<DeviceTable> lk(devices_);
    // The record changes only if the triple is for its own product key. The trinity is stored
    // below in either case, under the identifiers the triple itself carries.
    if (t.productKey == rec->productKey) {
      rec->deviceName = t.deviceName;
      rec->deviceSecret = t.deviceSecret;
    }
  }
  putDeviceTrinity(conn, t.productKey, t.deviceName, t.deviceSecret);
  assignments_.store(conn);
}

// Works back from the cloud id to the local key, then lets one completion undo the assignment and
// send the answer. A local device runs it directly, any other after a kJobDeleteTopo job.
int VodaRegisterRecipient::onUnregisterDevice(const Message& call, std::string& reply) {
  std::string text;
  const int rc = read_request_text(call, text, reply);
  if (rc != kOk) return rc;
  rapidjson::Document d;
  std::string cloudId;
  if (!parse_json(text, d) || !string_member(d, "deviceCloudId", cloudId)) {
    reply = standard_reply(kInvalidParam,
                           "Invalid parameter: parameters should contain key \"deviceCloudId\" "
                           "and it should be JSon string.");
    return kInvalidParam;
  }
  std::string localKey;
  // An unknown cloud id is answered with kOk, so repeating an unregistration that already went
  // through is not an error for the driver.
  if (!assignments_.localKeyOf(cloudId, &localKey)) {
    SLOG_INFO("NOT found %s in registeredDevicesReversed", cloudId.c_str());
    reply = standard_reply(kOk, "Specified Cloud Id doesn't exist.");
    return kOk;
  }
  SLOG_INFO("Found %s in registeredDevicesReversed", cloudId.c_str());
  DevicePtr rec;
  {
    corvex::MutexLock<DeviceTable> dl(devices_);
    DevicePtr& slot = devices_.slot(localKey);
    // An assignment can exist without a record in the table. The record is then rebuilt from the
    // two identifiers, product key and local id from the local key and device name from the cloud
    // id, because the job needs one to work on.
    if (!slot) {
      slot = std::make_shared<VodaDevicePrototype>();
      split_id(localKey, slot->productKey, slot->localId);
      std::string pk, dn;
      if (split_id(cloudId, pk, dn)) slot->deviceName = dn;
    }
    // This shared pointer keeps the record alive after the lock is released, whereas slot is a
    // reference into the table and is not used beyond this block.
    rec = slot;
  }
  Message kept = call;
  auto completion = [this, kept, localKey, cloudId](Connection& c, const JobResult& job) {
    const DevicePtr& r = job.record;
    const int result = job.code;
    const std::string& cloudMessage = job.cloudMessage;
    SLOG_DEBUG("Entering callback of unregisterDevice");
    std::string answer;
    // When the job fails, nothing is undone here: assignment, pool and record stay as they were,
    // and the driver receives the job's code and message.
    if (result != kOk) {
      answer = standard_reply(result, cloudMessage);
    } else {
      std::string message;
      int rc = unauthorizeDevice(c, localKey, message);
      // The name goes back to the pool only once no assignment holds it any more: after a
      // failed store write, or once another device has taken it, it must not be available.
      std::string pk, dn;
      if (rc == kOk && split_id(cloudId, pk, dn)) {
        corvex::MutexLock<corvex::Mutex> pl(pool_.mutex());
        if (!cloudIdAssigned(cloudId)) addToAvailableDeviceNamePoolUnlocked(c, pk, dn);
      }
      {
        // The pool lock is already released at this point, which keeps to the rule that the table
        // lock is not requested while the pool is held.
        corvex::MutexLock<DeviceTable> lk(devices_);
        r->deviceName.clear();
        r->deviceSecret.clear();
      }
      answer = standard_reply(rc, message);
    }
    SLOG_DEBUG("Before calling delegateSendMessage");
    answer_later(c, kept, answer);
    SLOG_DEBUG("Leaving callback of unregisterDevice");
  };
  // There is no topology job for a local device, so the completion is called in place with a
  // result whose code and message keep their defaults. Both branches reply through answer_later,
  // hence kReplyDeferred for both.
  if (rec->isLocal) {
    JobResult done;
    done.record = rec;
    completion(conn_, done);
  } else {
    delegate_->queueJob(kJobDeleteTopo, rec, 20000, completion);
  }
  return kReplyDeferred;
}

// Each entry of "params" is a pair of strings, product key and local id. A bad entry does not stop
// the rest; its index is collected and reported under "failed".
int VodaRegisterRecipient::onAuthorizeDevice(const Message& call, std::string& reply) {
  rapidjson::Document d;
  if (!parse_params_array(call, d, reply)) return kInvalidParam;
  const auto& list = d["params"];
  std::vector<unsigned> failed;
  {
    // The table stays locked for the whole list, so other holders of this lock see the batch
    // either not started or finished.
    corvex::MutexLock<DeviceTable> dl(devices_);
    for (unsigned i = 0; i < list.Size(); ++i) {
      const auto& e = list[i];
      if (!is_string_array(e, 2) || !is_valid_product_key(json_str(e[0]))) {
        failed.push_back(i);
        continue;
      }
      const std::string pk = json_str(e[0]), localId = json_str(e[1]);
      std::string name;
      if (localId.empty() || authorizeDevice(conn_, pk, localId, &name) != kOk) {
        failed.push_back(i);
        continue;
      }
      DevicePtr& rec = devices_.slot(join_id(pk, localId));
      if (!rec) rec = std::make_shared<VodaDevicePrototype>();
      rec->productKey = pk;
      rec->localId = localId;
      rec->deviceName = name;
      rec->authorized = 1;
      getDeviceTrinity(pk, name, &rec->deviceSecret);
    }
  }
  // Partial success counts as success. If entries 0 and 2 of three fail, 2 differs from 3, so the
  // code is kOk and "failed" is [0,2]; only when all three fail does it become kInvalidParam.
  const int code = failed.size() == list.Size() ? kInvalidParam : kOk;
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, code, failed.empty() ? "Succeeded" : "Failed to operate on some devices");
  w.Key("params");
  w.StartObject();
  w.Key("failed");
  w.StartArray();
  for (unsigned i : failed) w.Uint(i);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  reply = sb.GetString();
  return code;
}

// Works through the same pairs as onAuthorizeDevice, but adds "failed_message", which has one
// object for each failed index, in the same order, with the code, the text and the offending
// entry.
int VodaRegisterRecipient::onUnauthorizeDevice(const Message& call, std::string& reply) {
  rapidjson::Document d;
  if (!parse_params_array(call, d, reply)) return kInvalidParam;
  const auto& list = d["params"];
  std::vector<unsigned> failed;
  rapidjson::Document messages(rapidjson::kArrayType);
  auto& a = messages.GetAllocator();
  // Appends to failed and messages together, which keeps their positions matched. Strings and the
  // entry itself are copied with the allocator of messages, since rapidjson values must not
  // outlive the memory they point into.
  auto fail = [&](unsigned i, int code, const std::string& message) {
    failed.push_back(i);
    rapidjson::Value m(rapidjson::kObjectType);
    m.AddMember("code", code, a);
    m.AddMember("message", rapidjson::Value(message.c_str(), a), a);
    rapidjson::Value params(rapidjson::kObjectType);
    params.AddMember("device", rapidjson::Value(list[i], a), a);
    m.AddMember("params", params, a);
    messages.PushBack(m, a);
  };
  for (unsigned i = 0; i < list.Size(); ++i) {
    const auto& e = list[i];
    if (!is_string_array(e, 2)) {
      fail(i, kInvalidParam, "Illegal parameter at index: " + std::to_string(i));
      continue;
    }
    const std::string pk = json_str(e[0]), localId = json_str(e[1]);
    if (!is_valid_product_key(pk)) {
      fail(i, kInvalidParam, "Illegal ProductKey at index: " + std::to_string(i));
      continue;
    }
    std::string message;
    const std::string localKey = join_id(pk, localId);
    int rc = unauthorizeDevice(conn_, localKey, message);
    if (rc != kOk) {
      fail(i, rc, message);
      continue;
    }
    // Locked anew for each entry and only after unauthorizeDevice has returned, unlike
    // onAuthorizeDevice, which holds the table across its whole loop.
    corvex::MutexLock<DeviceTable> dl(devices_);
    DevicePtr& rec = devices_.slot(localKey);
    if (!rec) rec = std::make_shared<VodaDevicePrototype>();
    rec->productKey = pk;
    rec->localId = localId;
  }
  const int code = failed.size() == list.Size() ? kInvalidParam : kOk;
  rapidjson::Document out(rapidjson::kObjectType);
  auto& oa = out.GetAllocator();
  out.AddMember("code", code, oa);
  // StringRef stores the pointer without copying, which is fine here because both texts are
  // literals that live as long as the program.
  out.AddMember(
      "message",
      rapidjson::StringRef(failed.empty() ? "Succeeded" : "Failed to operate on some devices"), oa);
  rapidjson::Value params(rapidjson::kObjectType);
  rapidjson::Value f(rapidjson::kArrayType);
  for (unsigned i : failed) f.PushBack(i, oa);
  params.AddMember("failed", f, oa);
  // Deep copy into the allocator of out: the values in messages belong to another document, and
  // rapidjson does not allow mixing allocators within one tree.
  params.AddMember("failed_message", rapidjson::Value(messages, oa), oa);
  out.AddMember("params", params, oa);
  reply = to_json(out);
  return code;
}

// Allocates count names from the pool of one product key, using each fetched name as the local id
// too. Local key and device name therefore normally carry the same text.
int VodaRegisterRecipient::onAllocateDeviceName(const Message& call, std::string& reply) {
  std::string text, busError;
  const char* m = nullptr;
  rapidjson::Document d;
  if (!read_string_arg(call, text, &busError))
    m = "Unable to get argument string from DBusMessage";
  else if (!parse_json(text, d))
    m = "Argument is not a valid JSon string";
  else if (!d.IsObject())
    m = "Parsed argument should be a JSon object";
  else if (!d.HasMember("params"))
    m = "Argument should contain key 'params'";
  else if (!d["params"].IsObject())
    m = "Value of key 'params' doesn't match expected type (typically should be array or object).";
  if (m) {
    reply = code_message_reply(kInvalidParam, m);
    return kInvalidParam;
  }
  const auto& p = d["params"];
  if (!p.HasMember("productKey") || !p["productKey"].IsString() || !p.HasMember("driverName") ||
      !p["driverName"].IsString() || !p.HasMember("count") || !p["count"].IsInt()) {
    reply = code_message_reply(kInvalidParam,
                               "Key 'params' should contain keys 'productKey', 'driverName' and "
                               "'count'. Type of them should be 'string', 'string' and 'int'.");
    return kInvalidParam;
  }
  const std::string pk = json_str(p["productKey"]);
  const std::string driver = json_str(p["driverName"]);
  const int count = p["count"].GetInt();
  // The product key names a store key: only a well-formed one is used.
  if (!is_valid_product_key(pk)) {
    reply = code_message_reply(kInvalidParam,
                               "Invalid parameter: productKey is not a legal ProductKey.");
    return kInvalidParam;
  }
  // Being a set, it makes the reply list the names sorted and each one once, not in the order of
  // allocation.
  std::set<std::string> names;
  // Table before pool is the lock order to keep. Both are held through the loop, which is why the
  // Unlocked variants are called below.
  corvex::MutexLock<DeviceTable> dl(devices_);
  corvex::MutexLock<corvex::Mutex> pl(pool_.mutex());
  for (int i = 0; i < count; ++i) {
    std::string name, given;
    // The empty string stands where authorizeRegistered passes the wanted name: no particular name
    // is requested here.
    int rc = fetchUnassignedDeviceNameInPoolUnlocked(conn_, pk, "", name);
    if (rc == kOk) rc = authorizeDeviceUnlocked(conn_, pk, name, &given);
    if (rc != kOk) {
      std::string message = rc == kStorageFailed ? "Key for " + pk + " is not present in SST."
                            : rc == kPoolEmpty   ? "Device name pool for " + pk + " is empty."
                                                 : std::string("Data in SST is broken.");
      SLOG_ERROR("%s", message.c_str());
      reply = code_message_reply(rc, message);
      return rc;
    }
    DevicePtr& rec = devices_.slot(join_id(pk, name));
    if (!rec) rec = std::make_shared<VodaDevicePrototype>();
    rec->productKey = pk;
    rec->localId = name;
    rec->driverName = driver;
    // A pooled name that is already the local identifier of a device assigned another name
    // keeps that assignment: the device's own name is the answer and the pooled one stays.
    rec->deviceName = given;
    rec->authorized = 1;
    getDeviceTrinity(pk, given, &rec->deviceSecret);
    devices_.writeDriver(*rec, driver);
    if (given == name) removeFromAvailableDeviceNamePoolUnlocked(conn_, pk, name);
    names.insert(given);
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, 0, "success");
  w.Key("params");
  w.StartArray();
  for (const std::string& n : names) w.String(n.c_str());
  w.EndArray();
  w.EndObject();
  reply = sb.GetString();
  return kOk;
}

}  // namespace voda
