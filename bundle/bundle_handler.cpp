/*
 * Serves one bundle's JSON commands and keeps its latest device status, on two threads that the
 * lifecycle starts once the sockets are bound. The command thread takes requests in arrival order,
 * refuses them while the link is unpaired or no status is held, then parses each into a Command,
 * looks its name up in the command table and runs the method, which builds packets through the
 * family's operations and sends them through the link handler, waiting no later than the request's
 * deadline. The status thread pulls device status records from the link handler, keeps them under
 * a mutex for status() and for the family of every later command, and answers status queries from
 * a cached JSON copy. The pairing flag is set by the link handler's callback.
 */
#include "bundle/bundle_handler.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "bundle/bundle_arguments.hpp"
#include "bundle/bundle_utility.hpp"
#include "bundle/status_json.hpp"
#include "core/log_folding.hpp"
#include "bus/message_queue_controller.hpp"
#include "protocol/head_module.hpp"

using nlohmann::json;
using namespace bundle_utility;

namespace {

// Used by shutterTrigger when the check of the arguments fails.
constexpr int32_t kDefaultTriggerDurationMs = 250;
// Written into every real-time move as its scale.
constexpr float kRealTimeScale = 0.1f;
constexpr float kShortestDuration = 0.1f;

// An unpaired bundle still answers "ok", with nothing sent to a device.
const char* const kUnpairedReply = R"({"result":"ok"})";
const char* const kExpiredReply = R"({"result":"could not get a response"})";

// The command axes compared with a mask: axes 0, 1, 2, 3, 5, 6 (zoom is not
// compared).
bool axesMatch(const bool (&mask)[kAxisCount], const BundleAxisValuePairs& p) {
  // Each of the six axes must be given exactly when the mask marks it: an axis given that the mask
  // lacks fails the match, and so does an axis the mask marks that is not given.
  return mask[BvtAxis_headPan] == p.headPan.given && mask[BvtAxis_headTilt] == p.headTilt.given &&
         mask[BvtAxis_slide] == p.slide.given && mask[BvtAxis_focus] == p.focus.given &&
         mask[BvtAxis_jibPan] == p.feltraPan.given && mask[BvtAxis_jibTilt] == p.feltraTilt.given;
}

// Keeps the low byte only; the argument rows limit slots to 0..127, which pass through unchanged.
uint8_t slotOf(int32_t index) { return static_cast<uint8_t>(index & 0xFF); }

// A device status as the link handler forwards it: type byte 0x18 and the
// whole status layout. Anything else on the status channel is not trusted.
bool isDeviceStatus(const zmq::message_t& message) {
  return message.size() >= static_cast<size_t>(kDeviceStatusSize) &&
         static_cast<const uint8_t*>(message.data())[0] == kDeviceStatusType;
}

}  // namespace

// One command in progress: the request's arguments, the status copy taken
// at its start, and the reply being built.
struct BundleHandler::Command {
  std::string name;
  json args;
  LibBelvantorApiStatus status;
  int32_t type = 0;  // device type of the first device entry
  DeviceFamily family = DeviceFamily::none;
  const FamilyOperations* operations = nullptr;  // the family's row
  json reply;  // null until a result is set
  // Built by the command's method; a length of 0 means nothing to write, which send() counts as
  // answered.
  proto::DevicePacket packet;

  // A numeric argument, read by its row of the argument table for this
  // command and this bundle's family: refused (thrown) unless it is a number
  // within the row's range.
  double argument(const char* key) const {
    // A missing, non-numeric or out-of-range argument throws; serveCommand catches it and answers
    // kParseErrorReply.
    return client_arguments::read(bundle_arguments::table(), args, name, key, familyName(family));
  }
  float number(const char* key) const { return static_cast<float>(argument(key)); }
  int32_t integer(const char* key) const { return static_cast<int32_t>(argument(key)); }

  // The axis keys given, each checked by its row first (a key the command
  // has no row for, the joystick's focus, still has to be a number).
  void axes(BundleAxisValuePairs& pairs) const {
    for (const char* key : bundle_utility::kAxisKeys) {
      const auto given = args.find(key);
      if (given == args.end()) continue;
      // Rules are looked up per family, so the same key can carry a different range on a head than
      // elsewhere.
      const auto* rule = client_arguments::find(bundle_arguments::table(), name, key, familyName(family));
      if (rule != nullptr) client_arguments::check(*rule, *given);
    }
    // Only after every given key passed its check are the values turned into axis pairs.
    parameterToAxisValuePairs(args, pairs);
  }
};

