// Run and registration reports as text for people and as JSON for tools.
#pragma once

#include <string>
#include <string_view>

#include "host/run_records.h"

namespace host {

std::string format_text(const RunReport& report);
std::string format_json(const RunReport& report);
std::string format_text(const QueryReport& report);
std::string format_json(const QueryReport& report);

// A JSON string literal for any bytes, safe to show on a terminal: control
// characters are escaped, and a byte that is not UTF-8 becomes \udcXX (U+DC00
// plus the byte: a lone surrogate, which no UTF-8 text holds), so the bytes
// can be had back.
std::string json_string(std::string_view text);

}  // namespace host
