// Protocol and loader detection from a plug-in's ELF file, on small
// hand-built executables and on hostile variations of them.
#include "host/elf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace host {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Builds small ELF executables byte by byte, writes them to a temporary folder and checks what
// read_elf_facts, inspect_plugin and start_plan say of them. make_elf and make_elf32_big_endian
// lay out the bytes through put(), which follows the byte order flag declared here, and ElfTest
// turns the bytes into files in a folder made for each test. Accepted files are checked for
// protocol, launcher and environment, refused ones for the exact text of the ElfError. The tests
// that damage a file patch it at fixed offsets, so a change to make_elf's layout has to be carried
// over to them.
bool g_big_endian = false;  // the byte order put() writes in

// Byte i of the value comes from bits 8*i upward and lands at i, or at width - 1 - i when the flag
// is set: 62 in two bytes is 3e 00 little-endian, 8 is 00 08 big-endian. The buffer must already
// reach at + width, and width must not exceed 8, since a shift by 64 or more is undefined.
void put(Bytes& b, size_t at, uint64_t v, size_t width) {
  for (size_t i = 0; i < width; ++i) b[at + (g_big_endian ? width - 1 - i : i)] = static_cast<uint8_t>(v >> (8 * i));
}

// Offsets inside the executable that make_elf writes, for the tests that break it.
constexpr size_t kPhoff = 64, kPhent = 56;
// Address at which the file's first byte counts as loaded. DT_STRTAB holds an address, not a file
// offset, so a reader has to go back through PT_LOAD to find the strings; a non-zero base makes a
// mix-up of the two show.
constexpr uint64_t kBase = 0x400000;

// A 64-bit little-endian x86-64 executable: PT_LOAD over the whole file,
// PT_INTERP, PT_DYNAMIC with DT_NEEDED entries, DT_STRTAB and DT_STRSZ.
Bytes make_elf(const std::string& interpreter, const std::vector<std::string>& needed) {
  // The table opens with a NUL, so the first name starts at offset 1. With libgimp-2.0.so.0 (16
  // characters and its NUL) first, the second name starts at 18.
  std::string strings(1, '\0');
  std::vector<uint64_t> offsets;
  for (const std::string& n : needed) {
    offsets.push_back(strings.size());
    strings += n + '\0';
  }
  // The parts follow one another: header, three program headers, interpreter, strings, dynamic
  // entries rounded up to 8 bytes. For /lib64/ld-linux-x86-64.so.2 and the one library
  // libgimp-3.0.so.0 the interpreter is at 232, the strings at 260 and the dynamic section at (260
  // + 18 + 7) / 8 * 8 = 280.
  const size_t interp_at = kPhoff + 3 * kPhent;
  const size_t strings_at = interp_at + interpreter.size() + 1;
  const size_t dynamic_at = (strings_at + strings.size() + 7) / 8 * 8;
  // Each entry is a tag and a value of 8 bytes. The three beyond the needed names are DT_STRTAB,
  // DT_STRSZ and the closing DT_NULL, which is not written below because the buffer starts out
  // zeroed.
  const size_t dynamic_size = (offsets.size() + 3) * 16;
  Bytes b(dynamic_at + dynamic_size, 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 2, b[5] = 1, b[6] = 1;
  put(b, 16, 2, 2);    // ET_EXEC
  put(b, 18, 62, 2);   // x86-64
  put(b, 32, kPhoff, 8);
  put(b, 54, kPhent, 2);
  put(b, 56, 3, 2);
  // Fills one program header: type, file offset, virtual address, then size in the file and in
  // memory. Flags and alignment stay zero.
  auto segment = [&](int index, uint32_t type, uint64_t offset, uint64_t size) {
    const size_t e = kPhoff + index * kPhent;
    put(b, e, type, 4);
    put(b, e + 8, offset, 8);
    put(b, e + 16, kBase + offset, 8);
    put(b, e + 32, size, 8);
    put(b, e + 40, size, 8);
  };
  // PT_LOAD (type 1) spans the whole buffer, so the address of every part is kBase plus its
  // offset. Types 3 and 2 are PT_INTERP, whose size counts the closing NUL, and PT_DYNAMIC.
  segment(0, 1, 0, b.size());
  segment(1, 3, interp_at, interpreter.size() + 1);
  segment(2, 2, dynamic_at, dynamic_size);
  std::copy(interpreter.begin(), interpreter.end(), b.begin() + interp_at);
  std::copy(strings.begin(), strings.end(), b.begin() + strings_at);
  size_t at = dynamic_at;
  for (uint64_t offset : offsets) put(b, at, 1, 8), put(b, at + 8, offset, 8), at += 16;
  // Tag 5 is DT_STRTAB, given as an address; tag 10 below is DT_STRSZ, a plain byte count. They
  // come after the DT_NEEDED entries, so a reader cannot resolve a name at the moment it meets its
  // offset.
  put(b, at, 5, 8), put(b, at + 8, kBase + strings_at, 8), at += 16;
  put(b, at, 10, 8), put(b, at + 8, strings.size(), 8);
  return b;
}

class ElfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // is read only after the call succeeds.
    char pattern[] = "/tmp/nivrel-elf-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The name may hold folders, which are made first. The stream is a temporary and closes at the
  // end of its statement, so the bytes are in the file before chmod and before the caller inspects
  // it. With executable false the file keeps the mode it was created with, which has no execute
  // bit.
  std::string write(const std::string& name, const Bytes& bytes, bool executable = true) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (executable) chmod(path.c_str(), 0755);
    return path.string();
  }
  // A build root that holds a loader and the library folder.
  std::string make_root() {
    // An empty interpreter marks this ELF file as a loader: the test with the chained root shows
    // that a loader which names an interpreter of its own is refused.
    write("root/lib64/ld-linux-x86-64.so.2", make_elf("", {}));
    fs::create_directories(dir_ / "root/usr/lib/x86_64-linux-gnu");
    return (dir_ / "root").string();
  }

  fs::path dir_;
};

