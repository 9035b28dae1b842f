// The keychain service "iot.gateway.security.keychain": keeps items per owning program and
// item name, encrypted at rest, and encrypts data with named keys, for callers that hand over
// their arguments in a shared memory segment (see keychain_protocol.h).
#ifndef KEYCHAIN_SERVICE_H
#define KEYCHAIN_SERVICE_H

#include <string>

#include "corvex/bus.h"
#include "corvex/service.h"
#include "item_store.h"
#include "peer.h"

namespace keychain {

class KeychainService {
 public:
  // Opens the store under `store_dir`, connects, takes the name and serves until a stop
  // signal (0) or the loss of the bus (1). Start-up failures return 1.
  int run(const std::string& store_dir);

 private:
  // Identifies the caller and attaches its segment. KC_OK or the code to answer.
  int open_segment(corvex::bus::Connection& conn, const corvex::bus::Message& call, int32_t shm_id,
                   Peer& peer, PeerSegment& seg);
  // The common start of the item requests: identifies the caller, attaches its segment, reads
  // the owner and item name and checks that `room` bytes follow them. KC_OK or the code to
  // answer.
  int open_item_request(corvex::bus::Connection& conn, const corvex::bus::Message& call,
                        int32_t shm_id, size_t room, Peer& peer, PeerSegment& seg, size_t& off,
                        std::string& owner, std::string& name);
  void handle_add(corvex::bus::Connection& conn, const corvex::bus::Message& call);
  void handle_get(corvex::bus::Connection& conn, const corvex::bus::Message& call);
  void handle_crypt(corvex::bus::Connection& conn, const corvex::bus::Message& call, bool encrypt);

  PeerCache peers_;
  corvex::bus::Router router_;
  corvex::bus::Service bus_;
  // Goes first: its writer thread answers on the connection until it has stopped.
  ItemStore store_;
};

}  // namespace keychain

#endif
