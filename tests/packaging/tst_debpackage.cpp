/*
 * Builds the Debian package once with cpack and inspects the result with the dpkg tools.
 * initTestCase() does the building, reads the control fields and file modes into maps and unpacks
 * the files; the tests after it only look things up in those results, so they depend on it having
 * succeeded. The last test calls cpack again, with maintainers that must be refused, and writes to
 * a separate directory so that the good package is not involved. External programs are started
 * through run(), which reduces each call to an exit code and captured text.
 */
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include "testdatabase.h"

// The Debian package that `cpack -G DEB` builds from this build tree: its control fields, the
// files Debian expects in it, its changelog, its units, and the refusal of a placeholder
// maintainer.
class tst_DebPackage : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void controlField_data();
    void controlField();
    void packagedFile_data();
    void packagedFile();
    void changelog();
    void unit_data();
    void unit();
    void placeholderMaintainer_data();
    void placeholderMaintainer();

private:
    // The built package, the unpacked tree and the plain changelog lie below this directory, which
    // is deleted together with the test object.
    QTemporaryDir work;
    QString cpackConfig;
    QString package;
    QString tree; // the package's files, unpacked
    QMap<QString, QString> fields;
    QMap<QString, QString> modes; // path in the package -> mode as dpkg-deb -c shows it
};

// Given to cpack and later expected unchanged in both the control file and the changelog.
static const QString Maintainer
    = QStringLiteral("Package Test <package-test@rz-tolveki-sync.invalid>");

