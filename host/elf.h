// What the host learns from a plug-in's executable before starting it: which
// libgimp it links (so which protocol it speaks) and which dynamic loader it
// names (so whether it was built in a build root and must be started through
// that root's loader). The file is untrusted: every offset and length in it
// is checked against the file and against fixed bounds before it is used.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace host {

enum class Protocol { Gimp2 = 2, Gimp3 = 3 };

// The file is not an executable the host can inspect; the message says why.
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfFacts {
  uint16_t machine = 0;                // e_machine
  std::string interpreter;             // PT_INTERP; empty for a static executable
  std::vector<std::string> needed;     // DT_NEEDED, in order
};

// Reads PT_INTERP and DT_NEEDED of a 32- or 64-bit ELF file of either byte
// order. Throws ElfError.
ElfFacts read_elf_facts(const std::string& path);

// How to start one plug-in.
struct PluginBinary {
  Protocol protocol = Protocol::Gimp2;
  std::string path;
  // Empty when the plug-in runs directly; otherwise the root's loader and
  // its options, to go before the plug-in's own command line.
  std::vector<std::string> launcher;
  std::vector<std::pair<std::string, std::string>> environment;  // BABL_PATH and GEGL_PATH of the root
};

// libgimp-3.0.so.0 -> Gimp3, libgimp-2.0.so.0 -> Gimp2. A loader outside the
// system's own folders names a build root: the plug-in then starts through
// ROOT's loader with the root's libraries and babl/GEGL extensions. Throws
// ElfError for a file that links neither libgimp (or both), or whose root
// lacks what it needs.
PluginBinary inspect_plugin(const std::string& path);

// How to start a plug-in whose protocol the caller knows: as inspect_plugin,
// without asking which libgimp it links. A file that is not ELF (a script)
// starts directly. Throws ElfError for a build root that lacks what it needs.
PluginBinary start_plan(const std::string& path, Protocol protocol);

const char* name_of(Protocol protocol);  // "GIMP 2.10", "GIMP 3"

// The libgimp a plug-in of that series links: "libgimp-2.0.so.0", "libgimp-3.0.so.0".
const char* libgimp_of(Protocol protocol);

}  // namespace host
