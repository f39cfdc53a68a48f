// LinkHandler: the link command vocabulary (command loop thread).
#include <spdlog/spdlog.h>

#include "bus/bus.hpp"
#include "core/log_folding.hpp"
#include "link/dongle_replies_json.hpp"
#include "protocol/device_status.hpp"

namespace {

// Fixed JSON replies that the gates and handlers return as they are. Every answer in this file is
// JSON text except two: checkLinkVersionUpdate answers "true" or "false", and "status" answers an
// empty string before the version check.
const std::string kOk = R"({"result":"ok"})";
const std::string kNoAnswer = R"({"result":"could not get response"})";
const std::string kFirmwareUpdateRequired = R"({"result":"firmwareUpdateRequired"})";
// Answer of the kGateUnpaired gate: "result" is still "ok", so a caller sees success although the
// command did not run.
const std::string kAlreadyPaired =
    R"({"message":"Link command is ignored. Link is already paired. Unpair the corvan if you want to send a link related command.","result":"ok"})";
const std::string kInvalidCommand = R"({"result":"invalid command"})";
const std::string kMacPattern = R"({"result":"mac pattern not compatible"})";
const std::string kUpdateRunning = R"({"result":"radio firmware update is running"})";
const std::string kUpdateNeedsDongle = R"({"result":"radio firmware update is only possible on a corvan link"})";
const std::string kImageMissing =
    R"({"result":"radio firmware image is missing: this build carries no radio firmware image"})";


// Takes the object by value, sets or overwrites its "result" key to "ok" and dumps it to text.
std::string withResult(nlohmann::json j) {
  j["result"] = "ok";
  return j.dump();
}

}  // namespace

// The parsed args are passed on as a mutable JSON object, so handlers may read them in place.
std::string LinkHandler::commandHandle(const std::string& requestText) {
  bus::Request request = bus::parseRequest(requestText);
  SPDLOG_INFO("Link Handler {0}: {1}", m_linkID, logging::clipped(request.command));
  return commandDispatch(request.command, request.args);
}

// The gates a command passes before its handler runs. They are checked in
// this order, and the first that is closed answers for the command.
enum LinkGate : unsigned {
  // Bits ORed into Command::gates. kNoGate leaves gateReply nothing to check, so the handler
  // always runs.
  kNoGate = 0,
  kGateFirmwareCurrent = 1u << 0,  // no firmware update is required
  kGateUnpaired = 1u << 1,         // the link is not paired
  kGateNoRadioUpdate = 1u << 2,    // no radio firmware update is running
};
// All three gates. For example, a pairing command sent while a firmware update is required answers
// kFirmwareUpdateRequired even when the link is also paired, because gateReply tests the firmware
// gate first.
constexpr unsigned kRadioChipGates = kGateFirmwareCurrent | kGateUnpaired | kGateNoRadioUpdate;
// What an unknown command passes before it is called invalid.
constexpr unsigned kUnknownCommandGates = kGateFirmwareCurrent | kGateUnpaired;

// The name must match the request's command exactly. The handler is a plain function pointer, so
// only captureless lambdas fit the table.
struct LinkHandler::Command {
  const char* name;
  unsigned gates;
  std::string (*handler)(LinkHandler&, nlohmann::json& args);
};

// Tests only the requested bits, in the fixed order firmware, pairing, radio update. Example:
// gates kGateUnpaired|kGateNoRadioUpdate with the link paired and an update running gives
// kAlreadyPaired. nullopt means every requested gate is open.
std::optional<std::string> LinkHandler::gateReply(unsigned gates) const {
  if ((gates & kGateFirmwareCurrent) != 0 && m_firmwareUpdateRequired) return kFirmwareUpdateRequired;
  if ((gates & kGateUnpaired) != 0 && m_isPairingDone) return kAlreadyPaired;
  if ((gates & kGateNoRadioUpdate) != 0 && m_radioUpdateRunning) return kUpdateRunning;
  return std::nullopt;
}