TEST_F(ElfTest, ProtocolComesFromTheLinkedLibgimp) {
  // The libgimp entry comes first in one file and last in the other, so detection cannot depend on
  // its position.
  const std::string two = write("two", make_elf("/lib64/ld-linux-x86-64.so.2", {"libgimp-2.0.so.0", "libc.so.6"}));
  const std::string three = write("three", make_elf("/lib64/ld-linux-x86-64.so.2", {"libc.so.6", "libgimp-3.0.so.0"}));
  const PluginBinary b2 = inspect_plugin(two), b3 = inspect_plugin(three);
  EXPECT_EQ(b2.protocol, Protocol::Gimp2);
  EXPECT_EQ(b3.protocol, Protocol::Gimp3);
  EXPECT_TRUE(b2.launcher.empty());
  EXPECT_TRUE(b3.launcher.empty());
  EXPECT_TRUE(b3.environment.empty());
  // The names come back in the order of their dynamic entries, libraries other than libgimp
  // included.
  EXPECT_EQ(read_elf_facts(three).needed, (std::vector<std::string>{"libc.so.6", "libgimp-3.0.so.0"}));
}

// The same executable as make_elf's, 32-bit and big-endian.
Bytes make_elf32_big_endian(const std::string& interpreter, const std::string& needed) {
  // put() reads this flag for every field below, and it must be cleared before returning, or the
  // next make_elf would write big-endian numbers under a header that says little-endian.
  g_big_endian = true;
  const std::string strings = std::string(1, '\0') + needed + '\0';
  // The 32-bit header is 52 bytes and a program header 32, so with /lib/ld.so.1 the interpreter
  // sits at 148, the strings at 161 and the dynamic section at 184.
  const size_t phoff = 52, phent = 32, interp_at = phoff + 3 * phent;
  const size_t strings_at = interp_at + interpreter.size() + 1, dynamic_at = (strings_at + strings.size() + 7) / 8 * 8;
  Bytes b(dynamic_at + 4 * 8, 0);
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F', b[4] = 1, b[5] = 2, b[6] = 1;
  put(b, 16, 2, 2);
  put(b, 18, 8, 2);  // MIPS: a machine this host has no library folder name for
  put(b, 28, phoff, 4);
  put(b, 42, phent, 2);
  put(b, 44, 3, 2);
  auto segment = [&](int index, uint32_t type, uint64_t offset, uint64_t size) {
    const size_t e = phoff + index * phent;
    // In the 32-bit layout the offset directly follows the type and each field is 4 bytes wide,
    // unlike the order in make_elf's segments.
    put(b, e, type, 4), put(b, e + 4, offset, 4), put(b, e + 8, kBase + offset, 4), put(b, e + 16, size, 4);
  };
  segment(0, 1, 0, b.size());
  segment(1, 3, interp_at, interpreter.size() + 1);
  segment(2, 2, dynamic_at, 4 * 8);
  std::copy(interpreter.begin(), interpreter.end(), b.begin() + interp_at);
  std::copy(strings.begin(), strings.end(), b.begin() + strings_at);
  // Entries are 8 bytes here. The only name starts at offset 1, after the leading NUL, and the
  // fourth entry stays zero as DT_NULL.
  put(b, dynamic_at, 1, 4), put(b, dynamic_at + 4, 1, 4);
  put(b, dynamic_at + 8, 5, 4), put(b, dynamic_at + 12, kBase + strings_at, 4);
  put(b, dynamic_at + 16, 10, 4), put(b, dynamic_at + 20, strings.size(), 4);
  g_big_endian = false;
  return b;
}

