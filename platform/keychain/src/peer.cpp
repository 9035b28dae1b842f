/*
 * Turns the sender name on a bus message into a process id, a user id and an executable path, and
 * attaches shared memory only when it matches that process and user. PeerCache::lookup() asks the
 * bus daemon through peer_of(), reads /proc through exe_of() and remembers the result;
 * on_message() must be fed the bus signals so that the entries of departed names go. The Peer that
 * comes out is what PeerSegment::attach() checks a segment against, and read_text() then steps
 * through the texts in it.
 */
#include "peer.h"

#include <limits.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include "keychain_protocol.h"

namespace keychain {

using corvex::bus::Error;
using corvex::bus::Message;

bool peer_of(corvex::bus::Connection& conn, const std::string& sender, Peer& out) {
  if (sender.empty()) return false;
  Message m = Message::method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                   "GetConnectionCredentials");
  if (!m || !m.append(sender)) return false;
  Error err;
  Message reply = conn.call(m, 2000, err);
  if (!reply || err.is_set()) return false;

  DBusMessageIter it, dict;
  if (!dbus_message_iter_init(reply.get(), &it) ||
      dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY)
    return false;
  dbus_message_iter_recurse(&it, &dict);
  // The dictionary may hold other keys, in any order, so the loop picks out the two it needs and
  // skips the rest. When only one of them is found, `out` is already partly filled although the
  // answer is false; lookup() therefore passes a scratch Peer.
  bool have_pid = false, have_uid = false;
  while (dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY) {
    DBusMessageIter entry, variant;
    dbus_message_iter_recurse(&dict, &entry);
    const char* key = nullptr;
    if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
      dbus_message_iter_get_basic(&entry, &key);
      dbus_message_iter_next(&entry);
      if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&entry, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_UINT32) {
          dbus_uint32_t v = 0;
          dbus_message_iter_get_basic(&variant, &v);
          if (strcmp(key, "ProcessID") == 0) {
            out.pid = pid_t(v);
            have_pid = true;
          } else if (strcmp(key, "UnixUserID") == 0) {
            out.uid = uid_t(v);
            have_uid = true;
          }
        }
      }
    }
    dbus_message_iter_next(&dict);
  }
  return have_pid && have_uid;
}

std::string exe_of(pid_t pid) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/%d/exe", int(pid));
  char buf[PATH_MAX];
  // readlink() adds no terminating zero, so the text is built from n. A failure gives -1 and with
  // it the empty path that lookup() refuses.
  ssize_t n = readlink(link, buf, sizeof(buf) - 1);
  std::string exe = n > 0 ? std::string(buf, size_t(n)) : std::string();
  // A program replaced on disk while it runs keeps its path as the owner of its items.
  static const std::string kDeleted = " (deleted)";
  // "/usr/bin/datastore (deleted)" has 28 characters and is cut to the first 18.
  if (exe.size() > kDeleted.size() &&
      exe.compare(exe.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

namespace {

// Far more callers than a gateway has at once; a cache this full has missed departures (a
// signal lost to a full queue) and starts afresh rather than grow.
constexpr size_t kMaxPeers = 4096;

}  // namespace

const char* PeerCache::match_rule() {
  return "type='signal',sender='org.freedesktop.DBus',interface='org.freedesktop.DBus',"
         "member='NameOwnerChanged'";
}

bool PeerCache::lookup(corvex::bus::Connection& conn, const std::string& sender, Peer& out) {
  auto it = peers_.find(sender);
  if (it != peers_.end()) {
    out = it->second;
    return true;
  }
  Peer p;
  // Counted before the answer is known, so failed questions count too. They are not stored, and
  // the same name is asked again next time.
  ++asked_;
  if (!peer_of(conn, sender, p)) return false;
  p.exe = exe_of(p.pid);
  if (p.exe.empty()) return false;
  if (peers_.size() >= kMaxPeers) peers_.clear();
  // Only unique names are kept: a well-known name can change hands.
  if (!sender.empty() && sender[0] == ':') peers_[sender] = p;
  out = p;
  return true;
}

bool PeerCache::on_message(const corvex::bus::Message& m) {
  if (m.type() != DBUS_MESSAGE_TYPE_SIGNAL || m.member() != "NameOwnerChanged" ||
      m.sender() != DBUS_SERVICE_DBUS)
    return false;
  corvex::bus::Reader r(m);
  std::string name, old_owner, new_owner;
  // An empty new owner means the name has left the bus. Other ownership changes leave the cache
  // alone but still return true.
  if (r.next_string(name) && r.next_string(old_owner) && r.next_string(new_owner) &&
      new_owner.empty())
    peers_.erase(name);
  return true;
}

PeerSegment::~PeerSegment() {
  if (addr_) shmdt(addr_);
}

int PeerSegment::attach(int id, const Peer& peer) {
  struct shmid_ds ds;
  if (id < 0 || shmctl(id, IPC_STAT, &ds) != 0) return KC_ERR_SHM;
  // The creator's pid and user stay as they were at creation, while shm_perm.uid can be changed
  // with IPC_SET, so the present owner is compared as well.
  if (ds.shm_cpid != peer.pid || ds.shm_perm.cuid != peer.uid || ds.shm_perm.uid != peer.uid)
    return KC_ERR_ACCESS;
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) return KC_ERR_SHM;
  addr_ = static_cast<uint8_t*>(p);
  size_ = ds.shm_segsz;
  return KC_OK;
}

bool PeerSegment::read_text(size_t& off, size_t max, std::string& out) const {
  if (off >= size_) return false;
  // The extra byte is for the zero: with max = 4, "abcd" and its zero at index 4 pass, while a
  // fifth character fails. A failed read leaves `off` and `out` as they were.
  const size_t limit = std::min(size_ - off, max + 1);
  const void* zero = memchr(addr_ + off, 0, limit);
  if (!zero) return false;
  const size_t len = size_t(static_cast<const uint8_t*>(zero) - (addr_ + off));
  out.assign(reinterpret_cast<const char*>(addr_ + off), len);
  off += len + 1;
  return true;
}

}  // namespace keychain