BundleHandler::BundleHandler(const Link& link, SerialPortFactory openPort, LinkHandlerOptions linkOptions,
                             BundleHandlerOptions options)
    : m_link(link),
      m_commandEndpoint("inproc://v1/bundle/" + link.linkID),
      m_options(std::move(options)),
      m_pairingState(link.isPairingDone),
      m_linkHandler(
          link, std::move(openPort), [this](bool paired) { m_pairingState.store(paired); }, std::move(linkOptions)) {
  // The clock stamps every status turned into JSON; a test can set its own through the options.
  if (!m_options.clock) m_options.clock = [] { return std::chrono::system_clock::now(); };
  // The sockets are bound and announced before either thread starts, so neither loop polls an
  // unbound socket.
  initCommSocket();
  m_lifecycle.start("bundle-cmd", [this] { listenMessage(); });
  m_lifecycle.start("bundle-status", [this] { getStatus(); });
}

BundleHandler::~BundleHandler() {
  stop();
  m_lifecycle.stop();
  // m_linkHandler is destroyed after this body: it joins its own threads.
}

void BundleHandler::initCommSocket() {
  auto context = MessageQueueController::getInstance().getSocketContext();
  m_updateStatusSocket = zmq::socket_t(*context, zmq::socket_type::pull);
  // Linger 0 lets the socket close at stop without waiting for status messages still queued.
  m_updateStatusSocket.set(zmq::sockopt::linger, 0);
  bus::IntakeOptions commands;
  commands.requests = m_options.commandQueue;
  m_commands = std::make_unique<bus::Intake>(m_lifecycle, commandEndpoint(), "bundle-intake", commands);
  m_statusRequests = std::make_unique<bus::Intake>(m_lifecycle, statusEndpoint(), "bstatus-intake");
  m_lifecycle.bind(m_updateStatusSocket, updateStatusEndpoint(), bus::EndpointKind::privatePull);
  m_lifecycle.announce();
}

void BundleHandler::stop() {
  // The link handler stops first, then the lifecycle's stop signal is raised for both loops.
  m_linkHandler.stop();
  m_lifecycle.raiseAndWithdraw();
}

LibBelvantorApiStatus BundleHandler::status() const {
  // Returns a copy, so the caller holds a consistent record while the status thread keeps writing.
  std::lock_guard<std::mutex> lock(m_statusMutex);
  return m_status;
}

// ---------------------------------------------------------------------------
// Loops

void BundleHandler::listenMessage() {
  bus::Watch commands = bus::watch(*m_commands, [this] { serveCommands(); });
  commands.failureLevel = spdlog::level::err;
  bus::serveLoop({commands}, m_lifecycle.stopSignal());
}

// Carries out the waiting requests in arrival order, each only while its
// client still waits: a client gives up `clientWait` after its request at
// the latest (sooner when the request says so), so past that the request is
// answered without touching the devices, and no packet of it is written
// after it.
void BundleHandler::serveCommands() {
  // Drains every waiting request before returning to the poll, checking the stop signal between
  // requests.
  while (!m_lifecycle.stopping()) {
    const auto request = m_commands->next();
    if (!request) return;
    bool paired = true;
    m_commands->answer(*request, serveCommand(*request, paired));
    // An unpaired bundle pauses after each answer; clients see the pace.
    if (!paired) m_lifecycle.sleepFor(m_options.unpairedPause);
  }
}

std::string BundleHandler::serveCommand(const bus::Intake::Request& request, bool& paired) {
  // Paired only once the devices' status is held: the family of every
  // packet is chosen by it.
  paired = m_pairingState.load() && m_statusHeld.load();
  if (!paired) return kUnpairedReply;
  // The earlier of the two deadlines wins: with clientWait 5 s and a request that gives up 2 s
  // after arrival, commands stop at 2 s. The deadline is shared with send() through the member.
  m_commandDeadline = request.arrived + m_options.clientWait;
  if (request.deadline) m_commandDeadline = std::min(*m_commandDeadline, *request.deadline);
  // A request already past its deadline is answered at once, before any packet is built.
  if (std::chrono::steady_clock::now() >= *m_commandDeadline) {
    spdlog::info("Request dropped: its client has stopped waiting.");
    return kExpiredReply;
  }
  try {
    return commandHandle(request.text);
  } catch (const std::exception& e) {
    // Told twice, as the command loop has always told a failed request.
    // The error may quote the client's text: a line of its call site.
    SPDLOG_ERROR("{0}", e.what());
    SPDLOG_ERROR("{0}", e.what());
    return kParseErrorReply;
  }
}

