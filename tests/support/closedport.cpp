/*
 * Binds one loopback socket on the first call and keeps its descriptor open, so later calls return
 * the same port.
 */
#include "closedport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

quint16 ClosedPort::port()
{
    static int descriptor = -1;
    static quint16 bound = 0;
    if (descriptor < 0) {
        descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        // The port in address is still zero, so the kernel picks one and getsockname reads it
        // back; if either call fails, the result is 0.
        if (descriptor >= 0
            && ::bind(descriptor, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0
            && ::getsockname(descriptor, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            bound = ntohs(address.sin_port);
    }
    return bound;
}
