// What the stand-in cloud answers: the members of the cloud interface with their argument
// layouts, and the per-member script (scripted result or whole reply text, delay, silence)
// that tests and operators set through the control interface. No bus code here.
#ifndef CLOUD_BRIDGE_CLOUD_SCRIPT_H
#define CLOUD_BRIDGE_CLOUD_SCRIPT_H

#include <map>
#include <string>

#include "corvex/codes.h"

namespace corvex::bridge {

// Result codes of the bridge's own replies.
constexpr int kCodeOk = corvex::kOk;
constexpr int kCodeInternal = corvex::kErrInternal;
constexpr int kCodeInvalidParameter = corvex::kErrInvalidParam;
// The cloud's success code inside "params".
constexpr int kCloudOk = 200;

// D-Bus signature of a cloud member's arguments ("sss", "ss", "ssi", ""), or nullptr when the
// cloud interface has no such member.
const char* cloud_member_signature(const std::string& member);
// D-Bus signature of a signal of the cloud interface, or nullptr when it has no such signal.
const char* cloud_signal_signature(const std::string& member);

// How one member is answered.
struct MemberScript {
  enum class Kind { kDefault, kResult, kReply };
  Kind kind = Kind::kDefault;
  int outer_code = kCodeOk;   // kResult
  int cloud_code = kCloudOk;  // kResult
  std::string message;        // kResult
  std::string reply;          // kReply: the exact text
  int delay_ms = 0;
  bool no_reply = false;
};

// Per-member scripts plus the gateway's net state. Every setter returns false, changing
// nothing, for a member the cloud interface does not have (or a negative delay).
class CloudScript {
 public:
  bool set_result(const std::string& member, int outer, int cloud, const std::string& message);
  // An empty text restores the default answer.
  bool set_reply(const std::string& member, const std::string& text);
  bool set_delay(const std::string& member, int ms);
  bool set_no_reply(const std::string& member, bool on);
  // The script of `member` (the default one when nothing was set).
  const MemberScript& of(const std::string& member) const;

  bool connected() const { return connected_; }
  void set_connected(bool on) { connected_ = on; }

  // Back to a healthy, connected cloud with default answers.
  void reset();

 private:
  std::map<std::string, MemberScript> scripts_;
  bool connected_ = true;
};

// Device identity returned in the "data" of a "register" reply.
struct IssuedDevice {
  std::string product_key;
  std::string device_name;
  std::string device_secret;
};

// {"code":outer,"params":{"code":cloud,"message":message}}; with `device`, "params" also holds
// "data":[{"productKey","deviceName","deviceSecret"}]. An empty message is left out when
// `device` is given (the register answer of a healthy cloud has none).
std::string result_text(int outer, int cloud, const std::string& message,
                        const IssuedDevice* device = nullptr);
// {"code":code,"message":message,"params":{}}: the bridge's own refusal.
std::string refusal_text(int code, const std::string& message);
// True when `text` is a JSON object whose integer "code" is 0.
bool outer_code_is_zero(const std::string& text);

}  // namespace corvex::bridge

#endif