void BundleHandler::takeStatusMessages(json& cached) {
  zmq::message_t message;
  // dontwait drains every queued status and returns as soon as the queue is empty.
  while (!m_lifecycle.stopping() && m_updateStatusSocket.recv(message, zmq::recv_flags::dontwait)) {
    if (!isDeviceStatus(message)) {
      spdlog::warn("Dropped a message of {0} bytes that is no device status.", message.size());
      continue;
    }
    LibBelvantorApiStatus record;
    // Only the first kDeviceStatusSize bytes are parsed; anything longer is ignored.
    libBelvantorApi_statusParse(static_cast<const uint8_t*>(message.data()), kDeviceStatusSize, &record);
    // cached is touched only on this thread, where both the status watch and the status replier
    // run, so it needs no lock; the last status wins.
    cached = status_json::toJson(record, m_options.clock());
    // m_status and m_statusHeld change together under the mutex that status() reads with.
    std::lock_guard<std::mutex> lock(m_statusMutex);
    m_status = record;
    m_statusHeld = true;
  }
}

void BundleHandler::getStatus() {
  // Shared by reference between the two watches of this loop; answers carry "data":null until the
  // first status arrives.
  json cached;  // null until the first status
  bus::Watch updates;
  updates.socket = &m_updateStatusSocket;
  updates.onReadable = [this, &cached] { takeStatusMessages(cached); };
  bus::serveLoop({updates, bus::replier(
                               *m_statusRequests,
                               [this, &cached](const std::string&) {
                                 // Pairing is only warned about: the cached status is answered
                                 // either way.
                                 if (!m_pairingState.load()) spdlog::warn("Pairing is not completed.");
                                 return json{{"data", cached}, {"result", "ok"}}.dump();
                               },
                               R"({"data":null,"result":"ok"})", spdlog::level::warn)},
                 m_lifecycle.stopSignal());
}

// ---------------------------------------------------------------------------
// Commands

const std::vector<std::pair<std::string, BundleHandler::CommandFn>>& BundleHandler::commandTable() {
  // Built once; commandHandle finds a name by a linear search, so names must stay unique.
  static const std::vector<std::pair<std::string, CommandFn>> table = {
      {"realTimeMoveFixedDuration", &BundleHandler::realTimeMoveFixedDuration},
      {"joystickMove", &BundleHandler::joystickMove},
      {"keyposeStoreCurrentPose", &BundleHandler::keyposeStoreCurrentPose},
      {"keyposeDeletePose", &BundleHandler::keyposeDeletePose},
      {"keyposeStoreWithNumericData", &BundleHandler::keyposeStoreWithNumericData},
      {"keyposeMoveFixedSpeed", &BundleHandler::keyposeMoveFixedSpeed},
      {"keyposeMoveFixedDuration", &BundleHandler::keyposeMoveFixedDuration},
      {"keyposeLoopFixedSpeed", &BundleHandler::keyposeLoopFixedSpeed},
      {"keyposeLoopFixedDuration", &BundleHandler::keyposeLoopFixedDuration},
      {"keyposeReadNumericValues", &BundleHandler::keyposeReadNumericValues},
      {"numericLimitValues", &BundleHandler::numericLimitValues},
      {"focusManualMove", &BundleHandler::focusManualMove},
      {"calibrate", &BundleHandler::calibrate},
      {"status", &BundleHandler::statusRequest},
      {"motionAbort", &BundleHandler::motionAbort},
      {"sorvaneInclineWarningConfirm", &BundleHandler::sorvaneInclineWarningConfirm},
      {"dynamicMoveFixedSpeed", &BundleHandler::dynamicMoveFixedSpeed},
      {"dynamicMoveFixedDuration", &BundleHandler::dynamicMoveFixedDuration},
      {"shutterTrigger", &BundleHandler::shutterTrigger},
  };
  return table;
}

std::vector<std::string> BundleHandler::commandNames() {
  std::vector<std::string> names;
  for (const auto& row : commandTable()) names.push_back(row.first);
  return names;
}

