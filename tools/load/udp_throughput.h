// The UDP throughput run of ombrix-load (`ombrix-load udp ...`): a server it starts,
// filled with files whose names share one word, is asked a global search (0x98) for
// that word from many loopback source addresses (127.9.x.y), each of which answers
// with a page of results, one datagram a result; as fast as the server answers (each
// address keeps a window of queries in flight) or at an offered rate. Beside it, in
// the same run and alternating with it, the datagram echo reference (udp_echo_reference.h)
// on the same cores answers the same queries with as many datagrams of the same size.
// Reports queries answered a second, datagrams, loss and the CPU a query costs from
// /proc/<pid>/stat, with medians over the runs and the server's ratio to the reference.
#pragma once

// argv[0] is "udp"; gives the exit status (0 done, 1 a run failed, 2 bad arguments).
int runUdpThroughput(int argc, char** argv);
