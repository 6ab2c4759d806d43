// The conversion paths a deep run's plug-in measures are kept in the user's
// cache for the plug-ins after it: never in a folder that is a link or
// another's, never at the cost of a run, never changing a byte of an output.
#include "host/conversion_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/files/fixtures.h"

namespace {

using cli_test::read_file;
using cli_test::ScratchDir;
using cli_test::write_file;

// The test files are put together as a header plus entries, so the header and each entry must end
// in a newline, and each entry in its "----" line. Whole files are then compared byte for byte,
// which is why entries are appended and never edited in place.
const std::string kHeader = "#BABL_0_1_98 BABL_PATH_LENGTH=3 BABL_TOLERANCE=0.000005\n";
const std::string kEntry =
    "Y u16\nY' u8\n\tpixels=12288 cost=55 error=0.0000000000\n\tsimple.so 0: Y u16 to Y float\n"
    "\tsse2-int8.so 0: Y float to Y' u8\n----\n";
const std::string kOtherEntry = "Y' u8\nY u16\n\tpixels=768 cost=40 error=0.0000000075\n\tgimp-8bit.so 0: Y' u8 to Y u16\n----\n";

// Takes the cache folder itself, not the home: a test that has only a home passes home +
// "/.cache". "gimp2" is the build name that the tests give to ConversionCache.
std::string kept_in(const std::string& cache_home) { return read_file(cache_home + "/nivrel/gimp2/babl-fishes"); }

// What a plug-in given `home` as its cache leaves there: babl's file.
void plugin_writes(const std::string& home, const std::string& bytes) {
  mkdir((home + "/babl").c_str(), 0700);
  write_file(home + "/babl/babl-fishes", bytes);
}

// Each case spoils one thing in an otherwise good cache, then plays a full round of seed, plug-in
// write and collect. The cache must report no folder, seed nothing, leave what lies behind a link
// alone, and still empty the plug-in's folder.
TEST(ConversionCache, RefusesAFolderThatIsALinkOrNotTheUsersAlone) {
  struct Case {
    const char* name;
    bool needs_root;  // only root can give a folder to another user
    // Captureless lambdas convert to this plain function pointer. They return void because gtest's
    // ASSERT macros return without a value.
    void (*prepare)(const std::string& cache_home, const std::string& elsewhere);
  };
  const Case cases[] = {
      {"nivrel's folder is a link", false,
       [](const std::string& cache, const std::string& elsewhere) {
         ASSERT_EQ(symlink(elsewhere.c_str(), (cache + "/nivrel").c_str()), 0);
       }},
      {"the build's folder is a link", false,
       [](const std::string& cache, const std::string& elsewhere) {
         ASSERT_EQ(mkdir((cache + "/nivrel").c_str(), 0700), 0);
         ASSERT_EQ(symlink(elsewhere.c_str(), (cache + "/nivrel/gimp2").c_str()), 0);
       }},
      {"nivrel's folder is open to its group", false,
       [](const std::string& cache, const std::string&) {
         ASSERT_EQ(mkdir((cache + "/nivrel").c_str(), 0700), 0);
         // A separate chmod, since the umask cuts the mode given to mkdir: with 022, asking for
         // 0770 would give 0750.
         ASSERT_EQ(chmod((cache + "/nivrel").c_str(), 0770), 0);
       }},
      {"the build's folder is another user's", true,
       [](const std::string& cache, const std::string&) {
         ASSERT_EQ(mkdir((cache + "/nivrel").c_str(), 0700), 0);
         ASSERT_EQ(mkdir((cache + "/nivrel/gimp2").c_str(), 0700), 0);
         // The mode stays 0700, so the owner is the only thing that can get this folder refused.
         ASSERT_EQ(chown((cache + "/nivrel/gimp2").c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && geteuid() != 0) continue;
    ScratchDir dir;
    const std::string cache = dir.file("cache"), elsewhere = dir.file("elsewhere"), plugin = dir.file("plugin");
    for (const std::string& folder : {cache, elsewhere, plugin}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    c.prepare(cache, elsewhere);
    // A well-formed file behind the link makes a followed link show: seed would hand it to the
    // plug-in, and collect would replace it with the two-entry file written below.
    write_file(elsewhere + "/babl-fishes", kHeader + kEntry);

    host::ConversionCache conversions(cache.c_str(), nullptr, "gimp2");
    conversions.seed(plugin);
    // Listed before plugin_writes, which puts a babl folder there itself.
    const std::vector<std::string> seeded = ScratchDir::entries_of(plugin);
    plugin_writes(plugin, kHeader + kEntry + kOtherEntry);
    conversions.collect(plugin);

    EXPECT_EQ(conversions.folder(), "");
    EXPECT_TRUE(seeded.empty());  // nothing taken from the folder either
    EXPECT_EQ(read_file(elsewhere + "/babl-fishes"), kHeader + kEntry);
    // Also catches a temporary file or a new folder made through the link.
    EXPECT_EQ(ScratchDir::entries_of(elsewhere), std::vector<std::string>{"babl-fishes"});
    EXPECT_TRUE(ScratchDir::entries_of(plugin).empty());
  }
}

TEST(ConversionCache, IsLeftOutWhereNoFolderCanBeHad) {
  ScratchDir dir;
  write_file(dir.file("a-file"), "x");
  ASSERT_EQ(mkdir(dir.file("cache").c_str(), 0700), 0);
  write_file(dir.file("cache/nivrel"), "a file where the folder goes");
  struct Case {
    const char* name;
    std::string cache_home;  // "-": none
    std::string home;
    bool refused;  // else only nothing can be made there
  };
  const Case cases[] = {
      {"neither variable", "-", "-", true},
      {"a relative cache folder and no home", "cache", "-", true},
      {"a home that is not there", "-", dir.file("gone/home"), false},
      {"a cache folder that is a file", dir.file("a-file"), "-", true},
      {"a file in the place of nivrel's folder", dir.file("cache"), "-", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string plugin = dir.file("plugin");
    ASSERT_EQ(mkdir(plugin.c_str(), 0700), 0);
    // "-" becomes a null pointer, which is what getenv gives for an unset variable.
    host::ConversionCache conversions(c.cache_home == "-" ? nullptr : c.cache_home.c_str(),
                                      c.home == "-" ? nullptr : c.home.c_str(), "gimp2");
    conversions.seed(plugin);
    plugin_writes(plugin, kHeader + kEntry);
    conversions.collect(plugin);

    if (c.refused) {
      EXPECT_EQ(conversions.folder(), "");
    }
    EXPECT_TRUE(ScratchDir::entries_of(plugin).empty());  // emptied for the next run all the same
    // The missing parent of the home must not be created on the way to a cache folder.
    EXPECT_FALSE(access(dir.file("gone").c_str(), F_OK) == 0);
    EXPECT_EQ(read_file(dir.file("cache/nivrel")), "a file where the folder goes");
    // The next case makes this folder again and its mkdir would fail if it were still there. As
    // rmdir takes only an empty folder, this also confirms the emptying.
    ASSERT_EQ(rmdir(plugin.c_str()), 0);
  }
}

// The steps build on each other: every round starts from the file that the one before left in the
// cache, so their order matters.
TEST(ConversionCache, SeedsEachPlugInAndKeepsOnlyWhatKnowsMore) {
  ScratchDir dir;
  const std::string home = dir.file("home"), plugin = dir.file("plugin");
  for (const std::string& folder : {home, plugin}) ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string cache = home + "/.cache";
  // One plug-in's round: seeded, it leaves `found`; what it was seeded with.
  auto round = [&](host::ConversionCache& conversions, const std::string& found) {
    conversions.seed(plugin);
    const std::string seeded = read_file(plugin + "/babl/babl-fishes");
    // An empty `found` stands for a plug-in that leaves its seeded file as it was. No mkdir is
    // needed, because seed has made the babl folder whenever it had a file to give; the first
    // round, with nothing to seed, uses plugin_writes instead.
    if (!found.empty()) write_file(plugin + "/babl/babl-fishes", found);
    conversions.collect(plugin);
    EXPECT_TRUE(ScratchDir::entries_of(plugin).empty());
    return seeded;
  };

  host::ConversionCache first(nullptr, home.c_str(), "gimp2");
  // The path is known before the folder exists; the home is still empty after the first collect.
  EXPECT_EQ(first.folder(), cache + "/nivrel/gimp2");
  first.seed(plugin);
  EXPECT_TRUE(ScratchDir::entries_of(plugin).empty());  // nothing to seed yet
  first.collect(plugin);
  EXPECT_TRUE(ScratchDir::entries_of(home).empty()) << "nothing made before there is something to keep";
  plugin_writes(plugin, kHeader + kEntry);
  first.collect(plugin);
  EXPECT_EQ(kept_in(cache), kHeader + kEntry);
  for (const std::string& folder : {cache, cache + "/nivrel", first.folder()}) {
    struct stat facts {};
    ASSERT_EQ(stat(folder.c_str(), &facts), 0) << folder;
    // The mask takes in the setuid, setgid and sticky bits, so the mode must be 0700 exactly.
    EXPECT_EQ(facts.st_mode & 07777, 0700u) << folder;
  }

  // A new object on the same home, so what it seeds can only have come from disk.
  host::ConversionCache later(nullptr, home.c_str(), "gimp2");  // a later nivrel-run
  EXPECT_EQ(round(later, kHeader + "Y u16\nY' u8\n\tpixels=99999 cost=55 error=0\n----\n"), kHeader + kEntry);
  EXPECT_EQ(kept_in(cache), kHeader + kEntry) << "only the use counts changed";
  // Two "----" lines against the kept file's one: counting entries without checking the header
  // would let this text win.
  EXPECT_EQ(round(later, "not a conversion cache\n----\n----\n"), kHeader + kEntry);
  EXPECT_EQ(kept_in(cache), kHeader + kEntry);
  round(later, kHeader + kEntry + kOtherEntry);
  EXPECT_EQ(kept_in(cache), kHeader + kEntry + kOtherEntry);
  EXPECT_EQ(round(later, ""), kHeader + kEntry + kOtherEntry) << "the next plug-in gets it at once";
  // One entry against the two now kept: under the same header it would know less, but a different
  // header replaces the file regardless of the count.
  const std::string newer = "#BABL_0_1_112 BABL_PATH_LENGTH=3 BABL_TOLERANCE=0.000005\n" + kEntry;
  round(later, newer);
  EXPECT_EQ(kept_in(cache), newer) << "a new babl's file replaces the old one's";
  EXPECT_EQ(ScratchDir::entries_of(later.folder()), std::vector<std::string>{"babl-fishes"});

  write_file(later.folder() + "/babl-fishes", "damaged");
  host::ConversionCache after_damage(nullptr, home.c_str(), "gimp2");
  EXPECT_EQ(round(after_damage, ""), "");
}

// Runs nivrel-run with `args`, HOME set to `home` and XDG_CACHE_HOME unset;
// its exit status.
int run_nivrel(const std::string& home, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "-u", "XDG_CACHE_HOME", "HOME=" + home, NIVREL_RUN_PATH, "-q"});
  // These pointers reach into the strings of `args`, which must not change from here until execv.
  // The null at the end is how execv finds the end of the list.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(argv[0], argv.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(127);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  // A run ended by a signal gets the shell's form of status, such as 139 for signal 11, so it
  // can't pass for success. The -1 above is no possible exit status either.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(NivrelRunConversionCache, ADeepRunKeepsWhatItMeasuredAndWritesTheSameBytesWithOrWithout) {
  cli_test::PngFixture fixture{37, 23, PNG_COLOR_TYPE_RGB, 16};
  // 37 x 23 pixels of three 16-bit samples, six bytes each: 5106 bytes.
  fixture.rows.resize(size_t(37) * 23 * 6);
  uint32_t seed = 11;
  for (uint8_t& byte : fixture.rows) {
    // A fixed seed and wrapping 32-bit arithmetic give the same picture every time. The top byte
    // is used because the low bits of such a generator repeat soon; the first byte comes out as
    // 61.
    seed = seed * 1664525u + 1013904223u;
    byte = uint8_t(seed >> 24);
  }
  ScratchDir dir;
  const std::string in = dir.file("in.png"), home = dir.file("home");
  ASSERT_TRUE(cli_test::write_png_file(in, fixture));
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);

  // The home is empty, so this run has no kept paths to start from and its output is the reference
  // for all the later ones.
  ASSERT_EQ(run_nivrel(home, {in, dir.file("measured.png")}), 0);
  const std::string kept = kept_in(home + "/.cache");
  EXPECT_EQ(kept.compare(0, 6, "#BABL_"), 0) << "the plug-in's conversion paths were not kept";
  const std::string expected = read_file(dir.file("measured.png"));
  // Without this, two missing or empty outputs would compare as equal below.
  ASSERT_FALSE(expected.empty());

  struct Case {
    const char* name;
    void (*prepare)(const std::string& kept_folder);
  };
  const Case cases[] = {
      {"kept from the last run", [](const std::string&) {}},
      {"kept by an older babl",
       [](const std::string& folder) {
         write_file(folder + "/babl-fishes", "#BABL_0_1_10 BABL_PATH_LENGTH=9\nY u16\nY' u8\n\tpixels=1 cost=1 error=0\n"
                                             "\tgone.so 0: Y u16 to Y' u8\n----\n");
       }},
      {"a FIFO in the kept file's place",
       [](const std::string& folder) {
         unlink((folder + "/babl-fishes").c_str());
         // Opening a FIFO to read waits for a writer, and none comes here: a run that opened it
         // plainly would hang. The unlink comes first because mkfifo fails on a name already in
         // use.
         ASSERT_EQ(mkfifo((folder + "/babl-fishes").c_str(), 0600), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare(home + "/.cache/nivrel/gimp2");
    // The index of the case, found from its address, names the output: out-0.png, out-1.png and so
    // on. This needs `c` to be a reference into `cases`, not a copy.
    const std::string out = dir.file(std::string("out-") + std::to_string(&c - cases) + ".png");
    ASSERT_EQ(run_nivrel(home, {in, out}), 0);
    // Compared inside EXPECT_TRUE so that a failure doesn't print two whole PNG files.
    EXPECT_TRUE(read_file(out) == expected);
  }
  // Where no folder can be made to keep anything in, the run is the same.
  write_file(dir.file("a-file"), "x");
  // The home's parent is a regular file, so every mkdir below it fails, even for root.
  ASSERT_EQ(run_nivrel(dir.file("a-file/home"), {in, dir.file("homeless.png")}), 0);
  EXPECT_TRUE(read_file(dir.file("homeless.png")) == expected);
}

}  // namespace