// A function-local static, so the table is built once, on the first call, and shared by
// commandDispatch and commandNames.
const std::vector<LinkHandler::Command>& LinkHandler::commandTable() {
  using Json = nlohmann::json;
  // A pairing status: select the route, ask, parse, answer its JSON form.
  static constexpr auto pairingStatus = [](LinkHandler& h, BelvantorApiCorvanComChannel channel,
                                           int32_t (*build)(proto::SlipFrame*), const BelvantorApiReplyShape& shape,
                                           auto parse, auto toJson, auto record) {
    // The request goes out whatever selectChannel returned. A missing reply or a non-zero parse
    // result gives kNoAnswer. `record` is the helper's own copy, filled through its address.
    h.selectChannel(channel);
    const auto reply = h.request(build, shape);
    if (!reply || parse(reply->data.data(), static_cast<int32_t>(reply->length), &record) != 0) return kNoAnswer;
    return Json{{"data", toJson(record)}, {"result", "ok"}}.dump();
  };
  // A pairing request sent: once the dongle acknowledges it, the link may
  // pair again.
  static constexpr auto askToPair = [](LinkHandler& h, const proto::SlipFrame& frame,
                                       const BelvantorApiReplyShape& acknowledgement) {
    // The suppression set by unpair() is lifted only after the dongle acknowledges. Until then
    // handleStatus keeps refusing to pair a dongle link.
    if (!h.sendPacketWait(frame, expectedReply(acknowledgement))) return kNoAnswer;
    h.m_pairingSuppressed = false;
    return kOk;
  };
  static const std::vector<Command> table = {
      {"checkLinkVersionUpdate", kNoGate, [](LinkHandler& h, Json&) { return h.checkLinkVersionUpdate(); }},
      {"linkRadioFirmwareUpdateStatus", kNoGate,
       [](LinkHandler& h, Json&) { return Json{{"result", "ok"}, {"status", h.radioUpdateStatus()}}.dump(); }},
      {"status", kNoGate,
       [](LinkHandler& h, Json&) {
         // Empty until the version check has run, either through checkLinkVersionUpdate or the
         // version thread's fallback. The copy is taken under m_linkMutex because the serial
         // reader thread writes m_link.
         if (!h.m_linkVersionChecked) return std::string();
         Json j;
         std::lock_guard<std::mutex> lock(h.m_linkMutex);
         Link::to_json_to_user(j, h.m_link);
         return j.dump();
       }},
      {"statusUpdate", kGateNoRadioUpdate,
       [](LinkHandler& h, Json&) {
         // The reply is never checked and the answer is always kOk. updateStatus counts any answer
         // as success, so this ends its retry loop.
         h.sendPacketWait(libBelvantorApi_statusRequest());
         return kOk;
       }},
      {"startLinkRadioFirmwareUpdate", kNoGate,
       [](LinkHandler& h, Json&) { return h.startLinkRadioFirmwareUpdate(); }},
      {"disconnect", kGateFirmwareCurrent | kGateNoRadioUpdate, [](LinkHandler& h, Json&) { return h.disconnect(); }},
      {"corvan_detect", kGateFirmwareCurrent,
       [](LinkHandler& h, Json&) {
         // A dongle request: written as it is, never wrapped for a route.
         proto::SlipFrame frame;
         // The frame is sent without selectChannel, so whatever route was selected before stays
         // selected.
         libBelvantorApi_corvan_detect(&frame);
         h.sendPacketWait(frame);
         return kOk;
       }},
      {"wirelessPairingScanStart", kRadioChipGates,
       [](LinkHandler& h, Json&) {
         // A stop is sent before the start and its answer is ignored. Only the start's radio
         // acknowledgement decides between kOk and kNoAnswer.
         h.selectChannel(BelvantorApiCorvanComChannel_radio);
         h.request(libBelvantorApi_radioBleScanStop, kReplyRadioAck);
         return h.request(libBelvantorApi_radioBleScanStart, kReplyRadioAck) ? kOk : kNoAnswer;
       }},
      {"wirelessPairingScanStop", kRadioChipGates,
       [](LinkHandler& h, Json&) {
         h.selectChannel(BelvantorApiCorvanComChannel_radio);
         return h.request(libBelvantorApi_radioBleScanStop, kReplyRadioAck) ? kOk : kNoAnswer;
       }},
      {"wirelessPairingScanResults", kRadioChipGates,
       [](LinkHandler& h, Json&) { return h.wirelessScanResults(); }},
      {"wirelessPairingCreateBundle", kRadioChipGates,
       [](LinkHandler& h, Json& args) {
         // argumentTable bounds "deviceCount" to 0..kPairDevicesMax. If the frame cannot be built,
         // kNoAnswer is returned after the radio route has already been selected.
         LibBelvantorPairDevicesArg arg;
         pairDevicesArgFromJson(args, arg);
         h.selectChannel(BelvantorApiCorvanComChannel_radio);
         proto::SlipFrame frame;
         if (libBelvantorApi_radioPairDevices(&frame, &arg) != 0) return kNoAnswer;
         return askToPair(h, frame, kReplyRadioAck);
       }},
      {"wirelessPairingAttachToBundle", kRadioChipGates,
       [](LinkHandler& h, Json& args) {
         // at() and get() throw if "mac" is missing or not a string, and this happens before any
         // frame is sent. Text that macFromText rejects returns kMacPattern, also before the route
         // is selected.
         const std::string mac = args.at("mac").get<std::string>();
         uint8_t bytes[kMacSize];
         if (!macFromText(mac, bytes)) return kMacPattern;
         h.selectChannel(BelvantorApiCorvanComChannel_radio);
         proto::SlipFrame frame;
         libBelvantorApi_radioAttachToKnownPair(&frame, bytes);
         return askToPair(h, frame, kReplyRadioAck);
       }},
      {"wirelessPairingStatus", kRadioChipGates,
       [](LinkHandler& h, Json&) {
         return pairingStatus(h, BelvantorApiCorvanComChannel_radio, libBelvantorApi_radioStatusGet,
                              kReplyRadioStatus, libBelvantorApi_radioStatusParse, radioStatusToJson,
                              LibBelvantorRadioStatus{});
       }},
      {"link1PairingConnect", kRadioChipGates,
       [](LinkHandler& h, Json&) {
         // A fire-and-forget send: no reply is awaited, and suppression is lifted at once.
         // handleStatus still pairs over rj45 only after the link version has been checked.
         h.selectChannel(BelvantorApiCorvanComChannel_rj45);
         proto::SlipFrame frame;
         libBelvantorApi_statusGet_rj45(&frame);
         h.sendFrame(frame);  // a complete dongle frame: written as it is
         h.m_pairingSuppressed = false;
         return kOk;
       }},
      {"link2PairingScanResults", kRadioChipGates, [](LinkHandler& h, Json&) { return h.canScanResults(); }},
      {"link2PairingConnect", kRadioChipGates,
       [](LinkHandler& h, Json& args) {
         // With no "forcedMasterDevice" key, BvtDevice_Api_none is sent to the auto-pair builder.
         BvtDevice_Api forced = BvtDevice_Api_none;
         if (args.contains("forcedMasterDevice")) readEnumName(args["forcedMasterDevice"], forced, deviceModelNames());
         h.selectChannel(BelvantorApiCorvanComChannel_canbus);
         proto::SlipFrame frame;
         libBelvantorApi_canbusAutoPair(&frame, forced);
         return askToPair(h, frame, kReplyCanbusAutoPair);
       }},
      {"link2PairingStatus", kRadioChipGates,
       [](LinkHandler& h, Json&) {
         // Same shape as wirelessPairingStatus, but over the canbus route with the corvan status
         // request and parser.
         return pairingStatus(h, BelvantorApiCorvanComChannel_canbus, libBelvantorApi_corvanStatusGet,
                              kReplyCorvanStatus, libBelvantorApi_corvanStatusParse, corvanStatusToJson,
                              LibBelvantorCorvanStatus{});
       }},
  };
  return table;
}

