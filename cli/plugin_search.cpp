/*
 * Lists the paths where the plug-in and its private files may lie, and picks the first plug-in
 * that can be run. compiled_plugin_search() fills a PluginSearch from build-time macros and the
 * program's own folder; the candidate functions turn that into ordered paths without checking that
 * the files exist, which for plug-ins is left to find_plugin(). Installed paths come first, and
 * build-tree paths are added only when the program's own folder is the build folder.
 */
#include "cli/plugin_search.h"

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // stat() follows links, so a link to a regular file counts. The S_ISREG test is needed because a
  // searchable folder passes X_OK too.
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Two spellings of one folder compare equal; a missing folder equals nothing.
bool same_directory(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return !a.empty() && !b.empty() && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The private folder beside nivrel-run.
std::string installed_folder(const PluginSearch& search) {
  return from_own_directory(search.own_directory, search.installed_directory);
}

}  // namespace

std::vector<std::string> plugin_candidates(const PluginSearch& search, std::optional<int> gimp) {
  std::vector<std::string> candidates;
  // With no folder to start from the list stays empty, and find_plugin() then gives nullopt.
  if (search.own_directory.empty()) return candidates;
  // The two fallbacks differ on purpose: nullopt sets both flags, while 3 sets only gimp3.
  const bool gimp2 = gimp.value_or(2) == 2, gimp3 = gimp.value_or(3) == 3;
  const std::string installed = installed_folder(search);
  if (gimp2) candidates.push_back(installed + "/gimp2/nivrel");
  if (gimp3) candidates.push_back(installed + "/gimp3/nivrel");
  if (same_directory(search.own_directory, search.build_directory)) {
    if (gimp2 && !search.built_gimp2.empty()) candidates.push_back(search.built_gimp2);
    if (gimp3 && !search.built_gimp3.empty()) candidates.push_back(search.built_gimp3);
  }
  return candidates;
}

std::vector<std::string> private_file_candidates(const PluginSearch& search, const std::string& name,
                                                 const std::string& built) {
  std::vector<std::string> candidates;
  if (search.own_directory.empty()) return candidates;
  candidates.push_back(installed_folder(search) + "/" + name);
  if (!built.empty() && same_directory(search.own_directory, search.build_directory)) candidates.push_back(built);
  return candidates;
}

std::optional<std::string> find_plugin(const std::vector<std::string>& candidates) {
  for (const std::string& candidate : candidates)
    if (is_executable_file(candidate)) return candidate;
  return std::nullopt;
}

PluginSearch compiled_plugin_search() {
  PluginSearch search;
  search.own_directory = own_directory();
  search.installed_directory = NIVREL_INSTALLED_PLUGIN_DIR;
  search.build_directory = NIVREL_BUILD_DIR;
  search.built_gimp2 = NIVREL_BUILT_GIMP2_PLUGIN;
  search.built_gimp3 = NIVREL_BUILT_GIMP3_PLUGIN;
  return search;
}

}  // namespace cli
