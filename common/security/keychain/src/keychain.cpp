#include "keychain.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "corvex/bus.h"
#include "corvex/settings.h"

namespace {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;
using corvex::bus::Reader;

std::mutex g_mu;
Connection g_conn;

// A private segment of the caller: created readable and writable by its owner only and marked
// for removal as soon as it is attached (Linux lets the keychain attach a marked segment by its
// identifier), so that it vanishes with the last process that holds it, even one killed in
// the middle of an exchange. Its bytes are wiped before it is let go.
class Segment {
 public:
  explicit Segment(size_t size) : size_(size > 0 ? size : 1) {
    id_ = shmget(IPC_PRIVATE, size_, IPC_CREAT | IPC_EXCL | 0600);
    if (id_ < 0) {
      printf("shm create failed errno: %d\n", errno);
      return;
    }
    void* p = shmat(id_, nullptr, 0);
    if (p == reinterpret_cast<void*>(-1)) {
      printf("shm mmap failed errno %d\n", errno);
      shmctl(id_, IPC_RMID, nullptr);
      id_ = -1;
      return;
    }
    addr_ = static_cast<uint8_t*>(p);
    shmctl(id_, IPC_RMID, nullptr);
    memset(addr_, 0, size_);
  }
  ~Segment() {
    if (!addr_) return;
    explicit_bzero(addr_, size_);
    shmdt(addr_);
  }
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;

  bool ok() const { return addr_ != nullptr; }
  int id() const { return id_; }
  uint8_t* at(size_t off) { return addr_ + off; }

 private:
  size_t size_;
  int id_ = -1;
  uint8_t* addr_ = nullptr;
};

bool exe_path(std::string& out) {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) {
    printf("readlink fail\n");
    return false;
  }
  out.assign(buf, size_t(n));
  // A program replaced on disk while it runs (an update, a rebuild) still owns its items under
  // its path.
  static const std::string kDeleted = " (deleted)";
  if (out.size() > kDeleted.size() &&
      out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    out.resize(out.size() - kDeleted.size());
  return true;
}

bool fits_int32(size_t n) { return n <= size_t(INT32_MAX); }

// Sends `m` on the client connection and reads the leading result code and up to two further
// int32 values of the reply. The lock is held only to take a reference on the connection:
// exchanges of several threads run at the same time (libdbus matches each reply to its call),
// so that the keychain can make their writes durable together.
int exchange(const Message& m, int32_t* second, int32_t* third) {
  DBusConnection* conn = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    if (!g_conn.connected()) {
      printf("please first call kc_init\n");
      return KC_ERR_FAIL;
    }
    conn = dbus_connection_ref(g_conn.get());
  }
  Error err;
  Message reply = Message::adopt(dbus_connection_send_with_reply_and_block(
      conn, m.get(), DBUS_TIMEOUT_USE_DEFAULT, err.get()));
  dbus_connection_unref(conn);
  if (err.is_set() || !reply) {
    printf("dbus error (%s)\n", err.is_set() ? err.message() : "no reply");
    return KC_ERR_FAIL;
  }
  Reader r(reply);
  int32_t result = 0;
  if (!r.next_int32(result)) return KC_ERR_FAIL;
  if (second && !r.next_int32(*second)) return KC_ERR_FAIL;
  if (third && !r.next_int32(*third)) return KC_ERR_FAIL;
  return result;
}

Message new_call(const char* member) {
  Message m = Message::method_call(KC_SERVICE_NAME, KC_SERVICE_PATH, KC_SERVICE_IFACE, member);
  if (!m) printf("new method call failed\n");
  return m;
}

bool connected() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (!g_conn.connected()) {
    printf("please first call kc_init\n");
    return false;
  }
  return true;
}

// kcEncryptData and kcDecryptData share their layout: input, key name, room.
int crypt_exchange(const char* member, const void* data, uint32_t length, const char* name,
                   void* out, uint32_t* out_length) {
  if (!data || length == 0 || !name || !*name || !out_length || (!out && *out_length > 0)) {
    printf("bad null params\n");
    return KC_ERR_BAD_PARAMS;
  }
  const size_t name_len = strlen(name) + 1;
  const size_t room = *out_length;
  const size_t total = size_t(length) + name_len + room;
  if (!fits_int32(total)) return KC_ERR_BAD_PARAMS;

  if (!connected()) return KC_ERR_FAIL;
  Segment seg(total);
  if (!seg.ok()) return KC_ERR_SHM;
  memcpy(seg.at(0), data, length);
  memcpy(seg.at(length), name, name_len);

  Message m = new_call(member);
  if (!m) return KC_ERR_FAIL;
  if (!m.append(int32_t(seg.id()), int32_t(length), int32_t(room))) return KC_ERR_FAIL;
  int32_t produced = 0;
  const int rc = exchange(m, &produced, nullptr);
  if (rc == KC_ERR_SHORT_BUFFER) {
    printf("short buffer need %d\n", produced);
    if (produced > 0) *out_length = uint32_t(produced);
    return rc;
  }
  if (rc != KC_OK) return rc;
  if (produced < 0 || size_t(produced) > room) return KC_ERR_FAIL;
  memcpy(out, seg.at(length + name_len), size_t(produced));
  *out_length = uint32_t(produced);
  return KC_OK;
}

}  // namespace

