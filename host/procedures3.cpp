/*
 * Answers the calls a GIMP 3 plug-in makes into the host, while it runs and while it registers. A
 * run-time call goes through call_gimp3_procedure, which counts it, finds its row in a static
 * table, checks the arguments against that row and only then runs the row's handler. The handlers
 * share the HostCallContext: they look up images, drawables and filters by integer id, and those
 * that edit a filter or a parasite in place save the old state in the journal first. Each answer
 * is a list of values with the status in front. Registration calls take a separate path that
 * writes into the plug-in's registration records.
 */
#include "host/procedures3.h"

#include <algorithm>

#include "host/filter_stack.h"

namespace host {

namespace {

using wire3::Status;
using wire3::Value;
using wire3::ValueKind;
using Answer = std::vector<Value>;

// Puts the status first and the message second, so a refusal built here has two values.
Answer failure(Status status, std::string message) { return {Value::status(status), Value::string(std::move(message))}; }

// Callers pass only the return values; the status is inserted ahead of them. success({gint 5})
// gives {Success, 5}, and success() gives the status alone.
Answer success(std::vector<Value> values = {}) {
  values.insert(values.begin(), Value::status(Status::Success));
  return values;
}

// A string argument may be null on the wire; handlers that needn't tell null from empty read it
// through this.
std::string text_of(const Value& v) { return v.text.value_or(""); }

Answer boolean_answer(bool v) { return success({Value::boolean(v)}); }
Answer gint_answer(int32_t v) { return success({Value::gint(v)}); }

// An unknown identifier: the real host refuses the argument.
Answer invalid_id(const char* argument) {
  // The status is CallingError, not ExecutionError, because the fault lies in what the plug-in
  // passed.
  return failure(Status::CallingError, std::string("Invalid ID for argument '") + argument + "'");
}

// ---- the item and image queries libgimp makes for every id it meets

bool is_layer(HostCallContext& ctx, int32_t id) {
  // An id that belongs to no drawable gives a null pointer, so both this and is_channel answer
  // false for it instead of failing.
  const Drawable* d = ctx.images.drawable(id);
  return d && d->is_layer;
}
// The complement of is_layer among known drawables: whatever isn't a layer counts as a channel.
bool is_channel(HostCallContext& ctx, int32_t id) {
  const Drawable* d = ctx.images.drawable(id);
  return d && !d->is_layer;
}

// Serves the item kinds this host answers no to for every id, such as text layers, groups and
// paths. The id isn't looked up, so an unknown one gets false, not an error.
Answer never(HostCallContext&, const Answer&) { return boolean_answer(false); }
Answer item_id_is_layer(HostCallContext& ctx, const Answer& args) { return boolean_answer(is_layer(ctx, args[0].integer)); }
Answer item_id_is_channel(HostCallContext& ctx, const Answer& args) {
  return boolean_answer(is_channel(ctx, args[0].integer));
}
// An item is valid here only if it is a drawable. An unknown id is an ordinary false, since asking
// about it is the purpose of the call.
Answer item_id_is_valid(HostCallContext& ctx, const Answer& args) {
  return boolean_answer(ctx.images.drawable(args[0].integer) != nullptr);
}
Answer image_id_is_valid(HostCallContext& ctx, const Answer& args) {
  return boolean_answer(ctx.images.image(args[0].integer) != nullptr);
}

// ---- drawables

Answer with_drawable(HostCallContext& ctx, const Answer& args, Answer (*answer)(const Drawable&)) {
  // Resolves the id in args[0] once for the simple getters. The answer parameter is a plain
  // function pointer, so the lambdas passed in can't capture; a getter that needs the context or
  // further arguments has to do its own lookup.
  const Drawable* d = ctx.images.drawable(args[0].integer);
  return d ? answer(*d) : invalid_id("drawable");
}

Answer drawable_get_width(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) { return gint_answer(d.width); });
}
Answer drawable_get_height(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) { return gint_answer(d.height); });
}
Answer drawable_get_bpp(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) { return gint_answer(d.bpp()); });
}
Answer drawable_get_offsets(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) {
    // Two separate integers after the status, x before y.
    return success({Value::gint(d.offset_x), Value::gint(d.offset_y)});
  });
}
Answer drawable_get_format(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) { return success({Value::string(d.babl_format())}); });
}
Answer drawable_has_alpha(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) { return boolean_answer(has_alpha(d.format)); });
}
Answer drawable_is_rgb(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable& d) { return boolean_answer(is_rgb(d.format)); });
}
Answer drawable_is_gray(HostCallContext& ctx, const Answer& args) {
  // Gray is defined as not RGB, and drawable_is_indexed is false for every drawable, so exactly
  // one of the three queries is true for a known drawable.
  return with_drawable(ctx, args, [](const Drawable& d) { return boolean_answer(!is_rgb(d.format)); });
}
Answer drawable_is_indexed(HostCallContext& ctx, const Answer& args) {
  return with_drawable(ctx, args, [](const Drawable&) { return boolean_answer(false); });
}

