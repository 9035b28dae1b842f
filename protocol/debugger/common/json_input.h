// JSON text that reaches the debugger from outside the process (console payloads, answers of
// the driver, the bridge and the credential service, the cloud API's body, stored property
// specs) is read here, through the gateway's one bounded parser: text nested deeper than
// corvex::json::kMaxDepth levels is refused before any parsing, so it cannot exhaust the stack.
#ifndef REGSCOPE_COMMON_JSON_INPUT_H
#define REGSCOPE_COMMON_JSON_INPUT_H

#include <rapidjson/document.h>

#include <string>

namespace regscope::common {

// Parses `text` into `doc`. "" on success; otherwise the reason (RapidJSON's message with the
// offset, or the nesting limit), and `doc` must not be read.
std::string ParseJson(const std::string& text, rapidjson::Document& doc);

}  // namespace regscope::common

#endif
