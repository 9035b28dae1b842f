/*
 * Keeps sealed items in a memory index backed by an append-only journal. put_async seals on the
 * caller's thread and queues the result; one writer thread appends all that is queued, syncs once,
 * updates the index and then reports to the callers. get works from the index alone and never
 * touches the disk. open has to succeed before items are stored or read: it loads the key, replays
 * the journal and starts the writer last. queue_mu_ guards the queue and the stop flag, index_mu_
 * the index and live_bytes_.
 */
#include "item_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <future>

#include "corvex/settings.h"

namespace keychain {

namespace {

// Starts every sealed item, and is also part of its associated data, so the tag covers it.
constexpr char kMagic[4] = {'K', 'C', 'I', '1'};
const char* const kKeyFile = "/keychain.key";
const char* const kItemsDir = "/items";
// Shared by the atomic writers, which name their temporary files with it, and carry_over_items,
// which skips files that contain it.
const char* const kTmpMarker = ".tmp.";
constexpr char kJournalMagic[4] = {'K', 'C', 'J', '1'};
// Record: payload length (u32), CRC-32 of the payload (u32), payload = item id length (u32),
// item id, sealed item. No record comes near this size; a larger length is a torn header.
constexpr uint32_t kMaxRecordBytes = 64u << 20;
// The journal is rewritten once it is this large and more than twice its live records.
constexpr off_t kCompactBytes = 4 << 20;

// write() may take only part of the data, so this goes on from where it stopped. On false, part of
// the data may already be in the file.
bool write_all(int fd, const uint8_t* p, size_t len) {
  while (len > 0) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= size_t(n);
  }
  return true;
}

// `missing` is true only when the file does not exist. open() relies on that to tell a new store
// from a key it cannot read.
bool read_file(const std::string& path, Bytes& out, bool& missing) {
  missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    missing = errno == ENOENT;
    return false;
  }
  out.clear();
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  close(fd);
  return true;
}

// A new name made by rename or link is sure to survive a crash only once its folder is synced as
// well.
bool sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Low byte first on any host: 258 is stored as 02 01 00 00.
void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