Answer item_get_image(HostCallContext& ctx, const Answer& args) {
  // Looks up the owning image by the item's id. The answer carries the type name GimpImage beside
  // the integer.
  const Image* image = ctx.images.image_of(args[0].integer);
  return image ? success({Value::int_of("GimpImage", image->id)}) : invalid_id("item");
}

Answer layer_add_alpha(HostCallContext& ctx, const Answer& args) {
  // Checks the id first so that an unknown layer and a failed conversion give different messages.
  // add_alpha_channel reports both only as false.
  if (!ctx.images.drawable(args[0].integer)) return invalid_id("layer");
  return add_alpha_channel(ctx, args[0].integer)
             ? success()
             : failure(Status::CallingError, "Procedure 'gimp-layer-add-alpha' could not add an alpha channel");
}

Answer drawable_mask_intersect(HostCallContext& ctx, const Answer& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  // Both lookups use the drawable's id: mask_box needs the drawable and the image that holds it.
  const Image* image = ctx.images.image_of(args[0].integer);
  if (!d || !image) return invalid_id("drawable");
  const MaskBox box = mask_box(*image, *d);
  // Answers with origin and size, where drawable_mask_bounds gives two corners. A box from (10, 5)
  // to (30, 25) gives true, 10, 5, 20, 20 here and 10, 5, 30, 25 there. An empty box gives false
  // and four zeros, so no stale coordinates or negative sizes reach the plug-in.
  const bool non_empty = !box.empty();
  return success({Value::boolean(non_empty), Value::gint(non_empty ? box.x1 : 0), Value::gint(non_empty ? box.y1 : 0),
                  Value::gint(non_empty ? box.x2 - box.x1 : 0), Value::gint(non_empty ? box.y2 - box.y1 : 0)});
}

Answer drawable_mask_bounds(HostCallContext& ctx, const Answer& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  const Image* image = ctx.images.image_of(args[0].integer);
  if (!d || !image) return invalid_id("drawable");
  const MaskBox box = mask_box(*image, *d);
  // The flag is the box's own non_empty field, not the !box.empty() that drawable_mask_intersect
  // uses, and the corners are sent whatever the flag says.
  return success({Value::boolean(box.non_empty), Value::gint(box.x1), Value::gint(box.y1), Value::gint(box.x2),
                  Value::gint(box.y2)});
}

Answer drawable_merge_shadow(HostCallContext& ctx, const Answer& args) {
  // A false result from merge_shadow is answered as a bad drawable id.
  return merge_shadow(ctx, args[0].integer, args[1].integer != 0) ? success() : invalid_id("drawable");
}

Answer drawable_update(HostCallContext& ctx, const Answer& args) {
  // report_update gets just the id, so the check for an unknown drawable has to come before it.
  if (!ctx.images.drawable(args[0].integer)) return invalid_id("drawable");
  report_update(ctx, args[0].integer, Rect{args[1].integer, args[2].integer, args[3].integer, args[4].integer});
  return success();
}

// ---- live filters

Answer filter_error(Status status, const char* procedure, const std::string& why) {
  // Builds messages of the form "Procedure 'name' why"; the reason must therefore read on as the
  // rest of that sentence.
  return failure(status, std::string("Procedure '") + procedure + "' " + why);
}

// The filter and the drawable it was made for.
struct FilterAt {
  Drawable* drawable = nullptr;
  DrawableFilter* filter = nullptr;
};
// Goes from the filter's id to its owner and then to the filter inside it. An unknown id leaves
// both pointers null, so callers test only the filter. The pointer refers to an element of the
// drawable's filters vector and doesn't outlive a change to that vector's contents.
FilterAt find_filter(HostCallContext& ctx, int32_t filter_id) {
  Drawable* d = ctx.images.filter_owner(filter_id);
  return {d, d ? filter_of(*d, filter_id) : nullptr};
}

Answer drawable_filter_new(HostCallContext& ctx, const Answer& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return invalid_id("drawable");
  const std::string operation = text_of(args[1]);
  // The no_operations fault makes the host refuse even an operation it knows, with the same error
  // as for an unknown one.
  if (ctx.faults.no_operations || !knows_operation(operation))
    return filter_error(Status::ExecutionError, "gimp-drawable-filter-new",
                        "cannot apply the GEGL operation '" + operation + "': this host has only " + kNivrelOperation);
  // A null name falls back to the operation's name, while an empty string is kept as given, which
  // is why text_of isn't used here.
  const int32_t id = make_filter(ctx, d->id, operation, args[2].text.value_or(operation));
  return success({Value::int_of("GimpDrawableFilter", id)});
}

