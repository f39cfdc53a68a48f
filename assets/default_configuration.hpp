#pragma once
// Configuration texts built into the program.

namespace assets {

// Always added: the serial and USB settings cannot come from config.ini.
inline constexpr const char* kStaticConfiguration = R"json({
  "serialConnection": {
    "moduleSerialPortInfo": {
      "corvan": {"baudrate": 115200, "stopBits": 1, "bitCount": 8, "flowControl": false},
      "kelvo": {"baudrate": 115200, "stopBits": 1, "bitCount": 8, "flowControl": false}
    },
    "usb_info": {
      "autoScan": true,
      "scanInterval": 250,
      "corvan_vid": 1155,
      "corvan_pid": 41887,
      "klv_vid": 1155,
      "klv_pid": 41767,
      "manufacturerName": "Belvantor"
    }
  }
})json";

// Stands in for config.ini when the file cannot be read, together with the
// same "serialConnection" as the static text.
inline constexpr const char* kDefaultServerConfiguration = R"json({
  "server": {
    "httpserver": {"address": "0.0.0.0", "port": "32222", "vision_port": "32225"},
    "webserver": {"address": "0.0.0.0", "port": "32223"},
    "websocket": {"address": "0.0.0.0", "port": "32224"}
  }
})json";

}  // namespace assets
