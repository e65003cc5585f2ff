#ifndef QUITSIGNALS_H
#define QUITSIGNALS_H

// Makes SIGINT, SIGTERM and SIGHUP close the application's windows from the
// event loop, as the user closing them would, so that an open port is closed
// and released before the program exits. A signal that was ignored when the
// program started stays ignored (nohup, a shell's background job).
//
// Call once, after the application object exists. A signal that comes before
// the event loop runs waits until its first pass.
void quitOnTerminationSignals();

#endif // QUITSIGNALS_H