std::string BundleHandler::commandHandle(const std::string& requestText) {
  Command c;
  // The status is copied once per command, so a status arriving mid-command does not change its
  // family or device type.
  c.status = status();
  // The family comes from the first device entry only.
  c.type = c.status.deviceInfo[0].type;
  c.family = deviceFamily(c.type);
  c.operations = &familyOperations(c.family);
  // A request that does not parse throws here, before any device is touched.
  bus::Request request = bus::parseRequest(requestText);
  c.name = request.command;
  c.args = std::move(request.args);
  SPDLOG_INFO("{0}", logging::clipped(request.command));

  const auto& table = commandTable();
  const auto row = std::find_if(table.begin(), table.end(),
                                [&](const auto& entry) { return entry.first == request.command; });
  // An unknown command is answered without its arguments being read.
  if (row == table.end()) {
    c.reply["result"] = "invalid command";
  } else {
    (this->*(row->second))(c);
  }
  return c.reply.dump();
}

bool BundleHandler::send(const proto::DevicePacket& packet) {
  // An empty packet counts as answered without being written; otherwise the wait ends at the
  // current request's deadline.
  return packet.len == 0 || m_linkHandler.sendPacketWait(packet, m_commandDeadline).has_value();
}

void BundleHandler::answerSent(Command& c, bool answered) {
  if (answered) {
    c.reply["result"] = "ok";
  } else {
    noResponse(c);
  }
}

void BundleHandler::noResponse(Command& c) {
  spdlog::info("could not get response");
  c.reply["result"] = "could not get a response";
}

void BundleHandler::invalidSetup(Command& c) {
  spdlog::info("Invalid setup");
  c.reply["result"] = "invalid setup";
}

void BundleHandler::realTimeMoveFixedDuration(Command& c) {
  const float duration = c.number("duration");
  // Removed so the duration is not among the arguments turned into axis pairs.
  c.args.erase("duration");
  BundleAxisValuePairs pairs;
  c.axes(pairs);

  // The count is capped at the array size, so a larger count in the status never reads past the
  // entries.
  const int32_t count = std::min<int32_t>(c.status.deviceInfoCount, kDeviceInfoEntries);
  for (int32_t i = 0; i < count; ++i) {
    const BelvantorApiDeviceInfo& entry = c.status.deviceInfo[i];
    // One entry below its model's minimum firmware refuses the whole move.
    if (entry.firmwareVersion < deviceModel(entry.type).realTimeFirmwareMinimum) {
      spdlog::info("Firmware update required!");
      c.reply["result"] = "Firmware update required!";
      return;
    }
  }
  if (!axesMatch(c.status.realTimeSupportedAxes, pairs)) {
    spdlog::info("Supported realtime axes and command axes are incompatible!");
    c.reply["result"] = "Supported realtime axes and command axes are incompatible!";
    return;
  }

  BelvantorApiRealTimeMove move;
  move.scale = kRealTimeScale;
  move.duration = duration;
  const auto setAxis = [&move](int axis, const AxisValue& v, float value) {
    // An axis not given is sent disabled, with count 0 and value 0.
    move.axes[axis].enabled = v.given;
    move.axes[axis].count = v.given ? 1 : 0;
    move.axes[axis].values[0] = v.given ? value : 0.0f;
  };
  setAxis(BvtAxis_headPan, pairs.headPan, pairs.headPan.value);
  setAxis(BvtAxis_headTilt, pairs.headTilt, pairs.headTilt.value);
  setAxis(BvtAxis_slide, pairs.slide, pairs.slide.value);
  // The focus is scaled to encoder steps and saturated to the float range.
  setAxis(BvtAxis_focus, pairs.focus, saturatedFloat(pairs.focus.value * kFocusEncoderPerUnit));
  setAxis(BvtAxis_jibPan, pairs.feltraPan, pairs.feltraPan.value);
  setAxis(BvtAxis_jibTilt, pairs.feltraTilt, pairs.feltraTilt.value);

  libBelvantorApi_realTimeMotion_move_fixedDuration(&c.packet, &move);
  // Nothing answers a broadcast: it counts once it was written.
  answerSent(c, c.packet.len == 0 || m_linkHandler.sendPacketToBroadCast(c.packet, m_commandDeadline));
}

void BundleHandler::joystickMove(Command& c) {
  BundleAxisValuePairs pairs;
  c.axes(pairs);
  PacketList packets;
  // The packets are built from the supported axes and the device type; a nonzero result means this
  // setup cannot make the move.
  if (joystick_move(packets, axisMask(c.status.supportedAxes), pairs, c.type) != 0) {
    invalidSetup(c);
    return;
  }
  // Packets go in order; the first unanswered one ends the command, and later packets are not
  // sent.
  for (const auto& packet : packets) {
    if (!send(packet)) return noResponse(c);
    c.reply["result"] = "ok";
  }
}

