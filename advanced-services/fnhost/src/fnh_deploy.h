// Deploying functions into the function table, saving their requests in the job table, and
// deleting, restarting, resetting and reloading them.
#ifndef FNHOST_FNH_DEPLOY_H
#define FNHOST_FNH_DEPLOY_H

#include <cjson/cJSON.h>

// Longest saved request (compact JSON) that the job table can hold whole.
#define FNH_RAW_MAX 4031

// Job format (an array of items). `outcome` receives the array of per-item outcomes (the
// caller deletes it; may stay NULL). 0 or the code of the last failed item.
int fnh_deploy_jobs(const char* text, cJSON** outcome);
// One item of each format; `slot` receives the function slot. 0 or an error code.
int fnh_deploy_job(const cJSON* item, int* slot);
int fnh_deploy_function(const cJSON* item, int* slot);
// Function format ({"functions": [...]}). 0 or the first error code.
int fnh_deploy_functions(const char* text);

// Saves `item` under `function_id` in the job table: index or -1 when it is full.
int saveFunction(const cJSON* item, const char* function_id);
// Stops and removes the function and its saved request: job index or -1.
int cleanFunctionById(const char* function_id, int keep_engine);
int fnh_restart_functions(const char* text);
int fnh_delete_functions(const char* text);
void fnh_reset();
void fnh_job_reload();

// Names that reach a command line or a file name: letters, digits, '-', '_' and '.', not
// beginning with '.' (function names), plus ':' and '@' for ids. Handlers ("module.function"
// or "dir/module.function") also take '/', but no ".." part and no leading '/', and need both
// a module and a function part.
bool fnh_valid_function_name(const char* s);
bool fnh_valid_function_id(const char* s);
bool fnh_valid_handler(const char* s);

#endif
