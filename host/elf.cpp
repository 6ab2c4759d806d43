#include "host/elf.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace host {

namespace {

// These bounds are checked before memory is allocated for what they limit: the program header
// table, for one, takes at most 1024 * 256 bytes, 256 KiB.
constexpr size_t kMaxProgramHeaders = 1024;
constexpr size_t kMaxProgramHeaderBytes = 256;  // one entry; the 64-bit format's is 56
constexpr size_t kMaxDynamicBytes = 1u << 20;
constexpr size_t kMaxPathBytes = 4096;  // an interpreter path or a library name
constexpr size_t kMaxNeeded = 1024;

constexpr uint32_t kPtLoad = 1, kPtDynamic = 2, kPtInterp = 3;
constexpr int64_t kDtNull = 0, kDtNeeded = 1, kDtStrtab = 5, kDtStrsz = 10;

class File {
 public:
  explicit File(const std::string& path) : path_(path) {
    // Looked at before it is opened: opening a device or FIFO may itself act on it.
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) fail("not a regular file");
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) fail(std::strerror(errno));
    // The path may name something else by now, so the check is repeated on the descriptor itself.
    // O_NONBLOCK keeps the open from waiting if a FIFO has taken the file's place.
    if (fstat(fd_, &st) != 0) {
      // Saved first, since close may overwrite errno. The destructor does not run when a
      // constructor throws, so each failure after the open closes the descriptor by hand.
      const int error = errno;
      ::close(fd_);
      fail(std::strerror(error));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd_);
      fail("not a regular file");
    }
    size_ = static_cast<uint64_t>(st.st_size);
  }
  ~File() { ::close(fd_); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  [[noreturn]] void fail(const std::string& why) const { throw ElfError(path_ + ": " + why); }

  uint64_t size() const { return size_; }

  // Exactly `length` bytes at `offset`, which must lie inside the file.
  std::vector<uint8_t> read(uint64_t offset, uint64_t length, const char* what) const {
    // Once offset <= size_ is known, size_ - offset cannot wrap, whereas offset + length could
    // with huge values from a header. In a file of 100 bytes, offset 90 with length 20 fails
    // because 20 > 10.
    if (offset > size_ || length > size_ - offset) fail(std::string(what) + " lies outside the file");
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      // Zero means the file ended early, for instance because it shrank after its size was taken.
      // That is an error too, as callers index the result up to the length they asked for.
      if (got <= 0) fail(std::string("cannot read the ") + what);
      done += static_cast<size_t>(got);
    }
    return bytes;
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Reads fields of the file's own width and byte order.
struct Layout {
  bool wide = true;  // 64-bit
  bool big_endian = false;

  // Builds the value from its least significant byte up, so the host's own byte order plays no
  // part. For the big-endian bytes 00 3E the loop takes p[1] = 0x3E first, then p[0] << 8, which
  // gives 62. The result has room for at most 8 bytes.
  uint64_t get(const uint8_t* p, size_t bytes) const {
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v |= uint64_t{p[big_endian ? bytes - 1 - i : i]} << (8 * i);
    return v;
  }
  uint64_t word(const uint8_t* p) const { return get(p, wide ? 8 : 4); }
};

struct Segment {
  uint32_t type;
  uint64_t offset, vaddr, filesz;
};

// Copies the name that starts at index. The search for its terminator stops at the table's end or
// after 4096 bytes, whichever comes first, so an unterminated last name is reported instead of
// read past the table.
std::string text_at(const File& file, const std::vector<uint8_t>& table, uint64_t index, const char* what) {
  if (index >= table.size()) file.fail(std::string(what) + " lies outside the string table");
  const uint8_t* start = table.data() + index;
  const size_t room = std::min<size_t>(table.size() - index, kMaxPathBytes);
  const void* end = std::memchr(start, 0, room);
  if (!end) file.fail(std::string(what) + " is not a terminated name of at most 4096 bytes");
  return std::string(reinterpret_cast<const char*>(start), static_cast<const uint8_t*>(end) - start);
}

// The file's class and byte order, from its identification bytes.
Layout read_layout(const File& file) {
  if (file.size() < 52) file.fail("not an ELF file (too short)");
  const std::vector<uint8_t> ident = file.read(0, 16, "ELF header");
  if (std::memcmp(ident.data(), "\x7f" "ELF", 4) != 0) file.fail("not an ELF file");
  Layout layout;
  if (ident[4] != 1 && ident[4] != 2) file.fail("unknown ELF class " + std::to_string(ident[4]));
  if (ident[5] != 1 && ident[5] != 2) file.fail("unknown ELF byte order " + std::to_string(ident[5]));
  layout.wide = ident[4] == 2;
  layout.big_endian = ident[5] == 2;
  return layout;
}

// The program headers, after the machine the header names.
std::vector<Segment> read_segments(const File& file, const Layout& layout, ElfFacts& facts) {
  const std::vector<uint8_t> header = file.read(0, layout.wide ? 64 : 52, "ELF header");
  facts.machine = static_cast<uint16_t>(layout.get(&header[18], 2));
  const uint64_t phoff = layout.wide ? layout.get(&header[32], 8) : layout.get(&header[28], 4);
  const uint64_t phentsize = layout.get(&header[layout.wide ? 54 : 42], 2);
  const uint64_t phnum = layout.get(&header[layout.wide ? 56 : 44], 2);
  const uint64_t min_entry = layout.wide ? 56 : 32;
  if (phnum > kMaxProgramHeaders) file.fail("more than 1024 program headers");
  if (phnum != 0 && phentsize < min_entry) file.fail("program header entries too small");
  if (phentsize > kMaxProgramHeaderBytes) file.fail("program header entries larger than 256 bytes");
  const std::vector<uint8_t> table = file.read(phoff, phnum * phentsize, "program header table");

  std::vector<Segment> segments;
  for (uint64_t i = 0; i < phnum; ++i) {
    const uint8_t* e = table.data() + i * phentsize;
    Segment s;
    s.type = static_cast<uint32_t>(layout.get(e, 4));
    if (layout.wide) {
      s.offset = layout.get(e + 8, 8);
      s.vaddr = layout.get(e + 16, 8);
      s.filesz = layout.get(e + 32, 8);
    } else {
      s.offset = layout.get(e + 4, 4);
      s.vaddr = layout.get(e + 8, 4);
      s.filesz = layout.get(e + 16, 4);
    }
    segments.push_back(s);
  }
  return segments;
}

// The interpreter's path, when a segment names one.
void read_interpreter(const File& file, const Segment& s, ElfFacts& facts) {
  if (s.filesz == 0 || s.filesz > kMaxPathBytes) file.fail("interpreter path of bad length");
  std::vector<uint8_t> bytes = file.read(s.offset, s.filesz, "interpreter path");
  if (bytes.back() != 0 || std::memchr(bytes.data(), 0, bytes.size()) != &bytes.back())
    file.fail("interpreter path is not one terminated name");
  facts.interpreter.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 1);
}

