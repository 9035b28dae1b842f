// The tag module: name-value tags on devices (keyed by cloud identifier), each device's tags
// stored as one configuration entry "__TAGS_" + cloud identifier, an index from (name, value)
// to devices for "getDeviceByTag", "device_config" tag deployments, and "syncTag", which
// reports every stored tag to the cloud through libupsync.
//
// Contracts beyond the method replies:
//  - The index always follows the tags: a device is listed under exactly the (name, value)
//    pairs it carries with a non-empty value.
//  - A change is kept only once its configuration entry is written; a failed write fails that
//    device (100605) and leaves its tags as they were.
//  - A removed tag stays as an empty value (hidden from every answer) until a sync has
//    reported it; a sync that reports any failure drops none of them.
//  - "syncTag" runs on the module's sync thread with its own connection; the main thread goes
//    on serving and feeding the watchdog, and the answer leaves through the relay.
//
// Threads: handlers run on the main thread; the sync thread reads the stored entries, talks to
// the cloud and, under the tag mutex, drops the removals it reported.
#ifndef DEVICEHUB_TAG_SYSTEM_H
#define DEVICEHUB_TAG_SYSTEM_H

#include <rapidjson/document.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "corvex/bus.h"
#include "corvex/thread_annotations.h"
#include "upsync.h"
#include "voda_module_base.h"

namespace voda {

constexpr const char* kTagKeyPrefix = "__TAGS_";
constexpr size_t kMaxTagsPerDevice = 10;
constexpr size_t kMaxTagNameLength = 32;
constexpr size_t kMaxTagValueLength = 128;
// A pending tag post is sent once it holds more than this many entries.
constexpr size_t kTagPostFlushAbove = 990;

class VodaTagSystem : public VodaModuleBase {
 public:
  using TagDict = std::map<std::string, std::string>;
  // True when the device trinity table knows the cloud identifier.
  using DeviceExists = std::function<bool(const std::string& cloudId)>;

  VodaTagSystem();
  ~VodaTagSystem() override;

  void setDeviceExists(DeviceExists f) { deviceExists_ = std::move(f); }

  // Opens the private connection and the sync thread's, adds the tag filter to `main`, reads
  // the gateway identity, sets up cloud synchronisation and loads the stored tags.
  int initial(corvex::bus::Connection& main) override;
  // Stops the sync thread, shuts cloud synchronisation down, closes the connections.
  int deinitial() override;
  int deployConfig(const std::string& text, std::string* message) override;

  // Answers one tag method; false when `call` is not one.
  bool handleCall(const corvex::bus::Message& call);

  // Loads every "__TAGS_" entry. An entry that is not a JSON object of string values is
  // skipped, and so is each tag that breaks the limits; the others load. 0, or 100000 when
  // the list itself cannot be read.
  int loadTags();

  // Tag validation: 1 to 32 letters or digits; a value of at most 128 characters.
  static bool validTagName(const std::string& name);
  static bool validTagValue(const std::string& value);

  // Snapshots (tests).
  TagDict tagsOf(const std::string& cloudId);

 private:
  struct Failure {
    std::string device;
    int code;
    std::string message;
  };
  using Modifier = int (VodaTagSystem::*)(TagDict& dict, const TagDict& tags, std::string& msg);

  // The rows of the tag members, each answering with one string ("syncTag": later, with
  // its code and message).
  void addRoutes();
  // Runs `handler` and answers with its text; whatever it throws becomes the member's
  // internal-error answer.
  void answer(corvex::bus::Connection& conn, const corvex::bus::Message& call,
              const std::string& member,
              const std::function<std::string(const corvex::bus::Message&)>& handler);
  // Hands "syncTag" to the sync thread, or answers at once while a sync runs.
  void startSync(corvex::bus::Connection& conn, const corvex::bus::Message& call);
  std::string onGetTags();
  std::string onGetDeviceTags(const rapidjson::Value& params);
  std::string onGetDeviceByTag(const rapidjson::Value& params);
  std::string onSetDeviceTags(const rapidjson::Value& params);
  std::string onAppendDeviceTags(const rapidjson::Value& params);
  std::string onRemoveDeviceTags(const rapidjson::Value& params);
  std::string modifyDeviceTags(const rapidjson::Value& params, Modifier modifier);
  int doSetDeviceTagsUnlocked(TagDict& dict, const TagDict& tags, std::string& msg);
  int doAppendDeviceTagsUnlocked(TagDict& dict, const TagDict& tags, std::string& msg);
  int doRemoveDeviceTagsUnlocked(TagDict& dict, const TagDict& tags, std::string& msg);
  // Writes `dict` to the device's entry, then makes it the device's tags and moves the index.
  int commitUnlocked(corvex::bus::Connection& conn, const std::string& cloudId, const TagDict& dict)
      REQUIRES(tagMutex_);
  void reindexUnlocked(const std::string& cloudId, const TagDict& before, const TagDict& after)
      REQUIRES(tagMutex_);

  // Sync, on the sync thread: read the stored tags, report them to the cloud, then drop the
  // removals the cloud was told of (`Reported`: cloud identifier -> tag names).
  struct StoredTags {
    std::string cloudId;
    uint64_t ts = 0;
    TagDict tags;
  };
  using Reported = std::map<std::string, std::set<std::string>>;
  void syncLoop();
  // 0 with "message" set to the sync's outcome, or the code of the step that failed.
  int syncTagHandler(std::string& message);
  // Every stored tag entry with its time stamp. kOk, with no entries and `message` set when
  // there is nothing to sync; 100605 with `message` when the stored list is not usable.
  int readStoredTags(std::vector<StoredTags>& entries, std::string& message);
  static int readStoredEntry(const rapidjson::Value& e, StoredTags& entry, std::string& message);
  // Sends the tags: the gateway's own as device information, every other device's in tag
  // posts. False when any message failed.
  bool reportTags(const std::vector<StoredTags>& entries, Reported& reported);
  bool reportGatewayTags(const StoredTags& e, Reported& reported);
  bool sendToCloud(cloud_sync_handle_t handle, const std::string& request);
  void clearEmptyTagUnlocked(const Reported& reported) REQUIRES(tagMutex_);
  std::string nextId();

  DeviceExists deviceExists_;
  corvex::Mutex tagMutex_;
  std::unordered_map<std::string, TagDict> deviceTags_ GUARDED_BY(tagMutex_);
  std::map<std::string, std::map<std::string, std::set<std::string>>> index_ GUARDED_BY(tagMutex_);

  std::string gatewayProductKey_;
  std::string gatewayDeviceName_;
  bool cloudSync_ = false;
  cloud_sync_handle_t postHandle_ = nullptr;
  cloud_sync_handle_t updateHandle_ = nullptr;
  cloud_sync_handle_t deleteHandle_ = nullptr;
  uint64_t messageCounter_ = 0;

  // The sync thread, its connection and the one call it answers.
  corvex::bus::Connection syncConn_;
  std::thread syncThread_;
  corvex::Mutex syncMutex_;
  // Waits on syncMutex_ itself, so that the analysis sees the mutex the flags are read under.
  std::condition_variable_any syncCv_;
  bool syncing_ GUARDED_BY(syncMutex_) = false;  // the sync flag
  bool syncStop_ GUARDED_BY(syncMutex_) = false;
  // Read by the sync thread between cloud messages, so that a stop does not wait out a sync.
  std::atomic<bool> stopping_{false};
  corvex::bus::Message syncCall_ GUARDED_BY(syncMutex_);
  bool filterInstalled_ = false;
  corvex::bus::Router router_;
};

}  // namespace voda

#endif
