// Run and registration reports as text for people and as JSON for tools.
#pragma once

#include <string>

#include "host/session.h"

namespace host {

std::string format_text(const RunReport& report);
std::string format_json(const RunReport& report);
std::string format_text(const QueryReport& report);
std::string format_json(const QueryReport& report);

}  // namespace host