// What the dynamic section says of the needed libraries' names.
struct DynamicEntries {
  std::vector<uint64_t> needed_offsets;
  std::optional<uint64_t> strtab;  // by address
  uint64_t strsz = 0;
};

DynamicEntries read_dynamic(const File& file, const Layout& layout, const Segment& dynamic) {
  if (dynamic.filesz > kMaxDynamicBytes) file.fail("dynamic section larger than 1 MiB");
  const std::vector<uint8_t> entries = file.read(dynamic.offset, dynamic.filesz, "dynamic section");
  const size_t entry_bytes = layout.wide ? 16 : 8;
  DynamicEntries found;
  for (size_t at = 0; at + entry_bytes <= entries.size(); at += entry_bytes) {
    const uint64_t raw_tag = layout.word(&entries[at]);
    const int64_t tag = layout.wide ? static_cast<int64_t>(raw_tag) : static_cast<int32_t>(raw_tag);
    const uint64_t value = layout.word(&entries[at + entry_bytes / 2]);
    if (tag == kDtNull) break;
    if (tag == kDtNeeded) {
      if (found.needed_offsets.size() == kMaxNeeded) file.fail("more than 1024 needed libraries");
      found.needed_offsets.push_back(value);
    } else if (tag == kDtStrtab) {
      found.strtab = value;
    } else if (tag == kDtStrsz) {
      found.strsz = value;
    }
  }
  return found;
}

