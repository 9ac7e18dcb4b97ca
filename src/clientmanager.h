#ifndef CLIENTMANAGER_H
#define CLIENTMANAGER_H

#include <QObject>

class DbManager;

// Placeholder until the sync client lands.
class ClientManager : public QObject
{
    Q_OBJECT
public:
    ClientManager(QObject *parent, DbManager *db);
};

#endif // CLIENTMANAGER_H
