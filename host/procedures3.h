// The procedures the host answers when a GIMP 3 plug-in calls into it: the
// calls of a run, the extra calls of the interactive and last-values run
// modes, and the attribute calls a plug-in makes while it registers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "host/procedures.h"
#include "host/wire3.h"

namespace host {

using Gimp3Handler = std::vector<wire3::Value> (*)(HostCallContext& context, const std::vector<wire3::Value>& args);

constexpr size_t kMaxGimp3Args = 10;

struct Gimp3Procedure {
  const char* name;
  size_t arity;
  wire3::ValueKind arg_kinds[kMaxGimp3Args];
  Gimp3Handler handler;  // called only with arguments of exactly these kinds
};

// The table entry for a run-time procedure; nullptr for one the host doesn't know.
const Gimp3Procedure* find_gimp3_procedure(std::string_view name);

// Answers one call from a running GIMP 3 plug-in and records it in the
// context's report (calls3). The answer begins with a GimpPDBStatusType; a
// failure may carry one message, as the real host's do.
std::vector<wire3::Value> call_gimp3_procedure(HostCallContext& context, const std::string& name,
                                               const std::vector<wire3::Value>& args);

// Answers one attribute call made while the plug-in registers, recording it
// in the registration it names; a call naming a procedure the plug-in has not
// installed, or an unknown call, gets a calling error.
std::vector<wire3::Value> answer_registration_call(std::vector<Gimp3Registration>& registrations,
                                                   const std::string& name, const std::vector<wire3::Value>& args);

}  // namespace host