// An unknown filter is a normal false here, where the other filter calls answer with a calling
// error.
Answer drawable_filter_id_is_valid(HostCallContext& ctx, const Answer& args) {
  return boolean_answer(find_filter(ctx, args[0].integer).filter != nullptr);
}

Answer drawable_append_filter(HostCallContext& ctx, const Answer& args) {
  Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return invalid_id("drawable");
  // The filter is looked up on its own, not within d, so that a filter of another drawable can be
  // told apart from one that doesn't exist.
  const FilterAt at = find_filter(ctx, args[1].integer);
  if (!at.filter) return invalid_id("filter");
  const char* name = "gimp-drawable-append-filter";
  if (at.drawable != d) return filter_error(Status::CallingError, name, "got a filter made for another drawable");
  // A filter enters the stack at most once; a second append of the same id is refused before
  // append_filter is reached.
  if (at.filter->in_stack) return filter_error(Status::CallingError, name, "got a filter already in the stack");
  if (!d->is_layer) return filter_error(Status::CallingError, name, "works on layers only");
  append_filter(ctx, *d, at.filter->id);
  return success();
}

Answer drawable_get_filters(HostCallContext& ctx, const Answer& args) {
  const Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return invalid_id("drawable");
  const std::vector<int32_t> ids = stacked_filters(*d);
  // An empty stack is sent as an id array with a null type name; otherwise the type name is
  // GimpDrawableFilter.
  return success({Value::id_array(ids.empty() ? wire3::Text{} : wire3::Text{"GimpDrawableFilter"}, ids)});
}

// Merges the filters, refusing (changing nothing) any that the host cannot composite as GIMP does.
Answer merge(HostCallContext& ctx, Drawable& d, const std::vector<int32_t>& ids, const char* name) {
  // Checks the whole list before merging. If the third of three filters can't be composited, the
  // first two are still unmerged when the error goes back. Each id must belong to d, because the
  // result of filter_of is dereferenced without a test; both callers take their ids from d's own
  // filters.
  for (int32_t id : ids)
    if (!composites_plainly(*filter_of(d, id)))
      return filter_error(Status::ExecutionError, name,
                          "cannot merge a filter at other than full opacity in normal or replace mode here");
  merge_filters(ctx, d, ids);
  return success();
}

Answer drawable_merge_filters(HostCallContext& ctx, const Answer& args) {
  Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return invalid_id("drawable");
  std::vector<int32_t> ids = stacked_filters(*d);
  // Hidden filters are dropped from the list before merge sees it, so one with an unsupported
  // blend mode doesn't block the merge as long as it is invisible. With ids 4, 5, 6 and 5 hidden,
  // merge gets 4 and 6. The list may end up empty.
  ids.erase(std::remove_if(ids.begin(), ids.end(), [&](int32_t id) { return !filter_of(*d, id)->visible; }),
            ids.end());
  return merge(ctx, *d, ids, "gimp-drawable-merge-filters");
}

Answer drawable_merge_filter(HostCallContext& ctx, const Answer& args) {
  Drawable* d = ctx.images.drawable(args[0].integer);
  if (!d) return invalid_id("drawable");
  const FilterAt at = find_filter(ctx, args[1].integer);
  if (!at.filter) return invalid_id("filter");
  const char* name = "gimp-drawable-merge-filter";
  if (at.drawable != d) return filter_error(Status::CallingError, name, "got a filter made for another drawable");
  // This call takes only a filter that was made but not appended; those in the stack are merged
  // through drawable_merge_filters.
  if (at.filter->in_stack) return filter_error(Status::CallingError, name, "got a filter already in the stack");
  // Passes the one id as a list, so a single filter meets the same opacity and blend mode check as
  // a whole stack.
  return merge(ctx, *d, {at.filter->id}, name);
}

Answer with_filter(HostCallContext& ctx, const Answer& args, Answer (*answer)(const DrawableFilter&)) {
  // The filter counterpart of with_drawable, with the same limit: the lambdas can't capture, so it
  // suits getters that read nothing but the filter.
  const FilterAt at = find_filter(ctx, args[0].integer);
  return at.filter ? answer(*at.filter) : invalid_id("filter");
}

