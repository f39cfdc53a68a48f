/*
 * Runs ConfigurationController on a fresh temporary folder and talks to it over its request
 * endpoint, one JSON request text per question. The service reads config.ini from the folder it is
 * given when it is constructed. The tests check which replies and log lines follow from a missing
 * file, a path that exists but cannot be read as a file, a file with sections, and an empty file.
 * A reply is the JSON text for the requested key, or "null" for a request it cannot answer, after
 * which it keeps serving. Tests that check start-up logging make their LogCapture before the
 * service.
 */
#include "core/configuration_controller.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bus/bus.hpp"
#include "bus/message_queue_controller.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A unique folder under /tmp, removed with everything in it when the object goes. mkdtemp fills in
// the XXXXXX in place, so the pattern must be a writable array, not a literal.
class ConfigFolder {
 public:
  ConfigFolder() {
    char pattern[] = "/tmp/belvantor-cfg-XXXXXX";
    m_path = mkdtemp(pattern);
  }
  ~ConfigFolder() { fs::remove_all(m_path); }
  // Given with a trailing slash, the form the service takes.
  std::string folder() const { return m_path + "/"; }
  // Binary mode writes the text's bytes unchanged, so line ends reach the file exactly as given.
  void write(const std::string& text) const { std::ofstream(m_path + "/config.ini", std::ios::binary) << text; }

 private:
  std::string m_path;
};

// Sends one raw request text and returns the raw reply text.
std::string ask(const std::string& request) {
  // A new REQ socket for each call, because REQ must alternate send and receive and one that got
  // no reply could not be used again. Linger 0 lets it close without holding an unsent request.
  // The 5000 ms receive timeout turns a silent service into "<no reply>" rather than a hang.
  zmq::socket_t req(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::req);
  req.set(zmq::sockopt::linger, 0);
  req.set(zmq::sockopt::rcvtimeo, 5000);
  req.connect(ConfigurationController::kEndpoint);
  req.send(zmq::buffer(request), zmq::send_flags::none);
  zmq::message_t reply;
  if (!req.recv(reply)) return "<no reply>";
  return reply.to_string();
}

// The serialConnection reply in every test, whatever the file holds: it comes from built-in values
// only.
const json kSerialConnection = json::parse(R"({
  "moduleSerialPortInfo": {
    "corvan": {"baudrate": 115200, "stopBits": 1, "bitCount": 8, "flowControl": false},
    "kelvo": {"baudrate": 115200, "stopBits": 1, "bitCount": 8, "flowControl": false}},
  "usb_info": {"autoScan": true, "scanInterval": 250, "corvan_vid": 1155, "corvan_pid": 41887,
               "klv_vid": 1155, "klv_pid": 41767, "manufacturerName": "Belvantor"}})");

TEST(ConfigurationService, WithoutAFileServesTheDefaultsAndLogsWhy) {
  ConfigFolder dir;
  testsupport::LogCapture log;
  ConfigurationController service(dir.folder());

  // Compared as exact text, so key order and the ports being strings both count.
  EXPECT_EQ(ask(R"({"command":"server"})"),
            R"({"httpserver":{"address":"0.0.0.0","port":"32222","vision_port":"32225"},)"
            R"("webserver":{"address":"0.0.0.0","port":"32223"},"websocket":{"address":"0.0.0.0","port":"32224"}})");
  EXPECT_EQ(json::parse(ask(R"({"command":"serialConnection"})")), kSerialConnection);

  // The first message names the canonical path, so the expected text resolves the temporary folder
  // the same way.
  const std::vector<std::string> expected = {
      "Configuration file " + fs::canonical(dir.folder()).string() +
          "/config.ini cannot be read: No such file or directory. The built-in defaults apply: listening on all "
          "interfaces (0.0.0.0), HTTP API port 32222, WebSocket API port 32224, camera accessory port 32225, web app "
          "port 32223.",
      "Configuration file could not load or does not exist.",
      "Configuration files could not load so loading default configuration.",
      "Configuratuon loaded from default configurations.",
  };
  EXPECT_EQ(log.texts(), expected);
  const auto lines = log.lines();
  // Exactly four messages: the reason, then three more.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].level, spdlog::level::info);
  EXPECT_EQ(lines[1].level, spdlog::level::info);
  EXPECT_EQ(lines[2].level, spdlog::level::err);
  EXPECT_EQ(lines[3].level, spdlog::level::info);
}

