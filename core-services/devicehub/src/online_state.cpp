// Connect, disconnect and online state: "connect", "disconnect", "startupDevice",
// "shutdownDevice", the state queries, the job callbacks that change a device's cloud state,
// and the reactions to the cloud coming and going and to drivers leaving the bus.
#include <string.h>

#include <algorithm>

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

const char* kNeedCloudId =
    "Invalid parameter: parameters should contain key \"deviceCloudId\" and it should be JSon "
    "string.";

// The cloud identifier argument of "disconnect" / "shutdownDevice": {"deviceCloudId": id}, or
// the whole argument when it is not a JSON object. kOk, or the code to return with its answer
// in `reply`.
int cloud_id_arg(const Message& call, std::string& id, std::string& reply) {
  std::string text;
  const int rc = read_request_text(call, text, reply);
  if (rc != kOk) return rc;
  rapidjson::Document d;
  if (!parse_json(text, d) || !d.IsObject()) {
    // Any text that is not a JSON object ends up here, so both callers check the result with
    // is_valid_cloud_id before using it.
    id = text;
  } else if (!string_member(d, "deviceCloudId", id)) {
    reply = code_message_reply(kInvalidParam, kNeedCloudId);
    return kInvalidParam;
  }
  return kOk;
}

// A late answer counts as success even when the cloud was away or its reply could not be read. The
// same value covers a job refused by a full queue or replaced by the opposite wish, because
// refuse() reports kCloudDisconnected for these too.
bool late_success(int result) {
  return result == kOk || result == kCloudDisconnected || result == kBridgeReplyUnreadable;
}

const char* activation_text(int32_t a) {
  switch (a) {
    case 0:
      return "notActivated";
    case 1:
      return "activated";
    case -1:
      return "activationFailed";
    default:
      // No text for other values; write_state() then leaves the "activation" key out altogether.
      return nullptr;
  }
}

// Reads the live record, so the caller must hold the table lock. Flags and the last-seen time are
// written as JSON strings ("True", "False", digits), not as booleans or numbers.
void write_state(rapidjson::Writer<rapidjson::StringBuffer>& w, const VodaDevicePrototype& r) {
  w.StartObject();
  w.Key("device");
  w.StartArray();
  w.String(r.productKey.c_str());
  w.String(r.localId.c_str());
  w.String(std::to_string(r.lastSeenEpoch).c_str());
  w.EndArray();
  w.Key("driverName");
  w.String(r.driverName.c_str());
  w.Key("deviceName");
  w.String(r.deviceName.c_str());
  w.Key("localId");
  w.String(r.localId.c_str());
  w.Key("localOnline");
  w.String(r.localOnline() ? "True" : "False");
  w.Key("cloudOnline");
  w.String(r.cloudOnline() ? "True" : "False");
  w.Key("authorized");
  w.String(r.authorized ? "True" : "False");
  if (const char* a = activation_text(r.activation)) {
    w.Key("activation");
    w.String(a);
  }
  w.EndObject();
}

// The late answer of "startupDevice" and "shutdownDevice" once their cloud job has ended.
void answer_job_later(Connection& c, const Message& call, int result) {
  answer_later(
      c, call,
      late_success(result) ? standard_reply(kOk, "success") : standard_reply(result, "failed"));
}

}  // namespace

