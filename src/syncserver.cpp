#include "syncserver.h"

SyncServer::SyncServer(QObject *parent)
    : QTcpServer(parent)
{ }
