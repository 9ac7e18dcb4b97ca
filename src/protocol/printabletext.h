#ifndef PROTOCOL_PRINTABLETEXT_H
#define PROTOCOL_PRINTABLETEXT_H

#include <QByteArray>

// Text that crosses a header line, kept to printable ASCII: whatever else it held (a line
// break, a control character, a byte beyond ASCII) becomes '?', so it can neither end the line
// nor garble a log.
class PrintableText
{
public:
    static QByteArray ascii(const QByteArray &text, int maxLength)
    {
        QByteArray line = text.left(maxLength);
        for (char &c : line) {
            if (c < 0x20 || c > 0x7e)
                c = '?';
        }
        return line;
    }
};

#endif // PROTOCOL_PRINTABLETEXT_H
