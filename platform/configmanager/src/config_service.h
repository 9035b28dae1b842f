// The configuration service "iot.dmp.configmanager" (object path "/iot/dmp/configmanager",
// same interface). Every reply begins with an `i` result code; values follow only on 0.
//
// Codes: 0 success; 100001 bad arguments (wrong layout or types, empty or over-long key,
// value over kMaxValueBytes, invalid pattern, subscriber name or flag); 100101 no such key;
// 100000 the storage failed.
//
// Besides the members its clients call, it emits "notifyConfigResult" (subscriber `s`,
// key `s`, code `i`) once the answer to each "notify_config" it sent is known, so that
// operators and tests can see what subscribers answered.
#ifndef CONFIGMANAGER_CONFIG_SERVICE_H
#define CONFIGMANAGER_CONFIG_SERVICE_H

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "config_store.h"
#include "corvex/bus.h"
#include "corvex/codes.h"
#include "corvex/service.h"
#include "notifier.h"

namespace configmanager {

constexpr int32_t kCodeOk = corvex::kOk;
constexpr int32_t kCodeInternal = corvex::kErrInternal;
constexpr int32_t kCodeInvalid = corvex::kErrInvalidParam;
constexpr int32_t kCodeNoSuchKey = 100101;

constexpr size_t kMaxKeyBytes = 1024;
constexpr size_t kMaxPatternBytes = 1024;
constexpr size_t kMaxValueBytes = 512 * 1024;

struct Options {
  std::string db_path;           // default: <run dir>/config-manager/config.db
  int notify_timeout_ms = 5000;  // how long a subscriber has to answer
};

// Reads "--db PATH" and "--notify-timeout-ms N". Returns 0, or -1 on an unknown or bad option.
int parse_options(int argc, char** argv, Options& out);

class ConfigService {
 public:
  explicit ConfigService(Options options);
  ~ConfigService();
  // Opens the store, joins the bus, claims the name and serves until SIGINT or SIGTERM.
  // Returns the process exit status.
  int run();

 private:
  void add_handlers();
  void on_outcome(const NotifyOutcome& outcome);
  void set_entry(const corvex::bus::Message& call, const std::string& key, const std::string& value,
                 uint64_t ts);
  void answer_batch(const corvex::bus::Message& call, bool with_ts);

  Options options_;
  corvex::bus::Service bus_;
  corvex::bus::Router router_;
  ConfigStore store_;
  std::unique_ptr<Notifier> notifier_;
};

}  // namespace configmanager

#endif
