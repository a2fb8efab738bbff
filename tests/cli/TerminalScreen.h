#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

class QTextDecoder;

namespace kaduhoz::test {

// What a terminal that rewraps its lines on a resize (tmux, most terminal
// emulators) shows after the bytes a program wrote to it: every line since
// the start, scrollback included. It knows the few controls the command
// uses: carriage return, line feed, cursor up (CSI n A), erase down (CSI J)
// and erase to the end of the line (CSI K); other sequences are passed over.
// Lines are kept whole and wrapped at the current width only when the
// cursor moves by rows, as such a terminal does.
class TerminalScreen
{
public:
    explicit TerminalScreen(int columns);
    ~TerminalScreen();

    void Feed(const QByteArray& bytes);
    void SetColumns(int columns);
    int Columns() const { return m_columns; }

    // Every line, trailing blanks dropped.
    QStringList Lines() const;
    // Rows the line takes at the current width.
    int RowsOf(const QString& line) const;

private:
    void Put(QChar c);
    void NewLine();
    void Control(QChar final, int count);

    int m_columns;
    QStringList m_lines = {QString()};
    int m_line = 0;    // the cursor's line
    int m_offset = 0;  // and its place in that line, in characters
    std::unique_ptr<QTextDecoder> m_decoder;
    QString m_escape;  // an escape sequence not complete yet
};

} // namespace kaduhoz::test
