// Values of the data manager, kept by the keychain under "_datastore_prefix_" + key, item
// class 3. Used from the bus thread only; the state is also read by the main thread to delay
// shutdown while a keychain access runs.
#ifndef MARUVO_DATASTORE_DATA_FILE_MANAGER_H
#define MARUVO_DATASTORE_DATA_FILE_MANAGER_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

namespace Maruvo {
namespace Iot {
namespace Datastore {

class CDataFileManager {
 public:
  enum State { kIdle = 0, kReading = 1, kWriting = 2 };
  static constexpr const char* kPrefix = "_datastore_prefix_";
  static constexpr size_t kMaxNameLength = 256;

  // Item name of a key; false when prefix and key exceed 256 characters.
  static bool item_name(const std::string& key, std::string& name);

  // Reads the value of `key`. On true, `data` holds its bytes (at least one).
  bool read_file(const std::string& key, std::vector<uint8_t>& data);
  // Stores `length` (> 0) bytes under `key`.
  bool save_file(const std::string& key, const uint8_t* data, uint32_t length);

  bool busy() const { return state_.load() != kIdle; }

 private:
  std::atomic<int> state_{kIdle};
};

}  // namespace Datastore
}  // namespace Iot
}  // namespace Maruvo

#endif
