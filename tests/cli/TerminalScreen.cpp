/*
 * Replays a program's output into a model of a terminal, so that a test can ask what a user would
 * see. Feed decodes the bytes, collects escape sequences and hands each character or control to
 * Put, NewLine or Control, which edit the unwrapped lines around one cursor. Rows are never
 * stored: they are worked out from the line lengths and the current width, so a resize only
 * changes the width and the screen's top. Lines and ScreenRows read the result back.
 */
#include "TerminalScreen.h"

#include <QTextCodec>
#include <QTextDecoder>

namespace kaduhoz::test {

TerminalScreen::TerminalScreen(int columns, int rows)
    : m_columns(columns), m_rows(rows), m_decoder(QTextCodec::codecForName("UTF-8")->makeDecoder())
{
}

// Defined here because the header only declares QTextDecoder, and the unique_ptr needs the whole
// type to delete it.
TerminalScreen::~TerminalScreen() = default;

void TerminalScreen::SetColumns(int columns)
{
    // Taken before the width changes, since CursorRow divides by it. With the top at 0 and the
    // cursor at offset 100 of the first line, 80 columns put it on row 1; at 40 columns it is on
    // row 2, so the top moves to 1.
    const int screenRow = CursorRow() - m_top;
    m_columns = columns;
    if (m_rows > 0)
        m_top = qMax(0, CursorRow() - screenRow);
}

int TerminalScreen::RowOf(int line) const
{
    int row = 0;
    for (int i = 0; i < line; ++i)
        row += RowsOf(m_lines[i]);
    return row;
}

int TerminalScreen::CursorRow() const
{
    return RowOf(m_line) + m_offset / m_columns;
}

void TerminalScreen::FollowCursor()
{
    // The top only moves down here: with 24 rows and the cursor on row 30 it becomes 7.
    if (m_rows > 0)
        m_top = qMax(m_top, CursorRow() - m_rows + 1);
}

// An empty line still takes one row; at 80 columns 160 characters take 2 and 161 take 3.
int TerminalScreen::RowsOf(const QString& line) const
{
    // The test's texts are one column a character.
    return qMax(1, (static_cast<int>(line.size()) + m_columns - 1) / m_columns);
}

void TerminalScreen::Feed(const QByteArray& bytes)
{
    // The decoder keeps its state between calls, so a character split over two reads comes out
    // whole.
    for (const QChar c : m_decoder->toUnicode(bytes)) {
        if (!m_escape.isEmpty()) {
            m_escape += c;
            // The '[' itself lies in the range of final characters, which is why the next test
            // asks for more than two characters.
            if (m_escape.size() == 2 && c != QLatin1Char('[')) {
                m_escape.clear();  // a two-character sequence
            } else if (m_escape.size() > 2 && c.unicode() >= 0x40 && c.unicode() <= 0x7e) {
                // For ESC [ 2 A this is "2". No number, or a list such as "1;31", gives 0.
                const QString parameters = m_escape.mid(2, m_escape.size() - 3);
                bool ok = false;
                const int count = parameters.toInt(&ok);
                Control(c, ok ? count : 0);
                m_escape.clear();
            }
            continue;
        }
        if (c == QChar(0x1b))
            m_escape = c;
        else if (c == QLatin1Char('\r'))
            m_offset = (m_offset / m_columns) * m_columns;
        else if (c == QLatin1Char('\n'))
            NewLine();
        else if (c.unicode() >= 0x20)
            Put(c);
    }
}

void TerminalScreen::Put(QChar c)
{
    QString& line = m_lines[m_line];
    // The cursor may stand beyond the line's end after a line feed that kept its column; blanks
    // fill the gap.
    if (line.size() < m_offset)
        line += QString(m_offset - line.size(), QLatin1Char(' '));
    if (m_offset < line.size())
        line[m_offset] = c;
    else
        line += c;
    ++m_offset;
    // A full row does not scroll yet: at 80 columns the 80th character leaves the offset at 80,
    // and only the 81st makes it 81.
    if (m_offset % m_columns == 1)
        FollowCursor();  // on to a new row
}

void TerminalScreen::NewLine()
{
    // Down one row: within a wrapped line, or to the next line.
    const int column = m_offset % m_columns;
    if ((m_offset / m_columns + 1) * m_columns < m_lines[m_line].size()) {
        m_offset += m_columns;
        return;
    }
    ++m_line;
    if (m_line == m_lines.size())
        m_lines << QString();
    // A line feed alone keeps the column; going back to the row's start takes a carriage return.
    m_offset = column;
    FollowCursor();
}

void TerminalScreen::Control(QChar final, int count)
{
    if (final == QLatin1Char('A')) {
        int row = m_offset / m_columns;
        const int column = m_offset % m_columns;
        // Not past the screen's top: the scrollback is out of reach.
        const int reach = m_rows > 0 ? CursorRow() - m_top : CursorRow();
        for (int i = 0; i < qMin(qMax(count, 1), reach); ++i) {
            if (row > 0) {
                --row;
            } else if (m_line > 0) {
                --m_line;
                // Moving up from a line's first row lands on the last row of the line above, which
                // may be wrapped.
                row = RowsOf(m_lines[m_line]) - 1;
            }
        }
        m_offset = row * m_columns + column;
    } else if (final == QLatin1Char('J')) {
        bool written = m_lines[m_line].size() > m_offset;
        for (int i = m_line + 1; i < m_lines.size(); ++i)
            written = written || !m_lines[i].isEmpty();
        // Without text at or below the cursor there is nothing to keep, and the plain erase below
        // applies.
        if (m_rows > 0 && written && m_offset % m_columns == 0 && CursorRow() == m_top) {
            // The whole screen erased: it goes to the scrollback, and the
            // cursor to the top of a new one.
            m_lines << QString();
            m_line = m_lines.size() - 1;
            m_offset = 0;
            m_top = CursorRow();
            return;
        }
        m_lines[m_line].truncate(m_offset);
        while (m_lines.size() > m_line + 1)
            m_lines.removeLast();
    } else if (final == QLatin1Char('K')) {
        m_lines[m_line].truncate(m_offset);
    }
}

QStringList TerminalScreen::ScreenRows() const
{
    QStringList rows;
    int row = 0;
    for (const QString& line : m_lines) {
        const int count = RowsOf(line);
        for (int r = 0; r < count; ++r, ++row) {
            // Without a height the top stays 0 and no row is left out.
            if (row >= m_top)
                rows << line.mid(r * m_columns, m_columns);
        }
    }
    while (!rows.isEmpty() && rows.last().trimmed().isEmpty())
        rows.removeLast();
    for (QString& row : rows) {
        while (row.endsWith(QLatin1Char(' ')))
            row.chop(1);
    }
    return rows;
}

QStringList TerminalScreen::Lines() const
{
    QStringList lines;
    for (QString line : m_lines) {
        while (line.endsWith(QLatin1Char(' ')))
            line.chop(1);
        lines << line;
    }
    while (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace kaduhoz::test
