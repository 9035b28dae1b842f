// A stand-in executor: a bus service that answers the task dispatcher's executor and parser
// calls ("deployJob", "deleteJob", "resetJobs", "initExecutor", "getJobStatus",
// "deployConfig", "onWatchTypesFinish") with {"code":0,"message":"success","data":null},
// records every call and every signal it was told to watch, and can be scripted:
//   "standinSetReply"(member s, text s): later answers of the member are `text`; "" restores
//      the default; "-" leaves the calls unanswered (the caller times out). Replies i 0.
//   "standinGetCalls"(): s, JSON array of {"member","arg"} received so far, oldest first.
#ifndef STANDIN_EXECUTOR_H
#define STANDIN_EXECUTOR_H

#include <map>
#include <string>
#include <vector>

#include "corvex/bus.h"
#include "corvex/service.h"

namespace standin {

class StandinExecutor {
 public:
  // `signals`: members of signals to record (interface "iot.job.manager").
  StandinExecutor(std::string name, std::string path, std::vector<std::string> signals = {});
  // Serves until SIGTERM/SIGINT (0) or the loss of the bus / name (1).
  int run();

 private:
  void record(const std::string& member, const corvex::bus::Message& m);
  void answer(const corvex::bus::Message& call, const std::string& member);

  std::string name_, path_;
  std::vector<std::string> signals_;
  corvex::bus::Service bus_;
  corvex::bus::Router router_;
  std::map<std::string, std::string> replies_;
  std::vector<std::string> calls_;  // Serialised {"member","arg"}.
  size_t bytes_ = 0;
};

}  // namespace standin

#endif
