/*
 * Logs this build's repository revision and version, and the ZeroMQ version, as spdlog info lines.
 */
#include "core/version.hpp"

#include <spdlog/spdlog.h>

#include <zmq.hpp>

#include "build_info.hpp"

namespace version {

void printRepositoryInfo() {
  spdlog::info("revision: {0}", build_info::kRepositoryRevision);
  spdlog::info("version: {0}.{1}.{2}", kMajor, kMinor, kPatch);
}

void printZMQVersion() {
  int major = 0, minor = 0, patch = 0;
  // zmq::version reports the library loaded at run time.
  zmq::version(&major, &minor, &patch);
  spdlog::info("ZeroMQ version is: {0}.{1}.{2}", major, minor, patch);
}

}  // namespace version