// The needed libraries' names, from the string table the dynamic section names.
std::vector<std::string> read_needed(const File& file, const std::vector<Segment>& segments,
                                     const DynamicEntries& dynamic) {
  if (dynamic.needed_offsets.empty()) return {};
  if (!dynamic.strtab) file.fail("needed libraries without a string table");
  const uint64_t strtab = *dynamic.strtab, strsz = dynamic.strsz;
  if (strsz > kMaxDynamicBytes) file.fail("dynamic string table larger than 1 MiB");

  // The string table is given by address; the loadable segment holding it says where it is in the file.
  std::optional<uint64_t> strtab_offset;
  for (const Segment& s : segments)
    if (s.type == kPtLoad && strtab >= s.vaddr && strtab - s.vaddr < s.filesz && strsz <= s.filesz - (strtab - s.vaddr))
      strtab_offset = s.offset + (strtab - s.vaddr);
  if (!strtab_offset) file.fail("dynamic string table lies outside every loadable segment");
  const std::vector<uint8_t> strings = file.read(*strtab_offset, strsz, "dynamic string table");
  std::vector<std::string> needed;
  for (uint64_t offset : dynamic.needed_offsets) needed.push_back(text_at(file, strings, offset, "a needed library"));
  return needed;
}

}  // namespace

ElfFacts read_elf_facts(const std::string& path) {
  File file(path);
  const Layout layout = read_layout(file);
  ElfFacts facts;
  const std::vector<Segment> segments = read_segments(file, layout, facts);
  std::optional<Segment> dynamic;
  for (const Segment& s : segments) {
    if (s.type == kPtInterp)
      read_interpreter(file, s, facts);
    else if (s.type == kPtDynamic && !dynamic)
      dynamic = s;
  }
  if (dynamic) facts.needed = read_needed(file, segments, read_dynamic(file, layout, *dynamic));
  return facts;
}

