// The host program: options, single-instance lock, start-up, main loop and shutdown.
#ifndef FNHOST_FNH_MAIN_H
#define FNHOST_FNH_MAIN_H

// Runs the host; returns (or exits with) the process status.
int fnh_main(int argc, char** argv);

#endif
