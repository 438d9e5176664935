// The commands of ombrix-client for the server's other doors: status (the UDP port),
// stats (the metrics endpoint) and admin (the admin port). Each takes its options from
// the command line, does its work and gives the exit status. Main thread, one a run.
#pragma once
#include "tools/client/command_support.h"

// admin's exit status when the server refused the login for now, saying it came too
// soon after a failed one from this address (try again after a while).
constexpr int kRefusedForNow = 4;

int statusCommand(CommandLine& args, Common& common);
int statsCommand(CommandLine& args, Common& common);
int adminCommand(CommandLine& args, Common& common);
