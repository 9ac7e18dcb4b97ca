/*
 * Keeps the settings as a tree of lists and strings and finds nodes by walking a split path one
 * name per level. Reading and taking share one recursive getData(); writing goes through a
 * recursive setData() that creates the lists it lacks. Loading feeds each XML element through that
 * same setData(), so nodes from the file and nodes set by callers follow the same rules of
 * replacement and ownership. Pointers returned by getData() stay owned by the tree and end with
 * their node.
 */
#include "config/datastore.h"

#include <QDebug>
#include <QFile>
#include <QTextStream>

#include "config/ds_string.h"

DataStore::DataStore()
{
    // This name is not part of any path: lookups start among the children, so "data:/config" needs
    // a child list that is itself named "data:".
    setName(DataStore_NS::DATA_STORE_NAME);
}

DS_Data *DataStore::getData(const QString &path)
{
    return getData(path.split(QLatin1Char('/')), 0, *this, false);
}

// Looks for path[depth] among the children of list. For "data:/config/db", depths 0 and 1 must
// match lists, while depth 2 may match a node of either type. With take set, the found node is
// detached and not deleted.
DS_Data *DataStore::getData(const QStringList &path, int depth, DS_List &list, bool take)
{
    if (depth < 0 || depth >= path.size())
        return nullptr;
    const QString &name = path.at(depth);
    if (depth == path.size() - 1) {
        for (int i = 0; i < list.children.size(); ++i) {
            DS_Data *child = list.children.at(i);
            if (child && child->name() == name) {
                if (take)
                    list.children.removeAt(i);
                return child;
            }
        }
        return nullptr;
    }
    for (DS_Data *child : qAsConst(list.children)) {
        // Only the first list of that name is searched; a later namesake is not tried when the
        // rest of the path is missing there.
        if (child && child->dataType() == ListType && child->name() == name)
            return getData(path, depth + 1, *static_cast<DS_List *>(child), take);
    }
    return nullptr;
}

DS_Data *DataStore::takeData(const QString &path)
{
    return getData(path.split(QLatin1Char('/')), 0, *this, true);
}

void DataStore::deleteData(const QString &path)
{
    // Deleting null does nothing, so a path without a node is fine.
    delete takeData(path);
}

// A missing node and a list both give a null string, which callers cannot tell from an empty
// value.
QString DataStore::getString(const QString &path)
{
    const DS_Data *node = getData(path);
    if (node && node->dataType() == StringType)
        return static_cast<const DS_String *>(node)->value();
    return QString();
}

// Replaces whatever getData() finds at path, a list with all its children included. The new node
// is appended, so it moves behind its siblings.
void DataStore::setString(const QString &path, const QString &value)
{
    deleteData(path);
    auto *node = new DS_String;
    node->setValue(value);
    setData(path, node);
}

// Gives null for a missing node and for a string, so the three getters below return empty results
// in both cases.
DS_List *DataStore::listAt(const QString &path)
{
    DS_Data *node = getData(path);
    if (node && node->dataType() == ListType)
        return static_cast<DS_List *>(node);
    return nullptr;
}

QStringList DataStore::getParams(const QString &path)
{
    QStringList names;
    if (const DS_List *list = listAt(path)) {
        for (const DS_Data *child : list->children) {
            if (child && child->dataType() != ListType)
                names.append(child->name());
        }
    }
    return names;
}

QStringList DataStore::getLists(const QString &path)
{
    QStringList names;
    if (const DS_List *list = listAt(path)) {
        for (const DS_Data *child : list->children) {
            if (child && child->dataType() == ListType)
                names.append(child->name());
        }
    }
    return names;
}

QMap<QString, QString> DataStore::getParamMap(const QString &path)
{
    QMap<QString, QString> params;
    if (const DS_List *list = listAt(path)) {
        for (const DS_Data *child : list->children) {
            // With equal names the last child wins, whereas getString() returns the first.
            if (child && child->dataType() == StringType)
                params.insert(child->name(), static_cast<const DS_String *>(child)->value());
        }
    }
    return params;
}

