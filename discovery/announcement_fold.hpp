#pragma once
// AnnouncementFold: the accessory announcements discovery has read since its
// last pass, folded into the addresses that pass reports.
//
// An address is kept once, however often it came. Each sender (the host a
// datagram came from) keeps at most `perSender` addresses, and at most
// `senders` senders are kept: a host that announces addresses by the
// thousand costs a pass a few reports, while an accessory, which announces
// only itself from its own address, is reported in every pass that heard it.
// Beyond its share a sender's addresses are sampled (each new one has the
// same chance to be kept), and so are the senders beyond their count.
// take() gives the addresses of the senders that announced the most first,
// so a pass's last reports, the newest, are those of plain accessories.
//
// Memory: at most senders x perSender addresses (each at most a datagram).
// One thread.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

class AnnouncementFold {
 public:
  struct Limits {
    std::size_t perSender = 2;
    std::size_t senders = 64;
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
  struct Sender {
    std::uint32_t address = 0;
    std::uint64_t heard = 0;  // new addresses heard (one not kept may count again)
    std::vector<std::string> kept;
  };

  // A place among `seen` candidates that a sample of `places` keeps: below
  // `places` when the newest candidate is kept.
  std::uint64_t samplePlace(std::uint64_t seen);

  Limits m_limits;
  std::vector<Sender> m_senders;  // in the order first heard
  std::uint64_t m_sendersHeard = 0;
  std::minstd_rand m_random;
};