Answer drawable_filter_get_name(HostCallContext& ctx, const Answer& args) {
  return with_filter(ctx, args, [](const DrawableFilter& f) { return success({Value::string(f.name)}); });
}
Answer drawable_filter_get_operation_name(HostCallContext& ctx, const Answer& args) {
  return with_filter(ctx, args, [](const DrawableFilter& f) { return success({Value::string(f.operation)}); });
}
Answer drawable_filter_get_visible(HostCallContext& ctx, const Answer& args) {
  return with_filter(ctx, args, [](const DrawableFilter& f) { return boolean_answer(f.visible); });
}
Answer drawable_filter_get_opacity(HostCallContext& ctx, const Answer& args) {
  return with_filter(ctx, args, [](const DrawableFilter& f) { return success({Value::real_number(f.opacity)}); });
}
Answer drawable_filter_get_blend_mode(HostCallContext& ctx, const Answer& args) {
  return with_filter(ctx, args,
                     [](const DrawableFilter& f) { return success({Value::int_of("GimpLayerMode", f.blend_mode)}); });
}

// The arguments libgimp builds a filter's settings from: the operation's
// properties, of which nivrel:nivrel has none.
Answer drawable_filter_get_number_arguments(HostCallContext& ctx, const Answer& args) {
  // Must agree with drawable_filter_get_arguments, which sends empty lists. The id is still
  // checked, so an unknown filter gets an error and not 0.
  return with_filter(ctx, args, [](const DrawableFilter&) { return gint_answer(0); });
}
Answer drawable_filter_get_arguments(HostCallContext& ctx, const Answer& args) {
  return with_filter(ctx, args, [](const DrawableFilter&) {
    // Two parallel lists, names and values. Kind and type name are set by hand, so that even with
    // nothing in them they go out as a string list and a value array.
    Value names, values;
    names.kind = ValueKind::Strv;
    names.type_name = std::string("GStrv");
    values.kind = ValueKind::ValueArray;
    values.type_name = std::string("GimpValueArray");
    return success({names, values});
  });
}

// libgimp sends a filter's settings and blending before it appends or
// merges it. nivrel:nivrel has no properties and no auxiliary inputs.
Answer drawable_filter_update(HostCallContext& ctx, const Answer& args) {
  // Every check comes before the journal and the two assignments, so a refused update leaves the
  // filter's opacity and blend mode as they were.
  const FilterAt at = find_filter(ctx, args[0].integer);
  if (!at.filter) return invalid_id("filter");
  const char* name = "gimp-drawable-filter-update";
  // Names and values are matched by position, so unequal counts are refused first. After this test
  // an empty name list also means an empty value list, and the next test needs to look at the
  // names only.
  if (args[1].texts.size() != args[2].values.size())
    return filter_error(Status::CallingError, name, "got a different number of property names and values");
  if (!args[1].texts.empty())
    return filter_error(Status::CallingError, name,
                        "got property '" + args[1].texts.front().value_or("") + "', which " + at.filter->operation +
                            " does not have");
  if (!args[8].texts.empty() || !args[9].ids.empty())
    return filter_error(Status::CallingError, name, "got an auxiliary input, which " + at.filter->operation +
                                                        " does not have");
  // Written as a negated range test so that NaN is refused too: its comparisons are false, whereas
  // opacity < 0 || opacity > 1 would let it through. Exactly 0 and exactly 1 are accepted.
  if (!(args[3].real >= 0.0 && args[3].real <= 1.0))
    return filter_error(Status::CallingError, name, "got an opacity outside 0..1");
  // The journal must take its copy before the fields change; afterwards the old opacity and blend
  // mode would be gone.
  ctx.journal.save_filters(at.drawable->id);
  at.filter->opacity = args[3].real;
  at.filter->blend_mode = args[4].integer;
  return success();
}

Answer drawable_filter_set_visible(HostCallContext& ctx, const Answer& args) {
  const FilterAt at = find_filter(ctx, args[0].integer);
  if (!at.filter) return invalid_id("filter");
  // Saved even when the visibility turns out to be the same as before.
  ctx.journal.save_filters(at.drawable->id);
  at.filter->visible = args[1].integer != 0;
  return success();
}

Answer drawable_filter_delete(HostCallContext& ctx, const Answer& args) {
  const FilterAt at = find_filter(ctx, args[0].integer);
  if (!at.filter) return invalid_id("filter");
  // Has to run before the erase, while the filter is still in the vector.
  ctx.journal.save_filters(at.drawable->id);
  std::vector<DrawableFilter>& filters = at.drawable->filters;
  // Compares with the id from the arguments, not with at.filter->id: remove_if moves later
  // elements over the slot at.filter points to. After the erase at.filter is no longer usable.
  filters.erase(std::remove_if(filters.begin(), filters.end(),
                               [&](const DrawableFilter& f) { return f.id == args[0].integer; }),
                filters.end());
  return success();
}

// ---- images

