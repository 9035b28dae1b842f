// Who is calling the keychain, and the shared memory segment the caller hands over.
#ifndef KEYCHAIN_PEER_H
#define KEYCHAIN_PEER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>
#include <unordered_map>

#include "corvex/bus.h"

namespace keychain {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  // The process's executable path, as exe_of() gives it.
  std::string exe;
};

// Asks the bus daemon for the process and user behind the unique name `sender`.
bool peer_of(corvex::bus::Connection& conn, const std::string& sender, Peer& out);

// Executable path of a running process ("" when it cannot be read).
std::string exe_of(pid_t pid);

// The identity of each caller, asked of the bus daemon once per unique name and kept until that
// name leaves the bus: a bus daemon never hands out a unique name twice, so what it said about
// one stays true while the name lives. Used on one thread.
class PeerCache {
 public:
  // The match rule that brings the departures on_message() needs.
  static const char* match_rule();
  // Fills `out` with pid, uid and executable of the unique name `sender`. False when the bus
  // daemon does not know the name (it has left) or the executable cannot be read.
  bool lookup(corvex::bus::Connection& conn, const std::string& sender, Peer& out);
  // Forgets a unique name that has left the bus. True when `m` was a NameOwnerChanged signal.
  bool on_message(const corvex::bus::Message& m);
  size_t size() const { return peers_.size(); }
  // How often the bus daemon has been asked (for tests).
  size_t asked() const { return asked_; }

 private:
  std::unordered_map<std::string, Peer> peers_;
  size_t asked_ = 0;
};

// A System V segment handed over by a caller, attached read-write. It is accepted only when the
// caller's own process created it under the caller's user, so a caller can never make the
// keychain read or write another program's memory.
class PeerSegment {
 public:
  PeerSegment() = default;
  ~PeerSegment();
  PeerSegment(const PeerSegment&) = delete;
  PeerSegment& operator=(const PeerSegment&) = delete;

  // KC_OK, KC_ERR_ACCESS (not the caller's) or KC_ERR_SHM (no such segment, cannot attach).
  int attach(int id, const Peer& peer);
  size_t size() const { return size_; }
  uint8_t* data() { return addr_; }

  // Reads a zero-terminated text of at most `max` characters starting at `off`; advances `off`
  // past the zero. False when no zero lies within the segment and the limit.
  bool read_text(size_t& off, size_t max, std::string& out) const;
  // True when [off, off + len) lies inside the segment.
  bool fits(size_t off, size_t len) const { return off <= size_ && len <= size_ - off; }

 private:
  uint8_t* addr_ = nullptr;
  size_t size_ = 0;
};

}  // namespace keychain

#endif
