// The federation run of ombrix-load: N servers of its own, each on a loopback address of
// its own (127.0.8.1 up), public and seeded with the first, each with one publisher of a
// few files; it waits until every server hands its clients the whole network (the
// convergence time), then M clients spread over the servers send global searches (a
// UDP search to every server their home server lists, and to it) at a set rate, and it
// reports how complete each global search was, the UDP bytes each server sent and its
// processor time for each query. One thread; every socket has a deadline.
#pragma once

// ombrix-load federation [--servers N] [--clients M] [--rate Q] [--seconds S]
//                        [--quick-pass SECONDS] [--server PATH]
// 0 when the network converged and every search was answered by every server.
int runFederation(int argc, char** argv);
