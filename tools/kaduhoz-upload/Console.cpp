/*
 * Writes text to standard output and error as UTF-8, and fits text to a terminal by the columns it
 * takes up rather than by its characters. Out and Err both go through Write, which also notes when
 * the reader of standard output has gone. On Windows, Prepare has to run before IsTerminal can
 * answer yes. WatchResize picks the stream whose width is followed, and TakeResized and
 * ResizePending answer from the state it sets up. Eliding and padding share one measure of width,
 * so their results line up.
 */
#include "Console.h"

#include "NameCodec.h"

#include <HostServices/TextFormat.h>

#include <QVector>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <io.h>
#include <windows.h>
#else
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace kaduhoz::cli {

namespace {

#ifdef _WIN32
// Set by Prepare; a stream that is redirected or refuses the mode stays false.
bool g_virtualTerminal[2] = {false, false};  // standard output, error
#endif
// Once set by Write, it stays set for the rest of the run.
bool g_stdoutClosed = false;
std::FILE* g_resizeStream = nullptr;
int g_lastColumns = 0;

#ifndef _WIN32
// The handler does no more than set this flag, since little else is allowed inside a signal
// handler; the measuring waits for TakeResized.
volatile std::sig_atomic_t g_resized = 0;

extern "C" void OnResize(int)
{
    g_resized = 1;
}
#endif

// One column wide and one UTF-16 unit long; the eliding functions rely on both.
const QString kEllipsis = QStringLiteral("\u2026");

bool IsWide(uint code)
{
    // The blocks a terminal draws two columns wide (CJK, Hangul, full-width
    // forms, emoji); good enough to line up a table.
    return (code >= 0x1100 && code <= 0x115F) || (code >= 0x2E80 && code <= 0x303E)
        || (code >= 0x3041 && code <= 0x33FF) || (code >= 0x3400 && code <= 0x4DBF)
        || (code >= 0x4E00 && code <= 0x9FFF) || (code >= 0xA000 && code <= 0xA4CF)
        || (code >= 0xAC00 && code <= 0xD7A3) || (code >= 0xF900 && code <= 0xFAFF)
        || (code >= 0xFE30 && code <= 0xFE4F) || (code >= 0xFF00 && code <= 0xFF60)
        || (code >= 0xFFE0 && code <= 0xFFE6) || (code >= 0x1F300 && code <= 0x1F64F)
        || (code >= 0x1F900 && code <= 0x1F9FF) || (code >= 0x20000 && code <= 0x3FFFD);
}

int CodeWidth(uint code)
{
    if (code < 0x20 || (code >= 0x7F && code < 0xA0))
        return 0;
    if ((code >= 0x0300 && code <= 0x036F) || code == 0x200B || code == 0x200D)
        return 0;  // combining marks and zero-width characters
    return IsWide(code) ? 2 : 1;
}

} // namespace

void Console::Prepare()
{
#ifdef _WIN32
    SetConsoleOutputCP(CP_UTF8);
    const DWORD handles[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int i = 0; i < 2; ++i) {
        const HANDLE handle = GetStdHandle(handles[i]);
        DWORD mode = 0;
        if (handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode))
            g_virtualTerminal[i] = SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
#endif
}

bool Console::IsTerminal(std::FILE* stream)
{
#ifdef _WIN32
    return _isatty(_fileno(stream)) != 0 && g_virtualTerminal[stream == stderr ? 1 : 0];
#else
    // An unset TERM still counts as a terminal; only "dumb" rules it out.
    if (isatty(fileno(stream)) == 0)
        return false;
    const char* term = std::getenv("TERM");
    return term == nullptr || QByteArray(term) != "dumb";
#endif
}

// Gives 0 when the stream has no window to measure, such as a file or a pipe.
int Console::Columns(std::FILE* stream)
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Right - info.srWindow.Left + 1;
    return 0;
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0)
        return size.ws_col;
    return 0;
#endif
}

int Console::Rows(std::FILE* stream)
{
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(stream == stderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE), &info))
        return info.srWindow.Bottom - info.srWindow.Top + 1;
    return 0;
#else
    winsize size{};
    if (ioctl(fileno(stream), TIOCGWINSZ, &size) == 0)
        return size.ws_row;
    return 0;
#endif
}

void Console::WatchResize(std::FILE* stream)
{
    g_resizeStream = stream;
    g_lastColumns = Columns(stream);
#ifndef _WIN32
    struct sigaction action {};
    action.sa_handler = OnResize;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &action, nullptr);
#endif
}

// Reports a change of width once and then takes the new width as the reference. A change of height
// alone gives false.
bool Console::TakeResized()
{
    if (!g_resizeStream)
        return false;
#ifndef _WIN32
    if (!g_resized)
        return false;
    // Cleared before measuring, so a signal that arrives during the measurement is kept for the
    // next call.
    g_resized = 0;
#endif
    const int columns = Columns(g_resizeStream);
    const bool changed = columns != g_lastColumns;
    g_lastColumns = columns;
    return changed;
}

