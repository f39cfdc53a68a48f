/*
 * Holds one compile-time JSON text, keyed by model name, that gives for each model the newest
 * firmware of its two chips as a major and a minor number together with a changelog string. The
 * text is parsed elsewhere; nothing in this header reads it.
 */
#pragma once
// Latest firmware versions per device model: radio chip (versionEsp) and
// main controller (versionStm), each with its changelog.

namespace assets {

// Every model object has exactly the keys versionEsp and versionStm, each an object with
// changelog, versionMajor and versionMinor. Every versionMajor here is 0, so models differ only in
// the minor number. Inside the raw literal a "\n" stays as a backslash and an n, which is a JSON
// escape: the parser turns it into a real line break, so a multi-line changelog must be written
// that way. The json( )json delimiter lets the text hold a closing parenthesis followed by a quote
// without ending the literal.
inline constexpr const char* kFirmwareVersions = R"json({
  "sorvane": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 61}
  },
  "tarvik": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Finer movement resolution and bug fixes in 360 Mode.\nTarget Mode bug fixes", "versionMajor": 0, "versionMinor": 101}
  },
  "tarvikPro": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Finer movement resolution and bug fixes in 360 Mode.\nTarget Mode bug fixes", "versionMajor": 0, "versionMinor": 101}
  },
  "belmor": {
    "versionEsp": {"changelog": "Bugfix for Huawei smartphone connection.", "versionMajor": 0, "versionMinor": 26},
    "versionStm": {"changelog": "Sequencer Mode initial positioning improvements.\nFiner movement resolution and bug fixes in 360 Mode.", "versionMajor": 0, "versionMinor": 91}
  },
  "trundo": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 73}
  },
  "veskelPro": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 62}
  },
  "veskel": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 65}
  },
  "rombel": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 74}
  },
  "trundoPro": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 73}
  },
  "gorvel": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 34},
    "versionStm": {"changelog": "Bug fixes and improvements.", "versionMajor": 0, "versionMinor": 68}
  },
  "sorvaneV3": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Auto Power Off improvements.", "versionMajor": 0, "versionMinor": 18}
  },
  "quenta": {
    "versionEsp": {"changelog": "Minor compatibility bugfix for Huawei Phones", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Sequencer Mode initial positioning improvements.\nAuto Power Off improvements.", "versionMajor": 0, "versionMinor": 92}
  },
  "mireloPro": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Auto Power Off improvements.\nHand-control improvements.", "versionMajor": 0, "versionMinor": 17}
  },
  "tarvikV2": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Finer movement resolution and bug fixes in 360 Mode.\nAuto Power Off improvements.\nTarget Mode bug fixes", "versionMajor": 0, "versionMinor": 101}
  },
  "tarvikProV2": {
    "versionEsp": {"changelog": "Huawei smartphones connection bug fixes.", "versionMajor": 0, "versionMinor": 32},
    "versionStm": {"changelog": "Finer movement resolution and bug fixes in 360 Mode.\nAuto Power Off improvements.\nTarget Mode bug fixes", "versionMajor": 0, "versionMinor": 101}
  }
})json";

}  // namespace assets
