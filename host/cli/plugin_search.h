// Where nivrel-run looks for the plug-in when no --plugin is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cli {

struct PluginSearch {
  std::string own_directory;                 // the folder nivrel-run runs from; "" when unknown
  std::string installed_directory;           // the private plug-in folder, relative to own_directory
  std::string build_directory;               // the folder nivrel-run was built in
  std::vector<std::string> build_plugins;    // the plug-ins built with it, absolute paths
};

// The search nivrel-run makes: the plug-ins installed beside it, GIMP 2.10's
// first; and only when it runs from its own build folder, the ones built with
// it. An installed copy never reaches into a build tree, which may be gone or
// hold a different version.
std::vector<std::string> plugin_candidates(const PluginSearch& search);

// The first candidate that is an executable file.
std::optional<std::string> find_plugin(const std::vector<std::string>& candidates);

// This process's own folder, from /proc; "" when it cannot be read.
std::string own_directory();

// The search compiled into this nivrel-run.
PluginSearch compiled_plugin_search();

}  // namespace cli
