// The commands of ombrix-client that talk to the server's client port: each takes its
// own options and the common ones from the command line, runs one session and gives
// the exit status. Main thread, one command a run.
#pragma once
#include "tools/client/command_support.h"

int loginCommand(CommandLine& args, Common& common);
int publishCommand(CommandLine& args, Common& common);
int searchCommand(CommandLine& args, Common& common);
int sourcesCommand(CommandLine& args, Common& common);
int roomsCommand(CommandLine& args, Common& common);
// ping answers as pg_isready does: 0 accepting, 1 rejecting, 2 no answer, 3 bad arguments.
int pingCommand(CommandLine& args, Common& common);
int chatCommand(CommandLine& args, Common& common);
int serversCommand(CommandLine& args, Common& common);
int usersCommand(CommandLine& args, Common& common);
int userCommand(CommandLine& args, Common& common);
int callbackCommand(CommandLine& args, Common& common);
