// The record of every call received on the cloud interface, in order, read back with the
// control member "getCalls".
//
// A device secret is never kept in the record: the secret argument of "addTopo", "login" and
// "deleteTopo" is replaced by "<known-secret>" when it equals the secret the cloud holds for
// that device, "<other-secret>" when it does not, and stays "" when empty.
#ifndef CLOUD_BRIDGE_CALL_LOG_H
#define CLOUD_BRIDGE_CALL_LOG_H

#include <deque>
#include <string>

#include "corvex/bus.h"
#include "device_secrets.h"

namespace corvex::bridge {

class CallLog {
 public:
  // At most this many calls, holding at most this many bytes of JSON, are kept; the oldest go
  // first (the newest call is always kept).
  static constexpr size_t kMaxCalls = 100000;
  static constexpr size_t kMaxBytes = 64u << 20;

  // Records `call` (member, basic-typed arguments, sender). Arguments of other types are
  // recorded as null.
  void record(const bus::Message& call, const DeviceSecrets& secrets);
  // JSON array of {"member","args","sender"}, oldest first.
  std::string to_json() const;
  void clear() {
    calls_.clear();
    bytes_ = 0;
  }

 private:
  std::deque<std::string> calls_;  // Each entry is one serialised JSON object.
  size_t bytes_ = 0;               // Sum of the entries' sizes.
};

}  // namespace corvex::bridge

#endif
