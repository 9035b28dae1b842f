// Feeds the keychain's parsers of outside input with arbitrary bytes: a caller's segment (owner
// path, item name and the room after them, read as the item requests read it) and the journal
// it reads back at start (where a crash or a tampered disk can leave anything).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "item_store.h"
#include "keychain_protocol.h"
#include "peer.h"

namespace {

void segment_request(const uint8_t* data, size_t size) {
  const int id = shmget(IPC_PRIVATE, size > 0 ? size : 1, IPC_CREAT | 0600);
  if (id < 0) return;
  void* p = shmat(id, nullptr, 0);
  shmctl(id, IPC_RMID, nullptr);
  if (p == reinterpret_cast<void*>(-1)) return;
  memcpy(p, data, size);
  shmdt(p);
  keychain::Peer me;
  me.pid = getpid();
  me.uid = getuid();
  keychain::PeerSegment seg;
  if (seg.attach(id, me) != KC_OK) return;
  size_t off = 0;
  std::string owner, name;
  if (seg.read_text(off, KC_MAX_PATH, owner) && seg.read_text(off, KC_MAX_NAME, name)) {
    const size_t room = size > 0 ? data[0] : 0;
    if (seg.fits(off, room) && room > 0) memset(seg.data() + off, 0, room);
  }
}

void journal(const uint8_t* data, size_t size) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/keychain-fuzz.XXXXXX";
    std::string d = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::ofstream(d + "/keychain.key", std::ios::binary) << std::string(32, '\x2a');
    // The folder goes with the fuzzing run.
    static std::string folder;
    folder = d;
    atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    });
    return d;
  }();
  {
    std::ofstream f(dir + "/journal", std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  keychain::ItemStore store;
  std::string why;
  if (!store.open(dir, why)) return;
  int32_t cls = 0;
  keychain::Bytes value;
  store.get("/usr/bin/datastore", "_datastore_prefix___VODA_DEVICE_TRINITY", cls, value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) {
    segment_request(data + 1, size - 1);
  } else {
    journal(data + 1, size - 1);
  }
  return 0;
}