// Leaves the state alone, so it keeps answering yes until TakeResized is called. Outside Windows
// it goes by the signal alone, so a change of height counts here too.
bool Console::ResizePending()
{
#ifndef _WIN32
    return g_resizeStream && g_resized;
#else
    return g_resizeStream && Columns(g_resizeStream) != g_lastColumns;
#endif
}

void Console::Write(std::FILE* stream, const QByteArray& utf8)
{
    // Cleared so that an EPIPE left by an earlier call isn't taken for this write's failure.
    errno = 0;
    const size_t written = std::fwrite(utf8.constData(), 1, static_cast<size_t>(utf8.size()), stream);
    // Flushing here brings a buffered write's error out now, while errno can still be tied to it.
    const bool flushed = std::fflush(stream) == 0;
    if (stream == stdout && (written != static_cast<size_t>(utf8.size()) || !flushed) && errno == EPIPE)
        g_stdoutClosed = true;
}

bool Console::StdoutClosed()
{
    return g_stdoutClosed;
}

void Console::Out(const QString& text)
{
    Write(stdout, text.toUtf8());
}

void Console::Err(const QString& text)
{
    Write(stderr, text.toUtf8());
}

QString Console::Escaped(const QString& text)
{
    // The common line breaks get their short forms, and a name's byte that is
    // not UTF-8 its own; what else is escaped and how is the library's rule.
    QString shown;
    shown.reserve(text.size());
    for (const QChar c : text) {
        // A negative result marks an ordinary character; a kept byte 0xE9 comes out as \xe9.
        const int kept = NameCodec::KeptByte(c.unicode());
        if (kept >= 0) {
            shown += QStringLiteral("\\x%1").arg(kept, 2, 16, QLatin1Char('0'));
            continue;
        }
        switch (c.unicode()) {
        case '\n':
            shown += QLatin1String("\\n");
            break;
        case '\r':
            shown += QLatin1String("\\r");
            break;
        case '\t':
            shown += QLatin1String("\\t");
            break;
        default:
            shown += c;
        }
    }
    return TextFormat::Printable(shown);
}

int Console::DisplayWidth(const QString& text)
{
    int width = 0;
    for (const uint code : text.toUcs4())
        width += CodeWidth(code);
    return width;
}

// The result may fall a column short, as a wide character is never split: three CJK characters cut
// to width 4 give one character and the ellipsis, 3 columns.
QString Console::Elide(const QString& text, int width)
{
    if (DisplayWidth(text) <= width)
        return text;
    if (width < 1)
        return QString();
    QString cut;
    int used = 0;
    for (const uint code : text.toUcs4()) {
        const int w = CodeWidth(code);
        // One column is held back for the ellipsis.
        if (used + w > width - 1)
            break;
        used += w;
        cut += QString::fromUcs4(&code, 1);
    }
    return cut + kEllipsis;
}

QString Console::ElideLeft(const QString& text, int width)
{
    if (DisplayWidth(text) <= width)
        return text;
    if (width < 1)
        return QString();
    const QVector<uint> codes = text.toUcs4();
    QString cut;
    int used = 0;
    for (int i = codes.size() - 1; i >= 0; --i) {
        const int w = CodeWidth(codes[i]);
        if (used + w > width - 1)
            break;
        used += w;
        cut.prepend(QString::fromUcs4(&codes[i], 1));
    }
    return kEllipsis + cut;
}

// For "projects/archive/notes.txt" (26 columns) at width 20, the tail "/notes.txt" takes 10
// columns and the ellipsis 1, leaving 9 for "projects/".
QString Console::ElideMiddle(const QString& text, int width)
{
    if (DisplayWidth(text) <= width)
        return text;
    if (width < 1)
        return QString();
    // The end holds the file name: kept whole when it leaves the start a
    // few columns, else it gets two thirds.
    const int slash = text.lastIndexOf(QLatin1Char('/'));
    const int nameWidth = slash >= 0 ? DisplayWidth(text.mid(slash)) : 0;
    // The share without a whole name is two thirds of width - 1, rounded up: 13 at width 20.
    const int tailWidth = slash >= 0 && nameWidth + 4 <= width ? nameWidth : (2 * (width - 1) + 2) / 3;
    const QString tail = ElideLeft(text, tailWidth + 1);
    // Uses the tail's real width, which can be under its allowance when a wide character didn't
    // fit. The extra column is for the head's own ellipsis, dropped below because the tail already
    // starts with one.
    const QString head = Elide(text, width - DisplayWidth(tail) + 1);
    return head.left(head.size() - 1) + tail;
}

// Text already wider than the width is returned whole, not cut.
QString Console::Pad(const QString& text, int width)
{
    const int missing = width - DisplayWidth(text);
    return missing > 0 ? text + QString(missing, QLatin1Char(' ')) : text;
}

} // namespace kaduhoz::cli