// A static, built once. Its only row limits "deviceCount" of wirelessPairingCreateBundle to
// 0..kPairDevicesMax, and values beyond that are refused.
const client_arguments::Table& LinkHandler::argumentTable() {
  using client_arguments::Beyond;
  using client_arguments::Kind;
  // The pairing request lists at most kPairDevicesMax devices, its count in
  // one byte.
  static const client_arguments::Table table = {
      {"wirelessPairingCreateBundle", "deviceCount", nullptr, Kind::integer, 0, kPairDevicesMax, Beyond::refused,
       "devices"},
  };
  return table;
}

// Names in table order, one per row.
std::vector<std::string> LinkHandler::commandNames() {
  std::vector<std::string> names;
  for (const Command& row : commandTable()) names.emplace_back(row.name);
  return names;
}

// A linear search in which the first row with the same name wins. An unknown command still passes
// the firmware and pairing gates, so on a paired link it answers kAlreadyPaired instead of
// kInvalidCommand.
std::string LinkHandler::commandDispatch(const std::string& command, nlohmann::json& args) {
  for (const Command& row : commandTable()) {
    if (command != row.name) continue;
    if (auto closed = gateReply(row.gates)) return *closed;
    return row.handler(*this, args);
  }
  if (auto closed = gateReply(kUnknownCommandGates)) return *closed;
  return kInvalidCommand;
}

