/*
 * Turns the process's start arguments into one decision for start-up and supplies the texts that
 * answer --help and --version. What process_arguments() returns is fed to parse_command_line(),
 * whose result names the action and, for Error, carries the message to print.
 */
#include "app/command_line.hpp"

#include <fmt/format.h>

#include "process/process_guard.hpp"

namespace qelto_tools_lib::app {

CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine c;
  bool help = false;
  bool version = false;
  // The first unknown argument ends the parse, even after a valid --help: "--help foo" gives
  // Error, not Help.
  for (const std::string& a : args) {
    if (a == "--automation") {
      c.automation = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else if (a == "--version") {
      version = true;
    } else {
      c.action = CommandLine::Action::Error;
      // A lone "-" is reported as an option, an empty argument as unexpected.
      c.error = a.starts_with('-') ? fmt::format("unknown option '{}'", a)
                                   : fmt::format("unexpected argument '{}'", a);
      return c;
    }
  }
  // Decided after the loop, so order does not matter: "--version -h" gives Help. With neither flag
  // the action stays Run.
  if (help) {
    c.action = CommandLine::Action::Help;
  } else if (version) {
    c.action = CommandLine::Action::Version;
  }
  return c;
}

std::vector<std::string> process_arguments() {
  std::vector<std::string> args = process::started_with().arguments;
  // An empty list has no first element to erase, hence the check.
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

std::string version_text() {
  return fmt::format("qelto_tools {}\n", QELTO_VERSION);
}

std::string usage_text() {
  // A raw string: its line breaks and column alignment reach the user as typed here.
  return R"(Usage: qelto_tools [--automation]
Handles cinema work orders on the remote work-order service in one window.

Options:
  --automation  let a WebDriver (WebKitWebDriver) control the window; for tests
  -h, --help    print this help and exit
  --version     print the version and exit

Settings are read at start-up from $QELTO_TOOLS_CONFIG if set, else from
$XDG_CONFIG_HOME/qelto_tools/settings.toml (else ~/.config/qelto_tools/settings.toml).
A missing file is fine; an example is /usr/share/doc/qelto-tools/settings.toml.example.
Keys: service_host, db_host, db_port, db_user, db_password, db_name, db_sslmode, ai_host,
ai_api_key, ai_model, ca_file, connect_to, http_connect_timeout, http_stall_timeout,
db_connect_timeout, http_max_body_mb. The settings view of the window edits them all.
The secrets db_password and ai_api_key are taken from the environment, from the desktop
keyring, or from a file that only its owner can read (chmod 600).

Environment:
  QELTO_TOOLS_<KEY>  overrides a key of the file, e.g. QELTO_TOOLS_SERVICE_HOST;
                     QELTO_TOOLS_CONNECT_TO takes a comma-separated list
  QELTO_TOOLS_CONFIG the settings file to read instead of the default one
  WEBKIT_DISABLE_DMABUF_RENDERER=1  the usual cure for a blank window on some GPUs
)";
}

}  // namespace qelto_tools_lib::app
