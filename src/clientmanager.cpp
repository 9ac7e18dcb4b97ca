#include "clientmanager.h"

ClientManager::ClientManager(QObject *parent, DbManager *)
    : QObject(parent)
{ }
