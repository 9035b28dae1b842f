// JSON helpers, the result table, text checks and bus-name labels of the driver SDK.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ondra_internal.h"

namespace {

// Turns SDK data into JSON text and back, and maps free texts onto D-Bus labels. Outgoing answers
// first settle their code and message through ondra_code_message and then wrap parsed params or
// item data into one object; incoming answers are unpacked into an ondra_retmsg whose strings come
// from malloc. Call parameters become fixed-size items through ondra_json_to_items, and items
// become JSON again through items_object. Labels are made by the two label functions and undone by
// ondra_unlabel. Apart from constant tables and the cJSON hooks, nothing is kept between calls.
struct CodeRow {
  int code;
  const char* message;
};

// The texts travel in the "message" member of answers, so an edit here changes what receivers get.
const CodeRow kCodes[] = {
    {ONDRA_OK, "Ok"},
    {ONDRA_ERR_INVALID_PARAM, "Invalid params"},
    {ONDRA_ERR_NO_MEMORY, "Alloc memery failed"},
    {ONDRA_ERR_CREATE_MUTEX, "Create mutex failed"},
    {ONDRA_ERR_WRITE_FILE, "Write file failed"},
    {ONDRA_ERR_READ_FILE, "Read file failed"},
    {ONDRA_ERR_TIMEOUT, "Tiemout"},
    {ONDRA_ERR_RANGE, "Param range overflow"},
    {ONDRA_ERR_UNREACHABLE, "Service unreachable"},
    {ONDRA_ERR_NO_FILE, "No file exist"},
    {ONDRA_ERR_NOT_REGISTERED, "Device not register"},
    {ONDRA_ERR_OFFLINE, "Device offline"},
    {ONDRA_ERR_NO_PROPERTY, "Property no exist"},
    {ONDRA_ERR_READ_ONLY, "Property only support read"},
    {ONDRA_ERR_WRITE_ONLY, "Property only support write"},
    {ONDRA_ERR_NO_SERVICE, "Service no exist"},
    {ONDRA_ERR_SERVICE_PARAM, "Service param invalid"},
    {ONDRA_ERR_BAD_JSON, "Json formate invalid"},
    {ONDRA_ERR_PARAM_TYPE, "Param type invalid"},
};

// The copy comes from malloc because ondra_retmsg_clear releases it with free. Null comes back
// both for a null input and for lack of memory.
char* dup_text(const char* s) {
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char* d = static_cast<char*>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

// Fixed ASCII ranges, unlike isalnum, do not depend on the locale, so a text keeps the same label
// whatever locale the process sets.
bool is_alnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The leading '_' marks the escaped form for ondra_unlabel. '_' itself is escaped too, which keeps
// decoding unambiguous: "a-b" becomes "_a_2db", "_x" becomes "__5fx", and an empty text becomes
// just "_".
std::string escaped(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "_";
  for (unsigned char c : text) {
    if (is_alnum(c)) {
      out += char(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Uppercase digits give -1 because escaped() writes lowercase ones; accepting both would let two
// labels decode to the same text.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes the items' JSON object, or returns null for an item of a type outside the table.
cJSON* items_object(const ondra_data_item* items, int count) {
  cJSON* obj = cJSON_CreateObject();
  if (!obj) return nullptr;
  for (int i = 0; i < count; ++i) {
    const ondra_data_item& it = items[i];
    // Keys and values are fixed-size fields: never read past them.
    char key[ONDRA_KEY_SIZE];
    char value[ONDRA_VALUE_SIZE];
    snprintf(key, sizeof key, "%.*s", ONDRA_KEY_SIZE - 1, it.key);
    snprintf(value, sizeof value, "%.*s", ONDRA_VALUE_SIZE - 1, it.value);
    // One malformed text rejects the whole object, not just its item.
    if (!ondra_utf8_valid(key) || !ondra_utf8_valid(value)) {
      cJSON_Delete(obj);
      return nullptr;
    }
    cJSON* v = nullptr;
    switch (it.type) {
      case ONDRA_TYPE_TEXT:
      case ONDRA_TYPE_DATE:
        v = cJSON_CreateString(value);
        break;
      case ONDRA_TYPE_FLOAT:
        // Rounds to float precision before widening, so "0.1" is written as roughly 0.1000000015,
        // unlike the DOUBLE case.
        v = cJSON_CreateNumber(double(strtof(value, nullptr)));
        break;
      case ONDRA_TYPE_DOUBLE:
        v = cJSON_CreateNumber(strtod(value, nullptr));
        break;
      case ONDRA_TYPE_INT:
      case ONDRA_TYPE_BOOL:
      case ONDRA_TYPE_ENUM:
        // Booleans and enums travel as numbers: "1" gives 1, and text that does not start with a
        // number gives 0.
        v = cJSON_CreateNumber(double(strtoll(value, nullptr, 10)));
        break;
      case ONDRA_TYPE_STRUCT:
      case ONDRA_TYPE_ARRAY:
        v = cJSON_Parse(value);
        if (!v) continue;  // A value that is not JSON leaves its member out.
        break;
      default:
        cJSON_Delete(obj);
        return nullptr;
    }
    if (!v) {
      cJSON_Delete(obj);
      return nullptr;
    }
    // obj owns v from here on, so the later error paths free it by deleting obj alone.
    cJSON_AddItemToObject(obj, key, v);
  }
  return obj;
}

}  // namespace

// Texts printed by cJSON are released with plain free(), as ondra_json_to_items does, so cJSON has
// to allocate with malloc.
void ondra_json_hooks() {
  cJSON_Hooks hooks{malloc, free};
  cJSON_InitHooks(&hooks);
}

// Decodes one sequence at a time: the lead byte gives the length, the first payload bits and the
// smallest code point that needs that length. E2 82 AC, for example, starts with 2, then 2 * 64 +
// 2 = 130, then 130 * 64 + 44 = 8364, which is U+20AC. An empty string is valid.
bool ondra_utf8_valid(const char* s) {
  if (!s) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;  // Also stops at the terminating zero.
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // The min test rejects overlong forms: C0 80 decodes to 0, below the 0x80 that two bytes must
    // reach.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += len;
  }
  return true;
}

// The check covers prefix and text together because libdbus judges the name as a whole, including
// its total length. A text starting with '_' is escaped even if valid, since ondra_unlabel would
// otherwise take it for an escaped one.
std::string ondra_bus_name_label(const std::string& prefix, const std::string& text) {
  if (!text.empty() && text[0] != '_' && ondra_utf8_valid(text.c_str()) &&
      dbus_validate_bus_name((prefix + text).c_str(), nullptr))
    return text;
  return escaped(text);
}

// Stricter than the bus-name form, as path elements allow neither '-' nor '.': "a_b" stays, "a.b"
// becomes "_a_2eb". Empty text is escaped, because a path element cannot be empty.
std::string ondra_path_label(const std::string& text) {
  bool plain = !text.empty() && text[0] != '_';
  for (unsigned char c : text) plain = plain && (is_alnum(c) || c == '_');
  return plain ? text : escaped(text);
}

// `out` is written only on success, so a caller can fall back to the raw label. "_" decodes to an
// empty text, while an empty label is refused.
bool ondra_unlabel(const std::string& label, std::string& out) {
  if (label.empty()) return false;
  if (label[0] != '_') {
    out = label;
    return true;
  }
  std::string text;
  for (size_t i = 1; i < label.size(); ++i) {
    unsigned char c = label[i];
    if (is_alnum(c)) {
      text += char(c);
    } else if (c == '_' && i + 2 < label.size() && hex_value(label[i + 1]) >= 0 &&
               hex_value(label[i + 2]) >= 0) {
      // Two hex digits give one byte: "_2d" is 2 * 16 + 13 = 45, a '-'. The extra step of 2 skips
      // the digits.
      text += char(hex_value(label[i + 1]) * 16 + hex_value(label[i + 2]));
      i += 2;
    } else {
      return false;
    }
  }
  out = text;
  return true;
}

bool ondra_member_valid(const char* name) {
  return name && ondra_utf8_valid(name) && dbus_validate_member(name, nullptr);
}

// `code` is both input and output: a caller must write the code after this call, or the number and
// the message could disagree.
const char* ondra_code_message(int* code) {
  for (const CodeRow& r : kCodes)
    if (r.code == *code) return r.message;
  *code = ONDRA_ERR_UNKNOWN;
  return "Unknow error";
}

// Resetting the pointers makes a second clear harmless and lets a record be reused for the next
// answer.
void ondra_retmsg_clear(ondra_retmsg* r) {
  if (!r) return;
  free(r->message);
  free(r->params);
  r->code = 0;
  r->message = nullptr;
  r->params = nullptr;
}

// Bad or missing params_json does not fail the answer; "params" falls back to {}. Any JSON value
// is accepted, so an array or a number is embedded as it is.
char* ondra_retmsg_create(int code, const char* params_json) {
  const char* message = ondra_code_message(&code);
  cJSON* params = nullptr;
  if (params_json && ondra_utf8_valid(params_json)) {
    params = cJSON_Parse(params_json);
    if (!params) ONDRA_ERROR("the downstream data %s is not object\r\n", params_json);
  }
  if (!params) params = cJSON_CreateObject();
  cJSON* root = cJSON_CreateObject();
  // Neither tree owns the other yet, so both are deleted here; after the attach below, deleting
  // root frees params too.
  if (!root || !params) {
    cJSON_Delete(root);
    cJSON_Delete(params);
    return nullptr;
  }
  cJSON_AddNumberToObject(root, "code", code);
  cJSON_AddStringToObject(root, "message", message);
  cJSON_AddItemToObject(root, "params", params);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

// Same shape as ondra_retmsg_create but with "data". If one output cannot be written, items_object
// gives null and "data" becomes {} while code and message still go out.
char* ondra_mothedret_create(int code, const ondra_data_item* outputs, int count) {
  const char* message = ondra_code_message(&code);
  cJSON* data = nullptr;
  if (outputs && count > 0) {
    data = items_object(outputs, count);
    if (!data) ONDRA_ERROR("the method downstream data %s is not object\r\n", "(outputs)");
  }
  if (!data) data = cJSON_CreateObject();
  cJSON* root = cJSON_CreateObject();
  if (!root || !data) {
    cJSON_Delete(root);
    cJSON_Delete(data);
    return nullptr;
  }
  cJSON_AddNumberToObject(root, "code", code);
  cJSON_AddStringToObject(root, "message", message);
  cJSON_AddItemToObject(root, "data", data);
  char* text = cJSON_PrintUnformatted(root);
  cJSON_Delete(root);
  return text;
}

// Two layouts are read, chosen by `member`: configuration requests answer with an int32 and
// perhaps a string, the others with one JSON string. A return of 0 means the answer was
// understood; the service's own result is in out->code and may still be an error.
int ondra_retmsg_parse(DBusMessage* reply, const char* member, ondra_retmsg* out) {
  ondra_retmsg_clear(out);
  if (!reply || !member) return ONDRA_ERR_INVALID_PARAM;
  corvex::bus::Reader rd(corvex::bus::Message::ref(reply));
  if (strcmp(member, "get_config") == 0 || strcmp(member, "subscribe_config") == 0) {
    int32_t code = 0;
    if (!rd.next_int32(code)) {
      ONDRA_ERROR(strcmp(member, "get_config") == 0 ? "get_args err:%s\n" : "get_args err:%s\r\n",
                  "no result code");
      return ONDRA_ERR_INVALID_PARAM;
    }
    out->code = code;
    std::string value;
    // The configuration service adds the value only to a successful answer.
    if (strcmp(member, "get_config") == 0 && rd.next_string(value)) {
      out->params = dup_text(value.c_str());
      if (!out->params) return ONDRA_ERR_NO_MEMORY;
    } else if (strcmp(member, "get_config") == 0 && code == 0) {
      ONDRA_ERROR("get_args err:%s\n", "no value");
      return ONDRA_ERR_INVALID_PARAM;
    }
    // Configuration answers carry no message, so out->message stays null and readers must allow
    // for that.
    return 0;
  }
  std::string text;
  if (!rd.next_string(text)) {
    ONDRA_ERROR("get_args err:%s\r\n", "no string argument");
    return ONDRA_ERR_INVALID_PARAM;
  }
  cJSON* root = cJSON_Parse(text.c_str());
  const cJSON* code = root ? cJSON_GetObjectItemCaseSensitive(root, "code") : nullptr;
  const cJSON* message = root ? cJSON_GetObjectItemCaseSensitive(root, "message") : nullptr;
  if (!cJSON_IsObject(root) || !cJSON_IsNumber(code) || !cJSON_IsString(message)) {
    ONDRA_ERROR("result err:%s\r\n", text.c_str());
    cJSON_Delete(root);
    return ONDRA_ERR_BAD_JSON;
  }
  out->code = code->valueint;
  out->message = dup_text(message->valuestring);
  const cJSON* params = cJSON_GetObjectItemCaseSensitive(root, "params");
  // A string is copied without its quotes, anything else is printed as JSON: "abc" gives abc,
  // {"a":1} gives {"a":1}.
  if (cJSON_IsString(params)) {
    out->params = dup_text(params->valuestring);
  } else if (params) {
    out->params = cJSON_PrintUnformatted(params);
  }
  cJSON_Delete(root);
  // A missing "params" is legal and leaves out->params null; only a present one that could not be
  // copied counts as lack of memory.
  if (!out->message || (params && !out->params)) {
    ONDRA_ERROR("no memory\r\n");
    ondra_retmsg_clear(out);
    return ONDRA_ERR_NO_MEMORY;
  }
  return 0;
}

// Null covers bad JSON, a missing key and a member that is not a string, so a number under `key`
// also gives null. The caller frees the result.
char* ondra_params_parse(const char* json, const char* key) {
  if (!json || !key) return nullptr;
  cJSON* root = cJSON_Parse(json);
  const cJSON* v = cJSON_IsObject(root) ? cJSON_GetObjectItemCaseSensitive(root, key) : nullptr;
  char* out = cJSON_IsString(v) ? dup_text(v->valuestring) : nullptr;
  cJSON_Delete(root);
  return out;
}

char* ondra_items_to_json(const ondra_data_item* items, int count) {
  if (!items || count <= 0) return nullptr;
  cJSON* obj = items_object(items, count);
  if (!obj) return nullptr;
  char* text = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  return text;
}

// Walks services[].identifier, then inputData[].identifier, then dataType.type. cJSON lookups and
// loops accept null, so a broken or partial model simply ends the walk with ONDRA_TYPE_UNKNOWN.
// The first matching service and parameter decide.
int ondra_model_type(const char* tsl, const std::string& service, const std::string& param) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {{"int", 0},  {"bool", 1}, {"float", 2}, {"text", 3},
                {"date", 4}, {"enum", 5}, {"double", 8}};
  int type = ONDRA_TYPE_UNKNOWN;
  cJSON* root = tsl ? cJSON_Parse(tsl) : nullptr;
  const cJSON* services = cJSON_GetObjectItemCaseSensitive(root, "services");
  const cJSON* s = nullptr;
  cJSON_ArrayForEach(s, services) {
    const cJSON* id = cJSON_GetObjectItemCaseSensitive(s, "identifier");
    if (!cJSON_IsString(id) || service != id->valuestring) continue;
    const cJSON* in = nullptr;
    cJSON_ArrayForEach(in, cJSON_GetObjectItemCaseSensitive(s, "inputData")) {
      const cJSON* pid = cJSON_GetObjectItemCaseSensitive(in, "identifier");
      if (!cJSON_IsString(pid) || param != pid->valuestring) continue;
      const cJSON* dt = cJSON_GetObjectItemCaseSensitive(in, "dataType");
      const cJSON* t = cJSON_GetObjectItemCaseSensitive(dt, "type");
      if (cJSON_IsString(t)) {
        for (const auto& row : kTypes)
          if (strcmp(row.name, t->valuestring) == 0) type = row.type;
      }
      break;
    }
    break;
  }
  cJSON_Delete(root);
  return type;
}

// Object members have names and array elements have none, so both shapes work: {"t":5} gives key
// "t" with value "5", while ["t"] gives key "t" with an empty value. True can come with an empty
// `out`, since unsupported children are skipped.
bool ondra_json_to_items(const cJSON* params, const std::string& service,
                         const ondra_model_type_fn& model_type, std::vector<ondra_data_item>& out) {
  out.clear();
  const cJSON* child = nullptr;
  cJSON_ArrayForEach(child, params) {
    ondra_data_item item;
    memset(&item, 0, sizeof item);
    const char* name = child->string;
    if (name && strlen(name) > ONDRA_KEY_SIZE - 1) {
      // A name that does not fit a key makes the parameters unusable as a whole.
      out.clear();
      return false;
    }
    if (cJSON_IsNumber(child) && name) {
      // model_type runs once per number or named string, and the worker's version makes blocking
      // bus requests, so this can be slow.
      item.type = model_type ? model_type(service, name) : ONDRA_TYPE_UNKNOWN;
      snprintf(item.key, sizeof item.key, "%s", name);
      double d = child->valuedouble;
      // Whole numbers lose their fraction, 25.0 giving "25" and 1.5 giving "1.500000". The bound
      // keeps the cast within long long, which ends near 9.22e18.
      if (d == floor(d) && fabs(d) < 9.2e18) {
        snprintf(item.value, sizeof item.value, "%lld", (long long)d);
      } else {
        snprintf(item.value, sizeof item.value, "%.6f", d);
      }
    } else if (cJSON_IsString(child) && name) {
      if (strlen(child->valuestring) >= ONDRA_VALUE_SIZE) {
        out.clear();
        return false;
      }
      item.type = model_type ? model_type(service, name) : ONDRA_TYPE_UNKNOWN;
      snprintf(item.key, sizeof item.key, "%s", name);
      snprintf(item.value, sizeof item.value, "%s", child->valuestring);
    } else if (cJSON_IsString(child)) {
      // An unnamed string is itself the key, so it has to meet the key limit, not the value limit.
      if (strlen(child->valuestring) > ONDRA_KEY_SIZE - 1) {
        out.clear();
        return false;
      }
      item.type = ONDRA_TYPE_UNKNOWN;
      snprintf(item.key, sizeof item.key, "%s", child->valuestring);
    } else if ((cJSON_IsArray(child) || cJSON_IsObject(child)) && name) {
      item.type = cJSON_IsArray(child) ? ONDRA_TYPE_ARRAY : ONDRA_TYPE_STRUCT;
      snprintf(item.key, sizeof item.key, "%s", name);
      char* text = cJSON_PrintUnformatted(child);
      if (!text) {
        out.clear();
        return false;
      }
      snprintf(item.value, sizeof item.value, "%s", text);
      free(text);
    } else {
      // Booleans, nulls and unnamed numbers, arrays or objects yield no item.
      continue;
    }
    out.push_back(item);
  }
  return true;
}
