// fnctl: the operator's tool for the function host. It shows every deployed function straight
// from the host's status region and deploys, invokes, deletes, restarts or resets functions
// through the host's bus methods. It keeps no state of its own.
//
//   fnctl show [functionName]    fnctl deploy fc_deploy.conf    fnctl delete functionID
//   fnctl invoke fc_invoke.conf  fnctl restart fc_restart.conf  fnctl reset    fnctl clean
//
// A command word may be shortened to any beginning that names exactly one command.
#ifndef FNHOST_FNCTL_H
#define FNHOST_FNCTL_H

#include <stdio.h>

#include "fnh_layout.h"

#define FNCTL_HOST_NAME "iot.gateway.fnhost"
#define FNCTL_HOST_PATH "/iot/gateway/fnhost"
#define FNCTL_INVOKE_TIMEOUT_MS 10000
#define FNCTL_CALL_TIMEOUT_MS 1000
// Largest request file fnctl sends; the host could never keep a bigger one (64 functions of
// at most 4031 characters each).
#define FNCTL_MAX_FILE_SIZE (1 << 20)

// Runs one command line (`argv[0]` is the program name). Normal output goes to `out`; usage,
// errors and reasons to `err` (log lines of the logging library go to standard error).
// Returns the exit status: 0 on success (also after the usage line of "deploy" and "invoke"),
// 255 on failure, after a usage line of the other commands and when the host or its status
// region is missing. `--help` prints the usage to `out` and returns 0.
int fnctl_main(int argc, const char* const* argv, FILE* out, FILE* err);

// Prints the status display of `shm` to `out`: every deployed function, or only those named
// `function_name` when it is not NULL. The region is read without its lock: a snapshot that a
// running host may be changing, never followed past its fields.
void fnctl_show_region(const fnh_shm_t* shm, const char* function_name, FILE* out);

#endif