void DataStore::setData(const QString &path, DS_Data *data)
{
    if (!data)
        return;
    setData(path.split(QLatin1Char('/')), data, 0, *this);
}

// Places data at the path's last name and creates missing lists on the way: in an empty tree,
// "data:/config/db/host" makes "data:", "config" and "db", then appends the node to "db". A string
// that bears the name of a list on the way stays, and the list is added beside it.
void DataStore::setData(const QStringList &path, DS_Data *data, int depth, DS_List &list)
{
    if (depth < 0 || depth >= path.size())
        return;
    const QString &name = path.at(depth);
    if (depth == path.size() - 1) {
        // Searches from the end and stops after one removal, so earlier namesakes remain.
        for (int i = list.children.size() - 1; i >= 0; --i) {
            DS_Data *child = list.children.at(i);
            if (child && child->name() == name) {
                list.children.removeAt(i);
                delete child;
                break;
            }
        }
        if (data) {
            // The path decides the name, whatever the node was called before.
            data->setName(name);
            list.children.append(data);
        }
        return;
    }
    for (DS_Data *child : qAsConst(list.children)) {
        if (child && child->dataType() == ListType && child->name() == name) {
            setData(path, data, depth + 1, *static_cast<DS_List *>(child));
            return;
        }
    }
    auto *created = new DS_List;
    created->setName(name);
    list.children.append(created);
    setData(path, data, depth + 1, *created);
}

bool DataStore::loadFromXml(const QString &fileName, QString path, QtMsgType parseErrorLevel)
{
    if (path.isEmpty())
        path = DataStore_NS::DATA_STORE_NAME;
    QDomDocument document {QString()};
    QFile file(fileName);
    // Unlike a parse error, a file that cannot be opened is not logged here.
    if (!file.open(QIODevice::ReadOnly))
        return false;

    QString errorMessage;
    int line = 0;
    int column = 0;
    // The whole document is parsed before the tree is touched, so a broken file leaves the tree as
    // it was.
    if (!document.setContent(&file, &errorMessage, &line, &column)) {
        (parseErrorLevel == QtWarningMsg ? qWarning() : qCritical())
            << "Error parsing config file" << fileName << errorMessage << "line" << line << "column"
            << column;
        file.close();
        return false;
    }
    file.close();

    const QStringList names = path.split(QLatin1Char('/'));
    const QDomElement root = document.documentElement();
    // Each element replaces its namesake below path: a "config" element removes the old
    // "data:/config" with all its children before its own are placed. Nodes the file does not
    // mention stay. The root element's name is not checked.
    for (QDomElement element = root.firstChildElement(); !element.isNull();
         element = element.nextSiblingElement())
        DS_List::createDatafromXml(element, names,
            [this](const QStringList &at, DS_Data *node) { setData(at, node, 0, *this); });
    return true;
}

bool DataStore::saveToXml(const QString &fileName, QString path)
{
    if (path.isEmpty())
        path = DataStore_NS::DATA_STORE_NAME;
    QDomDocument document {QString()};
    QDomElement root = document.createElement(DataStore_NS::APP_DATA);
    document.appendChild(root);

    // Looked up before the file is opened, because opening truncates it; a missing node thus
    // leaves the existing file intact.
    const DS_Data *node = getData(path);
    if (!node)
        return false;
    node->toXml(document, root);

    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QTextStream stream(&file);
    document.save(stream, 1, QDomNode::EncodingFromDocument);
    // Pushes the buffered text to the file while it is open, so that the status checked below
    // covers the whole write.
    stream.flush();
    file.close();
    // A full disk or an I/O error must not pass for a saved configuration.
    return stream.status() == QTextStream::Ok && file.error() == QFileDevice::NoError;
}
