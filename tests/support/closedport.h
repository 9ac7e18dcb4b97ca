#ifndef CLOSEDPORT_H
#define CLOSEDPORT_H

#include <QtGlobal>

// A loopback port that refuses connections for as long as the test process runs: bound by a
// socket that never listens, so no other test running at the same time can take it.
class ClosedPort
{
public:
    static quint16 port();
};

#endif // CLOSEDPORT_H