extern "C" int kc_init(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_conn.connected()) return KC_OK;
  Error err;
  g_conn = Connection::open(err, corvex_bus_address());
  if (!g_conn.connected()) {
    printf("%s(%d) dbus error (%s)\n", __func__, __LINE__,
           err.is_set() ? err.message() : "no connection");
    g_conn.close();
    return KC_ERR_FAIL;
  }
  return KC_OK;
}

extern "C" void kc_deinit(void) {
  std::lock_guard<std::mutex> lock(g_mu);
  g_conn.close();
}

extern "C" int kc_add_item(const char* name, const void* data, uint32_t length, int item_class) {
  if (!name || !*name || !data || length == 0 || item_class < 0 || item_class > KC_CLASS_MAX) {
    printf("bad null params\n");
    return KC_ERR_BAD_PARAMS;
  }
  std::string exe;
  if (!exe_path(exe)) return KC_ERR_FAIL;
  const size_t name_len = strlen(name) + 1;
  const size_t total = exe.size() + 1 + name_len + length;
  if (!fits_int32(total)) return KC_ERR_BAD_PARAMS;

  if (!connected()) return KC_ERR_FAIL;
  Segment seg(total);
  if (!seg.ok()) return KC_ERR_SHM;
  memcpy(seg.at(0), exe.c_str(), exe.size() + 1);
  memcpy(seg.at(exe.size() + 1), name, name_len);
  memcpy(seg.at(exe.size() + 1 + name_len), data, length);

  Message m = new_call(KC_MEMBER_ADD_KEY);
  if (!m) return KC_ERR_FAIL;
  if (!m.append(int32_t(seg.id()), int32_t(item_class), int32_t(length))) return KC_ERR_FAIL;
  return exchange(m, nullptr, nullptr);
}

extern "C" int kc_get_item(const char* name, void* buffer, uint32_t* length, int* item_class) {
  if (!name || !*name || !length || (!buffer && *length > 0)) {
    printf("bad null params\n");
    return KC_ERR_BAD_PARAMS;
  }
  std::string exe;
  if (!exe_path(exe)) return KC_ERR_FAIL;
  const size_t name_len = strlen(name) + 1;
  const size_t room = *length;
  const size_t total = exe.size() + 1 + name_len + room;
  if (!fits_int32(total)) return KC_ERR_BAD_PARAMS;

  if (!connected()) return KC_ERR_FAIL;
  Segment seg(total);
  if (!seg.ok()) return KC_ERR_SHM;
  memcpy(seg.at(0), exe.c_str(), exe.size() + 1);
  memcpy(seg.at(exe.size() + 1), name, name_len);

  Message m = new_call(KC_MEMBER_GET_KEY);
  if (!m) return KC_ERR_FAIL;
  if (!m.append(int32_t(seg.id()), int32_t(room))) return KC_ERR_FAIL;
  int32_t value_len = 0, cls = 0;
  const int rc = exchange(m, &value_len, &cls);
  if (rc == KC_ERR_SHORT_BUFFER) {
    printf("short buffer %d : %d\n", value_len, int(room));
    if (value_len > 0) *length = uint32_t(value_len);
    return rc;
  }
  if (rc != KC_OK) return rc;
  if (value_len < 0 || size_t(value_len) > room) return KC_ERR_FAIL;
  memcpy(buffer, seg.at(exe.size() + 1 + name_len), size_t(value_len));
  *length = uint32_t(value_len);
  if (item_class) *item_class = cls;
  return KC_OK;
}

extern "C" int kc_encrypt_data(const void* data, uint32_t length, const char* name, void* out,
                               uint32_t* out_length) {
  return crypt_exchange(KC_MEMBER_ENCRYPT, data, length, name, out, out_length);
}

extern "C" int kc_decrypt_data(const char* name, const void* data, uint32_t length, void* out,
                               uint32_t* out_length) {
  return crypt_exchange(KC_MEMBER_DECRYPT, data, length, name, out, out_length);
}
