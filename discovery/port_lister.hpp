#pragma once
// The seam through which discovery sees the computer's serial ports: the
// USB listing in the program, a scripted list in tests.

#include <optional>
#include <string>
#include <vector>

struct PortEntry {
  std::string name;                         // as the listing gives it, e.g. "/dev/ttyACM0"
  int vendorId = 0;                         // 0 for a port that is not on USB
  int productId = 0;
  std::optional<std::string> serialNumber;  // absent when the port has none
};

class PortLister {
 public:
  virtual ~PortLister() = default;
  // The ports in listing order, or no value when the listing itself failed
  // (which is not the same as a computer without serial ports).
  virtual std::optional<std::vector<PortEntry>> listPorts() = 0;
};
