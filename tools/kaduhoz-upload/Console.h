#pragma once

#include <QByteArray>
#include <QString>

#include <cstdio>

namespace kaduhoz::cli {

// The little the command needs to know about its standard streams, the same
// on every platform.
class Console
{
public:
    // Sets the streams up for UTF-8 text (the Windows console needs telling).
    static void Prepare();

    // The stream (standard output or error) is an interactive terminal that
    // understands the cursor movements of the live display.
    static bool IsTerminal(std::FILE* stream);
    static bool StdoutIsTerminal() { return IsTerminal(stdout); }

    // Size of the terminal behind the stream; 0 when unknown.
    static int Columns(std::FILE* stream = stdout);
    static int Rows(std::FILE* stream = stdout);

    // From now on a change of the terminal's size is noted (SIGWINCH);
    // TakeResized() says whether one came since it was last asked. Without
    // the signal (Windows) it compares the size at each call instead.
    static void WatchResize(std::FILE* stream);
    static bool TakeResized();
    // A resize came that TakeResized() has not reported yet; it stays to be taken.
    static bool ResizePending();

    // Writes UTF-8 bytes as they are and flushes.
    static void Write(std::FILE* stream, const QByteArray& utf8);
    // A write to standard output met a closed pipe.
    static bool StdoutClosed();
    static void Out(const QString& text);
    static void Err(const QString& text);

    // The text safe to show on a terminal: C0 and C1 control characters and
    // DEL written as escapes ("\n", "\t", "\x1b", "\x9b"), bidi controls and
    // zero-width characters as "\u202E" (TextFormat::Printable), so a name
    // cannot split a line, steer the terminal or reorder what is shown, and
    // takes the columns it is counted for. Everything else stays as it is.
    static QString Escaped(const QString& text);

    // Columns a text takes on a terminal: East Asian wide characters take two.
    static int DisplayWidth(const QString& text);
    // The text cut to at most `width` columns, "…" marking a cut.
    static QString Elide(const QString& text, int width);
    // The same, keeping the end (for paths, whose file name matters most).
    static QString ElideLeft(const QString& text, int width);
    // The same, keeping both ends: "floor-1/…/part0.kdc".
    static QString ElideMiddle(const QString& text, int width);
    // The text padded with blanks to `width` columns (never cut).
    static QString Pad(const QString& text, int width);
};

} // namespace kaduhoz::cli
