// The cloud scheduler as the bridge stand-in plays it: it answers what the task dispatcher
// publishes on "/sys/<pk>/<dn>/scheduler/publish/<kind>" with an answer on
// "/sys/<pk>/<dn>/scheduler/sysReply", hands out queued jobs with heartbeat answers, and keeps
// a record of registrations, acknowledgements, status reports and deployment replies.
#ifndef CLOUD_BRIDGE_SCHEDULER_SIM_H
#define CLOUD_BRIDGE_SCHEDULER_SIM_H

#include <cstdint>
#include <deque>
#include <map>
#include <string>

namespace corvex::bridge {

class SchedulerSim {
 public:
  static constexpr size_t kMaxRecords = 10000;

  struct Answer {
    std::string topic;
    std::string payload;
  };

  // Records a published message of the scheduler's topics; true with `answer` set when the
  // scheduler answers it (registration, heartbeat, status report).
  bool on_publish(const std::string& topic, const std::string& payload, Answer& answer);
  // Queues one job element (a JSON object) for the next heartbeat answer; false when the
  // text is not a JSON object.
  bool queue_job(const std::string& element);
  // {"runners":{address:id},"heartbeats":n,"queued":n,"records":[{"kind","topic","payload"}]}
  std::string record_json() const;
  void clear_record();

 private:
  std::deque<std::string> jobs_;     // Serialised job elements, oldest first.
  std::deque<std::string> records_;  // Serialised record entries, oldest first.
  std::map<std::string, int64_t> runners_;
  int64_t next_runner_ = 1001;
  uint64_t heartbeats_ = 0;
};

}  // namespace corvex::bridge

#endif