// Answers in two stages. The reply with the cloud ID is ready as soon as the device is registered
// and authorized; the cloud log-in runs as a job, and its outcome goes to the caller's bus name as
// a separate connectResultNotify call.
int VodaRegisterRecipient::onConnect(const Message& call, std::string& reply) {
  RegisterRequest r;
  std::string message;
  int code = parseRegisterRequest(call, r, message);
  if (code == kBusArgs) {
    reply = code_message_reply(code, message);
    return code;
  }
  if (code != kOk) {
    reply = standard_reply(code, message);
    return code;
  }
  DevicePtr rec;
  code = registerAndAuthorize(r, true, rec, message);
  if (code != kOk) {
    reply = standard_reply(code, message);
    return code;
  }
  // Held until the method returns, so the worker's callbacks cannot change the record between the
  // steps below.
  corvex::MutexLock<DeviceTable> dl(devices_);
  if (rec->deviceName.empty()) {
    reply = standard_reply(
        kInvalidParam, "Device is not authorized and dynamic applying new DeviceName is disabled.");
    return kInvalidParam;
  }
  getDeviceTrinity(rec->productKey, rec->deviceName, &rec->deviceSecret);
  rec->authorized = 1;
  const std::string cloudId = rec->cloudId();
  reply = cloud_id_reply_text(cloudId);
  rec->setLocalOnline(true);
  emitStateChanged(conn_, "online", cloudId);
  // A local device has no cloud side: the reply already set is final, and no connect result
  // follows.
  if (rec->isLocal) return kOk;

  const std::string sender = call.sender();
  if (sender.empty()) {
    SLOG_ERROR("Unable to get message sender.");
    // By now the device is marked online locally and announced. Only the reply changes, and no
    // log-in is queued, since nobody could be told its result.
    reply = standard_reply(kBusCallFailed, "Unable to get message sender.");
    return kBusCallFailed;
  }
  // Must precede queueJob(): loginCallback() asks cloudOnlineWanted(), which takes a missing flag
  // as a withdrawn log-in and logs the device out again.
  rec->setLoginRequested(true);
  // The sender is captured as a copy because the job usually ends after this call has returned. If
  // the job is refused, the result callback runs on this thread before queueJob() returns, with
  // the table lock already held.
  delegate_->queueJob(
      kJobRegisterAndLogin, rec, 20000,
      [this, sender](Connection& c, const JobResult& job) {
        loginCallback(c, job.code, job.record);
        sendConnectResult(c, sender, "connect", job);
      },
      0,
      [this](Connection& c, const DevicePtr& d, const CloudTriple& t) {
        registerSuccessCallback(c, d, t);
      });
  return kOk;
}

std::string VodaRegisterRecipient::cloud_id_reply_text(const std::string& cloudId) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, 0, "Succeeded");
  w.Key("params");
  w.StartObject();
  w.Key("deviceCloudId");
  w.String(cloudId.c_str());
  w.EndObject();
  // The first EndObject closes "params", the second the outer object that open_reply() began.
  w.EndObject();
  return sb.GetString();
}

