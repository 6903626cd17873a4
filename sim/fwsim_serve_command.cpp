// fwsim serve: lays out a device root for a terminal profile and serves the
// handheld until stopped.
#include <cstdio>

#include "fwsim_commands.h"

int FwsimServeCommand(int, char**) {
  fputs("fwsim serve: not built yet\n", stderr);
  return 1;
}