// If the builder returns non-zero, nothing is sent and the result is nullopt, just as when no
// matching reply comes.
std::optional<LinkReply> LinkHandler::request(int32_t (*builder)(proto::SlipFrame*),
                                              const BelvantorApiReplyShape& shape) {
  proto::SlipFrame frame;
  if (builder(&frame) != 0) return std::nullopt;
  return sendPacketWait(frame, expectedReply(shape));
}

// True only when the dongle's acknowledgement arrives. Most callers ignore the result.
bool LinkHandler::selectChannel(BelvantorApiCorvanComChannel channel) {
  proto::SlipFrame frame;
  libBelvantorApi_corvan_comChannelSet(&frame, channel);
  return sendPacketWait(frame, expectedReply(kReplyDongleAck)).has_value();
}

// A non-dongle link answers "true" and clears the update-required flag. A dongle answers "false"
// only when the version query or its parse fails. m_linkVersionChecked is set either way, so even
// a "false" answer ends checkLinkVersion's retries without its corrupted-firmware fallback.
std::string LinkHandler::checkLinkVersionUpdate() {
  std::string reply = "true";
  if (isDongle()) {
    if (!queryAndApplyVersion(false)) reply = "false";
  } else {
    m_firmwareUpdateRequired = false;
  }
  m_linkVersionChecked = true;
  return reply;
}

// Returns false without touching any state when no version reply arrives or it cannot be parsed.
bool LinkHandler::queryAndApplyVersion(bool refreshRadioFlags) {
  const auto reply = request(libBelvantorApi_versionGet, kReplyVersions);
  BelvantorApiVersions v;
  if (!reply || libBelvantorApi_versionParse(reply->data.data(), static_cast<int32_t>(reply->length), &v) != 0) {
    return false;
  }

  // The lock is taken only after the serial exchange, so m_linkMutex is never held while waiting
  // on the dongle.
  bool required = false;
  std::lock_guard<std::mutex> lock(m_linkMutex);
  if (refreshRadioFlags) {
    // After a radio update the radio chip runs new firmware: judge it anew.
    m_link.isRadioFirmwareUpdateRequired = false;
    m_link.isRadioFirmwareUpdateAvailable = false;
    m_link.radioFirmwareChangelog.clear();
  }
  // A radio low version of 0 makes a radio update required. Together with the check below, 0 means
  // required and available, 1 means available only, and 2 or more means neither.
  if (v.radioVersionLow == 0) {
    m_link.isRadioFirmwareUpdateRequired = true;
    m_link.radioFirmwareChangelog = radioFirmwareChangelog;
    required = true;
  }
  // The same scheme for the main chip with higher thresholds: low 3 or less is required and
  // available, 4 is available only, 5 or more is neither. These flags are only ever raised here.
  if (v.mainVersionLow <= 3) {
    m_link.isDeviceFirmwareUpdateRequired = true;
    m_link.deviceFirmwareChangelog = deviceFirmwareChangelog;
    required = true;
  }
  if (v.radioVersionLow <= 1) {
    m_link.isRadioFirmwareUpdateAvailable = true;
    m_link.radioFirmwareChangelog = radioFirmwareChangelog;
  }
  if (v.mainVersionLow <= 4) {
    m_link.isDeviceFirmwareUpdateAvailable = true;
    m_link.deviceFirmwareChangelog = deviceFirmwareChangelog;
  }
  // On refresh the gate flag is recomputed from both link flags, and the device flag may persist
  // from earlier. Otherwise the flag can only be raised, never lowered.
  if (refreshRadioFlags) {
    m_firmwareUpdateRequired = m_link.isRadioFirmwareUpdateRequired || m_link.isDeviceFirmwareUpdateRequired;
  } else if (required) {
    m_firmwareUpdateRequired = true;
  }
  return true;
}

// One step with the dispatcher's pairing (see handleStatus).
void LinkHandler::unpair() {
  // Runs under the same mutex as handleStatus's pairing decision, so the two never interleave. The
  // suppression stops the next status from pairing a dongle link again until askToPair or
  // link1PairingConnect lifts it.
  std::lock_guard<std::mutex> lock(m_linkMutex);
  m_pairingSuppressed = true;
  m_isPairingDone = false;
  m_link.isPairingDone = false;
  if (m_pairingCallback) m_pairingCallback(false);
}