void BundleHandler::keyposeStoreCurrentPose(Command& c) {
  const uint8_t slot = slotOf(c.integer("index"));
  if (keypose_store(c.packet, slot, c.type) != 0) {
    invalidSetup(c);
    return;
  }
  answerSent(c, send(c.packet));
}

void BundleHandler::keyposeDeletePose(Command& c) {
  const uint8_t slot = slotOf(c.integer("index"));
  // A null operation means the family has no such command.
  if (c.operations->keyposeDelete == nullptr) {
    invalidSetup(c);
    return;
  }
  c.operations->keyposeDelete(c.packet, slot);
  answerSent(c, send(c.packet));
}

void BundleHandler::keyposeStoreWithNumericData(Command& c) {
  const uint8_t slot = slotOf(c.integer("index"));
  // The index is removed before the rest of the arguments are read as axes.
  c.args.erase("index");
  BundleAxisValuePairs pairs;
  c.axes(pairs);
  // Every supported axis must be given, and no other.
  if (!axesMatch(c.status.supportedAxes, pairs)) {
    spdlog::info("Missing axis value(s)");
    c.reply["result"] = "Missing axis value(s)";
    return;
  }
  if (keypose_storeNumeric(c.packet, slot, pairs, c.type) != 0) {
    invalidSetup(c);
    return;
  }
  answerSent(c, send(c.packet));
}

void BundleHandler::keyposeMove(Command& c, int32_t firstIndex, int32_t aimIndex, float speed, float duration,
                                float acceleration, uint8_t loop) {
  // firstIndex -1 marks a move from the current pose; a speed or duration of -1 marks the one
  // unused; loop 1 makes the move a loop between the two slots.
  if (keypose_move(c.packet, firstIndex, aimIndex, speed, duration, acceleration, loop, c.type) != 0) {
    invalidSetup(c);
    return;
  }
  answerSent(c, send(c.packet));
}

namespace {
// A fixed-duration move shorter than 0.1 s runs 0.1 s (the argument row
// refuses negative durations).
float durationRule(float duration) {
  // For example 0.05 s and 0 s both run 0.1 s, while 0.2 s stays 0.2 s.
  return (duration >= 0.0f && duration < kShortestDuration) ? kShortestDuration : duration;
}
}  // namespace

void BundleHandler::keyposeMoveFixedSpeed(Command& c) {
  const int32_t index = c.integer("index");
  const float speed = c.number("speed");
  const float acceleration = c.number("acceleration");
  keyposeMove(c, -1, index, speed, -1.0f, acceleration, 0);
}

void BundleHandler::keyposeMoveFixedDuration(Command& c) {
  const int32_t index = c.integer("index");
  const float duration = c.number("duration");
  const float acceleration = c.number("acceleration");
  keyposeMove(c, -1, index, -1.0f, durationRule(duration), acceleration, 0);
}

void BundleHandler::keyposeLoopFixedSpeed(Command& c) {
  const int32_t first = c.integer("index1");
  const int32_t aim = c.integer("index2");
  const float speed = c.number("speed");
  const float acceleration = c.number("acceleration");
  keyposeMove(c, first, aim, speed, -1.0f, acceleration, 1);
}

void BundleHandler::keyposeLoopFixedDuration(Command& c) {
  const int32_t first = c.integer("index1");
  const int32_t aim = c.integer("index2");
  const float duration = c.number("duration");
  const float acceleration = c.number("acceleration");
  keyposeMove(c, first, aim, -1.0f, durationRule(duration), acceleration, 1);
}

void BundleHandler::keyposeReadNumericValues(Command& c) {
  const int32_t index = c.integer("index");
  const uint8_t slot = slotOf(index);
  if (c.operations->numericRead == nullptr) {
    invalidSetup(c);
    return;
  }
  c.operations->numericRead(c.packet, slot);
  // Waits for a reply of the family's numeric reply type from this device type, until the
  // request's deadline.
  const auto reply = m_linkHandler.sendPacketWait(c.packet, c.operations->numericReplyType,
                                                  static_cast<uint8_t>(c.type), m_commandDeadline);
  if (!reply || keypose_parseNumeric(reply->data.data(), reply->length, c.reply, c.type,
                                     axisMask(c.status.supportedAxes)) != 0) {
    return noResponse(c);
  }
  // When the device answers for a different slot, the result stays unset and only data is
  // returned.
  if (c.reply["data"]["index"] == index) {
    c.reply["result"] = "ok";
  } else {
    spdlog::info("read index different?");
  }
}

