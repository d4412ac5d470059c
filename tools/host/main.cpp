// msgproxy-host: a trading host for the msgproxy module, for developers and scripts.
#include "host/host_app.h"

int main(int argc, char** argv) { return msgproxy::host::RunHost(argc, argv); }
