/*
 * Turns a caller's key into a prefixed keychain item name and reads or stores that item's bytes
 * through the keychain client. Reading takes two calls, one for the size and one for the bytes,
 * while storing takes one. Both mark the shared atomic state for as long as they run, which is
 * what busy() reports to a shutdown in progress.
 */
#include "data_file_manager.h"

#include <algorithm>
#include <new>

#include "keychain.h"
#include "slog_macros.h"

namespace Maruvo {
namespace Iot {
namespace Datastore {

namespace {
constexpr int kItemClass = 3;

// Sets the state for the lifetime of one keychain access.
class StateScope {
 public:
  StateScope(std::atomic<int>& state, int value) : state_(state) { state_ = value; }
  ~StateScope() { state_ = CDataFileManager::kIdle; }

 private:
  std::atomic<int>& state_;
};
}  // namespace

bool CDataFileManager::item_name(const std::string& key, std::string& name) {
  name = std::string(kPrefix) + key;
  // The prefix takes 18 of the 256 bytes, so a key of 238 bytes passes and one of 239 is refused
  // before any keychain call.
  return name.size() <= kMaxNameLength;
}

bool CDataFileManager::read_file(const std::string& key, std::vector<uint8_t>& data) {
  StateScope scope(state_, kReading);
  std::string name;
  if (!item_name(key, name)) return false;

  uint32_t key_sec_len = 0;
  int item_class = 0;
  int ret = kc_get_item(name.c_str(), nullptr, &key_sec_len, &item_class);
  // With no buffer given, "too short" plus a length is the answer that means the item exists.
  if (ret != KC_ERR_SHORT_BUFFER || key_sec_len == 0) {
    SLOG_ERROR("read_file, kc_get_item key:%s, ret:%x, key_sec_len:%d.", key.c_str(), ret,
               int(key_sec_len));
    return false;
  }
  std::vector<uint8_t> buffer;
  try {
    buffer.resize(key_sec_len);
  } catch (const std::bad_alloc&) {
    SLOG_ERROR("read_file, new key_sec_len:%d.", int(key_sec_len));
    return false;
  }
  ret = kc_get_item(name.c_str(), buffer.data(), &key_sec_len, &item_class);
  if (ret != KC_OK || key_sec_len == 0) {
    SLOG_ERROR("read_file, kc_get_item key:%s, ret:%d, key_sec_len:%d.", key.c_str(), ret,
               int(key_sec_len));
    return false;
  }
  // The second read may report fewer bytes than the first announced.
  buffer.resize(std::min<size_t>(buffer.size(), key_sec_len));
  // The caller's vector is touched only on success, so after a failure handle_get() still holds an
  // empty value and replies with the code alone.
  data = std::move(buffer);
  return true;
}

bool CDataFileManager::save_file(const std::string& key, const uint8_t* data, uint32_t length) {
  StateScope scope(state_, kWriting);
  std::string name;
  if (!item_name(key, name)) return false;
  const int ret = kc_add_item(name.c_str(), data, length, kItemClass);
  if (ret != KC_OK) {
    SLOG_ERROR("save_file, kc_add_item key:%s, count:%d, ret:%d.", key.c_str(), int(length), ret);
    return false;
  }
  return true;
}

}  // namespace Datastore
}  // namespace Iot
}  // namespace Maruvo