// Runs when a log-in job ends or is refused, and takes the table lock itself. The signals go out
// on the connection passed in, which belongs to the thread running the callback.
void VodaRegisterRecipient::loginCallback(Connection& conn, int result, const DevicePtr& rec) {
  corvex::MutexLock<DeviceTable> lk(devices_);
  const std::string cloudId = rec->cloudId();
  if (result != kOk) {
    // A device that was activated once stays activated when a later log-in fails: 1 stays 1, while
    // 0 becomes -1.
    if (rec->activation != 1) rec->activation = -1;
    SLOG_ALWAYS("[CloudOnline][Failed]: Device cloud ID: [%s]", cloudId.c_str());
    return;
  }
  // Checked before anything is changed, so a withdrawn log-in neither marks the device activated
  // nor announces it.
  if (!cloudOnlineWanted(conn, rec)) return;
  rec->activation = 1;
  devices_.writeActivated(*rec);
  // Makes sure listeners hear "online" before "cloudOnline" when the device was not yet online
  // locally.
  if (!rec->localOnline()) {
    rec->setLocalOnline(true);
    emitStateChanged(conn, "online", cloudId);
  }
  rec->setCloudOnline(true);
  emitStateChanged(conn, "cloudOnline", cloudId);
  SLOG_ALWAYS("[CloudOnline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
}

bool VodaRegisterRecipient::cloudOnlineWanted(Connection& conn, const DevicePtr& rec) {
  (void)conn;
  // loginCallback() already holds this lock on the same thread, so the table's lock has to be
  // recursive. Holding it across the check and the caller's change keeps a disconnect from
  // slipping in between.
  corvex::MutexLock<DeviceTable> lk(devices_);
  const std::string cloudId = rec->cloudId();
  if (!delegate_->cloudConnected()) {
    // The bridge went away while the log-in ran: nothing is online in the cloud now.
    SLOG_ALWAYS("[CloudOnline][Failed]: Device cloud ID: [%s], the cloud is disconnected",
                cloudId.c_str());
    return false;
  }
  if (rec->onlineState & kLoginRequested) return true;
  // "disconnect" or "shutdownDevice" came while the log-in waited or ran: undo it in the
  // cloud instead of showing the device online.
  SLOG_ALWAYS("[CloudOnline][Failed]: Device cloud ID: [%s], log-in withdrawn", cloudId.c_str());
  // No callback is needed, because the record was never marked online in the cloud and there is no
  // state to undo. A job without a result callback simply ends silently.
  delegate_->queueJob(kJobLogout, rec, 20000, nullptr);
  return false;
}

void VodaRegisterRecipient::logoutCallback(Connection& conn, int result, const DevicePtr& rec) {
  corvex::MutexLock<DeviceTable> lk(devices_);
  const std::string cloudId = rec->cloudId();
  // A failed log-out leaves the cloud flag as it was. That includes a refusal because the cloud is
  // away; cloudDisconnected() clears the flags in that case.
  if (result != kOk) {
    SLOG_ALWAYS("[CloudOffline][Failed]: Device cloud ID: [%s]", cloudId.c_str());
  } else {
    rec->setCloudOnline(false);
    SLOG_ALWAYS("[CloudOffline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
    emitStateChanged(conn, "cloudOffline", cloudId);
  }
  SLOG_INFO("IsLocal: %d, OnlineState: 0x%02x", rec->isLocal, rec->onlineState);
}

void VodaRegisterRecipient::sendConnectResult(Connection& conn, const std::string& dest,
                                              const char* iface, const JobResult& job) {
  std::string pk, dn;
  {
    // The lock covers only the copying of the two names, so the JSON is built from a consistent
    // pair.
    corvex::MutexLock<DeviceTable> lk(devices_);
    pk = job.record->productKey;
    dn = job.record->deviceName;
  }
  // The details are written as a JSON text of their own, which then becomes the message string of
  // the outer reply. A receiver has to parse twice: first the whole argument, then its message, to
  // reach "step" and "cloudCode".
  rapidjson::StringBuffer inner;
  {
    rapidjson::Writer<rapidjson::StringBuffer> w(inner);
    w.StartObject();
    w.Key("interface");
    w.String(iface);
    w.Key("step");
    w.String(job.step.c_str());
    w.Key("cloudCode");
    w.Int(job.cloudCode);
    w.Key("cloudMessage");
    w.String(job.cloudMessage.c_str());
    w.EndObject();
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, job.code, inner.GetString());
  w.Key("params");
  w.StartObject();
  w.Key("prodcutKey");
  w.String(pk.c_str());
  w.Key("deviceName");
  w.String(dn.c_str());
  w.EndObject();
  w.EndObject();
  Message m = Message::method_call(dest.c_str(), "/", kServiceInterface, "connectResultNotify");
  if (!m) return;
  // Nobody waits for an answer, and without this flag one would arrive on the worker's connection
  // only to be dropped.
  dbus_message_set_no_reply(m.get(), TRUE);
  if (m.append_string(sb.GetString())) {
    conn.send(m);
    conn.flush();
  }
}

// Replies at once and leaves the cloud log-out to a job. The local side goes offline immediately,
// while "cloudOffline" is announced only after the bridge has confirmed the log-out.
int VodaRegisterRecipient::onDisconnect(const Message& call, std::string& reply) {
  std::string cloudId;
  const int rc = cloud_id_arg(call, cloudId, reply);
  if (rc != kOk) return rc;
  if (!is_valid_cloud_id(cloudId)) {
    SLOG_ALWAYS("[LocalOffline][Failed]: Device local ID: [], Cloud ID is illegal: %s",
                cloudId.c_str());
    SLOG_ALWAYS("[CloudOffline][Failed]: Device local ID: [], Cloud ID is illegal: %s",
                cloudId.c_str());
    reply = code_message_reply(kInvalidParam, "invalid parameters, illegal cloud id");
    return kInvalidParam;
  }
  auto logout = [this](Connection& c, const JobResult& job) {
    const DevicePtr& r = job.record;
    const int result = job.code;
    logoutCallback(c, result, r);
  };
  corvex::MutexLock<DeviceTable> dl(devices_);
  DevicePtr rec = recordByCloudIdLocked(cloudId);
  if (!rec) {
    // Unknown here, but the cloud may still hold it logged in: log it out all the same.
    auto temp = std::make_shared<VodaDevicePrototype>();
    std::string pk, dn;
    split_id(cloudId, pk, dn);
    temp->productKey = pk;
    // Only the ID is known, so its second half serves as both the local ID and the device name.
    temp->localId = dn;
    temp->deviceName = dn;
    temp->activation = 1;
    temp->onlineState = kLocalOnline | kCloudOnline;
    // The job keeps the temporary record alive; it never enters the table. Two such requests for
    // the same ID carry different records, so pushJob() does not merge them.
    delegate_->queueJob(kJobDisconnect, temp, 10000, logout);
    reply = code_message_reply(kOk, "");
    return kOk;
  }
  // The signal is sent only on a real change, so disconnecting twice announces "offline" once.
  if (rec->localOnline()) {
    rec->setLocalOnline(false);
    SLOG_ALWAYS("[LocalOffline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
    emitStateChanged(conn_, "offline", cloudId);
  }
  // Withdraws a log-in still waiting or running. If one is running, cloudOnline() below is still
  // false and no log-out is queued here; when the log-in succeeds, cloudOnlineWanted() finds the
  // flag cleared and queues the log-out instead.
  rec->setLoginRequested(false);
  if (rec->cloudOnline()) {
    SLOG_INFO("Device is CloudOnline, preparing for logout");
    const std::string sender = call.sender();
    delegate_->queueJob(kJobDisconnect, rec, 20000,
                        [this, sender](Connection& c, const JobResult& job) {
                          logoutCallback(c, job.code, job.record);
                          // Without a sender there is nobody to notify, but the log-out and its
                          // state change still take place.
                          if (!sender.empty()) sendConnectResult(c, sender, "disconnect", job);
                        });
  }
  reply = code_message_reply(kOk, "");
  return kOk;
}

// Accepts only the JSON form with "deviceCloudId", not a bare ID as the disconnect and shutdown
// calls do. For a device with a cloud side the answer is deferred until the log-in job has ended.
int VodaRegisterRecipient::onStartupDevice(const Message& call, std::string& reply) {
  std::string text;
  const int rc = read_request_text(call, text, reply);
  if (rc != kOk) return rc;
  rapidjson::Document d;
  std::string cloudId;
  if (!parse_json(text, d) || !string_member(d, "deviceCloudId", cloudId)) {
    reply = code_message_reply(kInvalidParam, kNeedCloudId);
    return kInvalidParam;
  }
  if (!is_valid_cloud_id(cloudId)) {
    reply = code_message_reply(kInvalidParam, "invalid parameters, illegal cloud id: " + cloudId);
    return kInvalidParam;
  }
  corvex::MutexLock<DeviceTable> dl(devices_);
  DevicePtr rec = recordByCloudIdLocked(cloudId);
  if (!rec) {
    reply = code_message_reply(
        kInvalidParam, "invalid parameters, startupDeviceHandler can not find specified cloud id");
    return kInvalidParam;
  }
  rec->setLocalOnline(true);
  emitStateChanged(conn_, "online", cloudId);
  SLOG_ALWAYS("[LocalOnline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
  if (rec->isLocal) {
    SLOG_ALWAYS("[CloudOnline][Failed]: Device cloud ID: [%s], is a local device", cloudId.c_str());
    // The message of this reply is itself the text of a complete standard reply, so the caller
    // finds JSON inside a JSON string.
    reply = code_message_reply(kOk, standard_reply(kOk));
    return kOk;
  }
  rec->setLoginRequested(true);
  // The copy lets the callback answer the call after this method has returned.
  Message kept = call;
  delegate_->queueJob(kJobLogin, rec, 20000, [this, kept](Connection& c, const JobResult& job) {
    // The state is updated before the answer goes out, so a caller that queries the device right
    // after the answer sees the outcome of the log-in.
    loginCallback(c, job.code, job.record);
    answer_job_later(c, kept, job.code);
  });
  // The reply is left untouched on this path; answer_job_later() sends the real one, possibly
  // before this line when the job is refused at once.
  return kReplyDeferred;
}

int VodaRegisterRecipient::onShutdownDevice(const Message& call, std::string& reply) {
  std::string cloudId;
  const int rc = cloud_id_arg(call, cloudId, reply);
  if (rc != kOk) return rc;
  return shutdownDevice(cloudId, call, reply);
}

int VodaRegisterRecipient::shutdownDevice(const std::string& cloudId, const Message& call,
                                          std::string& reply) {
  if (!is_valid_cloud_id(cloudId)) {
    reply = code_message_reply(kInvalidParam, "invalid parameters, illegal cloud id");
    return kInvalidParam;
  }
  corvex::MutexLock<DeviceTable> dl(devices_);
  DevicePtr rec = recordByCloudIdLocked(cloudId);
  if (!rec) {
    reply = code_message_reply(
        kInvalidParam, "invalid parameters, shutdownDeviceHandler can not find specified cloud id");
    return kInvalidParam;
  }
  if (rec->localOnline()) {
    rec->setLocalOnline(false);
    SLOG_ALWAYS("[LocalOffline][Succeeded]: Device cloud ID: [%s]", cloudId.c_str());
    emitStateChanged(conn_, "offline", cloudId);
  }
  // Cleared before the log-out is queued, so a log-in that is running right now cannot put the
  // device back online in the cloud.
  rec->setLoginRequested(false);
  Message kept = call;
  // Queued even when the device is not online in the cloud, because the deferred answer depends on
  // the job. If a startup log-in for this record is still waiting, this job takes its place: that
  // caller's callback gets kCloudDisconnected, which late_success() turns into a "success" answer.
  delegate_->queueJob(kJobLogout, rec, 20000, [this, kept](Connection& c, const JobResult& job) {
    logoutCallback(c, job.code, job.record);
    answer_job_later(c, kept, job.code);
  });
  return kReplyDeferred;
}

// Serves both state queries. The flag decides how the second string of each pair is understood: as
// a device name, looked up through the cloud ID, or as the second half of the table's own key.
int VodaRegisterRecipient::deviceStateList(const Message& call, bool byDeviceName,
                                           std::string& reply) {
  const char* kNeedParams =
      "Invalid parameter: JSon object should contain key \"params\" and it should be JSon array.";
  std::vector<DevicePtr> found;
  int code = kOk;
  const char* message = "Succeeded.";
  // Held to the end, because `found` keeps pointers to live records that write_state() reads only
  // once the list is complete.
  corvex::MutexLock<DeviceTable> dl(devices_);
  corvex::bus::Reader rd(call);
  // A call without arguments asks for all devices. An empty table then gives kOk with an empty
  // list, not an error.
  if (rd.at_end()) {
    found.reserve(devices_.all().size());
    for (const auto& d : devices_.all()) found.push_back(d.second);
  } else {
    std::string text;
    if (!rd.next_string(text)) {
      reply = standard_reply(kInvalidParam,
                             byDeviceName ? "Invalid argument: argument should be JSon string."
                                          : "Invalid parameter: parameter should be JSon string.");
      return kInvalidParam;
    }
    rapidjson::Document d;
    if (!parse_json(text, d) || !d.IsObject() || !d.HasMember("params") || !d["params"].IsArray()) {
      reply = standard_reply(kInvalidParam, kNeedParams);
      return kInvalidParam;
    }
    const auto& list = d["params"];
    for (const auto& e : list.GetArray()) {
      // A malformed entry is skipped but still counts in list.Size(). With 3 entries, one of them
      // malformed and two found, 2 < 3 selects the partial message below. A pair given twice is
      // listed twice.
      if (!is_string_array(e, 2)) continue;
      const std::string id = join_id(json_str(e[0]), json_str(e[1]));
      DevicePtr rec;
      if (byDeviceName) {
        rec = recordByCloudIdLocked(id);
      } else {
        rec = devices_.find(id);
      }
      if (rec) found.push_back(rec);
    }
    // An empty "params" array ends up here as well, since nothing can be found for it.
    if (found.empty()) {
      code = kInvalidParam;
      message = "Invalid parameters: No available device was found.";
    } else if (found.size() < list.Size()) {
      message = "Succeeded but some device were not found.";
    }
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, code, message);
  w.Key("params");
  w.StartObject();
  w.Key("devices");
  w.StartArray();
  // Even the not-found answer is a full reply with an empty "devices" array, unlike the argument
  // errors above, which carry only a code and message.
  for (const DevicePtr& r : found) write_state(w, *r);
  w.EndArray();
  w.EndObject();
  w.EndObject();
  reply.assign(sb.GetString(), sb.GetSize());
  return code;
}

int VodaRegisterRecipient::onGetDeviceState(const Message& call, std::string& reply) {
  return deviceStateList(call, true, reply);
}

int VodaRegisterRecipient::onGetLocalDeviceState(const Message& call, std::string& reply) {
  return deviceStateList(call, false, reply);
}

int VodaRegisterRecipient::onGetLocalDeviceLastSeenTime(const Message& call, std::string& reply) {
  const char* kNeedParams =
      "Invalid parameter: JSon object should contain key \"params\" and it should be JSon array.";
  std::string text, busError;
  rapidjson::Document d;
  // The order of the tests matters: HasMember() needs an object, and indexing needs the member to
  // exist. Each of these failures gives the same reply.
  if (!read_string_arg(call, text, &busError) || !parse_json(text, d) || !d.IsObject() ||
      !d.HasMember("params") || !d["params"].IsArray()) {
    reply = standard_reply(kInvalidParam, kNeedParams);
    return kInvalidParam;
  }
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  open_reply(w, 0, "succeeded");
  w.Key("params");
  w.StartObject();
  w.Key("devices");
  w.StartArray();
  // Counts the entries written. The reply is built while looking up, and when n stays 0 it is
  // thrown away for the error below.
  size_t n = 0;
  {
    corvex::MutexLock<DeviceTable> dl(devices_);
    for (const auto& e : d["params"].GetArray()) {
      // Malformed and unknown entries are left out without a hint in the message; a caller finds
      // out by comparing the returned pairs with its request.
      if (!is_string_array(e, 2)) continue;
      DevicePtr rec = devices_.find(join_id(json_str(e[0]), json_str(e[1])));
      if (!rec) continue;
      const VodaDevicePrototype& r = *rec;
      w.StartArray();
      w.String(r.productKey.c_str());
      w.String(r.localId.c_str());
      w.String(std::to_string(r.lastSeenEpoch).c_str());
      w.EndArray();
      ++n;
    }
  }
  w.EndArray();
  w.EndObject();
  w.EndObject();
  if (n == 0) {
    reply = standard_reply(kInvalidParam, "Invalid parameter: can not find specified device.");
    return kInvalidParam;
  }
  reply = sb.GetString();
  return kOk;
}

// ----- cloud connectivity and drivers -----

void VodaRegisterRecipient::cloudConnected() {
  // Set before the log-ins are queued, since pushJob() would refuse them otherwise. It stays set
  // even if the list of bus names cannot be read and the method ends early.
  delegate_->setCloudConnected(true);
  std::vector<std::string> ids;
  if (!deviceCloudIdsOnTheBus(ids)) return;
  corvex::MutexLock<DeviceTable> dl(devices_);
  for (const std::string& id : ids) {
    DevicePtr rec = recordByCloudIdLocked(id);
    if (!rec) continue;
    SLOG_INFO("Processing %s_%s", rec->productKey.c_str(), rec->localId.c_str());
    // Marks the device online locally without sending an "online" signal.
    rec->setLocalOnline(true);
    if (rec->isLocal) {
      SLOG_INFO("%s_%s is a local device", rec->productKey.c_str(), rec->localId.c_str());
      continue;
    }
    // As in onConnect(), the wish is recorded before the job exists, so that the callback does not
    // take the log-in for a withdrawn one.
    rec->setLoginRequested(true);
    delegate_->queueJob(kJobLogin, rec, 20000, [this](Connection& c, const JobResult& job) {
      const DevicePtr& r = job.record;
      const int result = job.code;
      corvex::MutexLock<DeviceTable> lk(devices_);
      // The result is tested first so that a failed log-in does not reach cloudOnlineWanted(),
      // which could queue a log-out for it. Unlike loginCallback(), this callback leaves the
      // activation state alone.
      if (result == kOk && !cloudOnlineWanted(c, r)) return;
      if (result == kOk) {
        r->setCloudOnline(true);
        emitStateChanged(c, "cloudOnline", r->cloudId());
        SLOG_ALWAYS("[CloudOnline][Succeeded]: Device cloud ID: [%s]", r->cloudId().c_str());
      } else {
        SLOG_ALWAYS("[CloudOnline][Failed]: Device cloud ID: [%s]", r->cloudId().c_str());
      }
    });
  }
}

void VodaRegisterRecipient::cloudDisconnected() {
  // Cleared before the table lock is taken. A log-in callback checks the flag under that lock, so
  // it either sees the cloud gone or has finished marking its device, and the sweep below then
  // clears it. Jobs already queued are not removed.
  delegate_->setCloudConnected(false);
  // Without the bridge no device is online in the cloud, whether or not it holds a bus name.
  corvex::MutexLock<DeviceTable> dl(devices_);
  // No signals are sent here, and the log-in wishes stay as they are.
  for (const auto& d : devices_.all()) d.second->setCloudOnline(false);
}

void VodaRegisterRecipient::driverOfflineHandler(const std::string& driverName) {
  corvex::MutexLock<DeviceTable> dl(devices_);
  for (const auto& d : devices_.all()) {
    const DevicePtr& rec = d.second;
    // A device without a device name has no complete cloud identity to announce or log out, so it
    // is passed over.
    if (rec->deviceName.empty() || rec->driverName != driverName) continue;
    SLOG_INFO("driverOfflineHandler: processing device: %s %s", rec->productKey.c_str(),
              rec->deviceName.c_str());
    const std::string cloudId = rec->cloudId();
    if (rec->localOnline()) {
      rec->setLocalOnline(false);
      emitStateChanged(conn_, "offline", cloudId);
    }
    // Cleared for local devices too, and regardless of the cloud flag, so that a log-in still on
    // its way is undone when it succeeds.
    rec->setLoginRequested(false);
    if (rec->cloudOnline() && !rec->isLocal) {
      // When the job is refused at once, this callback runs inside the loop over the table; it
      // returns on the error code and leaves the records unchanged.
      delegate_->queueJob(kJobLogout, rec, 20000, [this](Connection& c, const JobResult& job) {
        const DevicePtr& r = job.record;
        const int result = job.code;
        // A failed log-out leaves the device shown as online in the cloud, and nothing is
        // announced.
        if (result != kOk) return;
        corvex::MutexLock<DeviceTable> lk(devices_);
        r->setCloudOnline(false);
        emitStateChanged(c, "cloudOffline", r->cloudId());
      });
    }
  }
}

}  // namespace voda
