// Who is calling the keychain, and the shared memory segment the caller hands over.
#ifndef KEYCHAIN_PEER_H
#define KEYCHAIN_PEER_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "corvex/bus.h"

namespace keychain {

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
};

// Asks the bus daemon for the process and user behind the unique name `sender`.
bool peer_of(corvex::bus::Connection& conn, const std::string& sender, Peer& out);

// Executable path of a running process ("" when it cannot be read).
std::string exe_of(pid_t pid);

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
