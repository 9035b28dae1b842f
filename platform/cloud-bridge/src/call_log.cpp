/*
 * Turns each cloud call into one JSON object as it arrives and keeps these texts in a bounded
 * queue. Secrets are masked during that conversion, so neither the queue nor the array that
 * to_json joins from it holds the masked argument's value. bytes_ must change with every entry
 * added or dropped, because the size limit relies on it.
 */
#include "call_log.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <vector>

namespace corvex::bridge {

namespace {

using JsonWriter = rapidjson::Writer<rapidjson::StringBuffer>;

void write_string(JsonWriter& w, const std::string& s) {
  w.String(s.c_str(), static_cast<rapidjson::SizeType>(s.size()));
}

}  // namespace

void CallLog::record(const bus::Message& call, const DeviceSecrets& secrets) {
  if (!call) return;
  const std::string member = call.member();
  // The secret is the third argument of these members, after product key and device name.
  const bool has_secret = member == "addTopo" || member == "login" || member == "deleteTopo";

  rapidjson::StringBuffer buf;
  JsonWriter w(buf);
  w.StartObject();
  w.Key("member");
  write_string(w, member);
  w.Key("args");
  w.StartArray();
  DBusMessageIter it;
  std::vector<std::string> texts;
  // Initialisation fails for a call without arguments, which leaves "args" as an empty array.
  if (dbus_message_iter_init(call.get(), &it)) {
    do {
      const int type = dbus_message_iter_get_arg_type(&it);
      switch (type) {
        case DBUS_TYPE_STRING:
        case DBUS_TYPE_OBJECT_PATH:
        case DBUS_TYPE_SIGNATURE: {
          const char* s = nullptr;
          dbus_message_iter_get_basic(&it, &s);
          std::string text = s ? s : "";
          // Two earlier entries mean this is the third argument. For login(key, name, secret),
          // texts holds key and name, which are the lookup pair for the known secret.
          if (has_secret && texts.size() == 2 && type == DBUS_TYPE_STRING && !text.empty()) {
            const std::string known = secrets.find(texts[0], texts[1]);
            text = !known.empty() && known == text ? "<known-secret>" : "<other-secret>";
          }
          write_string(w, text);
          texts.push_back(std::move(text));
          // In a do-while loop this jumps to the condition, so the iterator still advances but the
          // placeholder below is skipped.
          continue;
        }
        case DBUS_TYPE_INT32: {
          dbus_int32_t v;
          dbus_message_iter_get_basic(&it, &v);
          w.Int(v);
          break;
        }
        case DBUS_TYPE_UINT32: {
          dbus_uint32_t v;
          dbus_message_iter_get_basic(&it, &v);
          w.Uint(v);
          break;
        }
        case DBUS_TYPE_INT64: {
          dbus_int64_t v;
          dbus_message_iter_get_basic(&it, &v);
          w.Int64(v);
          break;
        }
        case DBUS_TYPE_UINT64: {
          dbus_uint64_t v;
          dbus_message_iter_get_basic(&it, &v);
          w.Uint64(v);
          break;
        }
        case DBUS_TYPE_BOOLEAN: {
          dbus_bool_t v;
          dbus_message_iter_get_basic(&it, &v);
          w.Bool(v != 0);
          break;
        }
        case DBUS_TYPE_DOUBLE: {
          double v;
          dbus_message_iter_get_basic(&it, &v);
          // JSON has no NaN or infinity.
          if (std::isfinite(v)) {
            w.Double(v);
          } else {
            w.Null();
          }
          break;
        }
        default:
          w.Null();
          break;
      }
      // A non-string argument adds an empty entry, so that the size of texts still equals the
      // number of arguments read.
      texts.emplace_back();
    } while (dbus_message_iter_next(&it));
  }
  w.EndArray();
  w.Key("sender");
  write_string(w, call.sender());
  w.EndObject();

  // Room is made before the new entry is added: at 100000 entries one is dropped and the count
  // returns to 100000. The empty check ends the loop for an entry that alone exceeds kMaxBytes,
  // which is then kept by itself.
  while (!calls_.empty() && (calls_.size() >= kMaxCalls || bytes_ + buf.GetSize() > kMaxBytes)) {
    bytes_ -= calls_.front().size();
    calls_.pop_front();
  }
  calls_.emplace_back(buf.GetString(), buf.GetSize());
  bytes_ += buf.GetSize();
}

// The entries are already valid JSON, so they are joined with commas and not escaped again; an
// empty record gives "[]".
std::string CallLog::to_json() const {
  std::string out = "[";
  for (size_t i = 0; i < calls_.size(); ++i) {
    if (i) out += ',';
    out += calls_[i];
  }
  out += ']';
  return out;
}

}  // namespace corvex::bridge
