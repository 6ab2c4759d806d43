// The folders nivrel-run looks in for its plug-ins and its other private files.
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>

#include <optional>
#include <string>
#include <vector>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"
#include "cli/plugin_search.h"

namespace {

using cli_test::ScratchDir;
using Paths = std::vector<std::string>;

// A scratch folder that serves as an installation and as a build tree at once; search() chooses
// between them by where the program is said to run from. No plug-in file is ever created, so the
// tests show that candidates are listed whether they exist or not.
struct Tree {
  ScratchDir dir;
  cli::PluginSearch search(const std::string& runs_from) const {
    cli::PluginSearch s;
    s.own_directory = dir.file(runs_from);
    // Relative to the program's own folder: from bin it leads to lib/nivrel, from build/cli to
    // build/lib/nivrel.
    s.installed_directory = "../lib/nivrel";
    s.build_directory = dir.file("build/cli");
    s.built_gimp2 = dir.file("build/plugin/gimp2/nivrel");
    s.built_gimp3 = dir.file("build/plugin/gimp3/nivrel");
    return s;
  }
  Tree() {
    // mkdir makes one level at a time, so build has to come before build/cli.
    for (const char* folder : {"bin", "build", "build/cli"})
      mkdir(dir.file(folder).c_str(), 0755);
  }
};

// Works on the text alone, so it also serves for lib/nivrel, which does not exist on disk.
std::string normal(const std::string& path) { return std::filesystem::path(path).lexically_normal().string(); }

TEST(PluginSearch, InstalledFirstAndTheBuildTreeOnlyFromItself) {
  Tree tree;
  // Named as the kernel would resolve them: never "bin/../lib".
  const std::string installed = normal(tree.dir.file("lib/nivrel"));
  const std::string built = normal(tree.dir.file("build/lib/nivrel"));
  // The order within `want` counts: installed places before the build tree's, gimp2 before gimp3.
  // The build paths are set for bin too, but must not appear there.
  const struct {
    std::string runs_from;
    std::optional<int> gimp;
    Paths want;
  } cases[] = {
      {"bin", std::nullopt, {installed + "/gimp2/nivrel", installed + "/gimp3/nivrel"}},
      {"bin", 2, {installed + "/gimp2/nivrel"}},
      {"bin", 3, {installed + "/gimp3/nivrel"}},
      {"build/cli", std::nullopt,
       {built + "/gimp2/nivrel", built + "/gimp3/nivrel", tree.dir.file("build/plugin/gimp2/nivrel"),
        tree.dir.file("build/plugin/gimp3/nivrel")}},
      {"build/cli", 3, {built + "/gimp3/nivrel", tree.dir.file("build/plugin/gimp3/nivrel")}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cli::plugin_candidates(tree.search(c.runs_from), c.gimp), c.want)
        << c.runs_from << " --gimp " << c.gimp.value_or(0);
  }

  // Another spelling of the build folder is the build folder.
  cli::PluginSearch respelt = tree.search("build/cli");
  // Two candidates mean that the build tree was recognised; comparing the spellings as text would
  // leave only the installed one.
  respelt.own_directory = tree.dir.file("build/cli/../cli");
  EXPECT_EQ(cli::plugin_candidates(respelt, 2).size(), 2u);
  // Without its own folder it looks nowhere, rather than relative to the working folder.
  cli::PluginSearch unknown = tree.search("bin");
  unknown.own_directory = "";
  EXPECT_TRUE(cli::plugin_candidates(unknown).empty());
}

TEST(PluginSearch, OtherPrivateFilesAreFoundTheSameWay) {
  Tree tree;
  const std::string module = tree.dir.file("build/cli/module.so");
  // The build tree's module is passed in both calls but listed only when running from build/cli,
  // and then last.
  EXPECT_EQ(cli::private_file_candidates(tree.search("bin"), "module.so", module),
            Paths{normal(tree.dir.file("lib/nivrel/module.so"))});
  EXPECT_EQ(cli::private_file_candidates(tree.search("build/cli"), "module.so", module),
            (Paths{normal(tree.dir.file("build/lib/nivrel/module.so")), module}));
}

// An installed nivrel-run names the libvips module it looked for as the
// kernel would resolve it, never by way of "bin/..".
TEST(PluginSearch, TheMissingLibvipsModuleIsNamedByItsNormalPath) {
  ScratchDir dir;
  ASSERT_EQ(mkdir(dir.file("bin").c_str(), 0755), 0);
  // The copy looks for lib/nivrel beside its own bin folder, where there is none.
  std::filesystem::copy_file(NIVREL_RUN_PATH, dir.file("bin/nivrel-run"));
  // 16-bit interlaced: a PNG only libvips reads.
  ASSERT_TRUE(cli_test::write_png_file(dir.file("in.png"), {2, 2, PNG_COLOR_TYPE_RGB, 16, true, std::vector<uint8_t>(24, 7)}));
  const std::string command = "'" + dir.file("bin/nivrel-run") + "' --plugin '" NIVREL_PLUGIN_PATH "' '" +
                              dir.file("in.png") + "' '" + dir.file("out.png") + "' 2> '" + dir.file("err") + "'";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  // canonical needs a path that exists, so it is applied to the scratch folder and the missing
  // part is added as text. The input, by contrast, is named in the message just as it was given.
  const std::string module = std::filesystem::canonical(dir.path()).string() + "/lib/nivrel/nivrel-vips.so";
  EXPECT_EQ(cli_test::read_file(dir.file("err")), "nivrel-run: cannot read " + dir.file("in.png") +
                                                      ": this needs libvips, and its module was not found (looked at " +
                                                      module + ")\n");
}

}  // namespace
