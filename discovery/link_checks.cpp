/*
 * Checks the shape of link ids, port names and accessory addresses before they are used; each
 * function stands alone and they share no state.
 */
#include "discovery/link_checks.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cctype>

namespace linkchecks {

bool isUsableLinkId(const std::string& linkID) {
  if (linkID.empty() || linkID.size() > 64 || linkID == "." || linkID == "..") return false;
  for (const char c : linkID) {
    const auto u = static_cast<unsigned char>(c);
    // The u >= 0x80 test stops a locale-dependent isalnum from admitting bytes above ASCII.
    if (!(std::isalnum(u) || c == '.' || c == '_' || c == '-') || u >= 0x80) return false;
  }
  return true;
}

bool isCharacterDevice(const std::string& portName) {
  if (portName.empty() || portName.front() != '/') return false;
  struct stat info {};
  if (stat(portName.c_str(), &info) != 0) return false;
  return S_ISCHR(info.st_mode);
}

bool isDottedIPv4(const std::string& address) {
  // The parts are checked here first: the C library's parsers differ on
  // shortened forms and leading zeros.
  int parts = 0;
  size_t i = 0;
  // Running to i == size lets an empty last part be caught by j == i: "1.2.3." reaches i = 6,
  // finds no digit and fails; stoi only ever sees one to three digits, so it cannot overflow.
  while (i <= address.size()) {
    size_t j = i;
    while (j < address.size() && std::isdigit(static_cast<unsigned char>(address[j]))) ++j;
    if (j == i || j - i > 3) return false;
    if (std::stoi(address.substr(i, j - i)) > 255) return false;
    ++parts;
    if (j == address.size()) break;
    if (address[j] != '.') return false;
    i = j + 1;
  }
  if (parts != 4) return false;
  in_addr parsed{};
  return inet_pton(AF_INET, address.c_str(), &parsed) == 1;
}

}  // namespace linkchecks
