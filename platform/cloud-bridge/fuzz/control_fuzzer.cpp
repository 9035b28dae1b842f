// Feeds the cloud bridge's parsers of control and cloud input with arbitrary bytes: the JSON
// argument list of "emitSignal" checked against a signal's layout as the bridge checks it, the
// replies whose outer code it reads, and the script setters keyed by a member name.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "cloud_script.h"
#include "corvex/bus.h"
#include "corvex/json_parse.h"

namespace br = corvex::bridge;

namespace {

const char* const kSignals[] = {"cloudConnectivityEvent", "proxyErrorEvent", "errorEvent",
                                "subChannelDown", "subscribe_event"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0: {  // "emitSignal"(member, args): the arguments must match the layout
      const char* sig = br::cloud_signal_signature(kSignals[(data[0] / 3) % 5]);
      rapidjson::Document args;
      if (!sig || !corvex::json::parse(args, text) || !args.IsArray() ||
          args.Size() != std::char_traits<char>::length(sig))
        break;
      corvex::bus::Message m = corvex::bus::Message::signal("/iot/bridge/mqtt", "iot.bridge.mqtt",
                                                            kSignals[(data[0] / 3) % 5]);
      for (rapidjson::SizeType i = 0; sig[i]; ++i) {
        const rapidjson::Value& v = args[i];
        if (sig[i] == 'i' && v.IsInt()) {
          m.append_int32(v.GetInt());
        } else if (v.IsString()) {
          m.append_string(std::string(v.GetString(), v.GetStringLength()));
        }
      }
      break;
    }
    case 1:  // a reply text whose outer code decides what follows
      br::outer_code_is_zero(text);
      break;
    default: {  // script setters by member name
      br::CloudScript script;
      const size_t zero = text.find('\0');
      const std::string member = text.substr(0, zero);
      const std::string reply = zero == std::string::npos ? "" : text.substr(zero + 1);
      script.set_reply(member, reply);
      script.set_result(member, int(size), -int(size), reply);
      script.set_delay(member, int(data[0]) - 128);
      script.set_no_reply(member, true);
      br::cloud_member_signature(member);
      br::refusal_text(int(size), reply);
      break;
    }
  }
  return 0;
}
