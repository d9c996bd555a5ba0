// GtidPosition: a MariaDB replication position as @@gtid_current_pos gives
// it, "0-1-42,1-1-7": per replication domain, the sequence number of the
// last transaction applied (domain-server-sequence; the server id does not
// matter for the order).
//
// A value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace vireod {

class GtidPosition {
 public:
  GtidPosition() = default;

  // The position `text` writes; nullopt when it is no list of GTIDs. The
  // empty text is the empty position. Blanks around an item are ignored; of
  // two items of one domain, the higher counts.
  static std::optional<GtidPosition> Parse(std::string_view text);

  bool empty() const { return sequences_.empty(); }

  // Whether this position includes `target`: in every domain of `target`,
  // a sequence number as high or higher (a domain absent here is at 0).
  bool Reached(const GtidPosition& target) const;

  // Takes, in every domain, the higher of the two.
  void Join(const GtidPosition& other);

  bool operator==(const GtidPosition&) const = default;

 private:
  uint64_t SequenceIn(uint32_t domain) const;

  // (domain, sequence number), ordered by domain, one per domain.
  std::vector<std::pair<uint32_t, uint64_t>> sequences_;
};

}  // namespace vireod
