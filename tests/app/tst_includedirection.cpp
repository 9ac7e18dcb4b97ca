#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QtTest>

// The source tree's folders and which of them each may include: imports run one way, from the
// start-up down to the configuration, and never back up or sideways.
class tst_IncludeDirection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void foldersIncludeOnlyFoldersBelow();
    void noFileIncludesItselfRoundAbout();
    void roleWordsOnlyInTheirFolders();

private:
    // Folder to the folders its files may include besides their own.
    const QHash<QString, QSet<QString>> allowed {
        {"app", {"server", "client", "db", "ops", "config", "protocol"}},
        {"server", {"db", "ops", "config", "protocol"}},
        {"client", {"db", "ops", "config", "protocol"}},
        {"db", {"config", "protocol"}},
        {"ops", {"config", "protocol"}},
        {"protocol", {}},
        {"config", {}},
    };
    // File (relative to src/) to the files of src/ it includes.
    QHash<QString, QStringList> includes;
};

void tst_IncludeDirection::initTestCase()
{
    const QDir src(QStringLiteral(RZ_SOURCE_DIR "/src"));
    QVERIFY(src.exists());
    const QRegularExpression include(
        QStringLiteral("^\\s*#\\s*include\\s+\"([^\"]+)\""), QRegularExpression::MultilineOption);
    QDirIterator it(src.path(), {"*.h", "*.cpp"}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(path));
        const QString text = QString::fromUtf8(file.readAll());
        QStringList included;
        for (auto match = include.globalMatch(text); match.hasNext();) {
            const QString name = match.next().captured(1);
            if (QFileInfo::exists(src.filePath(name)))
                included << name;
        }
        includes.insert(src.relativeFilePath(path), included);
    }
    QVERIFY(includes.size() > 10);
}

void tst_IncludeDirection::foldersIncludeOnlyFoldersBelow()
{
    QStringList wrong;
    for (auto it = includes.constBegin(); it != includes.constEnd(); ++it) {
        const QString folder = it.key().section(QLatin1Char('/'), 0, 0);
        if (!allowed.contains(folder)) {
            wrong << it.key() + QStringLiteral(": not in a folder of the map");
            continue;
        }
        for (const QString &name : it.value()) {
            const QString target = name.section(QLatin1Char('/'), 0, 0);
            if (target != folder && !allowed.value(folder).contains(target))
                wrong << it.key() + QStringLiteral(" includes ") + name;
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

// A header and its source count as one node: a class's own pair may include each other.
void tst_IncludeDirection::noFileIncludesItselfRoundAbout()
{
    const auto node = [](const QString &file) { return file.section(QLatin1Char('.'), 0, 0); };
    QHash<QString, QSet<QString>> edges;
    for (auto it = includes.constBegin(); it != includes.constEnd(); ++it) {
        for (const QString &name : it.value()) {
            if (node(name) != node(it.key()))
                edges[node(it.key())].insert(node(name));
        }
    }
    // Depth-first search; a node met again while it is still on the path closes a circle.
    QHash<QString, int> state; // 1: on the path, 2: done
    QStringList path;
    QString circle;
    std::function<void(const QString &)> visit = [&](const QString &at) {
        state[at] = 1;
        path << at;
        for (const QString &next : edges.value(at)) {
            if (!circle.isEmpty())
                return;
            if (state.value(next) == 1)
                circle = (path.mid(path.indexOf(next)) << next).join(QStringLiteral(" -> "));
            else if (state.value(next) == 0)
                visit(next);
        }
        path.removeLast();
        state[at] = 2;
    };
    for (auto it = edges.constBegin(); it != edges.constEnd() && circle.isEmpty(); ++it) {
        if (state.value(it.key()) == 0)
            visit(it.key());
    }
    QVERIFY2(circle.isEmpty(), qPrintable(circle));
}

// The log's role tag is read from the source path: a path holds "client" or "server" exactly when
// it lies in that folder.
void tst_IncludeDirection::roleWordsOnlyInTheirFolders()
{
    QStringList wrong;
    for (auto it = includes.constBegin(); it != includes.constEnd(); ++it) {
        const QString folder = it.key().section(QLatin1Char('/'), 0, 0);
        const QString path = QStringLiteral("src/") + it.key();
        for (const QString &word : {QStringLiteral("client"), QStringLiteral("server")}) {
            if ((folder == word) != path.contains(word, Qt::CaseInsensitive))
                wrong << path;
        }
    }
    QVERIFY2(wrong.isEmpty(), qPrintable(wrong.join(QLatin1Char('\n'))));
}

QTEST_APPLESS_MAIN(tst_IncludeDirection)
#include "tst_includedirection.moc"
