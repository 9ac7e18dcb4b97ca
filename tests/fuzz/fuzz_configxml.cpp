// Configuration files as an operator may write them. A file loads exactly when it is well-formed
// XML, and a tree read from any file survives being saved and read back: what the service
// rewrites (AppConfig::setParam saves the whole tree) is what it read.
#include <QDir>
#include <QDomDocument>
#include <QFile>

#include <unistd.h>

#include "config/datastore.h"
#include "fuzzcommon.h"

namespace {

const QString FuzzList = QStringLiteral("data:/fuzz");

QString workFile(const char *name)
{
    static const QString dir = [] {
        const QString path
            = QDir::temp().filePath(QStringLiteral("rz-fuzz-configxml-%1").arg(getpid()));
        QDir().mkpath(path);
        return path;
    }();
    return QDir(dir).filePath(QLatin1String(name));
}

bool writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(name);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &name)
{
    QFile file(name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    static DataStore tree;
    DataStore *store = &tree;
    store->deleteData(FuzzList);

    const QString input = workFile("input.xml");
    FUZZ_CHECK(writeFile(input, bytes));
    const bool loaded = store->loadFromXml(input, FuzzList);
    QDomDocument document;
    FUZZ_CHECK(loaded == document.setContent(bytes));

    // Saving the list writes an element "fuzz"; loading that file at "data:" puts it back.
    const QString saved = workFile("saved.xml");
    const QString resaved = workFile("resaved.xml");
    const bool hasList = store->getData(FuzzList) != nullptr;
    FUZZ_CHECK(store->saveToXml(saved, FuzzList) == hasList);
    if (hasList) {
        store->deleteData(FuzzList);
        FUZZ_CHECK(store->loadFromXml(saved, QString()));
        FUZZ_CHECK(store->getData(FuzzList) != nullptr);
        FUZZ_CHECK(store->saveToXml(resaved, FuzzList));
        FUZZ_CHECK(readFile(saved) == readFile(resaved));
    }
    store->deleteData(FuzzList);
    return 0;
}
