// qelto_standin: the stand-in work-order service and AI endpoint as a program, for the demo and
// the whole-window tests. Runs until SIGINT or SIGTERM.
//
//   qelto_standin [--http-port N] [--https-port N] [--bind ADDR] [--ports-file PATH]
//                 [--service-host HOST] [--account USER:PASSWORD:DISPLAY_NAME]...
//                 [--cinema CODE:PLATFORM_ID:TOKEN]... [--ai-key KEY] [--first-id N]
//                 [--cert PEM --key PEM]
//
// Port 0 (the default) picks free ports. The ports file receives, once both servers listen,
//   QELTO_STANDIN_HTTP_PORT=N
//   QELTO_STANDIN_HTTPS_PORT=M
// written to a temporary name and renamed, so a reader never sees half of it.
// The AI key is read from QELTO_STANDIN_AI_KEY when --ai-key is not given.

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/standin.hpp"

namespace {

std::vector<std::string> split3(const std::string& s) {
  std::vector<std::string> parts;
  const std::size_t a = s.find(':');
  if (a == std::string::npos) return parts;
  const std::size_t b = s.find(':', a + 1);
  if (b == std::string::npos) return parts;
  return {s.substr(0, a), s.substr(a + 1, b - a - 1), s.substr(b + 1)};
}

int usage(const char* message) {
  fmt::print(stderr, "qelto_standin: {}\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qelto::test::StandinConfig config;
  config.control_endpoints = true;
  std::string ports_file;
  bool accounts_given = false;
  bool cinemas_given = false;
  if (const char* key = std::getenv("QELTO_STANDIN_AI_KEY"); key != nullptr && *key != '\0') {
    config.ai_api_key = key;
  }

  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& flag = args[i];
    if (flag == "--help" || flag == "-h") {
      fmt::print(
          "usage: qelto_standin [--http-port N] [--https-port N] [--bind ADDR] [--ports-file "
          "PATH]\n"
          "                     [--service-host HOST] [--account USER:PASSWORD:DISPLAY_NAME]...\n"
          "                     [--cinema CODE:PLATFORM_ID:TOKEN]... [--ai-key KEY] [--first-id "
          "N]\n"
          "                     [--cert PEM --key PEM]\n");
      return 0;
    }
    if (i + 1 >= args.size()) return usage(("missing value for " + flag).c_str());
    const std::string& value = args[++i];
    try {
      if (flag == "--http-port") {
        config.http_port = std::stoi(value);
      } else if (flag == "--https-port") {
        config.https_port = std::stoi(value);
      } else if (flag == "--bind") {
        config.bind_address = value;
      } else if (flag == "--ports-file") {
        ports_file = value;
      } else if (flag == "--service-host") {
        config.service_host = value;
      } else if (flag == "--ai-key") {
        config.ai_api_key = value;
      } else if (flag == "--first-id") {
        config.first_work_order_id = std::stoull(value);
      } else if (flag == "--cert") {
        config.cert_file = value;
      } else if (flag == "--key") {
        config.key_file = value;
      } else if (flag == "--account") {
        const auto parts = split3(value);
        if (parts.empty()) return usage("--account takes USER:PASSWORD:DISPLAY_NAME");
        if (!accounts_given) config.accounts.clear();
        accounts_given = true;
        config.accounts.push_back({parts[0], parts[1], parts[2]});
      } else if (flag == "--cinema") {
        const auto parts = split3(value);
        if (parts.empty()) return usage("--cinema takes CODE:PLATFORM_ID:TOKEN");
        if (!cinemas_given) config.cinemas.clear();
        cinemas_given = true;
        config.cinemas.push_back({parts[0], parts[1], parts[2]});
      } else {
        return usage(("unknown option " + flag).c_str());
      }
    } catch (const std::exception&) {
      return usage(("bad value for " + flag).c_str());
    }
  }

  // Block the stop signals in every thread; the main thread waits for them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  try {
    qelto::test::Standin standin(config);
    if (!ports_file.empty()) {
      const std::string temporary = ports_file + ".tmp";
      {
        std::ofstream out(temporary, std::ios::trunc);
        out << "QELTO_STANDIN_HTTP_PORT=" << standin.http_port() << "\n"
            << "QELTO_STANDIN_HTTPS_PORT=" << standin.https_port() << "\n";
        if (!out) return usage("cannot write the ports file");
      }
      std::filesystem::rename(temporary, ports_file);
    }
    fmt::print("qelto_standin: http {0}:{1} https {0}:{2}\n", config.bind_address,
               standin.http_port(), standin.https_port());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const std::exception& e) {
    fmt::print(stderr, "qelto_standin: {}\n", e.what());
    return 1;
  }
  return 0;
}
