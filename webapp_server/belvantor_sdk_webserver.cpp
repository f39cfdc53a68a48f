// The stand-in for the belvantor web app, started by the SDK with its
// address, its port and the SDK's process id:
//   belvantor_sdk_webserver <address> <port> <pid>
// It serves a start page, the API reference and a firmware update page,
// exits with 48 when it cannot listen, and exits by itself once the given
// process is gone. The ports of the SDK's API that it shows come in its
// environment (Configuration::apiPortsFromEnvironment), set by the SDK.
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "core/configuration.hpp"
#include "net/http_session.hpp"
#include "webapp_server/pages.hpp"

namespace {

constexpr int kBindFailed = 48;

// A HEAD request is answered with the headers a GET would get, and no body.
std::string response(const webapp::Page& page, bool head) {
  net::http::response<net::http::string_body> res{page.status == 200 ? net::http::status::ok
                                                                      : net::http::status::not_found,
                                                  11};
  res.set(net::http::field::server, "belvantor_sdk_webserver");
  res.set(net::http::field::content_type, "text/html; charset=utf-8");
  res.set(net::http::field::cache_control, "no-store");
  res.set(net::http::field::connection, "close");
  res.body() = page.body;
  res.prepare_payload();
  std::ostringstream out;
  out << res;
  std::string bytes = out.str();
  if (head) bytes.resize(bytes.find("\r\n\r\n") + 4);
  return bytes;
}

bool parsePid(const char* text, pid_t& pid) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 1 || value > 0x3fffffff) return false;
  pid = static_cast<pid_t>(value);
  return true;
}

// Returns once process `pid` has ended.
void waitForProcessEnd(pid_t pid) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    return;
  }
  if (errno == ESRCH) return;
  // A kernel without process descriptors: look once a second.
  while (kill(pid, 0) == 0 || errno == EPERM) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  // The starter may have these blocked; here they end the program.
  sigset_t endSignals;
  sigemptyset(&endSignals);
  sigaddset(&endSignals, SIGINT);
  sigaddset(&endSignals, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &endSignals, nullptr);
  signal(SIGPIPE, SIG_IGN);
  spdlog::flush_on(spdlog::level::info);

  pid_t watched = 0;
  if (argc != 4 || !parsePid(argv[3], watched)) {
    std::cerr << "usage: belvantor_sdk_webserver <address> <port> <pid>" << std::endl;
    return 2;
  }
  char* end = nullptr;
  const unsigned long port = std::strtoul(argv[2], &end, 10);
  if (end == argv[2] || *end != '\0' || port == 0 || port > 65535) {
    std::cerr << "belvantor_sdk_webserver: no port " << argv[2] << std::endl;
    return kBindFailed;
  }

  net::TcpService service(1);
  net::ListenerSettings settings;
  settings.limits.bodyLimit = 8192;
  settings.limits.idleTimeout = std::chrono::seconds(10);
  settings.gate = net::makeGate(settings.limits);
  const Configuration::ApiPorts api = Configuration::apiPortsFromEnvironment();
  const webapp::Site site{api.http, api.websocket, api.vision};
  const net::HttpHandlers handlers{
      [site](const net::HttpSession::Ptr& session, const net::HttpSession::Request& request) {
        const bool head = request.method() == net::http::verb::head;
        session->sendAndClose(response(webapp::pageFor(std::string(request.target()), site), head));
      },
      {}};
  // Every address the given one stands for (both families for a loopback
  // or wildcard address): one it names that cannot be listened on is a
  // failed bind; the other family's is a warning.
  std::unique_ptr<net::ListenerGroup> listening;
  try {
    listening = std::make_unique<net::ListenerGroup>(
        argv[1], static_cast<std::uint16_t>(port), [&](const std::string& ip, std::uint16_t at) {
          net::ListenerSettings one = settings;
          one.address = ip;
          one.port = at;
          return net::listenHttp(service, one, handlers);
        });
  } catch (const net::AddressError& e) {
    std::cerr << "belvantor_sdk_webserver: cannot listen on " << argv[1] << ":" << argv[2] << ": " << e.what()
              << std::endl;
    return kBindFailed;
  }
  for (const auto& result : listening->results()) {
    if (!result.error.empty() && !result.address.counterpart) {
      std::cerr << "belvantor_sdk_webserver: cannot listen on " << result.where << ": " << result.error << std::endl;
      listening->stop();
      return kBindFailed;
    }
  }
  for (const auto& result : listening->results()) {
    if (result.error.empty()) {
      spdlog::info("Web app listening on {0}.", result.where);
    } else {
      net::warnOtherFamily("Web app", argv[1], result);
    }
  }

  waitForProcessEnd(watched);
  std::cout << "belvantor_sdk_webserver: process " << watched << " ended, exiting." << std::endl;
  std::fflush(nullptr);
  _exit(EXIT_SUCCESS);
}
