#include "app/command_line.hpp"

#include <gtest/gtest.h>

#include <string>

#include "settings/settings.hpp"

namespace {

// --help is the one place on the command line that lists the settings keys: a key added to the
// table must show up there too.
TEST(CommandLine, HelpNamesEverySettingsKey) {
  const std::string help = qelto_tools_lib::app::usage_text();
  for (const auto& key : qelto_tools_lib::setting_keys()) {
    EXPECT_NE(help.find(std::string(key.name)), std::string::npos) << key.name;
  }
}

}  // namespace
