#pragma once

namespace version {

inline constexpr const char* kMajor = "0";
inline constexpr const char* kMinor = "9";
inline constexpr const char* kPatch = "10";
inline constexpr const char* kText = "0.9.10";

// "revision: {0}" with the repository revision in double quotes, then
// "version: 0.9.10".
void printRepositoryInfo();
// "ZeroMQ version is: {0}.{1}.{2}".
void printZMQVersion();

}  // namespace version