TEST_F(ElfTest, ThirtyTwoBitAndBigEndianFilesAreReadToo) {
  const std::string path = write("p32", make_elf32_big_endian("/lib/ld.so.1", "libgimp-3.0.so.0"));
  const ElfFacts facts = read_elf_facts(path);
  EXPECT_EQ(facts.machine, 8);
  EXPECT_EQ(facts.interpreter, "/lib/ld.so.1");
  EXPECT_EQ(facts.needed, std::vector<std::string>{"libgimp-3.0.so.0"});
  EXPECT_EQ(inspect_plugin(path).protocol, Protocol::Gimp3);  // the system's loader: started directly
}

TEST_F(ElfTest, ALoaderInABuildRootStartsThePluginThroughIt) {
  const std::string root = make_root();
  const std::string loader = root + "/lib64/ld-linux-x86-64.so.2";
  const PluginBinary b = inspect_plugin(write("p", make_elf(loader, {"libgimp-3.0.so.0"})));
  const std::string libs = root + "/usr/lib/x86_64-linux-gnu";
  // The launcher is a command prefix: the loader by its full path, then the search path made from
  // the root. The second folder, lib/x86_64-linux-gnu, is listed though make_root does not create
  // it.
  EXPECT_EQ(b.launcher, (std::vector<std::string>{loader, "--library-path", libs + ":" + root + "/lib/x86_64-linux-gnu"}));
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(b.environment, (Env{{"BABL_PATH", libs + "/babl-0.1"}, {"GEGL_PATH", libs + "/gegl-0.4"}}));
}

TEST_F(ElfTest, RealPluginsAreRecognised) {
  const char* gimp2 = NIVREL_TEST_GIMP2_PLUGIN;
  EXPECT_EQ(inspect_plugin(gimp2).protocol, Protocol::Gimp2);
  EXPECT_TRUE(inspect_plugin(gimp2).launcher.empty());
  const std::string gimp3 = NIVREL_TEST_GIMP3_PLUGIN;
  // Skipping comes after the GIMP 2 checks, so those count even on a machine without the GIMP 3
  // plug-in.
  if (access(gimp3.c_str(), X_OK) != 0) GTEST_SKIP() << "the GIMP 3 plug-in is not built: " << gimp3;
  const PluginBinary b = inspect_plugin(gimp3);
  EXPECT_EQ(b.protocol, Protocol::Gimp3);
  // Built in a root on this machine, or natively: either way the loader it names exists.
  if (!b.launcher.empty()) {
    EXPECT_EQ(access(b.launcher.front().c_str(), X_OK), 0);
  }
}

