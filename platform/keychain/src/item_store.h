// The keychain's items on disk, each encrypted and authenticated under a key derived from the
// master key file and bound to its owner executable path and item name.
//
// Folder layout: <dir>/keychain.key (32 random bytes, mode 0600, created on first start) and
// <dir>/journal, an append-only log of item records. A write is acknowledged only after its
// record is on disk; writes that arrive while a disk sync runs are written and synced together
// by the next one (group commit), so each sync serves every writer that waited for it. A record
// carries its length and a checksum: a record cut short by a crash (the only kind a crash can
// leave, at the end) is detected and dropped at start. The journal is rewritten with only the
// latest record of each item once it has grown well past them.
//
// Stores of the earlier layout (<dir>/items/<sha-256 of owner and name>.item, one sealed file
// per item) are carried over into a journal on first start, their sealed bytes unchanged.
#ifndef KEYCHAIN_ITEM_STORE_H
#define KEYCHAIN_ITEM_STORE_H

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cipher.h"

namespace keychain {

class ItemStore {
 public:
  // Result codes of the store (the service maps them to keychain codes).
  enum Result { kOk = 0, kNotFound, kIoError, kCorrupt };

  ItemStore() = default;
  // Writes still queued are finished (and their `done` run) first.
  ~ItemStore();
  ItemStore(const ItemStore&) = delete;
  ItemStore& operator=(const ItemStore&) = delete;

  // Opens (creating) the folder, the master key and the journal, carrying over a store of the
  // earlier layout. A key file that exists but cannot be read or has the wrong size is an
  // error: a new key would make every stored item unreadable. Call once.
  bool open(const std::string& dir, std::string& why);

  // Runs on the store's writer thread once the write is durable (kOk) or has failed.
  using Done = std::function<void(Result)>;
  // Seals the item at once and queues it for the next disk sync. The data is copied.
  void put_async(const std::string& owner, const std::string& name, int32_t item_class,
                 const uint8_t* data, size_t len, Done done);
  // put_async and wait for the outcome.
  Result put(const std::string& owner, const std::string& name, int32_t item_class,
             const uint8_t* data, size_t len);
  // Sees every write that has been acknowledged.
  Result get(const std::string& owner, const std::string& name, int32_t& item_class,
             Bytes& data) const;

  // The per-name key of kcEncryptData / kcDecryptData.
  Bytes named_key(const std::string& name) const;

  std::string journal_path() const { return dir_ + "/journal"; }
  // Where the earlier layout kept an item (for tests of the carry-over).
  std::string legacy_item_path(const std::string& owner, const std::string& name) const;
  // Seals an item the way both layouts store it (for tests of the carry-over).
  Bytes seal_item(const std::string& owner, const std::string& name, int32_t item_class,
                  const uint8_t* data, size_t len) const;

 private:
  struct Pending {
    std::string id;
    Bytes sealed;
    Done done;
  };

  bool open_journal(std::string& why);
  bool carry_over_items(std::string& why);
  bool replay(std::string& why);
  bool rewrite_journal();
  void writer_loop();

  std::string dir_;
  Bytes master_;
  Bytes item_key_;

  // Latest sealed record of every item that is on disk, by item id.
  mutable std::mutex index_mu_;
  std::unordered_map<std::string, Bytes> index_;
  size_t live_bytes_ = 0;

  // Owned by the writer thread once it runs.
  int fd_ = -1;
  off_t journal_size_ = 0;
  bool broken_ = false;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::vector<Pending> queue_;
  bool stopping_ = false;
  std::thread writer_;
};

// Writes `data` to `path` atomically: temporary file beside it, fsync, rename, fsync folder.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode);

// Creates `path` with `data` unless it exists (then keeps the existing file and returns true).
bool create_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode);

}  // namespace keychain

#endif
