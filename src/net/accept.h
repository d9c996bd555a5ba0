// Taking connections off a listening socket, the same way on every thread
// that accepts (the WHOIS event loops, the HTTP front door): within the
// listener's ConnectionSlots and the process's descriptors. A connection
// over either is closed at once, without a byte sent; a descriptor is kept
// in reserve so that one can be accepted and closed even when the process
// has none left, instead of staying in the backlog and waking the thread
// again and again.
//
// Not thread safe: each accepting thread has its own DescriptorReserve
// (the slots are thread safe).
#pragma once

#include "common/ip_address.h"
#include "common/unique_fd.h"
#include "net/client_info.h"
#include "net/connection_slots.h"
#include "net/descriptor_reserve.h"
#include "net/listening_socket.h"

namespace vireod {

// Connections taken in one go before an accepting thread turns to its other
// work.
inline constexpr int kAcceptBatch = 64;

// A connection taken off a listening socket: non-blocking, close-on-exec.
struct Accepted {
  UniqueFd socket;
  ClientInfo client;  // its peer, and the port it connected to
};

// What one accept came to.
struct AcceptResult {
  enum class Kind {
    kAccepted,    // `accepted` holds it, and a slot is taken for it
    kServerFull,  // closed at once: no slot left (accepted.client.address is
                  // its peer) or no descriptor (an unspecified address)
    kSkipped,     // interrupted, aborted by its client, or a peer address that
                  // could not be read: the next one may come
    kNoneLeft,    // none waits, or accept failed otherwise: the next wake-up
                  // tries again
  };
  Kind kind = Kind::kNoneLeft;
  Accepted accepted;
};

AcceptResult AcceptOne(const ListeningSocket& listening, DescriptorReserve& reserve,
                       ConnectionSlots& slots);

// Takes up to kAcceptBatch connections off `listening`: `admit(Accepted&&)`
// gets each that has a slot; `refuse(const ClientInfo&)` is told of each
// closed at once (Refusal::kServerFull): its peer, or, when no descriptor
// was left to take it with, an unspecified address and port 0.
template <class Admit, class Refuse>
void AcceptBatch(const ListeningSocket& listening, DescriptorReserve& reserve,
                 ConnectionSlots& slots, Admit&& admit, Refuse&& refuse) {
  for (int i = 0; i < kAcceptBatch; ++i) {
    AcceptResult result = AcceptOne(listening, reserve, slots);
    switch (result.kind) {
      case AcceptResult::Kind::kAccepted:
        admit(std::move(result.accepted));
        break;
      case AcceptResult::Kind::kServerFull:
        refuse(result.accepted.client);
        break;
      case AcceptResult::Kind::kSkipped:
        break;
      case AcceptResult::Kind::kNoneLeft:
        return;
    }
  }
}

}  // namespace vireod
