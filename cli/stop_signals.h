// Stopping a run: Ctrl-C (SIGINT), a closed terminal (SIGHUP) or a job
// manager (SIGTERM).  The program leaves the terminal on a fresh line with no
// status line, removes a dump file it has not finished, and then ends as
// killed by that same signal, so that shells and scripts see an interrupt
// (status 130 for Ctrl-C), never a success or a plain failure.
#ifndef PLATTERHUNT_CLI_STOP_SIGNALS_H_
#define PLATTERHUNT_CLI_STOP_SIGNALS_H_

// Installs the handlers; a signal that was ignored when the program started
// (nohup, a background job) stays ignored.
void install_stop_handlers();

#endif  // PLATTERHUNT_CLI_STOP_SIGNALS_H_
