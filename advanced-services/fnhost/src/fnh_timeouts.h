// The time-out checker thread "fnh_check_task": once a second the engine queue, the task
// queues, the waiting requests and the idle OnDemand functions.
#ifndef FNHOST_FNH_TIMEOUTS_H
#define FNHOST_FNH_TIMEOUTS_H

// One pass of the time-out thread.
void fnh_check_timeouts();
void* fnh_check_task_timeout(void*);

#endif
