// What a program of ours does first: standard descriptors that exist, and writes that fail
// with an error rather than a signal.
// Waiting: nothing here waits.
#pragma once

namespace startup {

// Readies the process before anything is opened or written. A descriptor among 0, 1 and 2
// that the program was started without would go to the first socket opened, and the log or a
// report would then be written into that socket: /dev/null takes its place, read-only, so that
// a write there fails as it would on the closed descriptor. A reader that has gone, or a file
// at its size limit, would end the process by a signal before anything could be reported:
// SIGPIPE and SIGXFSZ are ignored, so that such a write fails with an error instead.
void PrepareProcess();

}  // namespace startup
