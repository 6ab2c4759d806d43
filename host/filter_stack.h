// Live filters on layers, as GIMP 3's procedure database keeps them: made
// for a drawable, appended on top of its stack, and merged into its pixels.
// The host applies the one operation it has, nivrel:nivrel, through the
// pixel pass the plug-ins and the GEGL module share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "host/procedures.h"

namespace host {

inline constexpr char kNivrelOperation[] = "nivrel:nivrel";

// Whether the host can apply the GEGL operation of that name.
bool knows_operation(std::string_view operation);

// Whether a merge can composite the filter's output as GIMP would: at full
// opacity, replacing the layer's pixels (normal and replace mode agree there).
bool composites_plainly(const DrawableFilter& filter);

// The operation's effect on the drawable's pixels inside the filter's
// region, in the drawable's own format. A drawable without alpha keeps its
// pixels: the alpha the operation gives has nowhere to go, as in GIMP 3.0.4.
void apply_filter(const DrawableFilter& filter, Drawable& d);

// A filter of `operation` for the drawable, not in its stack yet, working
// inside the selection as it is now. Returns its identifier; 0 when the
// drawable doesn't exist. Throws LimitExceeded past limits::kMaxFilters
// filters for the drawable, or for a name of over kMaxFilterNameBytes.
int32_t make_filter(HostCallContext& context, int32_t drawable_id, std::string operation, std::string name);

// The drawable's filter of that id, or nullptr.
DrawableFilter* filter_of(Drawable& d, int32_t filter_id);

// Puts a filter made for `d` on top of its stack, as an undo step.
void append_filter(HostCallContext& context, Drawable& d, int32_t filter_id);

// The filters in the stack, topmost first, as gimp-drawable-get-filters lists them.
std::vector<int32_t> stacked_filters(const Drawable& d);

// Applies the filters, bottom first, to the pixels and takes them off the
// drawable, as one undo step. Every one must be composited plainly.
void merge_filters(HostCallContext& context, Drawable& d, const std::vector<int32_t>& filter_ids);

}  // namespace host
