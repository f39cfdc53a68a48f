#pragma once
// Checks on what arrives in a found or vanished link message, before the
// registry acts on it: the link id becomes part of endpoint names, the port
// name is opened as a terminal, an accessory address is connected to.

#include <string>

namespace linkchecks {

// 1 to 64 characters from [A-Za-z0-9._-], not "." or "..": safe as the last
// part of "inproc://v1/link/<id>" and its sub-endpoints.
bool isUsableLinkId(const std::string& linkID);

// An absolute path naming an existing character device (a serial port or a
// pseudo-terminal), after following links.
bool isCharacterDevice(const std::string& portName);

// Exactly four decimal numbers from 0 to 255 joined by dots.
bool isDottedIPv4(const std::string& address);

}  // namespace linkchecks