void BundleHandler::numericLimitValues(Command& c) {
  libBelvantorMoco_numericLimitGet(&c.packet);
  // With no known family the wait asks for reply type 0 in place of kNumericLimitsType.
  const uint8_t responseType = c.family == DeviceFamily::none ? 0 : kNumericLimitsType;
  const auto reply =
      m_linkHandler.sendPacketWait(c.packet, responseType, static_cast<uint8_t>(c.type), m_commandDeadline);
  if (!reply) return noResponse(c);
  // An empty object stands as data when the parser fills in nothing.
  json data = json::object();
  numeric_parseLimit(reply->data.data(), reply->length, data);
  c.reply["data"] = std::move(data);
  c.reply["result"] = "ok";
}

void BundleHandler::focusManualMove(Command& c) {
  // The focus axis must be supported before any delta is read.
  if (!c.status.supportedAxes[BvtAxis_focus]) {
    invalidSetup(c);
    return;
  }
  const float delta = c.number("deltaEnc");
  // A model that drives no lens motor gets no packet, and the answer "ok".
  if (c.operations->focusMove != nullptr) c.operations->focusMove(deviceModel(c.type), c.packet, delta);
  answerSent(c, send(c.packet));
}

void BundleHandler::calibrate(Command& c) {
  if (device_calibrate(c.packet, c.args, c.type) != 0) {
    invalidSetup(c);
    return;
  }
  answerSent(c, send(c.packet));
}

void BundleHandler::statusRequest(Command& c) {
  libBelvantorApi_statusRequest(&c.packet);
  answerSent(c, send(c.packet));
}

void BundleHandler::motionAbort(Command& c) {
  if (c.operations->motionAbort == nullptr) {
    invalidSetup(c);
    return;
  }
  c.operations->motionAbort(c.packet);
  answerSent(c, send(c.packet));
}

void BundleHandler::sorvaneInclineWarningConfirm(Command& c) {
  if (c.operations->inclineWarningConfirm == nullptr ||
      c.operations->inclineWarningConfirm(deviceModel(c.type), c.packet) != 0) {
    invalidSetup(c);
    return;
  }
  answerSent(c, send(c.packet));
}

void BundleHandler::dynamicMoveFixedSpeed(Command& c) {
  dynamicMove(c, "speed", tarvikApi_dynamicMove_simpleFixedSpeed);
}

void BundleHandler::dynamicMoveFixedDuration(Command& c) {
  dynamicMove(c, "duration", tarvikApi_dynamicMove_simpleFixedDuration);
}

// A single head's pan and tilt move with an acceleration and either a speed
// or a duration (`lastKey`), in the older head command set.
void BundleHandler::dynamicMove(Command& c, const char* lastKey, DynamicMoveBuilder build) {
  // Only a single head is served: two or more devices, or any other family, is an invalid setup.
  if (c.status.deviceInfoCount >= 2 || c.family != DeviceFamily::head) {
    invalidSetup(c);
    return;
  }
  const float pan = c.number("headPan");
  const float tilt = c.number("headTilt");
  const float acceleration = c.number("acceleration");
  const float last = c.number(lastKey);
  uint8_t len = 0;
  // The builder writes the packet's bytes in place and reports their length.
  build(c.packet.data, &len, pan, tilt, acceleration, last);
  c.packet.len = len;
  answerSent(c, send(c.packet));
}

void BundleHandler::shutterTrigger(Command& c) {
  // The duration argument is read only when shutterTrigger_checkParameter returns 0; otherwise the
  // 250 ms default is used.
  const int32_t ms = shutterTrigger_checkParameter(c.args) == 0 ? c.integer("triggerDuration_ms")
                                                                 : kDefaultTriggerDurationMs;
  proto::DevicePacket& p = c.packet;
  // With no duration operation the packet stays empty, and send() counts it as answered.
  p.len = 0;
  if (c.operations->triggerDurationSet != nullptr) c.operations->triggerDurationSet(p, ms);
  // The trigger test is sent only after the duration packet was answered.
  if (!send(p)) return noResponse(c);
  // Cleared again so the test packet starts empty, whether or not a duration packet was built.
  p.len = 0;
  if (c.operations->triggerTest == nullptr) {
    invalidSetup(c);
    return;
  }
  c.operations->triggerTest(p, ms);
  answerSent(c, send(p));
}
