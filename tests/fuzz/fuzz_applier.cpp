// Pages as a remote site may send them: parsed as the puller parses a body, then every element
// classified as the applier classifies it before building any statement.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include "db/dbmanager.h"
#include "db/rowapplier.h"
#include "db/sqlnames.h"
#include "fuzzcommon.h"

namespace {

using Kind = RowApplier::ElementKind;

// A member name the applier writes into a statement as a column and a placeholder name: no
// character outside letters, digits and underscores, and nothing the placeholder syntax would
// end the name at.
bool isSafeColumnName(const QString &name)
{
    if (name.isEmpty() || (name.at(0) >= QLatin1Char('0') && name.at(0) <= QLatin1Char('9')))
        return false;
    for (const QChar c : name) {
        if (c.unicode() < 0x80) {
            if (!(c.isLetterOrNumber() || c == QLatin1Char('_')))
                return false;
        } else if (!c.isLetterOrNumber() || c.isSurrogate()) {
            return false;
        }
    }
    return true;
}

void checkElement(const QJsonValue &element)
{
    const Kind kind = RowApplier::classifyElement(element);
    switch (kind) {
    case Kind::NotObject:
        FUZZ_CHECK(!element.isObject());
        return;
    case Kind::DeletedKeys: {
        const QJsonObject object = element.toObject();
        FUZZ_CHECK(element.isObject());
        FUZZ_CHECK(object.contains(QLatin1String("deleted")));
        FUZZ_CHECK(object.contains(QLatin1String("table")));
        // Absent or not an object: nothing to bind, nothing matches.
        (void)object.value(QLatin1String("keys")).toObject().keys();
        return;
    }
    case Kind::ChangedRow: {
        const QJsonObject object = element.toObject();
        FUZZ_CHECK(element.isObject());
        FUZZ_CHECK(!(
            object.contains(QLatin1String("deleted")) && object.contains(QLatin1String("table"))));
        for (const QString &name : object.keys()) {
            FUZZ_CHECK(isSafeColumnName(name));
            FUZZ_CHECK(SqlNames::isIdentifier(name));
        }
        return;
    }
    case Kind::InvalidRow: {
        FUZZ_CHECK(element.isObject());
        const QJsonObject object = element.toObject();
        bool refused = false;
        for (const QString &name : object.keys())
            refused = refused || !SqlNames::isIdentifier(name);
        FUZZ_CHECK(refused);
        return;
    }
    }
    FUZZ_CHECK(!"classification outside the four kinds");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    silenceQtMessages();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(fuzzBytes(data, size), &error);
    FUZZ_CHECK(doc.isNull() == (error.error != QJsonParseError::NoError));
    if (doc.isArray()) {
        const QJsonArray page = doc.array();
        for (int i = 0; i < page.size(); ++i)
            checkElement(page.at(i));
    } else if (doc.isObject()) {
        checkElement(QJsonValue(doc.object()));
    }
    return 0;
}
