// The keychain's items on disk: one file per (owner executable path, item name), encrypted and
// authenticated under a key derived from the master key file.
//
// Folder layout: <dir>/keychain.key (32 random bytes, mode 0600, created on first start) and
// <dir>/items/<sha-256 of owner and name>.item. Every file is written whole to a temporary
// file, synced, renamed over the old one and the folder synced, so a crash at any moment leaves
// either the old or the new item, never a broken one, and an acknowledged put survives.
#ifndef KEYCHAIN_ITEM_STORE_H
#define KEYCHAIN_ITEM_STORE_H

#include <stdint.h>

#include <string>

#include "cipher.h"

namespace keychain {

class ItemStore {
 public:
  // Result codes of the store (the service maps them to keychain codes).
  enum Result { kOk = 0, kNotFound, kIoError, kCorrupt };

  // Opens (creating) the folder and the master key. A key file that exists but cannot be read
  // or has the wrong size is an error: a new key would make every stored item unreadable.
  // Leftover temporary files of an interrupted write are removed.
  bool open(const std::string& dir, std::string& why);

  Result put(const std::string& owner, const std::string& name, int32_t item_class,
             const uint8_t* data, size_t len);
  Result get(const std::string& owner, const std::string& name, int32_t& item_class,
             Bytes& data) const;

  // The per-name key of kcEncryptData / kcDecryptData.
  Bytes named_key(const std::string& name) const;

  // File of an item (for tests).
  std::string item_path(const std::string& owner, const std::string& name) const;

 private:
  std::string dir_;
  Bytes master_;
  Bytes item_key_;
};

// Writes `data` to `path` atomically: temporary file beside it, fsync, rename, fsync folder.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode);

// Creates `path` with `data` unless it exists (then keeps the existing file and returns true).
bool create_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode);

}  // namespace keychain

#endif
