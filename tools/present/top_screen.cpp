// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "present/top_screen.h"

#include "process/stop_signals.h"

#include <QtCore/QEventLoop>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <poll.h>
#include <unistd.h>

// ncurses last, without its macros (clear(), erase(), timeout() ...), which would rename Qt's.
#define NCURSES_NOMACROS
#include <curses.h>

namespace RylUtilsTools {

namespace {

constexpr int REDRAW_MS = 100;

const char *sortName(TopTable::Sort sort)
{
    switch (sort) {
    case TopTable::Sort::Identifier: return "identifier";
    case TopTable::Sort::Count: return "count";
    case TopTable::Sort::Rate: return "rate";
    case TopTable::Sort::Recent: return "recent";
    }
    return "";
}

const char *highlightName(TopTable::Highlight mode)
{
    switch (mode) {
    case TopTable::Highlight::Last: return "last";
    case TopTable::Highlight::Recent: return "recent";
    case TopTable::Highlight::Off: return "off";
    }
    return "";
}

QByteArray number(qint64 value)
{
    return QByteArray::number(value);
}

QByteArray seconds(qint64 ms)
{
    if (ms < 0)
        return QByteArrayLiteral("-");
    const double s = double(ms) / 1000.0;
    return QByteArray::number(s, 'f', s < 10 ? 2 : (s < 1000 ? 1 : 0));
}

QByteArray rate(double perSecond)
{
    return perSecond < 0 ? QByteArrayLiteral("-") : QByteArray::number(perSecond, 'f', 1);
}

/** The terminal, taken over by ncurses for the run; given back on stop() or destruction. */
class Screen
{
public:
    Screen() = default;
    ~Screen() { stop(); }
    Screen(const Screen &) = delete;
    Screen &operator=(const Screen &) = delete;

    bool start(QString *error)
    {
        m_screen = newterm(nullptr, stdout, stdin);
        if (!m_screen) {
            const char *term = std::getenv("TERM");
            *error = QStringLiteral("cannot use the terminal: TERM=%1 is not known")
                         .arg(QString::fromLocal8Bit(term ? term : ""));
            return false;
        }
        set_term(m_screen);
        cbreak(); // Ctrl-C still interrupts
        noecho();
        nonl();
        intrflush(stdscr, FALSE);
        keypad(stdscr, TRUE);
        nodelay(stdscr, TRUE);
        set_escdelay(25);
        curs_set(0);
        return true;
    }

    void stop()
    {
        if (!m_screen)
            return;
        endwin();
        delscreen(m_screen);
        m_screen = nullptr;
    }

private:
    SCREEN *m_screen = nullptr;
};

/** The screen's loop: keys, redraws, signals. */
class Top
{
public:
    explicit Top(TopShared &shared)
        : m_shared(shared)
    {
    }

    /** Runs until q or a signal; returns the exit status. The screen is given back first. */
    int run(Screen &screen)
    {
        StopSignals watcher; // before ncurses, which leaves handlers that are set alone
        QObject::connect(&watcher, &StopSignals::received, &m_loop, [this](int) { m_loop.exit(0); });
        QString error;
        if (!screen.start(&error)) {
            printError(error);
            return EXIT_USAGE;
        }
        QSocketNotifier keys(STDIN_FILENO, QSocketNotifier::Read);
        QObject::connect(&keys, &QSocketNotifier::activated, &m_loop, [this, &keys] {
            // A terminal that went away stays readable, with no key ever: the run ends.
            pollfd input {STDIN_FILENO, POLLIN, 0};
            if (::poll(&input, 1, 0) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                keys.setEnabled(false);
                m_loop.exit(0);
                return;
            }
            readKeys();
        });
        QTimer redraw;
        redraw.setInterval(REDRAW_MS);
        QObject::connect(&redraw, &QTimer::timeout, &m_loop, [this] {
            readKeys(); // a resize is told by the next key read
            if (!m_paused)
                takeView();
            draw();
        });
        takeView();
        draw();
        redraw.start();
        if (!m_quit)
            m_loop.exec();
        screen.stop();
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        if (m_shared.lost) {
            printError(m_shared.lostReason);
            return EXIT_LOST;
        }
        if (!m_shared.damage.isEmpty()) {
            printError(m_shared.damage);
            return EXIT_USAGE;
        }
        return EXIT_OK;
    }

private:
    void readKeys()
    {
        for (int key = getch(); key != ERR; key = getch()) {
            switch (key) {
            case 'q':
            case 'Q':
                m_quit = true;
                m_loop.exit(0);
                return;
            case ' ': m_paused = !m_paused; break;
            case 'c': {
                const std::lock_guard<std::mutex> locker(m_shared.mutex);
                m_shared.table.clear();
                m_first = 0;
                break;
            }
            case 's': m_sort = static_cast<TopTable::Sort>((static_cast<int>(m_sort) + 1) % 4); break;
            case 'h': m_highlight = static_cast<TopTable::Highlight>((static_cast<int>(m_highlight) + 1) % 3); break;
            case KEY_DOWN: ++m_first; break;
            case KEY_UP: --m_first; break;
            case KEY_NPAGE: m_first += pageRows(); break;
            case KEY_PPAGE: m_first -= pageRows(); break;
            case KEY_HOME: m_first = 0; break;
            case KEY_RESIZE: break; // stdscr has its new size already
            default: continue;
            }
            if (key == 'c')
                takeView(); // also while paused: the cleared table is what the user asked to see
            draw();
        }
    }

    static int pageRows() { return std::max(1, LINES - 4); }

