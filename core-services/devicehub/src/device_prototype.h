// One device record. Records are always held through shared pointers, so that a queued cloud
// job keeps its record alive after the record leaves the tables.
//
// Concurrency: the main thread changes records under the registration module's device-table
// mutex; cloud-job callbacks on the worker thread take the same mutex before they touch one.
#ifndef DEVICEHUB_DEVICE_PROTOTYPE_H
#define DEVICEHUB_DEVICE_PROTOTYPE_H

#include <stdint.h>

#include <memory>
#include <string>

namespace voda {

constexpr uint32_t kLocalOnline = 0x1;
constexpr uint32_t kCloudOnline = 0x2;
constexpr uint32_t kLoginRequested = 0x100;

class VodaDevicePrototype {
 public:
  VodaDevicePrototype();
  ~VodaDevicePrototype();
  // A copy is a new record (it logs its own creation and destruction).
  VodaDevicePrototype(const VodaDevicePrototype& o);
  VodaDevicePrototype& operator=(const VodaDevicePrototype&) = delete;

  bool localOnline() const { return onlineState & kLocalOnline; }
  bool cloudOnline() const { return onlineState & kCloudOnline; }
  void setLocalOnline(bool on) { setBit(kLocalOnline, on); }
  // Going online in the cloud also marks the device activated.
  void setCloudOnline(bool on) {
    setBit(kCloudOnline, on);
    if (on) activation = 1;
  }
  void setLoginRequested(bool on) { setBit(kLoginRequested, on); }
  std::string cloudId() const { return productKey + "_" + deviceName; }
  std::string localKey() const { return productKey + "_" + localId; }

  uint32_t onlineState = 0;
  std::string productKey;
  std::string localId;
  std::string deviceName;
  std::string deviceSecret;
  std::string driverName;
  int32_t authorized = 0;
  int32_t activation = 0;
  int32_t isLocal = 0;
  int64_t lastSeenEpoch = 0;

 private:
  void setBit(uint32_t bit, bool on) {
    onlineState = on ? (onlineState | bit) : (onlineState & ~bit);
  }
};

using DevicePtr = std::shared_ptr<VodaDevicePrototype>;

}  // namespace voda

#endif