Answer with_image(HostCallContext& ctx, const Answer& args, Answer (*answer)(HostCallContext&, Image&, const Answer&)) {
  // Besides the image, the callback receives the context and the arguments, since the lambdas used
  // with it can't capture them.
  Image* image = ctx.images.image(args[0].integer);
  return image ? answer(ctx, *image, args) : invalid_id("image");
}

// The steps made inside the outermost group become one, named after the run.
Answer image_undo_group_start(HostCallContext& ctx, const Answer& args) {
  return with_image(ctx, args, [](HostCallContext& c, Image& image, const Answer&) {
    // Groups are kept per image, so open groups on two images don't disturb each other. The first
    // call for an image creates its entry.
    HostCallContext::UndoGroup& group = c.undo_groups[image.id];
    // Only the outermost start records the marks: the lengths of the image's undo list and of the
    // report's list. A nested start just raises the depth; recording again would lose the steps
    // made before it.
    if (group.depth++ == 0) {
      group.image_start = image.undo.size();
      group.report_start = c.report.undo_steps.size();
    }
    return success();
  });
}

Answer image_undo_group_end(HostCallContext& ctx, const Answer& args) {
  return with_image(ctx, args, [](HostCallContext& c, Image& image, const Answer&) {
    HostCallContext::UndoGroup& group = c.undo_groups[image.id];
    // Tested before the decrement, so an end without a start leaves the depth at zero.
    if (group.depth == 0)
      return failure(Status::ExecutionError, "Procedure 'gimp-image-undo-group-end' without an open undo group");
    // The decrement comes first and so happens on each path. An inner end stops here with the
    // steps untouched. So does an outermost group that added no step or one: there is nothing to
    // join, and a single step keeps its own name.
    if (--group.depth > 0 || image.undo.size() <= group.image_start + 1) return success();
    // Starting at 5 steps and ending at 8, undo[5] is the first step of the group. Its drawable id
    // is kept for the joined step, so it must be read before the list is cut back to 5; the push
    // then makes the length 6.
    const UndoStep step{c.running_procedure, image.undo[group.image_start].drawable_id};
    image.undo.resize(group.image_start);
    image.undo.push_back(step);
    // The report's list is measured by its own mark. If it hasn't grown since the group began
    // there is nothing to replace, and the joined step isn't added to it.
    if (c.report.undo_steps.size() > group.report_start) {
      c.report.undo_steps.resize(group.report_start);
      c.report.undo_steps.push_back(step);
    }
    return success();
  });
}

Answer image_get_color_profile(HostCallContext& ctx, const Answer& args) {
  // Succeeds with an empty byte value for each image it finds; an unknown image is still refused
  // by with_image.
  return with_image(ctx, args, [](HostCallContext&, Image&, const Answer&) { return success({Value::gbytes({})}); });
}

Answer image_get_precision(HostCallContext& ctx, const Answer& args) {
  return with_image(ctx, args, [](HostCallContext&, Image& image, const Answer&) {
    return success({Value::int_of("GimpPrecision", gimp_precision(image))});
  });
}

Answer image_get_base_type(HostCallContext& ctx, const Answer& args) {
  return with_image(ctx, args, [](HostCallContext&, Image& image, const Answer&) {
    // The first drawable decides for the whole image. An image without drawables is reported as 0,
    // the same as an RGB one.
    const bool gray = !image.drawables.empty() && !is_rgb(image.drawables.front().format);
    return success({Value::int_of("GimpImageBaseType", gray ? 1 : 0)});
  });
}

Answer image_get_parasite(HostCallContext& ctx, const Answer& args) {
  return with_image(ctx, args, [](HostCallContext&, Image& image, const Answer& a) {
    // A null name is treated like a name that isn't attached: both end in the bare error status
    // below.
    const auto it = a[1].text ? image.parasites.find(*a[1].text) : image.parasites.end();
    // A missing parasite is an execution error without a message.
    if (it == image.parasites.end()) return Answer{Value::status(Status::ExecutionError)};
    return success({Value::parasite_of(wire3::Parasite{it->first, it->second.flags, it->second.data})});
  });
}