// Runs program to its end; its exit code, or -1 when it did not start or crashed.
static int run(const QString &program, const QStringList &arguments, QString *output,
    QString *errors = nullptr)
{
    QProcess process;
    // A caller that passes no errors gets standard error mixed into output, which suits failure
    // messages. One that passes it gets the two streams apart.
    if (!errors)
        process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    // A run longer than five minutes also ends in -1. In that case output and errors are left
    // untouched.
    if (!process.waitForFinished(5 * 60 * 1000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    *output = QString::fromUtf8(process.readAllStandardOutput());
    if (errors)
        *errors = QString::fromUtf8(process.readAllStandardError());
    return process.exitCode();
}

// cpack with this tree's configuration, packages and staging written below directory.
static QStringList cpackArguments(
    const QString &config, const QString &directory, const QString &maintainer)
{
    // The -D value takes precedence over the maintainer stored in the configuration file, so one
    // build tree serves both the accepted and the refused cases.
    return {"-G", "DEB", "--config", config, "-B", directory, "-D",
        "CPACK_DEBIAN_PACKAGE_MAINTAINER=" + maintainer};
}

void tst_DebPackage::initTestCase()
{
    QDir build(QCoreApplication::applicationDirPath());
    // Climbs from the test binary's directory until the file is found. At the root cdUp() returns
    // false and ends the loop, so the check below has to tell the two endings apart.
    while (!build.exists("CPackConfig.cmake") && build.cdUp()) { }
    QVERIFY2(build.exists("CPackConfig.cmake"), "no CPackConfig.cmake above the test binary");
    cpackConfig = build.filePath("CPackConfig.cmake");
    QVERIFY(work.isValid());

    QString output;
    const QString out = work.filePath("out");
    QCOMPARE(run("cpack", cpackArguments(cpackConfig, out, Maintainer), &output), 0);
    const QStringList debs = QDir(out).entryList({"*.deb"}, QDir::Files);
    // Exactly one package must come out: with none, first() would have nothing to return, and with
    // several the choice would be arbitrary.
    QVERIFY2(debs.size() == 1, qPrintable(output));
    package = QDir(out).filePath(debs.first());

    QVERIFY2(run("dpkg-deb", {"-f", package}, &output) == 0, qPrintable(output));
    // Continuation lines of a field start with a space; fields here are read whole lines.
    for (const QString &line : output.split('\n')) {
        // Only the first colon separates name from value, so later colons stay in the value.
        // "Version: 1.4.2-1" has its colon at 7 and gives "Version" and "1.4.2-1".
        const int colon = line.indexOf(':');
        if (colon > 0 && !line.startsWith(' '))
            fields.insert(line.left(colon), line.mid(colon + 1).trimmed());
    }
    QVERIFY2(run("dpkg-deb", {"-c", package}, &output) == 0, qPrintable(output));
    for (const QString &line : output.split('\n', Qt::SkipEmptyParts)) {
        // A line reads like "-rw-r--r-- root/root 120 2026-05-01 10:00 ./usr/x": the mode is the
        // first column and the path the last. This holds for paths without spaces that are not
        // links.
        const QStringList columns = line.split(' ', Qt::SkipEmptyParts);
        modes.insert(columns.last().mid(2), columns.first()); // "./usr/..." -> "usr/..."
    }
    tree = work.filePath("tree");
    QVERIFY2(run("dpkg-deb", {"-x", package, tree}, &output) == 0, qPrintable(output));
}

void tst_DebPackage::controlField_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("pattern");

    // The package's version is the program's own, followed by the Debian revision.
    QString program;
    QCOMPARE(run(TestDatabase::programPath(), {"--version"}, &program), 0);
    // Takes the last word and cuts it at the first hyphen: "name 1.4.2-3-gabc" gives "1.4.2". The
    // pattern below then accepts "1.4.2-1" but not a bare "1.4.2".
    const QString upstream = program.trimmed().section(' ', -1).section('-', 0, 0);
    QVERIFY(!upstream.isEmpty());
    QTest::newRow("version") << "Version"
                             << "^" + QRegularExpression::escape(upstream) + "-[0-9]+$";
    QTest::newRow("maintainer") << "Maintainer"
                                << "^" + QRegularExpression::escape(Maintainer) + "$";
    // A plugin that dpkg-shlibdeps cannot see, so it is named by hand.
    QTest::newRow("Qt PostgreSQL driver") << "Depends"
                                          << "(^|, )libqt5sql5-psql \\(>= 5\\.15\\)";
    // The libraries the binary links, each with the version dpkg-shlibdeps computed.
    for (const char *library :
        {"libc6", "libstdc++6", "libqt5core5a", "libqt5network5", "libqt5sql5", "libqt5xml5"})
        QTest::newRow(library) << "Depends"
                               << "(^|, )" + QRegularExpression::escape(library)
                + " \\(>= [0-9][^)]*\\)(,|$)";
}

void tst_DebPackage::controlField()
{
    QFETCH(QString, field);
    QFETCH(QString, pattern);
    // Checked apart from the pattern, since value() returns an empty string for a missing field
    // and would hide the real cause.
    QVERIFY2(fields.contains(field), qPrintable(field + " missing"));
    QVERIFY2(fields.value(field).contains(QRegularExpression(pattern)),
        qPrintable(field + ": " + fields.value(field) + "\ndoes not match " + pattern));
}

// Paths are written without a leading "./" or slash, the form in which initTestCase() stores the
// keys of modes.
void tst_DebPackage::packagedFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("mode");

    QTest::newRow("service") << "usr/bin/rz-tolveki-sync"
                             << "-rwxr-xr-x";
    QTest::newRow("status check") << "usr/bin/rz-tolveki-sync-status"
                                  << "-rwxr-xr-x";
    QTest::newRow("unit") << "usr/lib/systemd/system/rz-tolveki-sync.service"
                          << "-rw-r--r--";
    QTest::newRow("template unit") << "usr/lib/systemd/system/rz-tolveki-sync@.service"
                                   << "-rw-r--r--";
    QTest::newRow("account") << "usr/lib/sysusers.d/rz-tolveki-sync.conf"
                             << "-rw-r--r--";
    QTest::newRow("copyright") << "usr/share/doc/rz-tolveki-sync/copyright"
                               << "-rw-r--r--";
    QTest::newRow("changelog") << "usr/share/doc/rz-tolveki-sync/changelog.Debian.gz"
                               << "-rw-r--r--";
    // postinst copies these two into /etc.
    QTest::newRow("example configuration")
        << "usr/share/rz-tolveki-sync/ClientServerConfig.example.xml"
        << "-rw-r--r--";
    QTest::newRow("defaults") << "usr/share/rz-tolveki-sync/rz-tolveki-sync.default"
                              << "-rw-r--r--";
}