    // The table and the source's state, taken together: a state that says the capture is read
    // comes with the figures of all of it.
    void takeView()
    {
        const std::lock_guard<std::mutex> locker(m_shared.mutex);
        m_view = m_shared.table.view(m_shared.nowMs(), m_shared.timed);
        takeState();
    }

    // Called with the mutex held.
    void takeState()
    {
        m_state = ownCopy(m_shared.state);
        m_lost = m_shared.lost;
        // A recording's streams come one by one: the column shows once there are two.
        if (m_directions.size() != m_shared.directionNames.size() && m_shared.directionNames.size() > 1) {
            m_directions.clear();
            for (const QString &direction : std::as_const(m_shared.directionNames))
                m_directions.append(direction.toUtf8());
            for (const QByteArray &direction : std::as_const(m_directions))
                m_directionWidth = std::max(m_directionWidth, static_cast<int>(direction.size()) + 2);
            m_directionWidth = std::max(m_directionWidth, 5);
        }
    }

    void put(int y, int x, const QByteArray &text, int width)
    {
        if (width > 0)
            mvaddnstr(y, x, text.constData(), std::min<int>(width, static_cast<int>(text.size())));
    }

    void draw()
    {
        if (m_paused) { // the table stays as it was, the state of the line is live
            const std::lock_guard<std::mutex> locker(m_shared.mutex);
            takeState();
        }
        const QString &state = m_state;
        const bool lost = m_lost;
        TopTable::sortRows(m_view.rows, m_sort);
        erase();
        const int width = COLS;
        const int height = LINES;
        const QByteArray title = "rylutils top  " + state.toUtf8(); // the state names the line
        attron(A_BOLD);
        put(0, 0, title, width);
        if (m_paused && width > 8)
            put(0, width - 6, QByteArrayLiteral("PAUSED"), 6);
        attroff(A_BOLD);
        const TopTable::Totals &totals = m_view.totals;
        put(1, 0,
            "telegrams " + number(totals.telegrams) + "  rate " + rate(totals.rate) + "/s  errors "
                + number(totals.errors) + " (" + number(totals.errorsWithoutId) + " without identifier)  discarded "
                + counted(totals.discardedBytes, "byte") + " in " + counted(totals.discardedRanges, "range")
                + "  identifiers " + number(m_view.rows.size()),
            width);
        attron(A_BOLD);
        put(2, 0,
            (m_directions.isEmpty() ? QByteArray() : QByteArray("DIR").leftJustified(m_directionWidth))
                + QByteArrayLiteral("ID      R      COUNT    RATE/s    LAST s   ERRORS  LEN  PAYLOAD"),
            width);
        attroff(A_BOLD);

        const int firstLine = 3;
        const int lines = std::max(0, height - firstLine - 1);
        const int rows = static_cast<int>(m_view.rows.size());
        m_first = std::clamp(m_first, 0, std::max(0, rows - lines));
        for (int i = 0; i < lines && m_first + i < rows; ++i)
            drawRow(firstLine + i, m_view.rows.at(m_first + i), width);

        // What matters most first: the keys line is cut on a narrow terminal.
        QByteArray keys = lost ? QByteArrayLiteral("the line is lost (exit status 3)  ") : QByteArray();
        if (rows > lines && lines > 0)
            keys += "rows " + number(m_first + 1) + "-" + number(std::min(rows, m_first + lines)) + " of "
                + number(rows) + "  ";
        keys += QByteArrayLiteral("q quit  space pause  c clear  s sort: ") + sortName(m_sort)
            + "  h highlight: " + highlightName(m_highlight);
        put(height - 1, 0, keys, width);
        refresh();
    }

    void drawRow(int y, const TopTable::Row &row, int width)
    {
        char fixed[80];
        std::snprintf(fixed, sizeof fixed, "0x%-4x  %-1s %10s %9s %9s %8s %4s  ", row.id, row.rtr ? "R" : "",
            number(row.count).constData(), rate(row.rate).constData(), seconds(row.sinceLastMs).constData(),
            number(row.errors).constData(), row.hasPayload ? number(row.payload.size()).constData() : "-");
        QByteArray start;
        if (!m_directions.isEmpty())
            start
                = m_directions.value(row.direction, QByteArray::number(row.direction)).leftJustified(m_directionWidth);
        start += fixed;
        put(y, 0, start, width);
        int x = static_cast<int>(start.size());
        static const char digits[] = "0123456789abcdef";
        for (qsizetype i = 0; i < row.payload.size(); ++i) {
            if (x + 2 > width) {
                put(y, width - 1, QByteArrayLiteral(">"), 1);
                break;
            }
            const auto byte = static_cast<unsigned char>(row.payload.at(i));
            const char hex[2] = {digits[byte >> 4], digits[byte & 0xF]};
            const bool marked = row.highlighted(i, m_highlight, m_view.nowMs, m_view.timed);
            if (marked)
                attron(A_REVERSE);
            mvaddnstr(y, x, hex, 2);
            if (marked)
                attroff(A_REVERSE);
            x += 3;
        }
    }

    TopShared &m_shared;
    QEventLoop m_loop;
    TopTable::View m_view;
    TopTable::Sort m_sort = TopTable::Sort::Identifier;
    TopTable::Highlight m_highlight = TopTable::Highlight::Last;
    bool m_paused = false;
    bool m_quit = false;
    int m_first = 0; // the first row shown
    QString m_state; // the source's, for the status line
    bool m_lost = false;
    QList<QByteArray> m_directions; // names, when the source has more than one direction
    int m_directionWidth = 0;
};

} // namespace

int runTopScreen(TopShared &shared)
{
    Screen screen;
    Top topLoop(shared);
    return topLoop.run(screen);
}

} // namespace RylUtilsTools