TEST_F(ElfTest, BadFilesAreRefusedWithTheReason) {
  const Bytes good = make_elf("/lib64/ld-linux-x86-64.so.2", {"libgimp-3.0.so.0"});
  // Each case damages its own copy of the good file, so one change cannot hide behind another.
  auto with = [&](std::function<void(Bytes&)> change) {
    Bytes b = good;
    change(b);
    return b;
  };
  // File offsets of the second and third program headers, 120 and 176. In the cases, + 8 is the
  // segment's file offset and + 32 its size in the file.
  const size_t interp = kPhoff + kPhent, dynamic = kPhoff + 2 * kPhent;
  struct Case {
    const char* label;
    Bytes bytes;
    std::string reason;  // after "PATH: "
  };
  // With one needed library the dynamic section is the last 64 bytes: size() - 56 is the value of
  // DT_NEEDED, - 40 that of DT_STRTAB and - 24 that of DT_STRSZ. Offsets 54 and 56 hold the size
  // and the count of program headers. Counts of 1025 and a size of 257 lie one past their limits,
  // and an interpreter length of 5 cuts the path to /lib6, which has no NUL.
  const std::vector<Case> cases = {
      {"short", Bytes(10, 0), "not an ELF file (too short)"},
      {"magic", with([](Bytes& b) { b[1] = 'X'; }), "not an ELF file"},
      {"class", with([](Bytes& b) { b[4] = 3; }), "unknown ELF class 3"},
      {"byte order", with([](Bytes& b) { b[5] = 0; }), "unknown ELF byte order 0"},
      {"header count", with([](Bytes& b) { put(b, 56, 1025, 2); }), "more than 1024 program headers"},
      {"header size", with([](Bytes& b) { put(b, 54, 8, 2); }), "program header entries too small"},
      {"header size too large", with([](Bytes& b) { put(b, 54, 257, 2); }), "program header entries larger than 256 bytes"},
      {"header table", with([](Bytes& b) { put(b, 32, 1ull << 62, 8); }), "program header table lies outside the file"},
      {"interpreter offset", with([&](Bytes& b) { put(b, interp + 8, ~0ull, 8); }),
       "interpreter path lies outside the file"},
      {"interpreter length", with([&](Bytes& b) { put(b, interp + 32, 5000, 8); }), "interpreter path of bad length"},
      {"interpreter NUL", with([&](Bytes& b) { put(b, interp + 32, 5, 8); }),
       "interpreter path is not one terminated name"},
      {"dynamic size", with([&](Bytes& b) { put(b, dynamic + 32, 2u << 20, 8); }),
       "dynamic section larger than 1 MiB"},
      {"string table address", with([&](Bytes& b) { put(b, b.size() - 40, 0x10, 8); }),
       "dynamic string table lies outside every loadable segment"},
      {"string table size", with([&](Bytes& b) { put(b, b.size() - 24, 2u << 20, 8); }),
       "dynamic string table larger than 1 MiB"},
      {"name offset", with([&](Bytes& b) { put(b, b.size() - 56, 4096, 8); }),
       "a needed library lies outside the string table"},
      {"needed count", make_elf("/lib64/ld-linux-x86-64.so.2", std::vector<std::string>(1025, "libgimp-3.0.so.0")),
       "more than 1024 needed libraries"},
      {"neither", make_elf("/lib64/ld-linux-x86-64.so.2", {"libc.so.6"}),
       "links neither libgimp-2.0.so.0 nor libgimp-3.0.so.0; not a GIMP plug-in"},
      {"both", make_elf("/lib64/ld-linux-x86-64.so.2", {"libgimp-2.0.so.0", "libgimp-3.0.so.0"}),
       "links both libgimp-2.0 and libgimp-3.0"},
      {"relative loader", make_elf("lib64/ld.so", {"libgimp-3.0.so.0"}), "its loader path lib64/ld.so is relative"},
      {"loader nowhere", make_elf("/opt/ld.so", {"libgimp-3.0.so.0"}),
       "its loader /opt/ld.so is in no lib folder of a system root"},
      {"missing loader", make_elf("/nowhere/lib64/ld-linux-x86-64.so.2", {"libgimp-3.0.so.0"}),
       "its loader /nowhere/lib64/ld-linux-x86-64.so.2 is missing or not executable"},
  };
  for (const Case& c : cases) {
    const std::string path = write(c.label, c.bytes);
    try {
      inspect_plugin(path);
      ADD_FAILURE() << c.label << ": accepted";
    } catch (const ElfError& e) {
      // The whole text is compared, so a file refused for a different reason than the one its case
      // is about fails too.
      EXPECT_EQ(e.what(), path + ": " + c.reason) << c.label;
    }
  }
}

