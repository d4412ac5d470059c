// msgproxy-host's program: loads the module, drives it as a trading host and shows what it
// reports until Ctrl-C, SIGTERM or the end of --seconds.
#ifndef MSGPROXY_TOOLS_HOST_HOST_APP_H_
#define MSGPROXY_TOOLS_HOST_HOST_APP_H_

namespace msgproxy::host {

// The whole program; returns its exit status (host_options.h ExitCode). Call once, from the
// main thread, before any other thread exists: it installs handlers for SIGINT, SIGTERM and
// SIGUSR1 (which runs the --query snapshots at once) and ignores SIGPIPE.
int RunHost(int argc, char** argv);

}  // namespace msgproxy::host

#endif  // MSGPROXY_TOOLS_HOST_HOST_APP_H_
