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
// Given a height it also keeps, as tmux does, a screen of that many rows
// below the scrollback: the cursor cannot move up past its top; after a
// resize the cursor stays on its row of the screen, what no longer fits
// above it going to the scrollback; and erasing down from the screen's
// first row keeps the screen in the scrollback.
class TerminalScreen
{
public:
    explicit TerminalScreen(int columns, int rows = 0);
    ~TerminalScreen();

    void Feed(const QByteArray& bytes);
    void SetColumns(int columns);
    int Columns() const { return m_columns; }

    // Every line, scrollback included, trailing blanks dropped.
    QStringList Lines() const;
    // With a height: the rows on the screen as they are now, down to the
    // last one written.
    QStringList ScreenRows() const;
    // Rows the line takes at the current width.
    int RowsOf(const QString& line) const;

private:
    void Put(QChar c);
    void NewLine();
    void Control(QChar final, int count);
    int RowOf(int line) const;  // the first row of the line, counted from the start
    int CursorRow() const;
    void FollowCursor();        // scrolls to keep the cursor on the screen

    int m_columns;
    int m_rows;        // 0: no screen, lines only
    int m_top = 0;     // the screen's first row
    QStringList m_lines = {QString()};
    int m_line = 0;    // the cursor's line
    int m_offset = 0;  // and its place in that line, in characters
    std::unique_ptr<QTextDecoder> m_decoder;
    QString m_escape;  // an escape sequence not complete yet
};

} // namespace kaduhoz::test