// `off` moves only on success. If it were past the end, the subtraction would wrap to a large
// number, which the second test catches.
bool get_u32(const Bytes& b, size_t& off, uint32_t& v) {
  if (b.size() - off < 4 || off > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(b[off + size_t(i)]) << (8 * i);
  off += 4;
  return true;
}

// The length comes from the data itself, so it is checked against what is left before anything is
// copied. On failure `off` may already be past the length field.
bool get_text(const Bytes& b, size_t& off, std::string& s) {
  uint32_t n;
  if (!get_u32(b, off, n) || b.size() - off < n) return false;
  s.assign(reinterpret_cast<const char*>(b.data() + off), n);
  off += n;
  return true;
}

// The result is 64 hex digits. The same owner and name give the same id each time, which is how a
// later write replaces an earlier one.
std::string item_id(const std::string& owner, const std::string& name) {
  // The zero cannot occur inside either text, so distinct pairs give distinct inputs.
  return sha256_hex(owner + std::string(1, '\0') + name);
}

uint32_t crc_of(const uint8_t* p, size_t n) {
  return uint32_t(crc32(crc32(0L, Z_NULL, 0), p, uInt(n)));
}

// With a 64-character id and 100 sealed bytes the payload is 4 + 64 + 100 = 168 bytes and the
// record 176. replay() reads the fields back in this order.
void append_record(Bytes& out, const std::string& id, const Bytes& sealed) {
  Bytes payload;
  payload.reserve(4 + id.size() + sealed.size());
  put_u32(payload, uint32_t(id.size()));
  payload.insert(payload.end(), id.begin(), id.end());
  payload.insert(payload.end(), sealed.begin(), sealed.end());
  put_u32(out, uint32_t(payload.size()));
  put_u32(out, crc_of(payload.data(), payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

// The temporary file is in the same folder because rename cannot cross file systems. Syncing it
// before the rename keeps a crash from leaving the final name on half-written content.
bool write_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode) {
  const std::string tmp = path + kTmpMarker + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len) && fsync(fd) == 0;
  // close comes first so that the descriptor is released even after a failed write; an error it
  // reports counts as a failure too.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  // "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
  return sync_dir(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
}

// True does not mean that `path` holds `data`, since an existing file is kept; a caller that needs
// the content has to read it back, as open() does.
bool create_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode) {
  const std::string tmp = path + kTmpMarker + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // link() fails with EEXIST instead of replacing; another writer's file is then kept.
  const bool linked = ok && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  // link() leaves the temporary name in place beside the new one, so it is removed on success as
  // well as on failure.
  unlink(tmp.c_str());
  if (!linked) return false;
  const size_t slash = path.rfind('/');
  return sync_dir(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
}

// The writer exists only if open() succeeded. The flag is set under the lock so that the writer
// cannot miss it between testing its condition and going to sleep. The journal is closed only
// after the writer has ended, as it may still be writing queued items.
ItemStore::~ItemStore() {
  if (writer_.joinable()) {
    {
      std::lock_guard<std::mutex> l(queue_mu_);
      stopping_ = true;
    }
    queue_cv_.notify_all();
    writer_.join();
  }
  if (fd_ >= 0) close(fd_);
}

bool ItemStore::open(const std::string& dir, std::string& why) {
  dir_ = dir;
  if (corvex::make_dirs(dir_, 0700) != 0) {
    why = "cannot create " + dir_ + ": " + strerror(errno);
    return false;
  }
  // Narrows the mode of a folder that already existed.
  chmod(dir_.c_str(), 0700);

  const std::string key_path = dir_ + kKeyFile;
  bool missing = false;
  Bytes key;
  if (!read_file(key_path, key, missing)) {
    if (!missing) {
      why = "cannot read " + key_path + ": " + strerror(errno);
      return false;
    }
    key.assign(kKeySize, 0);
    if (!random_bytes(key.data(), key.size())) {
      why = "no random source for a new key";
      return false;
    }
    // Never replaces a key file that appeared meanwhile: items may already be sealed under it.
    if (!create_file_atomic(key_path, key.data(), key.size(), 0600)) {
      why = "cannot write " + key_path + ": " + strerror(errno);
      return false;
    }
    // Reads back what is on disk: if another process created the file first, its key counts and
    // not the one generated here.
    if (!read_file(key_path, key, missing)) {
      why = "cannot read " + key_path + ": " + strerror(errno);
      return false;
    }
  }
  if (key.size() != kKeySize) {
    why = key_path + " has the wrong size";
    return false;
  }
  master_ = key;
  // The label is part of the key: changing it would make every stored item unreadable.
  item_key_ = derive_key(master_, "keychain item store v1");
  if (item_key_.empty()) {
    why = "key derivation failed";
    return false;
  }
  if (!open_journal(why)) return false;
  // Started last because the steps above use fd_ and the index without locks.
  writer_ = std::thread([this] { writer_loop(); });
  return true;
}

// The order matters: the journal is made complete first, then opened and replayed, and only then
// are the old item files deleted. A crash in between leaves files that the next start removes.
bool ItemStore::open_journal(std::string& why) {
  const std::string path = journal_path();
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      why = "cannot read " + path + ": " + strerror(errno);
      return false;
    }
    // No journal yet: a new store, or one of the earlier layout to carry over.
    if (!carry_over_items(why)) return false;
  }
  fd_ = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    why = "cannot open " + path + ": " + strerror(errno);
    return false;
  }
  if (!replay(why)) return false;
  // Item files left beside a journal were carried over before: the journal is newer.
  const std::string items = dir_ + kItemsDir;
  if (DIR* d = opendir(items.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
    // Succeeds only if the folder is empty; the result is ignored, so leftovers do not stop the
    // start.
    rmdir(items.c_str());
  }
  return true;
}

// Builds the whole journal in memory and writes it in one atomic step. If it fails or is
// interrupted before that, no journal exists and the next start begins again from the untouched
// item files. Without an items folder the result is just the four magic bytes, which is how a new
// store gets its journal.
bool ItemStore::carry_over_items(std::string& why) {
  Bytes journal(kJournalMagic, kJournalMagic + sizeof(kJournalMagic));
  const std::string items = dir_ + kItemsDir;
  if (DIR* d = opendir(items.c_str())) {
    static const std::string kSuffix = ".item";
    while (struct dirent* e = readdir(d)) {
      const std::string file = e->d_name;
      // A temporary file is what a write interrupted before its rename left; the item it was
      // replacing is still whole under its own name.
      if (file.size() <= kSuffix.size() || file.find(kTmpMarker) != std::string::npos ||
          file.compare(file.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
        continue;
      Bytes sealed;
      bool missing = false;
      if (!read_file(items + "/" + file, sealed, missing)) {
        why = "cannot read " + items + "/" + file + ": " + strerror(errno);
        closedir(d);
        return false;
      }
      // The file name without its suffix is the item id, as legacy_item_path builds it.
      append_record(journal, file.substr(0, file.size() - kSuffix.size()), sealed);
    }
    closedir(d);
  }
  if (!write_file_atomic(journal_path(), journal.data(), journal.size(), 0600)) {
    why = "cannot write " + journal_path() + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Scans records from the start and rebuilds the index. `good` is the end of the last whole record,
// while `off` may already be past the header of a bad one, so the file is cut at `good`. For a
// first record with a payload of 168 bytes, `off` goes from 4 to 12 and `good` then becomes 180.
bool ItemStore::replay(std::string& why) {
  Bytes all;
  bool missing = false;
  if (!read_file(journal_path(), all, missing)) {
    why = "cannot read " + journal_path() + ": " + strerror(errno);
    return false;
  }
  size_t good = 0;
  if (all.size() >= sizeof(kJournalMagic) &&
      memcmp(all.data(), kJournalMagic, sizeof(kJournalMagic)) == 0) {
    good = sizeof(kJournalMagic);
    size_t off = good;
    uint32_t len = 0, crc = 0;
    // The order of the tests matters: the length is checked against the limit and the remaining
    // bytes before the checksum reads that many.
    while (get_u32(all, off, len) && get_u32(all, off, crc) && len <= kMaxRecordBytes &&
           all.size() - off >= len && crc_of(all.data() + off, len) == crc) {
      const Bytes payload(all.begin() + long(off), all.begin() + long(off + len));
      size_t p = 0;
      std::string id;
      if (!get_text(payload, p, id)) break;
      // A later record of the same id replaces the earlier one. The old size is taken off first,
      // so live_bytes_ counts only the latest sealed bytes; a new slot counts as zero.
      Bytes& slot = index_[id];
      live_bytes_ -= slot.size();
      slot.assign(payload.begin() + long(p), payload.end());
      live_bytes_ += slot.size();
      off += len;
      good = off;
    }
  }
  if (good < all.size() || good == 0) {
    // The end of the last write a crash interrupted (or a journal whose creation was): never
    // acknowledged, so dropped. Later records are appended after the last whole one.
    if (good == 0) {
      if (pwrite(fd_, kJournalMagic, sizeof(kJournalMagic), 0) != off_t(sizeof(kJournalMagic))) {
        why = "cannot write " + journal_path() + ": " + strerror(errno);
        return false;
      }
      good = sizeof(kJournalMagic);
    }
    if (ftruncate(fd_, off_t(good)) != 0 || fdatasync(fd_) != 0) {
      why = "cannot truncate " + journal_path() + ": " + strerror(errno);
      return false;
    }
  }
  journal_size_ = off_t(good);
  // The journal is not opened for appending, so the position itself decides where the writer's
  // next record goes.
  if (lseek(fd_, journal_size_, SEEK_SET) < 0) {
    why = "cannot seek " + journal_path() + ": " + strerror(errno);
    return false;
  }
  return true;
}

// Runs on the writer thread between batches, so no record can be added while the copy is made. The
// lock is held only while the index is copied, so get() does not wait for the disk.
bool ItemStore::rewrite_journal() {
  Bytes journal(kJournalMagic, kJournalMagic + sizeof(kJournalMagic));
  {
    std::lock_guard<std::mutex> l(index_mu_);
    // Beyond its sealed bytes a record has three 4-byte fields and an id of 64 characters, 76
    // bytes, so 80 per item is enough to avoid regrowth.
    journal.reserve(journal.size() + live_bytes_ + index_.size() * 80);
    for (const auto& kv : index_) append_record(journal, kv.first, kv.second);
  }
  if (!write_file_atomic(journal_path(), journal.data(), journal.size(), 0600)) return false;
  const int fd = ::open(journal_path().c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  if (lseek(fd, off_t(journal.size()), SEEK_SET) < 0) {
    close(fd);
    return false;
  }
  close(fd_);
  fd_ = fd;
  journal_size_ = off_t(journal.size());
  return true;
}

// Holds queue_mu_ except while it works on a batch, so callers can queue more during a sync.
void ItemStore::writer_loop() {
  std::unique_lock<std::mutex> l(queue_mu_);
  for (;;) {
    queue_cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
    // An empty queue here means the store is stopping. Testing the queue rather than the flag
    // makes the writer finish what is queued before it leaves.
    if (queue_.empty()) break;
    std::vector<Pending> batch;
    // Takes everything queued so far; what arrives from now on forms the next batch.
    batch.swap(queue_);
    l.unlock();

    Bytes records;
    for (const Pending& p : batch) append_record(records, p.id, p.sealed);
    // A batch succeeds or fails as a whole. Once broken_ is set nothing more is written and every
    // batch fails.
    bool ok = !broken_ && write_all(fd_, records.data(), records.size()) && fdatasync(fd_) == 0;
    if (ok) {
      journal_size_ += off_t(records.size());
    } else if (!broken_ &&
               (ftruncate(fd_, journal_size_) != 0 || lseek(fd_, journal_size_, SEEK_SET) < 0)) {
      // Records after a part-written one would be dropped at the next start with it: refuse
      // every later write rather than acknowledge one that cannot survive.
      broken_ = true;
    }
    // The index changes after the sync and before the callbacks: get() never returns an item that
    // is not on disk yet, and a caller that was told kOk finds its item. Two writes of one item in
    // a batch are applied in queue order, so the last wins, as in replay().
    if (ok) {
      std::lock_guard<std::mutex> il(index_mu_);
      for (Pending& p : batch) {
        Bytes& slot = index_[p.id];
        live_bytes_ -= slot.size();
        slot = std::move(p.sealed);
        live_bytes_ += slot.size();
      }
    }
    for (Pending& p : batch) p.done(ok ? kOk : kIoError);
    // A 5 MiB journal with 2 MiB of live data is rewritten; with 3 MiB it is not, as 5 is less
    // than 6. live_bytes_ can be read without the lock because only this thread changes it after
    // open().
    if (ok && journal_size_ > kCompactBytes && size_t(journal_size_) > 2 * live_bytes_ &&
        !rewrite_journal()) {
      // The old journal is still whole and open: writing goes on there.
    }
    l.lock();
  }
}

std::string ItemStore::legacy_item_path(const std::string& owner, const std::string& name) const {
  return dir_ + kItemsDir + "/" + item_id(owner, name) + ".item";
}

// The prefix differs from the label of item_key_, so no name can lead to the key that seals the
// items. The same name gives the same key for as long as the master key stays.
Bytes ItemStore::named_key(const std::string& name) const {
  return derive_key(master_, "keychain named key v1:" + name);
}

// The sealed text is class, owner, name and then the data, which has no length because it runs to
// the end. get() takes it apart in this order. An empty result means failure.
Bytes ItemStore::seal_item(const std::string& owner, const std::string& name, int32_t item_class,
                           const uint8_t* data, size_t len) const {
  Bytes plain;
  // Reserving the full size keeps the buffer from being moved as it grows, which would leave plain
  // text in freed memory that wipe() does not reach.
  plain.reserve(16 + owner.size() + name.size() + len);
  put_u32(plain, uint32_t(item_class));
  put_u32(plain, uint32_t(owner.size()));
  plain.insert(plain.end(), owner.begin(), owner.end());
  put_u32(plain, uint32_t(name.size()));
  plain.insert(plain.end(), name.begin(), name.end());
  plain.insert(plain.end(), data, data + len);

  const std::string id = item_id(owner, name);
  // Binds the sealed bytes to their id: a record filed under another item's id fails to open.
  Bytes aad(kMagic, kMagic + sizeof(kMagic));
  aad.insert(aad.end(), id.begin(), id.end());
  Bytes sealed;
  const bool sealed_ok =
      seal(item_key_, aad.data(), aad.size(), plain.data(), plain.size(), sealed);
  wipe(plain);
  if (!sealed_ok) return Bytes();
  Bytes file(kMagic, kMagic + sizeof(kMagic));
  file.insert(file.end(), sealed.begin(), sealed.end());
  return file;
}

void ItemStore::put_async(const std::string& owner, const std::string& name, int32_t item_class,
                          const uint8_t* data, size_t len, Done done) {
  // Sealing here means `data` is no longer needed once the call returns. If it fails, `done` runs
  // at once on the calling thread.
  Bytes sealed = seal_item(owner, name, item_class, data, len);
  if (sealed.empty()) {
    done(kIoError);
    return;
  }
  {
    std::lock_guard<std::mutex> l(queue_mu_);
    queue_.push_back(Pending{item_id(owner, name), std::move(sealed), std::move(done)});
  }
  queue_cv_.notify_one();
}

// Must not be called from a Done callback: that runs on the writer thread, which would then wait
// for itself.
ItemStore::Result ItemStore::put(const std::string& owner, const std::string& name,
                                 int32_t item_class, const uint8_t* data, size_t len) {
  std::promise<Result> outcome;
  std::future<Result> result = outcome.get_future();
  put_async(owner, name, item_class, data, len, [&outcome](Result r) { outcome.set_value(r); });
  return result.get();
}

ItemStore::Result ItemStore::get(const std::string& owner, const std::string& name,
                                 int32_t& item_class, Bytes& data) const {
  const std::string id = item_id(owner, name);
  Bytes file;
  {
    std::lock_guard<std::mutex> l(index_mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return kNotFound;
    // Copied so that decryption runs without holding up the writer.
    file = it->second;
  }
  if (file.size() < sizeof(kMagic) || memcmp(file.data(), kMagic, sizeof(kMagic)) != 0)
    return kCorrupt;
  Bytes aad(kMagic, kMagic + sizeof(kMagic));
  aad.insert(aad.end(), id.begin(), id.end());
  Bytes plain;
  // The qualifier is needed because ItemStore::open hides the cipher function.
  if (!keychain::open(item_key_, aad.data(), aad.size(), file.data() + sizeof(kMagic),
                      file.size() - sizeof(kMagic), plain))
    return kCorrupt;
  size_t off = 0;
  uint32_t cls;
  std::string stored_owner, stored_name;
  if (!get_u32(plain, off, cls) || !get_text(plain, off, stored_owner) ||
      !get_text(plain, off, stored_name) || stored_owner != owner || stored_name != name) {
    wipe(plain);
    return kCorrupt;
  }
  item_class = int32_t(cls);
  // What follows the name is the value, which may be empty.
  data.assign(plain.begin() + long(off), plain.end());
  wipe(plain);
  return kOk;
}

}  // namespace keychain
