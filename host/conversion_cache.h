// The conversion paths the plug-in's pixel-format library (babl) measures
// at its start, kept from one plug-in process to the next.
//
// babl picks how to convert between two pixel formats by timing the
// candidate chains, and keeps what it found in $XDG_CACHE_HOME/babl/
// babl-fishes; found there, a path is not measured again. Measuring costs
// a GEGL plug-in's start about 20 ms, most of a small file's run. Every
// plug-in process still gets a private, fresh cache folder of its own: it is
// seeded here with the kept file and, once the plug-in has ended, what it
// wrote is kept for the next ones. The plug-ins never share a file, so two
// of them, or two nivrel-runs, never write one file at once.
//
// The kept file lives in a folder of nivrel's own in the user's cache
// ($XDG_CACHE_HOME, else ~/.cache): <cache>/nivrel/<build>/babl-fishes.
// Any failure there (no home, a read-only one, a folder that is a link or
// another user's) leaves the cache out: the plug-in then measures, as it
// does on its first start, and the run is the same.
#pragma once

#include <mutex>
#include <string>

#include "files/unique_fd.h"

namespace host {

class ConversionCache {
 public:
  // The kept file of the plug-in build `build` ("gimp2", "gimp3"), found
  // through `cache_home` ($XDG_CACHE_HOME) or `home` ($HOME), either of
  // which may be null or empty; relative paths are ignored, as the XDG
  // rules ask.
  ConversionCache(const char* cache_home, const char* home, const std::string& build);
  ConversionCache(const ConversionCache&) = delete;
  ConversionCache& operator=(const ConversionCache&) = delete;
  // The same, from this process's environment.
  explicit ConversionCache(const std::string& build);

  // Where the file is kept (made with the first file kept); "" when the
  // cache is left out.
  const std::string& folder() const { return folder_; }

  // Puts the kept file into `plugin_cache_home`, the empty folder a plug-in
  // is about to be given as its XDG_CACHE_HOME. Never throws.
  void seed(const std::string& plugin_cache_home) const;

  // After the plug-in given `plugin_cache_home` has ended: keeps what it
  // wrote when that knows more than the kept file, and removes what seed()
  // put there, so that the folder is empty again when the plug-in added
  // nothing else. Never throws.
  void collect(const std::string& plugin_cache_home);

 private:
  // The kept file's folder, made first when `make` says so; none when it
  // cannot be had, `missing` when only because it is not there yet.
  UniqueFd open_folder(bool make, bool& missing) const;

  std::string base_, build_;
  std::string folder_;
  mutable std::mutex mutex_;
  std::string kept_;  // the kept file's bytes; "" when there is none
};

}  // namespace host
