#include "json_input.h"

#include <rapidjson/error/en.h>

#include "corvex/json_parse.h"

namespace regscope::common {

std::string ParseJson(const std::string& text, rapidjson::Document& doc) {
  if (corvex::json::parse(doc, text)) return std::string();
  // Text refused for its depth never reached the parser, so `doc` holds no error of its own.
  if (!corvex::json::depth_within(text.data(), text.size())) {
    return "nested deeper than " + std::to_string(corvex::json::kMaxDepth) + " levels";
  }
  return std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (offset " +
         std::to_string(doc.GetErrorOffset()) + ")";
}

}  // namespace regscope::common
