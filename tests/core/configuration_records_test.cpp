#include "core/configuration.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using namespace Configuration;

// Runs a reader and returns the kind of error it raised ("" when none).
template <typename Record>
std::string readError(const json& j) {
  try {
    j.get<Record>();
    return "";
  } catch (const json::out_of_range&) {
    return "out_of_range";
  } catch (const json::type_error&) {
    return "type_error";
  } catch (const std::invalid_argument&) {
    return "invalid_argument";
  }
}

TEST(ConfigurationRecords, HttpServerReadsTextsAndChecksPorts) {
  const auto record = json::parse(R"({"address":"0.0.0.0","port":"32222","vision_port":"32225"})").get<HttpServerConfiguration>();
  EXPECT_EQ(record.address, "0.0.0.0");
  EXPECT_EQ(record.port, "32222");
  EXPECT_EQ(record.vision_port, "32225");

  const std::vector<std::pair<const char*, std::pair<std::string, std::string>>> cases = {
      {"port as a number", {R"({"address":"a","port":32222,"vision_port":"1"})", "type_error"}},
      {"vision_port missing", {R"({"address":"a","port":"32222"})", "out_of_range"}},
      {"not an object", {"null", "type_error"}},
      {"port is words", {R"({"address":"a","port":"abc","vision_port":"1"})", "invalid_argument"}},
      {"port zero", {R"({"address":"a","port":"0","vision_port":"1"})", "invalid_argument"}},
      {"port too large", {R"({"address":"a","port":"65536","vision_port":"1"})", "invalid_argument"}},
      {"port with blanks inside", {R"({"address":"a","port":"80 80","vision_port":"1"})", "invalid_argument"}},
      {"port signed", {R"({"address":"a","port":"+80","vision_port":"1"})", "invalid_argument"}},
      {"port empty", {R"({"address":"a","port":"","vision_port":"1"})", "invalid_argument"}},
      {"vision_port bad", {R"({"address":"a","port":"80","vision_port":"-1"})", "invalid_argument"}},
      {"largest port", {R"({"address":"a","port":"65535","vision_port":"1"})", ""}},
  };
  for (const auto& [name, c] : cases) EXPECT_EQ(readError<HttpServerConfiguration>(json::parse(c.first)), c.second) << name;

  try {
    json::parse(R"({"address":"a","port":"abc","vision_port":"1"})").get<HttpServerConfiguration>();
    FAIL() << "a bad port must not read";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("\"port\""), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("abc"), std::string::npos) << e.what();
  }
}

TEST(ConfigurationRecords, WebServerAndWebSocketNeedAddressAndPort) {
  EXPECT_EQ(readError<WebServerConfiguration>(json::parse(R"({"address":"0.0.0.0","port":"32223"})")), "");
  EXPECT_EQ(readError<WebSocketConfiguration>(json::parse(R"({"address":"0.0.0.0"})")), "out_of_range");
  EXPECT_EQ(readError<WebSocketConfiguration>(json::parse(R"({"address":"0.0.0.0","port":"99999"})")), "invalid_argument");
}

TEST(ConfigurationRecords, UsbConnectionFollowsTheTypedConversions) {
  auto usb = json::parse(R"({"autoScan":true,"scanInterval":250.9,"corvan_vid":1155,"corvan_pid":41887,
                              "klv_vid":1155,"klv_pid":true,"manufacturerName":"Belvantor"})");
  const auto record = usb.get<Device::usbConnection>();
  EXPECT_EQ(record.scanInterval, 250u) << "a fraction is cut";
  EXPECT_EQ(record.klv_pid, 1) << "a boolean reads as a number";
  EXPECT_EQ(record.manufacturerName, "Belvantor");

  usb["autoScan"] = 1;
  EXPECT_EQ(readError<Device::usbConnection>(usb), "type_error") << "a bool field needs a boolean";
  usb.erase("autoScan");
  EXPECT_EQ(readError<Device::usbConnection>(usb), "out_of_range");
}

TEST(ConfigurationRecords, PortInfoWritesAndReadsBack) {
  const Device::portInfo builtIn;
  json j;
  Device::portInfo::to_json(j, builtIn);
  EXPECT_EQ(j.dump(), R"({"baudrate":115200,"bitCount":8,"flowControl":false,"stopBits":1})");
  EXPECT_EQ(j.get<Device::portInfo>(), builtIn);

  json withOthers = {{"command", "device_found"}};
  Device::portInfo::to_json(withOthers, builtIn);
  EXPECT_EQ(withOthers["command"], "device_found") << "other members stay";
  EXPECT_EQ(readError<Device::portInfo>(json::parse(R"({"baudrate":115200,"stopBits":1,"bitCount":8})")), "out_of_range");
}

}  // namespace