// The route is read and reset under the lock, and the frames are sent after it is released. A
// wireless route gets a radio disconnect first and then channel none. Any other route gets channel
// none with no specific reply expected.
void LinkHandler::routeTeardown() {
  if (!isDongle()) return;
  LinkConnectionType previous;
  {
    std::lock_guard<std::mutex> lock(m_linkMutex);
    previous = m_link.linkConnectionType;
    m_link.linkConnectionType = LinkConnectionType::none;
  }
  if (previous != LinkConnectionType::wireless) {
    proto::SlipFrame frame;
    libBelvantorApi_corvan_comChannelSet(&frame, BelvantorApiCorvanComChannel_none);
    sendPacketWait(frame);
  } else {
    request(libBelvantorApi_radioDisconnect, kReplyDongleAck);
    selectChannel(BelvantorApiCorvanComChannel_none);
  }
}

// Unpairing comes first, so a status arriving during teardown finds suppression already set and
// cannot pair the dongle again.
std::string LinkHandler::disconnect() {
  unpair();
  routeTeardown();
  return kOk;
}

// A repeated start while an update runs only reports the current status. It does not start a
// second update.
std::string LinkHandler::startLinkRadioFirmwareUpdate() {
  if (m_radioUpdateRunning) {
    return nlohmann::json{{"result", "ok"}, {"status", radioUpdateStatus()}}.dump();
  }
  // Streaming the dongle's image to another kind of device would break it.
  if (!isDongle()) return kUpdateNeedsDongle;
  if (m_radioImage == nullptr) return kImageMissing;

  // The running flag is set before the teardown, so commands gated by kGateNoRadioUpdate are
  // refused while the route is dropped and the update thread runs.
  unpair();
  m_radioUpdateRunning = true;
  m_radioUpdateStatus = static_cast<int32_t>(Firmware::RadioUpdateStatus::running);
  routeTeardown();
  // The previous update thread has cleared "running" as its last step: the
  // start joins it.
  m_lifecycle.start("link-radio", [this] { updateRadioFirmware(); });
  return kOk;
}

// Firmware annotations cover only the first count entries, clamped to 0..kRadioScanAnnotations.
// For example, a count of -1 annotates none.
std::string LinkHandler::wirelessScanResults() {
  selectChannel(BelvantorApiCorvanComChannel_radio);
  const auto reply = request(libBelvantorApi_radioBleScanResultGet, kReplyRadioScan);
  LibBelvantorRadioBleScanResult result;
  // Only the bytes that arrived are read; the parser clamps the count.
  if (!reply || libBelvantorApi_radioBleScanResultParse(reply->data.data(), static_cast<int32_t>(reply->length),
                                                        &result) != 0) {
    return kNoAnswer;
  }
  const int32_t annotated = std::min(std::max(result.count, 0), kRadioScanAnnotations);
  for (int32_t i = 0; i < annotated; ++i) {
    // Each device reports a single radio version and a single device version. Each is compared as
    // the minor with major 0.
    const auto esp = m_firmwareTable.isESPUpdateAvailable(result.type[i], 0, result.decoded[i].radioFirmwareVersion);
    result.isRadioFirmwareUpdateAvailable[i] = esp.first;
    result.radioChangelog[i] = esp.second;
    const auto stm =
        m_firmwareTable.isStmUpdateAvailable(result.type[i], 0, result.decoded[i].deviceFirmwareVersion);
    result.isDeviceFirmwareUpdateAvailable[i] = stm.first;
    result.deviceChangelog[i] = stm.second;
  }
  return withResult(radioScanResultToJson(result));
}

// As for wireless, the route is selected first and any failure gives kNoAnswer.
std::string LinkHandler::canScanResults() {
  selectChannel(BelvantorApiCorvanComChannel_canbus);
  const auto reply = request(libBelvantorApi_canbusScanResultGet, kReplyCanbusScan);
  LibBelvantorCanbusScanResult result;
  if (!reply || libBelvantorApi_canbusScanResultParse(reply->data.data(), static_cast<int32_t>(reply->length),
                                                      &result) != 0) {
    return kNoAnswer;
  }
  // Clamped to 0..kCanbusScanCapacity. Unlike the radio scan, each entry's own major and minor are
  // compared.
  const int32_t listed = std::min(std::max(result.count, 0), kCanbusScanCapacity);
  for (int32_t i = 0; i < listed; ++i) {
    const auto stm = m_firmwareTable.isStmUpdateAvailable(result.type[i], result.firmwareMajor[i],
                                                          result.firmwareMinor[i]);
    result.isDeviceFirmwareUpdateAvailable[i] = stm.first;
    result.changelog[i] = stm.second;
  }
  return withResult(canbusScanResultToJson(result));
}