void tst_DebPackage::packagedFile()
{
    QFETCH(QString, path);
    QFETCH(QString, mode);
    QVERIFY2(modes.contains(path), qPrintable(path + " is not in the package"));
    QCOMPARE(modes.value(path), mode);
}

void tst_DebPackage::changelog()
{
    const QString path = tree + "/usr/share/doc/rz-tolveki-sync/changelog.Debian.gz";
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray head = file.read(10);
    // The fixed gzip header is ten bytes long; a shorter read must stop here, before bytes 3 to 8
    // are accessed.
    QCOMPARE(head.size(), 10);
    QCOMPARE(head.left(3), QByteArray("\x1f\x8b\x08"));
    // gzip -9n: no file name, no time stamp, the best compression.
    QVERIFY2(!(head.at(3) & 0x08), "the gzip member carries a file name");
    QCOMPARE(head.mid(4, 4), QByteArray(4, '\0'));
    QCOMPARE(int(head.at(8)), 2);

    QString text;
    QCOMPARE(run("gzip", {"-dc", path}, &text), 0);
    const QString plain = work.filePath("changelog");
    QFile out(plain);
    QVERIFY(out.open(QIODevice::WriteOnly));
    out.write(text.toUtf8());
    // dpkg-parsechangelog opens the file by its path, so the buffered text has to be on disk
    // before it starts.
    out.close();
    // dpkg's own reader: it warns on standard error about any line it cannot parse.
    const QList<QPair<QString, QString>> expected {{"Version", fields.value("Version")},
        {"Maintainer", Maintainer}, {"Source", fields.value("Package")}};
    for (const auto &field : expected) {
        QString value, errors;
        // Passing errors keeps warnings out of value, so the comparison sees only the field, and a
        // warning fails the test even when the exit code is 0.
        QCOMPARE(run("dpkg-parsechangelog", {"-l", plain, "-S", field.first}, &value, &errors), 0);
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
        QCOMPARE(value.trimmed(), field.second);
    }
}

void tst_DebPackage::unit_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("single") << "rz-tolveki-sync.service";
    QTest::newRow("template") << "rz-tolveki-sync@.service";
}

void tst_DebPackage::unit()
{
    QFETCH(QString, name);
    QFile file(tree + "/usr/lib/systemd/system/" + name);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(file.readAll());
    // Written at install time for the package's prefix, every placeholder replaced.
    QVERIFY2(text.contains("\nExecStart=/usr/bin/rz-tolveki-sync -p "), qPrintable(text));
    // Only an "@" directly followed by RZ_ counts as a placeholder, so other uses of "@" in a unit
    // are accepted.
    QVERIFY2(!text.contains('@' + QStringLiteral("RZ_")), qPrintable(text));
}

// The address-only row uses the same address as Maintainer but without a name and angle brackets,
// so it is the form that must be refused there.
void tst_DebPackage::placeholderMaintainer_data()
{
    QTest::addColumn<QString>("maintainer");
    QTest::newRow("unset") << QString();
    QTest::newRow("earlier default") << "rz-tolveki-sync maintainers <root@localhost>";
    QTest::newRow("address only") << "package-test@rz-tolveki-sync.invalid";
    QTest::newRow("example domain") << "Jane Roe <jane@example.com>";
}

void tst_DebPackage::placeholderMaintainer()
{
    QFETCH(QString, maintainer);
    const QString out = work.filePath("refused");
    QString output;
    // This also accepts the -1 of a cpack that never ran. The check for the option's name in the
    // output rules that out, because output then stays empty.
    QVERIFY2(run("cpack", cpackArguments(cpackConfig, out, maintainer), &output) != 0,
        qPrintable(output));
    QVERIFY2(output.contains("-DRZ_PACKAGE_MAINTAINER="), qPrintable(output));
    // The rows share this directory, so a package wrongly built in one row would fail the later
    // ones as well. A directory that was never created lists as empty.
    QVERIFY(QDir(out).entryList({"*.deb"}, QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(tst_DebPackage)
#include "tst_debpackage.moc"