namespace {

const char* multiarch_of(uint16_t machine) {
  switch (machine) {
    case 62: return "x86_64-linux-gnu";
    case 183: return "aarch64-linux-gnu";
    case 3: return "i386-linux-gnu";
    default: return nullptr;
  }
}

bool is_directory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_executable_file(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The folder a loader path names as its root: what comes before the lib
// folder the loader sits in ("" for the system's own loader); nullopt when
// it sits in no lib folder at all.
std::optional<std::string> root_of(const std::string& interpreter, const std::string& multiarch) {
  const std::string folder = interpreter.substr(0, interpreter.rfind('/'));
  // Each /usr form comes before its bare /lib counterpart, which is a suffix of it. For
  // /opt/r/usr/lib/x86_64-linux-gnu/ld.so the first entry matches and leaves /opt/r; with /lib
  // tried first, /opt/r/usr would be left.
  for (const std::string& lib : {"/usr/lib/" + multiarch, "/lib/" + multiarch, std::string("/usr/lib64"),
                                 std::string("/usr/lib"), std::string("/lib64"), std::string("/lib")})
    if (folder.size() >= lib.size() && folder.compare(folder.size() - lib.size(), lib.size(), lib) == 0)
      return folder.substr(0, folder.size() - lib.size());
  return std::nullopt;
}

}  // namespace

namespace {

// Fills in how to start the plug-in: directly, or through its build root's loader.
void plan_start(const std::string& path, const ElfFacts& facts, PluginBinary& binary) {
  if (facts.interpreter.empty()) return;  // static: nothing to load it
  if (facts.interpreter.front() != '/')
    throw ElfError(path + ": its loader path " + facts.interpreter + " is relative");
  const char* multiarch = multiarch_of(facts.machine);
  const std::optional<std::string> root = root_of(facts.interpreter, multiarch ? multiarch : "");
  if (!root) throw ElfError(path + ": its loader " + facts.interpreter + " is in no lib folder of a system root");
  if (root->empty()) return;
  if (!multiarch) throw ElfError(path + ": built in " + *root + " for a machine this host cannot start it on");
  if (!is_executable_file(facts.interpreter))
    throw ElfError(path + ": its loader " + facts.interpreter + " is missing or not executable");
  // The loader would run it whatever its mode: it must be a program its owner means to run.
  if (!is_executable_file(path)) throw ElfError(path + ": not executable");
  // Only a loader proper: an ELF program of the plug-in's machine that needs no loader itself (a script
  // there would be run by the host, not by the kernel's ELF loading).
  ElfFacts loader;
  try {
    loader = read_elf_facts(facts.interpreter);
  } catch (const ElfError&) {
    throw ElfError(path + ": its loader " + facts.interpreter + " is not an ELF program");
  }
  if (loader.machine != facts.machine || !loader.interpreter.empty())
    throw ElfError(path + ": its loader " + facts.interpreter + " is not a loader for its machine");
  // The loader and babl/GEGL split their search paths at ':' (and ';'): a root
  // holding one would name other folders, relative ones among them.
  if (root->find_first_of(":;") != std::string::npos)
    throw ElfError(path + ": its build root " + *root + " holds a ':' or ';', which a library search path cannot hold");
  const std::string usr_lib = *root + "/usr/lib/" + multiarch;
  if (!is_directory(usr_lib)) throw ElfError(path + ": its build root lacks " + usr_lib);
  binary.launcher = {facts.interpreter, "--library-path", usr_lib + ":" + *root + "/lib/" + multiarch};
  // Without these the host system's own, older babl and GEGL extensions load into the plug-in.
  binary.environment = {{"BABL_PATH", usr_lib + "/babl-0.1"}, {"GEGL_PATH", usr_lib + "/gegl-0.4"}};
}

}  // namespace

// Exactly one of the two libraries has to be needed. Names are compared whole, so another version
// suffix counts as neither.
PluginBinary inspect_plugin(const std::string& path) {
  const ElfFacts facts = read_elf_facts(path);
  bool links2 = false, links3 = false;
  for (const std::string& library : facts.needed) {
    links2 |= library == libgimp_of(Protocol::Gimp2);
    links3 |= library == libgimp_of(Protocol::Gimp3);
  }
  if (links2 == links3)
    throw ElfError(path + (links2 ? ": links both libgimp-2.0 and libgimp-3.0"
                                  : ": links neither libgimp-2.0.so.0 nor libgimp-3.0.so.0; not a GIMP plug-in"));
  PluginBinary binary;
  binary.protocol = links3 ? Protocol::Gimp3 : Protocol::Gimp2;
  binary.path = path;
  plan_start(path, facts, binary);
  return binary;
}

// Only the reading of the plug-in may fail quietly. plan_start stays outside the try, so its
// errors about a build root reach the caller.
PluginBinary start_plan(const std::string& path, Protocol protocol) {
  PluginBinary binary;
  binary.protocol = protocol;
  binary.path = path;
  ElfFacts facts;
  try {
    facts = read_elf_facts(path);
  } catch (const ElfError&) {
    return binary;  // a script, or nothing there: starting it says what is wrong
  }
  plan_start(path, facts, binary);
  return binary;
}

const char* name_of(Protocol protocol) {
  switch (protocol) {
    case Protocol::Gimp2: return "GIMP 2.10";
    case Protocol::Gimp3: return "GIMP 3";
  }
  return "unknown";
}

// inspect_plugin compares needed entries with these exact names, so a change here changes which
// plug-ins it recognises.
const char* libgimp_of(Protocol protocol) {
  return protocol == Protocol::Gimp3 ? "libgimp-3.0.so.0" : "libgimp-2.0.so.0";
}

}  // namespace host