// A file that is there but cannot be read is named with its reason, at
// warn level, and the defaults serve as for a missing file.
TEST(ConfigurationService, AnUnreadableFileIsNamedWithItsReasonAndTheDefaultsApply) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> make;
    std::string reason;
  };
  // Each case puts something at config.ini that exists but is not a regular file of usable size.
  const std::vector<Case> cases = {
      {"a folder", [](const std::string& file) { fs::create_directory(file); }, "it is a folder, not a file"},
      {"a pipe", [](const std::string& file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, "it is not a regular file"},
      {"too large",
       [](const std::string& file) { std::ofstream(file) << std::string(1024 * 1024 + 1, ';'); },
       "it is larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    ConfigFolder dir;
    const std::string file = fs::canonical(dir.folder()).string() + "/config.ini";
    // The FIFO case makes its check through ASSERT_EQ inside the lambda, which ends only that
    // lambda when mkfifo fails.
    c.make(file);
    testsupport::LogCapture log;
    ConfigurationController service(dir.folder());
    EXPECT_EQ(json::parse(ask(R"({"command":"server"})")).at("websocket").at("address"), "0.0.0.0") << c.name;
    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines[0].level, spdlog::level::warn) << c.name;
    // rfind with start position 0 can only match at the beginning, so this checks that the message
    // starts with the expected text.
    EXPECT_EQ(lines[0].text.rfind("Configuration file " + file + " cannot be read: " + c.reason +
                                      ". The built-in defaults apply: listening on all interfaces (0.0.0.0)",
                                  0),
              0u)
        << c.name << ": " << lines[0].text;
    const auto texts = log.texts();
    // Whatever the reason, the service ends up serving the defaults.
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Configuratuon loaded from default configurations."), texts.end())
        << c.name;
  }
}

TEST(ConfigurationService, TheFileFeedsOnlyServer) {
  ConfigFolder dir;
  dir.write("[HttpServer]\nPort = 32222\n[serialConnection]\nbaudrate = 9600\n");
  testsupport::LogCapture log;
  ConfigurationController service(dir.folder());

  // The file's sections, with lower-cased names and values kept as text, become the whole server
  // reply. The default webserver and websocket objects are gone, and the [serialConnection]
  // section changes nothing outside it.
  EXPECT_EQ(json::parse(ask(R"({"command":"server"})")),
            json::parse(R"({"httpserver":{"port":"32222"},"serialconnection":{"baudrate":"9600"}})"))
      << "the file replaces the default server object whole";
  EXPECT_EQ(json::parse(ask(R"({"command":"serialConnection"})")), kSerialConnection);
  EXPECT_EQ(log.texts(), std::vector<std::string>{"Configuration files read and parse into json object."});
}

TEST(ConfigurationService, AnEmptyFileGivesANullServer) {
  ConfigFolder dir;
  dir.write("");
  ConfigurationController service(dir.folder());
  // An empty file parses to null, and that null is served as the reply.
  EXPECT_EQ(ask(R"({"command":"server"})"), "null");
}

TEST(ConfigurationService, BadRequestsAreAnsweredWithNullAndServiceGoesOn) {
  ConfigFolder dir;
  ConfigurationController service(dir.folder());
  // Made after the service, so it captures only what the bad requests log.
  testsupport::LogCapture log;
  const std::vector<std::pair<const char*, std::string>> bad = {
      {"not JSON", "server"},
      {"no command", R"({"key":"server"})"},
      {"command not a text", R"({"command":1})"},
      {"unknown key", R"({"command":"nothing"})"},
      {"not an object", R"([1,2])"},
  };
  for (const auto& [name, request] : bad) {
    EXPECT_EQ(ask(request), "null") << name;
    // A good request right after each bad one shows the service still answers.
    EXPECT_NE(ask(R"({"command":"server"})"), "null") << "after " << name;
  }
  // Every captured line is an error, and there is at least one per bad request.
  for (const auto& line : log.lines()) EXPECT_EQ(line.level, spdlog::level::err) << line.text;
  EXPECT_GE(log.lines().size(), bad.size());
}

}  // namespace
