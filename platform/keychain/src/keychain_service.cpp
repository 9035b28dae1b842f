/*
 * Answers the keychain's bus requests. Messages carry only integers: texts and data are in a
 * shared memory segment whose id the caller sends, and results are written back into it. Each
 * handler checks its integers, looks up the caller, attaches the segment and replies with a result
 * code first. Get and crypt requests are answered before the handler returns, an accepted add
 * later from the store's writer thread. run() ties it together: join the bus, open the store, add
 * the routes, serve.
 */
#include "keychain_service.h"

#include <string.h>

#include "keychain_protocol.h"
#include "peer.h"
#include "slog_macros.h"

namespace keychain {

using corvex::bus::Connection;
using corvex::bus::Error;
using corvex::bus::Message;
using corvex::bus::Reader;

namespace {

// Sends a reply made of int32 values.
template <typename... Ints>
void reply_ints(Connection& conn, const Message& call, Ints... values) {
  // The cast gives each value the same int32 type in the message, whatever type the caller passed.
  conn.reply(call, int32_t(values)...);
}

// Reads the executable path and item name at the start of an item segment and checks that the
// path is the calling process's own program: items belong to the program that stored them.
int read_owner(PeerSegment& seg, const Peer& peer, size_t& off, std::string& owner,
               std::string& name) {
  // On success `off` is just past the name, where the item data or the room for it begins.
  off = 0;
  if (!seg.read_text(off, KC_MAX_PATH, owner) || !seg.read_text(off, KC_MAX_NAME, name) ||
      owner.empty() || name.empty())
    return KC_ERR_BAD_PARAMS;
  // The path in the segment is only the caller's claim; peer.exe comes from the peer lookup.
  if (peer.exe != owner) return KC_ERR_ACCESS;
  return KC_OK;
}

// There is no default case, so a compiler can warn when a new Result is not handled.
int store_code(ItemStore::Result r) {
  switch (r) {
    case ItemStore::kOk:
      return KC_OK;
    case ItemStore::kNotFound:
      return KC_ERR_NOT_FOUND;
    case ItemStore::kCorrupt:
      return KC_ERR_CRYPTO;
    case ItemStore::kIoError:
      break;
  }
  return KC_ERR_STORAGE;
}

}  // namespace

// The lookup comes first because attach() needs to know whose segment it should be.
int KeychainService::open_segment(Connection& conn, const Message& call, int32_t shm_id, Peer& peer,
                                  PeerSegment& seg) {
  if (!peers_.lookup(conn, call.sender(), peer)) return KC_ERR_ACCESS;
  return seg.attach(shm_id, peer);
}

// Common start of add and get. `room` is the size of the part after the name: the data to store
// for an add, the space for the answer for a get. It has to fit in the segment before a handler
// touches that part. On an error the owner and name may still be empty.
int KeychainService::open_item_request(Connection& conn, const Message& call, int32_t shm_id,
                                       size_t room, Peer& peer, PeerSegment& seg, size_t& off,
                                       std::string& owner, std::string& name) {
  int rc = open_segment(conn, call, shm_id, peer, seg);
  if (rc == KC_OK) rc = read_owner(seg, peer, off, owner, name);
  if (rc == KC_OK && !seg.fits(off, room)) rc = KC_ERR_BAD_PARAMS;
  return rc;
}

void KeychainService::handle_add(Connection& conn, const Message& call) {
  Reader args(call);
  int32_t shm_id = -1, item_class = -1, data_len = -1;
  // The length is checked while still signed; a negative one would turn into a huge size in the
  // casts below.
  if (!args.next_int32(shm_id) || !args.next_int32(item_class) || !args.next_int32(data_len) ||
      item_class < 0 || item_class > KC_CLASS_MAX || data_len <= 0 || data_len > KC_MAX_DATA) {
    reply_ints(conn, call, KC_ERR_BAD_PARAMS);
    return;
  }
  Peer peer;
  PeerSegment seg;
  size_t off = 0;
  std::string owner, name;
  int rc = open_item_request(conn, call, shm_id, size_t(data_len), peer, seg, off, owner, name);
  if (rc != KC_OK) {
    SLOG(3, "kcAddKey owner:%s, item:%s, class:%d, ret:%d.", owner.c_str(), name.c_str(),
         item_class, rc);
    reply_ints(conn, call, rc);
    return;
  }
  // Copy first: the caller can still change its segment while the item is sealed. The answer
  // goes out from the store's writer thread once the item is on disk; meanwhile this thread
  // takes the next requests, whose items then share that disk sync or the next.
  Bytes data(seg.data() + off, seg.data() + off + data_len);
  corvex::bus::Loop& loop = bus_.loop();
  // The callback can run after this handler has returned, so it holds its own copies of the call
  // and the texts. The connection and the loop are held by reference and have to outlive every
  // queued write.
  store_.put_async(owner, name, item_class, data.data(), data.size(),
                   [&conn, &loop, call, owner, name, item_class](ItemStore::Result r) {
                     const int code = store_code(r);
                     SLOG(code == KC_OK ? SLOG_LEVEL_DEBUG : SLOG_LEVEL_ERROR, "kcAddKey owner:%s, item:%s, class:%d, ret:%d.",
                          owner.c_str(), name.c_str(), item_class, code);
                     reply_ints(conn, call, code);
                     // The loop's thread flushes what the send could not write at once.
                     loop.wake();
                   });
  // The store sealed the item before put_async returned, so this plain copy is no longer needed.
  wipe(data);
}

void KeychainService::handle_get(Connection& conn, const Message& call) {
  Reader args(call);
  int32_t shm_id = -1, room = -1;
  // A room of zero is allowed: the caller then learns the length of a stored value without
  // receiving it.
  if (!args.next_int32(shm_id) || !args.next_int32(room) || room < 0) {
    reply_ints(conn, call, KC_ERR_BAD_PARAMS, 0, 0);
    return;
  }
  Peer peer;
  PeerSegment seg;
  size_t off = 0;
  std::string owner, name;
  int rc = open_item_request(conn, call, shm_id, size_t(room), peer, seg, off, owner, name);
  int32_t item_class = 0;
  int32_t length = 0;
  if (rc == KC_OK) {
    Bytes value;
    rc = store_code(store_.get(owner, name, item_class, value));
    if (rc == KC_OK) {
      // Set before the fit is tested, so that a caller with too little room learns the size it
      // needs. A 100-byte value with room for 64 is answered with KC_ERR_SHORT_BUFFER, 100 and
      // class 0, and nothing is copied.
      length = int32_t(value.size());
      if (value.size() > size_t(room))
        rc = KC_ERR_SHORT_BUFFER;
      else
        memcpy(seg.data() + off, value.data(), value.size());
    }
    wipe(value);
  }
  SLOG(rc == KC_OK || rc == KC_ERR_SHORT_BUFFER ? SLOG_LEVEL_DEBUG : SLOG_LEVEL_WARN,
       "kcGetKey owner:%s, item:%s, room:%d, ret:%d.", owner.c_str(), name.c_str(), room, rc);
  if (rc != KC_OK && rc != KC_ERR_SHORT_BUFFER) length = 0;
  reply_ints(conn, call, rc, length, rc == KC_OK ? item_class : 0);
}

// Serves both directions. The segment holds the input, the key name and then room for the output;
// unlike an item request it has no owner path, and nothing is stored.
void KeychainService::handle_crypt(Connection& conn, const Message& call, bool encrypt) {
  Reader args(call);
  int32_t shm_id = -1, in_len = -1, room = -1;
  if (!args.next_int32(shm_id) || !args.next_int32(in_len) || !args.next_int32(room) ||
      in_len <= 0 || in_len > KC_MAX_DATA || room < 0) {
    reply_ints(conn, call, KC_ERR_BAD_PARAMS, 0);
    return;
  }
  Peer peer;
  PeerSegment seg;
  int rc = open_segment(conn, call, shm_id, peer, seg);
  // With 100 input bytes the key name is read from offset 100, and read_text leaves `off` where
  // the output goes.
  size_t off = size_t(in_len);
  std::string key_name;
  // The input has to fit before the name behind it is read, and the room is tested last because it
  // starts where the name ends.
  if (rc == KC_OK && (!seg.fits(0, off) || !seg.read_text(off, KC_MAX_NAME, key_name) ||
                      key_name.empty() || !seg.fits(off, size_t(room))))
    rc = KC_ERR_BAD_PARAMS;
  int32_t produced = 0;
  if (rc == KC_OK) {
    // Works on a copy, so changes the caller makes to the segment meanwhile have no effect on the
    // result.
    Bytes input(seg.data(), seg.data() + in_len);
    Bytes output;
    const Bytes key = store_.named_key(key_name);
    if (encrypt) {
      // The output is 28 bytes longer than the input (nonce and tag), so 100 bytes need room for
      // 128.
      rc = seal(key, nullptr, 0, input.data(), input.size(), output) ? KC_OK : KC_ERR_FAIL;
    } else {
      // Input too short to hold the overhead is a bad request; input that fails authentication is
      // a crypto error.
      rc = input.size() < KC_CIPHER_OVERHEAD                           ? KC_ERR_BAD_PARAMS
           : open(key, nullptr, 0, input.data(), input.size(), output) ? KC_OK
                                                                       : KC_ERR_CRYPTO;
    }
    if (rc == KC_OK) {
      // As in handle_get, the size is reported even when the output does not fit.
      produced = int32_t(output.size());
      if (output.size() > size_t(room))
        rc = KC_ERR_SHORT_BUFFER;
      else
        memcpy(seg.data() + off, output.data(), output.size());
    }
    wipe(input);
    wipe(output);
  }
  SLOG(rc == KC_OK || rc == KC_ERR_SHORT_BUFFER ? SLOG_LEVEL_DEBUG : SLOG_LEVEL_WARN,
       "%s key:%s, length:%d, ret:%d.", encrypt ? KC_MEMBER_ENCRYPT : KC_MEMBER_DECRYPT,
       key_name.c_str(), in_len, rc);
  reply_ints(conn, call, rc, rc == KC_OK || rc == KC_ERR_SHORT_BUFFER ? produced : 0);
}

// Returns the exit code of the process: 0 after a normal end of serving, 1 when the bus, the name
// or the store is not available or serving fails.
int KeychainService::run(const std::string& store_dir) {
  Error err;
  corvex::bus::JoinOptions options;
  // Belongs with the on_message hook below, which hands incoming messages to peers_.
  options.match_rules.push_back(PeerCache::match_rule());
  const int joined = bus_.join(KC_SERVICE_NAME, err, options);
  if (joined == corvex::bus::kServiceCannotJoin) {
    SLOG_ERROR("unable to open bus: %s.", err.message());
    return 1;
  }
  if (joined != corvex::bus::kServiceOk) {
    SLOG_ERROR("unable to own %s: %s.", KC_SERVICE_NAME, err.message());
    return 1;
  }
  // The store is opened only by the one process that owns the name, so two keychains started
  // together never both create a key.
  std::string why;
  if (!store_.open(store_dir, why)) {
    SLOG_ERROR("keychain store unusable: %s.", why.c_str());
    return 1;
  }
  // The routes are added only once the store is open, so no handler can run without its keys.
  router_.add(KC_SERVICE_IFACE, KC_MEMBER_ADD_KEY,
              [this](Connection& c, const Message& m) { handle_add(c, m); });
  router_.add(KC_SERVICE_IFACE, KC_MEMBER_GET_KEY,
              [this](Connection& c, const Message& m) { handle_get(c, m); });
  router_.add(KC_SERVICE_IFACE, KC_MEMBER_ENCRYPT,
              [this](Connection& c, const Message& m) { handle_crypt(c, m, true); });
  router_.add(KC_SERVICE_IFACE, KC_MEMBER_DECRYPT,
              [this](Connection& c, const Message& m) { handle_crypt(c, m, false); });

  SLOG_INFO("keychain serves %s, store %s.", KC_SERVICE_NAME, store_dir.c_str());
  corvex::bus::ServeHooks hooks;
  hooks.unknown_method_text = [](const Message&) { return std::string("no such member"); };
  hooks.on_message = [this](const Message& m) { return peers_.on_message(m); };
  // Requests are handled inside this call, so the hooks and the router have to be complete before
  // it.
  const int rc = bus_.serve(router_, hooks);
  SLOG_INFO("keychain stops.");
  return rc == corvex::bus::kServiceOk ? 0 : 1;
}

}  // namespace keychain
