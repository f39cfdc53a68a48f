#pragma once
// AnnouncementFold: the accessory announcements discovery has read since its
// last pass, folded into the addresses that pass reports.
//
// An address is kept once, however often it came. Each sender (the host a
// datagram came from) keeps at most `perSender` addresses, and at most
// `senders` senders are kept: a host that announces addresses by the
// thousand costs a pass a few reports, and hosts by the hundred each count
// once, however often they send, while an accessory, which announces only
// itself from its own address, is reported in every pass that heard it.
//
// Beyond the limits the pass keeps a sample: every sender heard has the same
// chance to be kept, and every address of a sender the same chance to be one
// of its kept ones, however many datagrams each sent. Each sender and address
// is ranked by a hash under a key drawn anew for every pass, and the lowest
// ranks are kept; a rank does not change within a pass, so a sender or an
// address left out stays out at its next datagram, without being remembered.
// take() gives the addresses of the senders that sent the most datagrams
// first, so a pass's last reports, the newest, are those of the quiet
// senders, as an accessory is.
//
// Memory: at most senders x perSender addresses (each at most a datagram).
// One thread.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class AnnouncementFold {
 public:
  struct Limits {
    std::size_t perSender = 2;
    std::size_t senders = 512;
  };

  AnnouncementFold();
  explicit AnnouncementFold(Limits limits);

  // One announcement from `sender` (an IPv4 address, any byte order): its
  // address bytes, the datagram after its header. No bytes: nothing.
  void add(std::uint32_t sender, const unsigned char* address, std::size_t size);
  // The address bytes kept since the last take, each once; forgets them.
  std::vector<std::string> take();
  bool empty() const { return m_senders.empty(); }

 private:
  struct Address {
    std::uint64_t rank = 0;
    std::string bytes;
  };
  struct Sender {
    std::uint64_t rank = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t firstHeard = 0;  // datagrams of the pass before its first
    std::vector<Address> kept;     // at most perSender, the lowest ranks
  };

  std::uint64_t rank(std::uint32_t sender) const;
  std::uint64_t rank(std::string_view bytes) const;
  void keepAddress(Sender& sender, std::string_view bytes);
  // Makes room for a sender ranked `rank`: false when every kept sender
  // ranks lower.
  bool roomForSender(std::uint64_t rank);

  Limits m_limits;
  std::unordered_map<std::uint32_t, Sender> m_senders;  // the kept sample
  std::uint64_t m_highestRank = 0;                      // of the kept senders
  std::uint64_t m_datagrams = 0;                        // of this pass
  std::mt19937_64 m_random;
  std::uint64_t m_key = 0;  // of this pass
};
