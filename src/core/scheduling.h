#pragma once

#include <QString>

namespace dtu {

// The console's own thread (rows, lines, the window, the status page) wakes about a thousand
// times a second under traffic. Woken with the usual policy it takes the CPU from whichever
// thread of the data path runs there (the relay, the broker, the program reading a port),
// and that packet waits. SCHED_BATCH keeps the thread's share of the CPU but lets it start
// only when a CPU is free or the running thread's slice ends. Both return an empty text on
// success, else the reason; they change the calling thread only.
QString GiveWayOnWakeUp();
QString UsualScheduling(); // for a thread of the data path, whatever its creator had

} // namespace dtu
