// Where nivrel-run looks for the plug-in when no --plugin is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "files/own_directory.h"

namespace cli {

struct PluginSearch {
  std::string own_directory;        // the folder nivrel-run runs from; "" when unknown
  std::string installed_directory;  // the private plug-in folder, relative to own_directory
  std::string build_directory;      // the folder nivrel-run was built in
  std::string built_gimp2;          // the plug-ins built with it, absolute paths ("" when none)
  std::string built_gimp3;
};

// The search nivrel-run makes for GIMP series `gimp` (2 or 3; nullopt:
// either, 2.10's first): the plug-ins installed beside it, then, only when it
// runs from its own build folder, the ones built with it. An installed copy
// never reaches into a build tree, which may be gone or hold another version.
std::vector<std::string> plugin_candidates(const PluginSearch& search, std::optional<int> gimp = std::nullopt);

// The same search for another file of nivrel-run's private folder (a
// module, say): <prefix>/lib/nivrel/NAME, then, only from the build folder,
// `built` (its path in the build tree; "" for none).
std::vector<std::string> private_file_candidates(const PluginSearch& search, const std::string& name,
                                                 const std::string& built);

// The first candidate that is an executable file.
std::optional<std::string> find_plugin(const std::vector<std::string>& candidates);

// The search compiled into this nivrel-run.
PluginSearch compiled_plugin_search();

}  // namespace cli
