// The cloud scheduler as the bridge stand-in plays it: it answers what the task dispatcher
// publishes on "/sys/<pk>/<dn>/scheduler/publish/<kind>" with an answer on
// "/sys/<pk>/<dn>/scheduler/sysReply", hands out queued jobs with heartbeat answers, and keeps
// a record of registrations, acknowledgements, status reports and deployment replies.
// Delivery is at least once, as a cloud's: a job handed out stays outstanding until its
// acknowledgement ("syncStatusPassive" naming its ack id) arrives, and is handed out again
// with a heartbeat once the redelivery time has passed (up to kMaxDeliveries times), so a
// gateway that died between taking a job and acknowledging it gets the job again.
// With a state file, queued and outstanding jobs survive the stand-in's own restart, as they
// would survive in a cloud: the file is replaced (written aside, then renamed) on each change;
// the record (acknowledgements, reports) is appended to <state file>.records.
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
  static constexpr int kMaxDeliveries = 10;
  static constexpr int64_t kRedeliverAfterMs = 30000;

  // `state_path` empty: jobs are kept in memory only. Otherwise the jobs stored there are
  // loaded; outstanding ones count as handed out at `now_ms`.
  explicit SchedulerSim(int64_t redeliver_after_ms = kRedeliverAfterMs, std::string state_path = "",
                        int64_t now_ms = 0);

  struct Answer {
    std::string topic;
    std::string payload;
  };

  // Records a published message of the scheduler's topics; true with `answer` set when the
  // scheduler answers it (registration, heartbeat, status report). `now_ms` is a monotonic
  // time, for the redelivery of outstanding jobs.
  bool on_publish(const std::string& topic, const std::string& payload, Answer& answer,
                  int64_t now_ms);
  // Queues one job element (a JSON object) for the next heartbeat answer; false when the
  // text is not a JSON object.
  bool queue_job(const std::string& element);
  // {"runners":{address:id},"heartbeats":n,"queued":n,"outstanding":n,
  //  "records":[{"kind","topic","payload"}]}; a job given up after kMaxDeliveries is recorded
  //  with kind "undelivered".
  std::string record_json() const;
  void clear_record();

 private:
  struct Outstanding {
    std::string element;  // Serialised job element.
    int64_t handed_out_ms;
    int deliveries;
  };
  void record(const std::string& entry);
  void load(int64_t now_ms);
  void save() const;

  int64_t redeliver_after_ms_;
  std::string state_path_;
  std::deque<std::string> jobs_;                // Serialised job elements, oldest first.
  std::map<int64_t, Outstanding> outstanding_;  // By ack id ("id" of the element).
  std::deque<std::string> records_;             // Serialised record entries, oldest first.
  std::map<std::string, int64_t> runners_;
  int64_t next_runner_ = 1001;
  uint64_t heartbeats_ = 0;
};

}  // namespace corvex::bridge

#endif
