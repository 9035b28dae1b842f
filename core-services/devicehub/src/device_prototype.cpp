/*
 * Creates, copies and destroys device records, logging each step with a running number from two
 * process-wide counters.
 */
#include "device_prototype.h"

#include <atomic>

#include "slog_macros.h"

namespace voda {

namespace {
// Atomic, because records can be created and released on different threads.
std::atomic<unsigned> g_created{0};
std::atomic<unsigned> g_destroyed{0};
}  // namespace

VodaDevicePrototype::VodaDevicePrototype() {
  SLOG_DEBUG("Created DevicePrototype, id=%u", g_created.fetch_add(1));
}

// Fields are copied by name: one added to the class must be added here too, or copies get its
// default.
VodaDevicePrototype::VodaDevicePrototype(const VodaDevicePrototype& o)
    : onlineState(o.onlineState),
      productKey(o.productKey),
      localId(o.localId),
      deviceName(o.deviceName),
      deviceSecret(o.deviceSecret),
      driverName(o.driverName),
      authorized(o.authorized),
      activation(o.activation),
      isLocal(o.isLocal),
      lastSeenEpoch(o.lastSeenEpoch) {
  SLOG_DEBUG("Created DevicePrototype, id=%u", g_created.fetch_add(1));
}

VodaDevicePrototype::~VodaDevicePrototype() {
  // idx counts destructions; it is not the id logged at creation.
  SLOG_DEBUG("Destroying Device: %s_%s [ %s ], idx=%u", productKey.c_str(), deviceName.c_str(),
             localId.c_str(), g_destroyed.fetch_add(1));
}

}  // namespace voda
