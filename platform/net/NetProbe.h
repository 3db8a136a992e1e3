// The connectivity probe: can a TCP connection to a host be opened within a
// time-out? Blocks its caller up to the time-out, so it runs off the GUI
// thread. No shared state; any thread.
#pragma once
#include <string>

// True when a connection to Host (a name or address, optionally followed by
// ":" and a port, else DefaultPort) opens within TimeoutMs; it is closed at
// once. Any failure, including a name that does not resolve, gives false.
bool NetProbe(const std::string& Host, int DefaultPort = 80, int TimeoutMs = 2000);
