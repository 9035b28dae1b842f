#include "item_store.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "corvex/settings.h"

namespace keychain {

namespace {

constexpr char kMagic[4] = {'K', 'C', 'I', '1'};
const char* const kKeyFile = "/keychain.key";
const char* const kItemsDir = "/items";
const char* const kTmpMarker = ".tmp.";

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

bool sync_dir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

void put_u32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

bool get_u32(const Bytes& b, size_t& off, uint32_t& v) {
  if (b.size() - off < 4 || off > b.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(b[off + size_t(i)]) << (8 * i);
  off += 4;
  return true;
}

bool get_text(const Bytes& b, size_t& off, std::string& s) {
  uint32_t n;
  if (!get_u32(b, off, n) || b.size() - off < n) return false;
  s.assign(reinterpret_cast<const char*>(b.data() + off), n);
  off += n;
  return true;
}

std::string item_id(const std::string& owner, const std::string& name) {
  // The zero cannot occur inside either text, so distinct pairs give distinct inputs.
  return sha256_hex(owner + std::string(1, '\0') + name);
}

}  // namespace

bool write_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode) {
  const std::string tmp = path + kTmpMarker + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  const size_t slash = path.rfind('/');
  return sync_dir(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
}

bool create_file_atomic(const std::string& path, const uint8_t* data, size_t len, mode_t mode) {
  const std::string tmp = path + kTmpMarker + std::to_string(getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = write_all(fd, data, len) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  // link() fails with EEXIST instead of replacing; another writer's file is then kept.
  const bool linked = ok && (link(tmp.c_str(), path.c_str()) == 0 || errno == EEXIST);
  unlink(tmp.c_str());
  if (!linked) return false;
  const size_t slash = path.rfind('/');
  return sync_dir(slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash));
}

bool ItemStore::open(const std::string& dir, std::string& why) {
  dir_ = dir;
  if (corvex::make_dirs(dir_ + kItemsDir, 0700) != 0) {
    why = "cannot create " + dir_ + kItemsDir + ": " + strerror(errno);
    return false;
  }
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
  item_key_ = derive_key(master_, "keychain item store v1");
  if (item_key_.empty()) {
    why = "key derivation failed";
    return false;
  }

  // A temporary file is what a write interrupted before its rename left; the item it was
  // replacing is still whole under its own name.
  const std::string items = dir_ + kItemsDir;
  if (DIR* d = opendir(items.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (strstr(e->d_name, kTmpMarker)) unlinkat(dirfd(d), e->d_name, 0);
    }
    closedir(d);
  }
  return true;
}

std::string ItemStore::item_path(const std::string& owner, const std::string& name) const {
  return dir_ + kItemsDir + "/" + item_id(owner, name) + ".item";
}

Bytes ItemStore::named_key(const std::string& name) const {
  return derive_key(master_, "keychain named key v1:" + name);
}

ItemStore::Result ItemStore::put(const std::string& owner, const std::string& name,
                                 int32_t item_class, const uint8_t* data, size_t len) {
  Bytes plain;
  plain.reserve(16 + owner.size() + name.size() + len);
  put_u32(plain, uint32_t(item_class));
  put_u32(plain, uint32_t(owner.size()));
  plain.insert(plain.end(), owner.begin(), owner.end());
  put_u32(plain, uint32_t(name.size()));
  plain.insert(plain.end(), name.begin(), name.end());
  plain.insert(plain.end(), data, data + len);

  const std::string id = item_id(owner, name);
  Bytes aad(kMagic, kMagic + sizeof(kMagic));
  aad.insert(aad.end(), id.begin(), id.end());
  Bytes sealed;
  const bool sealed_ok =
      seal(item_key_, aad.data(), aad.size(), plain.data(), plain.size(), sealed);
  wipe(plain);
  if (!sealed_ok) return kIoError;
  Bytes file(kMagic, kMagic + sizeof(kMagic));
  file.insert(file.end(), sealed.begin(), sealed.end());
  return write_file_atomic(item_path(owner, name), file.data(), file.size(), 0600) ? kOk : kIoError;
}

ItemStore::Result ItemStore::get(const std::string& owner, const std::string& name,
                                 int32_t& item_class, Bytes& data) const {
  bool missing = false;
  Bytes file;
  if (!read_file(item_path(owner, name), file, missing)) return missing ? kNotFound : kIoError;
  if (file.size() < sizeof(kMagic) || memcmp(file.data(), kMagic, sizeof(kMagic)) != 0)
    return kCorrupt;
  const std::string id = item_id(owner, name);
  Bytes aad(kMagic, kMagic + sizeof(kMagic));
  aad.insert(aad.end(), id.begin(), id.end());
  Bytes plain;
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
  data.assign(plain.begin() + long(off), plain.end());
  wipe(plain);
  return kOk;
}

}  // namespace keychain
