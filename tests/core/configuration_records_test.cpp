/*
 * Checks the readers that turn JSON objects into configuration records. The server records keep
 * address and ports as text and reject a port outside 1 to 65535. The same records also reject a
 * missing key or section, and their error text names the source, the section and the key. The USB
 * and port records follow the json library's own conversions and errors instead. readError turns
 * whatever a reader throws into a short word, so each case is one comparison; webAppUrl and
 * portInfo's writer are checked on fixed values.
 */
#include "core/configuration.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

using nlohmann::json;
using namespace Configuration;

// Runs a reader and returns the kind of error it raised ("" when none).
template <typename Record>
std::string readError(const json& j) {
  // The record read here is dropped: only whether the reader throws, and what, matters.
  // Configuration::Error is caught ahead of std::exception so its kind can be read. The json
  // library's two errors are told apart the same way, and any other exception is reported with its
  // message.
  try {
    j.get<Record>();
    return "";
  } catch (const Configuration::Error& e) {
    switch (e.kind()) {
      case Error::Kind::missingSection: return "missing section";
      case Error::Kind::missingKey: return "missing key";
      case Error::Kind::notText: return "not a text";
      case Error::Kind::badPort: return "bad port";
      case Error::Kind::badAddress: return "bad address";
    }
    // Reached only for a kind the switch does not list.
    return "?";
  } catch (const json::out_of_range&) {
    return "out_of_range";
  } catch (const json::type_error&) {
    return "type_error";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

TEST(ConfigurationRecords, HttpServerReadsTextsAndChecksPorts) {
  const auto record = json::parse(R"({"address":"0.0.0.0","port":"32222","vision_port":"32225"})").get<HttpServerConfiguration>();
  EXPECT_EQ(record.address, "0.0.0.0");
  EXPECT_EQ(record.port, "32222");
  EXPECT_EQ(record.vision_port, "32225");

  // A port must be a whole number from 1 to 65535: "0" and "65536" fall just outside, and "65535"
  // is the largest accepted. A sign, an inner blank, letters or an empty text are all rejected. A
  // null in place of the object counts as a missing section.
  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> cases = {
      {"port as a number", {R"({"address":"a","port":32222,"vision_port":"1"})", "not a text"}},
      {"vision_port missing", {R"({"address":"a","port":"32222"})", "missing key"}},
      {"not an object", {"null", "missing section"}},
      {"port is words", {R"({"address":"a","port":"abc","vision_port":"1"})", "bad port"}},
      {"port zero", {R"({"address":"a","port":"0","vision_port":"1"})", "bad port"}},
      {"port too large", {R"({"address":"a","port":"65536","vision_port":"1"})", "bad port"}},
      {"port with blanks inside", {R"({"address":"a","port":"80 80","vision_port":"1"})", "bad port"}},
      {"port signed", {R"({"address":"a","port":"+80","vision_port":"1"})", "bad port"}},
      {"port empty", {R"({"address":"a","port":"","vision_port":"1"})", "bad port"}},
      {"vision_port bad", {R"({"address":"a","port":"80","vision_port":"-1"})", "bad port"}},
      {"largest port", {R"({"address":"a","port":"65535","vision_port":"1"})", ""}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(readError<HttpServerConfiguration>(json::parse(c.first)), c.second) << name;

}

// Each failure names where the configuration came from, the section and the
// key in words.
TEST(ConfigurationRecords, ErrorsNameTheSourceTheSectionAndTheKey) {
  // setSource is a free function whose name prefixes every message these readers raise; it is set
  // back at the end so later messages do not name this path.
  Configuration::setSource("/run/cfg/config.ini");
  struct Case {
    const char* name;
    std::function<void()> read;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"bad port", [] { json::parse(R"({"address":"a","port":"abc","vision_port":"1"})").get<HttpServerConfiguration>(); },
       "/run/cfg/config.ini: section [httpserver], key \"port\": \"abc\" is not a port number from 1 to 65535"},
      {"missing key", [] { json::parse(R"({"address":"a","port":"80"})").get<HttpServerConfiguration>(); },
       "/run/cfg/config.ini: section [httpserver] has no key \"vision_port\""},
      {"missing section", [] { json().get<WebSocketConfiguration>(); },
       "/run/cfg/config.ini: section [websocket] is missing (section names are matched without regard to case)"},
      {"bad web port", [] { json::parse(R"({"address":"a","port":"99999"})").get<WebServerConfiguration>(); },
       "/run/cfg/config.ini: section [webserver], key \"port\": \"99999\" is not a port number from 1 to 65535"},
  };
  for (const auto& c : cases) {
    try {
      c.read();
      // Reached only when the reader threw nothing.
      ADD_FAILURE() << c.name << ": read";
    } catch (const Configuration::Error& e) {
      EXPECT_EQ(e.what(), c.text) << c.name;
    }
  }
  Configuration::setSource("the configuration");
}

TEST(ConfigurationRecords, WebServerAndWebSocketNeedAddressAndPort) {
  EXPECT_EQ(readError<WebServerConfiguration>(json::parse(R"({"address":"0.0.0.0","port":"32223"})")), "");
  // A record without its port fails as a missing key, and 99999 fails as a bad port, as for the
  // HTTP server.
  EXPECT_EQ(readError<WebSocketConfiguration>(json::parse(R"({"address":"0.0.0.0"})")), "missing key");
  EXPECT_EQ(readError<WebSocketConfiguration>(json::parse(R"({"address":"0.0.0.0","port":"99999"})")), "bad port");
}

TEST(ConfigurationRecords, UsbConnectionFollowsTheTypedConversions) {
  // 250.9 and true stand where numbers are wanted, yet the reader takes both.
  auto usb = json::parse(R"({"autoScan":true,"scanInterval":250.9,"corvan_vid":1155,"corvan_pid":41887,
                              "klv_vid":1155,"klv_pid":true,"manufacturerName":"Belvantor"})");
  const auto record = usb.get<Device::usbConnection>();
  EXPECT_EQ(record.scanInterval, 250u) << "a fraction is cut";
  EXPECT_EQ(record.klv_pid, 1) << "a boolean reads as a number";
  EXPECT_EQ(record.manufacturerName, "Belvantor");

  usb["autoScan"] = 1;
  EXPECT_EQ(readError<Device::usbConnection>(usb), "type_error") << "a bool field needs a boolean";
  usb.erase("autoScan");
  // at() on an absent member throws the library's out_of_range, not a Configuration::Error.
  EXPECT_EQ(readError<Device::usbConnection>(usb), "out_of_range");
}

TEST(ConfigurationRecords, WebAppAddress) {
  // The arguments are the web app port, the API port and the vision port, and each lands in its
  // place in the address.
  EXPECT_EQ(webAppUrl("32223", "32222", "32225"),
            "http://127.0.0.1:32223/?port=32222&version=0.9.10&vision_port=32225");
}

TEST(ConfigurationRecords, PortInfoWritesAndReadsBack) {
  const Device::portInfo builtIn;
  json j;
  Device::portInfo::to_json(j, builtIn);
  // The default record writes its four members in sorted key order, the order the json library's
  // default object keeps.
  EXPECT_EQ(j.dump(), R"({"baudrate":115200,"bitCount":8,"flowControl":false,"stopBits":1})");
  EXPECT_EQ(j.get<Device::portInfo>(), builtIn);

  json withOthers = {{"command", "device_found"}};
  // to_json adds its members to an existing object rather than replacing it.
  Device::portInfo::to_json(withOthers, builtIn);
  EXPECT_EQ(withOthers["command"], "device_found") << "other members stay";
  // Without flowControl the reader fails with the library's out_of_range.
  EXPECT_EQ(readError<Device::portInfo>(json::parse(R"({"baudrate":115200,"stopBits":1,"bitCount":8})")), "out_of_range");
}

}  // namespace