Answer image_attach_parasite(HostCallContext& ctx, const Answer& args) {
  return with_image(ctx, args, [](HostCallContext& c, Image& image, const Answer& a) {
    if (!a[1].parasite || a[1].parasite->name.empty())
      return failure(Status::CallingError, "Procedure 'gimp-image-attach-parasite' needs a named parasite");
    const wire3::Parasite& parasite = *a[1].parasite;
    const RunLimits& limits = c.tally.limits;
    // Replacing a parasite adds no record, so it is allowed even when the image is at the limit.
    // With a limit of 100 and 100 attached, a new name throws and an existing one passes.
    if (!image.parasites.count(parasite.name) && image.parasites.size() >= limits.max_data_records)
      throw LimitExceeded("the plug-in attached more than " + std::to_string(limits.max_data_records) +
                          " parasites to an image");
    // Names count as well as data. The parasite about to be replaced is skipped in the sum:
    // changing 10 bytes under "a" to 30 counts 1 + 30, not the old 10 too. Both limits are checked
    // before the journal and the map are touched, and going over throws LimitExceeded instead of
    // answering the plug-in with a failure.
    size_t attached = parasite.name.size() + parasite.data.size();  // the image's parasites as they would be
    for (const auto& [name, kept] : image.parasites)
      if (name != parasite.name) attached += name.size() + kept.data.size();
    if (attached > limits.max_data_bytes)
      throw LimitExceeded("the plug-in attached more than " + std::to_string(limits.max_data_bytes) +
                          " bytes of parasites to an image");
    // Saved under its name before the assignment below, which either overwrites the old parasite
    // or creates a new entry.
    c.journal.save_parasite(image.id, parasite.name);
    image.parasites[parasite.name] = ImageParasite{parasite.flags, parasite.data};
    return success();
  });
}

// ---- progress, displays, messages

Answer progress_init(HostCallContext& ctx, const Answer& args) {
  // A null text becomes an empty one; the fraction is 0 at the start.
  report_progress(ctx, {ProgressEvent::Kind::Init, args[0].text.value_or(""), 0});
  return success();
}

Answer progress_update(HostCallContext& ctx, const Answer& args) {
  report_progress(ctx, {ProgressEvent::Kind::Update, "", args[0].real});
  return success();
}

Answer displays_flush(HostCallContext& ctx, const Answer&) {
  // Nothing is drawn; the flushes are only counted for the report.
  ++ctx.report.display_flushes;
  return success();
}

Answer message(HostCallContext& ctx, const Answer& args) {
  report_message(ctx, args[0].text.value_or(""));
  return success();
}

constexpr ValueKind kInt = ValueKind::Int;
constexpr ValueKind kString = ValueKind::String;
constexpr ValueKind kStrv = ValueKind::Strv;