TEST_F(ElfTest, OnlyAnExecutablePluginAndAnElfLoaderAreStartedThroughARoot) {
  const std::string root = make_root();
  const std::string loader = root + "/lib64/ld-linux-x86-64.so.2";
  const std::string quiet = write("not-executable", make_elf(loader, {"libgimp-3.0.so.0"}), false);
  // Makes a root whose loader is the given bytes and, beside it, a well-formed plug-in naming that
  // loader. The library folder exists, so only the loader or the root's name can be the cause of
  // refusal.
  auto root_with_loader = [&](const std::string& name, const Bytes& bytes) {
    write(name + "/lib64/ld-linux-x86-64.so.2", bytes);
    fs::create_directories(dir_ / name / "usr/lib/x86_64-linux-gnu");
    const std::string its_loader = (dir_ / name / "lib64/ld-linux-x86-64.so.2").string();
    return std::make_pair(write(name + "-plugin", make_elf(its_loader, {"libgimp-3.0.so.0"})), its_loader);
  };
  const std::string script = "#!/bin/sh\necho run by the host\n";
  const auto [scripted, script_loader] = root_with_loader("scripted", Bytes(script.begin(), script.end()));
  const auto [chained, chained_loader] = root_with_loader("chained", make_elf("/lib64/ld-linux-x86-64.so.2", {}));
  // Its library path would split into "DIR/split" and the relative "root/usr/lib/...".
  const auto [split, split_loader] = root_with_loader("split:root", make_elf("", {}));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {split, split + ": its build root " + (dir_ / "split:root").string() +
                  " holds a ':' or ';', which a library search path cannot hold"},
      {quiet, quiet + ": not executable"},
      {scripted, scripted + ": its loader " + script_loader + " is not an ELF program"},
      {chained, chained + ": its loader " + chained_loader + " is not a loader for its machine"},
  };
  for (const auto& [path, reason] : cases) {
    // Naming the series must not bypass the checks: start_plan and inspect_plugin have to refuse
    // each file with the same words.
    for (const bool told : {false, true}) {  // whether the caller names the series
      try {
        told ? start_plan(path, Protocol::Gimp3) : inspect_plugin(path);
        ADD_FAILURE() << path << " accepted";
      } catch (const ElfError& e) {
        EXPECT_EQ(e.what(), reason);
      }
    }
  }
}

TEST_F(ElfTest, ARootWithoutItsLibrariesAndNonFilesAreRefused) {
  // This root has a valid loader but no usr/lib/x86_64-linux-gnu, the folder make_root adds.
  write("bare/lib64/ld-linux-x86-64.so.2", make_elf("", {}));
  const std::string bare = (dir_ / "bare").string();
  const std::string plugin = write("p", make_elf(bare + "/lib64/ld-linux-x86-64.so.2", {"libgimp-3.0.so.0"}));
  const std::string fifo = (dir_ / "fifo").string();
  // No writer opens this FIFO, so a plain blocking open for reading would hang the test; the
  // refusal has to come without waiting. Mode 0600 lets the owner read it, which leaves the file
  // type as the reason.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string absent = (dir_ / "absent").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {plugin, plugin + ": its build root lacks " + bare + "/usr/lib/x86_64-linux-gnu"},
      {fifo, fifo + ": not a regular file"},
      {dir_.string(), dir_.string() + ": not a regular file"},
      {absent, absent + ": No such file or directory"},
  };
  for (const auto& [path, reason] : cases) {
    try {
      inspect_plugin(path);
      ADD_FAILURE() << path << " accepted";
    } catch (const ElfError& e) {
      EXPECT_EQ(e.what(), reason);
    }
  }
}

}  // namespace
}  // namespace host
