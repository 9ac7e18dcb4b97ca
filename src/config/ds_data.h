#ifndef CONFIG_DS_DATA_H
#define CONFIG_DS_DATA_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <functional>

// XML names of the configuration tree's elements and attributes.
namespace DS_Data_NS {
inline const QString DATA_SET = QStringLiteral("DataSet");
inline const QString DATA_PARAM = QStringLiteral("DataParam");
inline const QString ATTR_NAME = QStringLiteral("name");
inline const QString ATTR_VALUE = QStringLiteral("value");
// Reserved: never written, ignored when read.
inline const QString ATTR_TYPE = QStringLiteral("type");
} // namespace DS_Data_NS

// A node of the configuration tree: a list (DS_List) or a string (DS_String). Nodes live on the
// heap and are deleted by their single owner, the parent list or the DataStore.
class DS_Data
{
public:
    enum DataType { StringType = 0, ListType = 1 };

    virtual void toXml(QDomDocument &document, QDomElement &parent) const;
    virtual ~DS_Data();
    // Puts a node read from the file below the list at path; the tree being read owns it then.
    using Place = std::function<void(const QStringList &path, DS_Data *node)>;
    virtual void fromXml(const QDomElement &element, const QStringList &path, const Place &place);

    int dataType() const { return type; }
    QString name() const { return nodeName; }
    void setName(const QString &name);

protected:
    explicit DS_Data(int dataType);

private:
    Q_DISABLE_COPY(DS_Data)

    const int type;
    QString nodeName;
};

#endif // CONFIG_DS_DATA_H