// Each row gives the name, the number of arguments, their kinds in order and the handler. Handlers
// read args by position without checking, so a row and its handler must change together. The
// number must equal the length of the kind list, which can hold at most kMaxGimp3Args entries;
// gimp-drawable-filter-update uses all ten. Ids and booleans travel as kInt.
const Gimp3Procedure kGimp3Procedures[] = {
    {"gimp-item-id-is-text-layer", 1, {kInt}, never},
    {"gimp-item-id-is-group-layer", 1, {kInt}, never},
    {"gimp-item-id-is-layer", 1, {kInt}, item_id_is_layer},
    {"gimp-item-id-is-layer-mask", 1, {kInt}, never},
    {"gimp-item-id-is-selection", 1, {kInt}, never},
    {"gimp-item-id-is-channel", 1, {kInt}, item_id_is_channel},
    {"gimp-item-id-is-path", 1, {kInt}, never},
    {"gimp-item-id-is-valid", 1, {kInt}, item_id_is_valid},
    {"gimp-image-id-is-valid", 1, {kInt}, image_id_is_valid},
    {"gimp-item-get-image", 1, {kInt}, item_get_image},
    {"gimp-drawable-get-width", 1, {kInt}, drawable_get_width},
    {"gimp-drawable-get-height", 1, {kInt}, drawable_get_height},
    {"gimp-drawable-get-bpp", 1, {kInt}, drawable_get_bpp},
    {"gimp-drawable-get-offsets", 1, {kInt}, drawable_get_offsets},
    {"gimp-drawable-get-format", 1, {kInt}, drawable_get_format},
    {"gimp-drawable-has-alpha", 1, {kInt}, drawable_has_alpha},
    {"gimp-drawable-is-rgb", 1, {kInt}, drawable_is_rgb},
    {"gimp-drawable-is-gray", 1, {kInt}, drawable_is_gray},
    {"gimp-drawable-is-indexed", 1, {kInt}, drawable_is_indexed},
    {"gimp-drawable-mask-intersect", 1, {kInt}, drawable_mask_intersect},
    {"gimp-drawable-mask-bounds", 1, {kInt}, drawable_mask_bounds},
    {"gimp-drawable-merge-shadow", 2, {kInt, kInt}, drawable_merge_shadow},
    {"gimp-drawable-update", 5, {kInt, kInt, kInt, kInt, kInt}, drawable_update},
    {"gimp-layer-add-alpha", 1, {kInt}, layer_add_alpha},
    {"gimp-drawable-filter-new", 3, {kInt, kString, kString}, drawable_filter_new},
    {"gimp-drawable-filter-id-is-valid", 1, {kInt}, drawable_filter_id_is_valid},
    {"gimp-drawable-filter-get-name", 1, {kInt}, drawable_filter_get_name},
    {"gimp-drawable-filter-get-operation-name", 1, {kInt}, drawable_filter_get_operation_name},
    {"gimp-drawable-filter-get-visible", 1, {kInt}, drawable_filter_get_visible},
    {"gimp-drawable-filter-set-visible", 2, {kInt, kInt}, drawable_filter_set_visible},
    {"gimp-drawable-filter-get-opacity", 1, {kInt}, drawable_filter_get_opacity},
    {"gimp-drawable-filter-get-blend-mode", 1, {kInt}, drawable_filter_get_blend_mode},
    {"gimp-drawable-filter-delete", 1, {kInt}, drawable_filter_delete},
    {"gimp-drawable-filter-get-number-arguments", 1, {kInt}, drawable_filter_get_number_arguments},
    {"gimp-drawable-filter-get-arguments", 1, {kInt}, drawable_filter_get_arguments},
    {"gimp-drawable-filter-update", 10,
     {kInt, kStrv, ValueKind::ValueArray, ValueKind::Double, kInt, kInt, kInt, kInt, kStrv, ValueKind::IdArray},
     drawable_filter_update},
    // libgimp's own functions call the -private forms; scripts the plain ones.
    {"gimp-drawable-append-filter", 2, {kInt, kInt}, drawable_append_filter},
    {"gimp-drawable-append-filter-private", 2, {kInt, kInt}, drawable_append_filter},
    {"gimp-drawable-get-filters", 1, {kInt}, drawable_get_filters},
    {"gimp-drawable-merge-filters", 1, {kInt}, drawable_merge_filters},
    {"gimp-drawable-merge-filter", 2, {kInt, kInt}, drawable_merge_filter},
    {"gimp-drawable-merge-filter-private", 2, {kInt, kInt}, drawable_merge_filter},
    {"gimp-image-undo-group-start", 1, {kInt}, image_undo_group_start},
    {"gimp-image-undo-group-end", 1, {kInt}, image_undo_group_end},
    {"gimp-image-get-color-profile", 1, {kInt}, image_get_color_profile},
    {"gimp-image-get-precision", 1, {kInt}, image_get_precision},
    {"gimp-image-get-base-type", 1, {kInt}, image_get_base_type},
    {"gimp-image-get-parasite", 2, {kInt, kString}, image_get_parasite},
    {"gimp-image-attach-parasite", 2, {kInt, ValueKind::Parasite}, image_attach_parasite},
    {"gimp-progress-init", 2, {kString, kInt}, progress_init},
    {"gimp-progress-update", 1, {ValueKind::Double}, progress_update},
    {"gimp-displays-flush", 0, {}, displays_flush},
    {"gimp-message", 1, {kString}, message},
};

bool arguments_fit(const Gimp3Procedure& procedure, const Answer& args) {
  // The count is compared first, which keeps the loop inside both args and the row's kind list.
  if (args.size() != procedure.arity) return false;
  // Kinds must match exactly; an integer isn't accepted where a Double is expected.
  for (size_t i = 0; i < args.size(); ++i)
    if (args[i].kind != procedure.arg_kinds[i]) return false;
  return true;
}

Answer not_found(const std::string& name) {
  return failure(Status::CallingError, "Procedure '" + name + "' not found");
}

Answer wrong_arguments(const std::string& name) {
  return failure(Status::CallingError, "Procedure '" + name + "' has been called with the wrong arguments");
}

// What a report keeps of these values, roughly, in bytes.
size_t values_bytes(const Answer& values) {
  size_t bytes = 0;
  for (const Value& v : values) {
    // Ids are counted at four bytes each.
    bytes += sizeof(Value) + v.type_name.value_or("").size() + v.text.value_or("").size() + v.bytes.size() +
             4 * v.ids.size() + values_bytes(v.values);
    for (const auto& t : v.texts) bytes += sizeof(t) + t.value_or("").size();
    for (const auto& c : v.colors) bytes += sizeof(c) + c.pixel.size() + c.icc.size();
    if (v.parasite) bytes += v.parasite->name.size() + v.parasite->data.size();
  }
  return bytes;
}

// ---- registration

constexpr size_t kMaxMenuPaths = 64;

}  // namespace

const Gimp3Procedure* find_gimp3_procedure(std::string_view name) {
  // A linear search with an exact, case-sensitive match. The pointer refers to the static table,
  // so the caller may keep it but mustn't free it.
  for (const Gimp3Procedure& procedure : kGimp3Procedures)
    if (name == procedure.name) return &procedure;
  return nullptr;
}

