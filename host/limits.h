// Every bound the host puts on a plug-in, in one place. A plug-in is another
// program: what it sends is untrusted, and no plug-in may cost the host
// unbounded time or memory. The figures leave a wide margin over what a
// genuine run needs (see the README's "Limits").
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace host::limits {

// ---- time (defaults of host::Settings)

// The longest wait for any one message or answer of the plug-in. The plug-in
// answers each request at once; the real filter's longest gap is well under
// a second even on a 200-megapixel image.
constexpr std::chrono::milliseconds kDefaultWaitLimit{60'000};
// The longest a whole run or registration may take. A 200-megapixel run
// with 64x64 tiles took 13-16 s on the project's build machine; this is
// over 100 times that.
constexpr std::chrono::milliseconds kDefaultRunLimit{30 * 60'000};

// ---- one message, checked while decoding, before anything is allocated

constexpr uint32_t kMaxStringBytes = 4u << 20;  // one string, terminating NUL included
constexpr uint32_t kMaxArrayLength = 1u << 20;  // elements of one array parameter
constexpr uint32_t kMaxParams = 1024;           // parameters of one list or definitions of one install
// The memory one decoded message may take, tile pixels aside (those are
// bounded by the tile size the host chose): every string, element and
// parameter counts at its size in memory, not on the wire.
constexpr size_t kMaxMessageBytes = size_t{16} << 20;

// ---- one run

// Calls into the host; one more ends the run. The filter makes about a
// dozen; libgimp 2 sends at most 256 progress updates per progress bar, and
// the GIMP 3 filter updates its bar every ten chunks. A plug-in that calls
// without end is stopped after about 6 s.
constexpr size_t kMaxCalls = 100'000;
// What the run report keeps in full: the first so many entries of each list
// (calls, progress events, messages, drawable updates), the first so many
// tile transfers of each direction, and at most so many bytes of strings and
// arrays in all. Whatever does not fit is only counted.
constexpr size_t kMaxKeptEntries = 10'000;
constexpr size_t kMaxKeptTiles = 1'000'000;
constexpr size_t kMaxKeptBytes = size_t{64} << 20;
// The per-procedure data store of a session; storing past either ends the run.
constexpr size_t kMaxDataRecords = 1024;
constexpr size_t kMaxDataBytes = size_t{64} << 20;
// Live filters made for one drawable, over all runs of a session, and the
// bytes of one filter's name; making more ends the run.
constexpr size_t kMaxFilters = 1024;
constexpr size_t kMaxFilterNameBytes = 4096;
// Stderr and stdout of the plug-in kept for the report; the rest is dropped.
constexpr size_t kMaxStderrBytes = size_t{1} << 20;

// ---- one registration

constexpr size_t kMaxRegistrations = 4096;                 // procedures installed
constexpr size_t kMaxRegistrationBytes = size_t{64} << 20;  // their texts and definitions together

}  // namespace host::limits

namespace host {

// The bounds of one run or registration as host::Settings carries them; the
// defaults are the figures above, and a test or a library user may tighten
// (or loosen) each.
struct RunLimits {
  size_t max_message_bytes = limits::kMaxMessageBytes;
  size_t max_calls = limits::kMaxCalls;
  size_t max_kept_entries = limits::kMaxKeptEntries;
  size_t max_kept_tiles = limits::kMaxKeptTiles;
  size_t max_kept_bytes = limits::kMaxKeptBytes;
  size_t max_data_records = limits::kMaxDataRecords;
  size_t max_data_bytes = limits::kMaxDataBytes;
  size_t max_registrations = limits::kMaxRegistrations;
  size_t max_registration_bytes = limits::kMaxRegistrationBytes;
};

}  // namespace host
