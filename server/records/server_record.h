// The server's own record: its name and description tags, its address as the client ID
// and its client port, as clients and other servers are shown it. Filled once at
// start-up from the settings (on the main thread, before other threads run) and only
// read afterwards. One instance a process: serverRecord().
#pragma once
class Meta;

Meta& serverRecord();