std::vector<Value> call_gimp3_procedure(HostCallContext& context, const std::string& name,
                                        const std::vector<Value>& args) {
  // Counted before the lookup, so unknown names and wrong arguments use up the limit too. With a
  // limit of 1000 the 1001st call throws before its handler runs, and it isn't recorded.
  if (++context.tally.calls > context.tally.limits.max_calls)
    throw LimitExceeded("the plug-in made more than " + std::to_string(context.tally.limits.max_calls) +
                        " calls into the host");
  const Gimp3Procedure* procedure = find_gimp3_procedure(name);
  // The order matters: arguments_fit dereferences the row, so a null procedure has to be ruled out
  // first, and a handler may run only after the arguments fit. An exception from a handler passes
  // straight through, and that call isn't recorded.
  Answer answer = !procedure                        ? not_found(name)
                  : !arguments_fit(*procedure, args) ? wrong_arguments(name)
                                                     : procedure->handler(context, args);
  // The record holds name, arguments and answer, so the sizes of all three are put to the tally. A
  // call it declines is only counted as omitted; the plug-in gets its answer either way.
  if (context.tally.keep(context.report.calls3.size(), name.size() + values_bytes(args) + values_bytes(answer)))
    context.report.calls3.push_back({name, args, answer});
  else
    ++context.report.omitted.calls;
  return answer;
}

std::vector<Value> answer_registration_call(std::vector<Gimp3Registration>& registrations, const std::string& name,
                                            const std::vector<Value>& args) {
  // The arity includes the leading procedure name, so gimp-pdb-set-proc-documentation has 4: the
  // procedure and three texts.
  struct Attribute {
    const char* name;
    size_t arity;  // all gchararray but the sensitivity mask's second and the icon's last two
  };
  static const Attribute kAttributes[] = {
      {"gimp-pdb-set-proc-icon", 3},          {"gimp-pdb-set-proc-image-types", 2},
      {"gimp-pdb-set-proc-menu-label", 2},    {"gimp-pdb-set-proc-sensitivity-mask", 2},
      {"gimp-pdb-add-proc-menu-path", 2},     {"gimp-pdb-set-proc-documentation", 4},
      {"gimp-pdb-set-proc-attribution", 4},   {"gimp-plug-in-help-register", 2},
      {"gimp-plug-in-menu-branch-register", 2},
  };
  const Attribute* attribute = nullptr;
  for (const Attribute& a : kAttributes)
    if (name == a.name) attribute = &a;
  if (!attribute) return not_found(name);
  // Must come before args is indexed below. Only the count is compared here.
  if (args.size() != attribute->arity) return wrong_arguments(name);
  // Plug-in-wide registrations name no procedure.
  if (name == "gimp-plug-in-help-register" || name == "gimp-plug-in-menu-branch-register") return success();

  const std::string procedure = text_of(args[0]);
  // Attributes can be set only on a procedure that is already in the registrations, so the plug-in
  // has to install it before making these calls.
  auto it = std::find_if(registrations.begin(), registrations.end(),
                         [&](const Gimp3Registration& r) { return r.install.name == procedure; });
  if (it == registrations.end())
    return failure(Status::CallingError, "Procedure '" + name + "' has been called for procedure '" + procedure +
                                             "'. The plug-in has however not installed that procedure.");
  // The calls below overwrite their fields, so the last one wins; only menu paths accumulate.
  Gimp3Registration& r = *it;
  if (name == "gimp-pdb-set-proc-image-types") {
    r.image_types = text_of(args[1]);
  } else if (name == "gimp-pdb-set-proc-menu-label") {
    r.menu_label = text_of(args[1]);
  } else if (name == "gimp-pdb-set-proc-sensitivity-mask") {
    r.sensitivity_mask = args[1].integer;
  } else if (name == "gimp-pdb-add-proc-menu-path") {
    // With 64 paths stored the next one is refused and the list stays as it is. The message spells
    // out 64, so it has to change along with kMaxMenuPaths.
    if (r.menu_paths.size() >= kMaxMenuPaths)
      return failure(Status::CallingError, "Procedure '" + procedure + "' has more than 64 menu paths");
    r.menu_paths.push_back(text_of(args[1]));
  } else if (name == "gimp-pdb-set-proc-documentation") {
    r.blurb = text_of(args[1]);
    r.help = text_of(args[2]);
    r.help_id = text_of(args[3]);
  } else if (name == "gimp-pdb-set-proc-attribution") {
    r.authors = text_of(args[1]);
    r.copyright = text_of(args[2]);
    r.date = text_of(args[3]);
  }
  return success();
}

}  // namespace host
