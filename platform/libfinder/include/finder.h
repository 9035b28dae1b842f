/* Discovery library of the gateway (stand-in). */
#ifndef FINDER_H
#define FINDER_H

#ifdef __cplusplus
extern "C" {
#endif

/* Starts the discovery thread (detached) once per process. Returns 0, or -1 when the thread
 * cannot be created. */
int createThread_discovery(void);

#ifdef __cplusplus
}
#endif

#endif
