// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "commands/traffic_options.h"

#include "engine/recording.h"
#include "engine/telegram_text.h"
#include "process/tool_time.h"

#include <cmath>

#include <sys/ioctl.h>
#include <unistd.h>

namespace RylUtilsTools {

namespace {

using Mode = TrafficSettings::Mode;

// The ceiling for --length r and i, with ESC as well as SFM: a longer payload has to be asked for
// as N or MIN-MAX.
constexpr int DEFAULT_MAXIMUM_LENGTH = 8;

// "r", "i", "ID", or a list of identifiers and ranges ("0x100-0x10f,0x200").
bool parseIds(const QString &text, TrafficSettings &s, QString *error)
{
    if (text == QLatin1String("r")) {
        s.idMode = Mode::Random;
        return true;
    }
    if (text == QLatin1String("i")) {
        s.idMode = Mode::Increment;
        // The list holds the one value that counting begins at.
        s.ids = {0};
        return true;
    }
    QList<unsigned int> ids;
    for (const QStringView item : QStringView(text).split(QLatin1Char(','))) {
        // An item without a dash gets the same value for both ends, so a single identifier runs
        // through the range loop below as a range of one.
        const qsizetype dash = item.indexOf(QLatin1Char('-'));
        const auto first = parseId(dash < 0 ? item : item.first(dash));
        const auto last = dash < 0 ? first : parseId(item.sliced(dash + 1));
        // The order matters: both values are known to exist before they are compared. A range
        // written backwards (0x10f-0x100) is an error, not an empty range, and s is still
        // unchanged at that point.
        if (!first || !last || *last < *first) {
            *error = QStringLiteral("--id %1 is not r, i, an identifier or a list of identifiers and ranges (A-B)")
                         .arg(text);
            return false;
        }
        // Both ends belong to the range: "0x100-0x10f,0x200" gives 16 + 1 = 17 entries, in the
        // order written. An identifier named twice is entered twice.
        for (unsigned int id = *first; id <= *last; ++id)
            ids += id;
    }
    s.ids = ids;
    // The size decides, not the spelling: "5-5" is Fixed just as "5" is.
    s.idMode = ids.size() == 1 ? Mode::Fixed : Mode::List;
    return true;
}

// "r", "i", "N" or "MIN-MAX".
bool parseLength(const QString &text, int maximum, TrafficSettings &s, QString *error)
{
    // Fills in the message and returns false, so that a failed check can return its result
    // directly.
    const auto bad = [&] {
        *error = QStringLiteral("--length %1 is not r, i, a length or a range MIN-MAX from 0 to %2").arg(text).arg(maximum);
        return false;
    };
    // These two forms return before the check against the maximum, which holds only for lengths
    // given as numbers.
    if (text == QLatin1String("r") || text == QLatin1String("i")) {
        s.lengthMode = text == QLatin1String("r") ? Mode::Random : Mode::Increment;
        s.minimumLength = 0;
        s.maximumLength = DEFAULT_MAXIMUM_LENGTH;
        return true;
    }
    const qsizetype dash = text.indexOf(QLatin1Char('-'));
    bool ok1 = false;
    bool ok2 = false;
    const int first = (dash < 0 ? text : text.first(dash)).toInt(&ok1);
    const int last = dash < 0 ? first : text.sliced(dash + 1).toInt(&ok2);
    // A negative number fails here too: "-5" has its dash at position 0, which leaves an empty
    // text for the first number. "3-" fails on the empty second one, and "6-2" because its end
    // lies below its start.
    if (!ok1 || (dash >= 0 && !ok2) || first < 0 || last < first || last > maximum)
        return bad();
    // "5" is Fixed with both bounds 5, "2-6" is Random from 2 to 6, and "5-5" is Random over a
    // single length.
    s.lengthMode = dash < 0 ? Mode::Fixed : Mode::Random;
    s.minimumLength = first;
    s.maximumLength = last;
    return true;
}

// "r", "i", or hex digits in which x stands for a random nibble ("11xx3344").
bool parseData(const QString &text, TrafficSettings &s, QString *error)
{
    // Only the mode changes here, so the length settings stay as they are; hex digits are what
    // makes trafficSettings() take the length from the data.
    if (text == QLatin1String("r") || text == QLatin1String("i")) {
        s.dataMode = text == QLatin1String("r") ? Mode::Random : Mode::Increment;
        return true;
    }
    QString digits = text;
    // Bytes may be written apart: "11 xx 33 44" means the same as "11xx3344".
    digits.remove(QLatin1Char(' '));
    std::optional<HexPattern> pattern = parseHexPattern(digits);
    if (!pattern) {
        *error = QStringLiteral("--data %1 is not r, i or hex bytes (x: a random nibble)").arg(text);
        return false;
    }
    s.dataMode = Mode::Fixed;
    s.pattern = std::move(pattern->bytes);
    s.randomBits = std::move(pattern->anyBits);
    return true;
}

} // namespace

// Ends a recording and keeps the first failure: text already in failure is not replaced. The
// sources are finished while the recording is still open, so that what they hold back can reach
// it; one that is closed or has failed is spared this.
void closeRecording(Recording &recording, std::initializer_list<StreamSource *> sources, QString &failure)
{
    if (recording.isOpen() && !recording.failed()) {
        for (StreamSource *source : sources)
            source->finish();
    }
    // Asked after the sources have finished, so that a failure caused by their last data is
    // reported too, and before close().
    if (recording.failed() && failure.isEmpty())
        failure = recording.errorString();
    recording.close();
}

void addSeedOption(Command &command)
{
    command.parser.addOption({QStringLiteral("seed"),
        QStringLiteral("The seed of the random choices (default 1): the same seed, the same bytes."), QStringLiteral("N")});
}

// No value means that the usage error has already been printed: the caller only has to give up.
std::optional<quint64> seedOption(const Command &command)
{
    if (!command.parser.isSet(QStringLiteral("seed")))
        return 1;
    bool ok = false;
    // Base 0 lets the prefix choose the base: "16" and "0x10" are the same seed, while "010" is 8.
    const quint64 seed = command.parser.value(QStringLiteral("seed")).toULongLong(&ok, 0);
    if (!ok) {
        usageError(command.name, QStringLiteral("--seed %1 is not a number").arg(command.parser.value(QStringLiteral("seed"))));
        return std::nullopt;
    }
    return seed;
}

void addTrafficOptions(Command &command)
{
    QCommandLineParser &parser = command.parser;
    {
        parser.addOptions({
            {QStringLiteral("id"),
                QStringLiteral("Identifiers: r random (the default), i counting up from 0, an identifier, or a list of "
                               "identifiers and ranges A-B taken in turn."),
                QStringLiteral("ID")},
            {QStringLiteral("length"),
                QStringLiteral("Payload length: r random from 0 to 8 (the default), i counting up from 0 to 8, N, or a "
                               "range MIN-MAX drawn from."),
                QStringLiteral("LENGTH")},
            {QStringLiteral("data"),
                QStringLiteral("Payload: r random (the default), i a counter, or hex bytes in which x is a random "
                               "nibble (11xx3344; gives the length unless --length does)."),
                QStringLiteral("DATA")},
            {QStringLiteral("rtr"), QStringLiteral("The share of remote requests among SFM telegrams (0.1 or 10%)."),
                QStringLiteral("SHARE")},
        });
    }
    parser.addOptions({
        {QStringLiteral("esc"), QStringLiteral("ESC telegrams (bare payloads) instead of SFM.")},
        {QStringLiteral("fault"),
            QStringLiteral("Put faults of KIND into the share RATE of the telegrams (0.05 or 5%; repeatable)."),
            QStringLiteral("KIND:RATE")},
        {QStringLiteral("fault-at"),
            QStringLiteral("Put a fault of KIND on the telegrams numbered N, counted from 0 (repeatable)."),
            QStringLiteral("KIND:N[,N...]")},
        {QStringLiteral("slice-gap"),
            QStringLiteral("Milliseconds between the bytes of a slice fault's telegram (default 1)."), QStringLiteral("MS")},
    });
    // The two options that trafficSettings() reads with values(), taking each occurrence; it reads
    // the others with value(), which gives one.
    command.repeatable += {QStringLiteral("fault"), QStringLiteral("fault-at")};
    addSeedOption(command);
    addMaximumFrameOption(command);
}

// The gap in nanoseconds: 1000000 when not given, 500000 for "0.5". The text is converted without
// a check, so trafficSettings() has to have accepted the command first, as the range is tested
// there.
qint64 sliceGapOption(const Command &command)
{
    if (!command.parser.isSet(QStringLiteral("slice-gap")))
        return 1000000;
    return std::llround(command.parser.value(QStringLiteral("slice-gap")).toDouble() * 1e6);
}

// Turns the options into settings, or prints a usage error for the first one that is wrong and
// returns nothing. The order of the steps counts: --esc decides which options and lengths are
// allowed, and --data is read before --length.
std::optional<TrafficSettings> trafficSettings(const Command &command)
{
    const QCommandLineParser &parser = command.parser;
    TrafficSettings s;
    QString error;
    const auto fail = [&](const QString &text) {
        usageError(command.name, text);
        return std::nullopt;
    };
    s.esc = parser.isSet(QStringLiteral("esc"));
    const auto maximumFrame = maximumFrameOption(command);
    if (!maximumFrame)
        return std::nullopt;
    s.maximumFrameSize = *maximumFrame;
    // One limit for both the bytes of --data and the numbers of --length.
    const int maximumLength = s.esc ? 255 : int(MAXIMUM_SFM_PAYLOAD);
    if (parser.isSet(QStringLiteral("id"))) {
        if (s.esc)
            return fail(QStringLiteral("--id does not apply to ESC telegrams, which carry no identifier"));
        if (!parseIds(parser.value(QStringLiteral("id")), s, &error))
            return fail(error);
    }
    if (parser.isSet(QStringLiteral("data")) && !parseData(parser.value(QStringLiteral("data")), s, &error))
        return fail(error);
    // Hex data sets the length: "11xx3344" makes it Fixed at 4 bytes. A --length read afterwards
    // replaces this; read before, it would be lost.
    if (s.dataMode == Mode::Fixed) {
        if (s.pattern.size() > maximumLength)
            return fail(QStringLiteral("--data holds more than %1 bytes").arg(maximumLength));
        s.lengthMode = Mode::Fixed;
        s.minimumLength = s.maximumLength = int(s.pattern.size());
    }
    if (parser.isSet(QStringLiteral("length"))
        && !parseLength(parser.value(QStringLiteral("length")), maximumLength, s, &error))
        return fail(error);
    if (parser.isSet(QStringLiteral("rtr"))) {
        if (s.esc)
            return fail(QStringLiteral("--rtr does not apply to ESC telegrams"));
        const auto share = parseShare(parser.value(QStringLiteral("rtr")));
        if (!share)
            return fail(QStringLiteral("--rtr %1 is not a share from 0 to 1 (or 0% to 100%)")
                            .arg(parser.value(QStringLiteral("rtr"))));
        s.rtrRate = *share;
    }
    const auto seed = seedOption(command);
    if (!seed)
        return std::nullopt;
    s.seed = *seed;
    double total = 0;
    for (const QString &value : parser.values(QStringLiteral("fault"))) {
        const qsizetype colon = value.indexOf(QLatin1Char(':'));
        // Without a colon the whole value is looked up as a kind, so that "cut" alone is told that
        // its rate is missing, and only a name not known gets the list of kinds.
        const auto kind = faultKindFromName(QStringView(value).first(colon < 0 ? value.size() : colon));
        const auto rate = colon < 0 ? std::optional<double>() : parseShare(QStringView(value).sliced(colon + 1));
        if (!kind)
            return fail(QStringLiteral("--fault %1: unknown kind (one of checksum, lone-escape, unknown-pair, "
                                       "bare-control, cut, no-stx, noise, too-long, drop, slice)")
                            .arg(value));
        if (!rate)
            return fail(QStringLiteral("--fault %1 is not KIND:RATE with a rate from 0 to 1 (or 0% to 100%)").arg(value));
        // Rates of the same kind add up: cut:0.05 and cut:0.1 together give 0.15.
        s.faultRates[int(*kind)] += *rate;
        total += *rate;
    }
    // The small allowance is for rounding: decimal shares that add up to exactly 1 on paper may
    // come out slightly above it as doubles.
    if (total > 1 + 1e-9)
        return fail(QStringLiteral("the --fault rates add up to more than 1"));
    for (const QString &value : parser.values(QStringLiteral("fault-at"))) {
        const qsizetype colon = value.indexOf(QLatin1Char(':'));
        // A value without a colon yields no kind, so past the check below the colon is there and
        // the numbers can be cut off after it.
        const auto kind = colon < 0 ? std::nullopt : faultKindFromName(QStringView(value).first(colon));
        if (!kind)
            return fail(QStringLiteral("--fault-at %1 is not KIND:N[,N...] with a known kind").arg(value));
        for (const QStringView number : QStringView(value).sliced(colon + 1).split(QLatin1Char(','))) {
            bool ok = false;
            const qint64 n = number.toLongLong(&ok);
            if (!ok || n < 0)
                return fail(QStringLiteral("--fault-at %1: %2 is not a telegram number").arg(value, number));
            // Both neighbours are looked up, so the order of the numbers does not matter, and the
            // numbers of earlier --fault-at options count as well: "cut:3,5" passes, while "cut:3"
            // with "drop:4" is refused.
            if (s.faultsAt.contains(n - 1) || s.faultsAt.contains(n + 1))
                return fail(QStringLiteral("--fault-at %1: telegram %2 is next to another faulty one; the telegram "
                                           "after a fault is always clean")
                                .arg(value, number));
            s.faultsAt.insert(n, *kind);
        }
    }
    if (parser.isSet(QStringLiteral("slice-gap"))) {
        bool ok = false;
        const double ms = parser.value(QStringLiteral("slice-gap")).toDouble(&ok);
        // The test for a finite number is needed for NaN, which is neither below 0 nor above 60000
        // and would pass the other two.
        if (!ok || !std::isfinite(ms) || ms < 0 || ms > 60000)
            return fail(QStringLiteral("--slice-gap %1 is not a number of milliseconds from 0 to 60000")
                            .arg(parser.value(QStringLiteral("slice-gap"))));
    }
    return s;
}

bool TrafficLine::openLink(const QString &path)
{
    QString error;
    // The link needs the device's name, so the pseudo-terminal is opened first; if that fails, no
    // link is tried.
    if (!m_pty.open(&error) || !m_link.create(path, m_pty.device(), &error)) {
        printError(error);
        return false;
    }
    fd = m_pty.master();
    name = m_pty.device();
    description = QStringLiteral("pseudo-terminal");
    // The device's name is what a reader needs: a run that cannot say it ends here.
    return (Output() << m_pty.device().toLocal8Bit() << '\n').flush();
}

bool TrafficLine::open(const LineSettings &settings)
{
    // Opening counts as done only once waitForOpened() agrees; a failure of either step is
    // reported from the line's own error text.
    if (!m_line.open(settings.name, settings.serial) || !m_line.waitForOpened()) {
        printError(m_line.errorString());
        return false;
    }
    fd = lineDescriptor(m_line);
    name = settings.name;
    description = RylUtils::SerialLineName(settings.name).interfaceDescription(settings.serial);
    if (fd < 0) {
        printError(QStringLiteral("cannot use %1: no descriptor").arg(name));
        return false;
    }
    return true;
}

// Gives the reader of the pseudo-terminal up to ms milliseconds to take what was written. Without
// a slave descriptor there is no queue to look at, and it returns at once.
void TrafficLine::waitUntilRead(qint64 ms, const PacedWriter &writer) const
{
    if (m_pty.slave() < 0)
        return;
    // What was just written may take a moment to show in the line's queue (the kernel passes it on
    // from a worker), so an empty queue counts only after a while.
    constexpr qint64 SETTLE_NS = 100000000;
    const qint64 begin = monotonicNs();
    int unread = 0;
    // The writer is asked on each turn, about every 10 ms, so a stop does not have to sit out the
    // full time.
    while (!writer.stopped() && monotonicNs() < begin + ms * 1000000) {
        // A queue found empty after 40 ms is looked at again; from 100 ms on it ends the wait.
        // With ms below 100 the time limit therefore comes first. A failing ioctl ends the wait
        // too, as nothing more can be learned.
        if (::ioctl(m_pty.slave(), TIOCINQ, &unread) != 0 || (unread == 0 && monotonicNs() >= begin + SETTLE_NS))
            return;
        ::usleep(10000);
    }
}

// A serial line that is not open, as after openLink(), has nothing to drain and counts as success,
// with error left untouched.
bool TrafficLine::drain(QString *error)
{
    return !m_line.isOpen() || m_line.drain(RylUtils::SerialLine::DEFAULT_DRAIN_TIMEOUT_MS, error);
}

} // namespace RylUtilsTools
