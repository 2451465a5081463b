// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include "pgarray_reference.h"
#include "pgarray_test_support.h"
#include "test_rounds.h"

#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>

#include <limits>
#include <map>
#include <type_traits>
#include <vector>

// Checks that integer sequences and integer-to-integer maps, in int and long width, are written to
// and read from brace-delimited array literals correctly. Fixed tables give a literal with the
// values expected on each side, as flat lists in which a map alternates key and value. Further
// tests generate containers and texts from seeded random numbers and compare the results with a
// separate reference implementation. The comparison helpers are templates over the int and the
// long form, so one table row serves both widths. Hand-picked awkward pieces feed both the
// per-piece conversion test and the random text tests.
static_assert(sizeof(long) == 8, "the long forms are 64-bit");
static_assert(std::is_same_v<IntSequence::Type, int> && std::is_same_v<LongMap::Type, long>);
// The ordered map matters to the tables below: expected literals and expected entries are listed
// by ascending key.
static_assert(std::is_same_v<IntMap::ContainerType, std::map<int, int>>);
// Being explicit, the constructor has to be named at each use, which is why the helpers write
// IntForm(...) around a container.
static_assert(!std::is_convertible_v<std::vector<int>, IntSequence>, "the container constructor is explicit");
static_assert(std::is_nothrow_default_constructible_v<IntSequence>);
static_assert(std::is_nothrow_move_constructible_v<LongSequence>);

using namespace PgArrayTestSupport;

namespace {

// A row name: characters outside printable ASCII as '?'.
QString printable(QString text)
{
    // The parameter is taken by value, so the characters are replaced in a local copy and the
    // caller's text stays as it was.
    for (QChar &c : text) {
        // Works on UTF-16 code units, tab and newline included, so different texts can end up with
        // the same printable form: a no-break space before 1 and a line separator before 1 both
        // give "?1".
        if (c.unicode() < 0x20 || c.unicode() > 0x7e)
            c = QLatin1Char('?');
    }
    return text;
}

// The readers' tables: a literal, and what the int and the long form read from it; their rows
// are named after the literal.
void addReadColumns()
{
    // The names and types here must match the QFETCH calls of the reading tests, and the order
    // must match the values streamed in row().
    QTest::addColumn<QString>("literal");
    QTest::addColumn<Values>("asInt");
    QTest::addColumn<Values>("asLong");
}

void row(const QString &literal, const Values &asInt, const Values &asLong)
{
    // The temporary byte array behind qPrintable lives until the end of the full expression, long
    // enough for newRow to take the name.
    QTest::newRow(qPrintable(printable(literal))) << literal << asInt << asLong;
}

// A row where both forms read the same.
void both(const QString &literal, const Values &values)
{
    row(literal, values, values);
}

// Looks at a map's keys and values alike, since both sit in the same flat list. One value out of
// int range drops the int check for the whole row, and an empty list counts as fitting.
bool fitsInt(const Values &values)
{
    return std::all_of(
        values.cbegin(), values.cend(), [](qlonglong value) { return value >= INT_MIN_ && value <= INT_MAX_; });
}

// The long form, and the int form where the values fit, of one kind of container write
// @p literal for @p values.
template<typename IntForm, typename LongForm>
void compareWritten(const Values &values, const QString &literal)
{
    // A failing QCOMPARE returns from this helper, not from the test slot that called it. The
    // slots call it as their last statement, so nothing runs on after a failure.
    QCOMPARE(LongForm(toContainer<LongForm>(values)).toPgString(), literal);
    if (fitsInt(values))
        QCOMPARE(IntForm(toContainer<IntForm>(values)).toPgString(), literal);
}

// The int and the long form of one kind of container read @p asInt and @p asLong from @p literal.
template<typename IntForm, typename LongForm>
void compareRead(const QString &literal, const Values &asInt, const Values &asLong)
{
    // The values pass through toValues, so both widths are compared as the same list type, and a
    // map appears as key, value, key, value in key order.
    QCOMPARE(toValues(IntForm::fromPgString(literal)()), asInt);
    QCOMPARE(toValues(LongForm::fromPgString(literal)()), asLong);
}

namespace reference = RylUtilsTesting::pgarrayReference;

// The PgArray @p Form writes @p data as the reference does and reads it back.
template<typename Form>
void compareRoundTrip(const typename Form::ContainerType &data)
{
    const QString text = Form(data).toPgString();
    // The text is checked against the reference before it is read back. A round trip alone would
    // also pass if writer and reader shared the same mistake.
    QCOMPARE(text, reference::write(data));
    QCOMPARE(Form::fromPgString(text)(), data);
}

// A value with every width and sign, the extremes of both widths and their neighbours often.
template<typename T>
T randomValue(QRandomGenerator &random)
{
    constexpr T MIN = std::numeric_limits<T>::min();
    constexpr T MAX = std::numeric_limits<T>::max();
    // Five of the eight outcomes have a case of their own; 5, 6 and 7 fall to the default, so
    // three draws in eight give random bits.
    switch (random.bounded(8)) {
    case 0: return MIN;
    case 1: return MAX;
    // Yields MIN to MIN + 2, and the next case MAX - 2 to MAX. Stepping inwards from the extremes
    // keeps the arithmetic from overflowing.
    case 2: return static_cast<T>(MIN + static_cast<T>(random.bounded(3)));
    case 3: return static_cast<T>(MAX - static_cast<T>(random.bounded(3)));
    // The upper bound is exclusive, so this gives -20 to 19.
    case 4: return static_cast<T>(random.bounded(-20, 20));
    default: {
        // Random bits, then a random number of them kept: every decimal length occurs.
        const auto bits = static_cast<T>(random.generate64());
        // For int this is 1 to 31, so the shift below is 31 down to 1 and never reaches the full
        // width, which would be undefined.
        const int keep = random.bounded(1, static_cast<int>(sizeof(T) * 8));
        // The value is signed, so the shift copies the sign bit down and negatives stay negative.
        // With int and keep = 4 the shift is 28 and the result lies in -8 to 7; with keep = 1 it
        // is 0 or -1.
        return static_cast<T>(bits >> (sizeof(T) * 8 - static_cast<unsigned>(keep)));
    }
    }
}

// Pieces that probe the element conversion: signs, white space of every kind, non-ASCII
// digits, leading zeros, and every boundary of both widths.
const QStringList &adversarialPieces()
{
    // Built once, on the first call, and then shared by reference. The random tests pick pieces by
    // index, so adding, removing or reordering entries changes the texts that their fixed seeds
    // produce.
    static const QStringList pieces = [] {
        QStringList list = {
            QString(),
            QStringLiteral("-"),
            QStringLiteral("+"),
            QStringLiteral("0"),
            QStringLiteral("-0"),
            QStringLiteral("+0"),
            QStringLiteral("00"),
            QStringLiteral("007"),
            QStringLiteral("-007"),
            QStringLiteral("+12"),
            QStringLiteral("--1"),
            QStringLiteral("+-1"),
            QStringLiteral("-+1"),
            QStringLiteral("1-"),
            QStringLiteral("- 1"),
            QStringLiteral(" 1"),
            QStringLiteral("1 "),
            QStringLiteral("\t1\n"),
            QStringLiteral("\r\v\f1"),
            QStringLiteral("1 2"),
            QStringLiteral(" "),
            QStringLiteral("1:"),
            QStringLiteral("/1"),
            QStringLiteral("12:4"),
            QStringLiteral("9/"),
            QStringLiteral("1e3"),
            QStringLiteral("1.0"),
            QStringLiteral("1."),
            QStringLiteral("0x10"),
            QStringLiteral("0X1F"),
            QStringLiteral("1_000"),
            QStringLiteral("x"),
            QStringLiteral("NULL"),
            QStringLiteral("\"1\""),
            QStringLiteral("\\1"),
            QStringLiteral("1\\"),
            QStringLiteral("٣"),
            QStringLiteral("１"),
            QStringLiteral("1٣"),
            QStringLiteral("\u00a01"),
            QStringLiteral("1\u00a0"),
            QStringLiteral("\u30001"),
            QStringLiteral("\u20281"),
            QStringLiteral("\u00851"),
            QStringLiteral("\u200b1"),
            QStringLiteral("\ufeff1"),
            QStringLiteral("\u22121"),
            QString(QChar(u'1')) + QChar(u'\0'),
            QString(QChar(u'\0')),
            QString(QChar(0xd800)),
            QStringLiteral("0000000000000000000000000000001"),
            QStringLiteral("-0000000000000000000000000001"),
            QStringLiteral("99999999999999999999999999"),
            QStringLiteral("1000000000"),
            QStringLiteral("9999999999"),
            QStringLiteral("-9999999999"),
            QStringLiteral("1000000000000000000"),
            QStringLiteral("9999999999999999999"),
            QStringLiteral("-9999999999999999999"),
            QStringLiteral("18446744073709551615"),
            QStringLiteral("18446744073709551616"),
        };
        // Each boundary gives three numbers, and each number is added bare, with a leading zero,
        // with a plus sign and with a space on both sides.
        for (const qlonglong boundary : {INT_MIN_, INT_MAX_, LONG_MIN_, LONG_MAX_}) {
            for (const int delta : {-1, 0, 1}) {
                // The neighbours of the 64-bit extremes are written out by hand.
                QString text;
                // Adding the delta here would overflow the signed 64-bit type, which is undefined,
                // and the results do not fit it anyway.
                if (boundary == LONG_MAX_ && delta == 1)
                    text = QStringLiteral("9223372036854775808");
                else if (boundary == LONG_MIN_ && delta == -1)
                    text = QStringLiteral("-9223372036854775809");
                else
                    text = QString::number(boundary + delta);
                // For a negative number the prefixes land before the minus sign, giving malformed
                // pieces such as "0-2147483648" and "+-2147483648".
                list << text << (QLatin1Char('0') + text) << (QLatin1Char('+') + text)
                     << (QLatin1Char(' ') + text + QLatin1Char(' '));
                // Puts the zero after the sign instead: "-2147483648" becomes "-02147483648", a
                // valid number with one more digit.
                if (text.startsWith(QLatin1Char('-')))
                    list << (QStringLiteral("-0") + text.mid(1));
            }
        }
        return list;
    }();
    return pieces;
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot with the _data suffix first to fill the
// table for the slot of the same name. The slots without such a partner run once and make their
// own input.
class tst_PgArray : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void writesSequence_data();
    void writesSequence();
    void readsSequence_data();
    void readsSequence();
    void writesMap_data();
    void writesMap();
    void readsMap_data();
    void readsMap();
    void isAPlainValue();
    void randomContainersRoundTrip();
    void readersMatchQtConversion_data();
    void readersMatchQtConversion();
    void randomTextsReadLikeReference();
    void longRandomTextsReadLikeReference();
};

void tst_PgArray::writesSequence_data()
{
    QTest::addColumn<Values>("values");
    QTest::addColumn<QString>("literal");

    QTest::newRow("empty") << Values {} << QStringLiteral("{}");
    QTest::newRow("7") << Values {7} << QStringLiteral("{7}");
    QTest::newRow("0") << Values {0} << QStringLiteral("{0}");
    QTest::newRow("3,-1,42") << Values {3, -1, 42} << QStringLiteral("{3,-1,42}");
    QTest::newRow("int extremes") << Values {INT_MIN_, INT_MAX_, -1, 0, 1}
                                  << QStringLiteral("{-2147483648,2147483647,-1,0,1}");
    QTest::newRow("powers of ten") << Values {9, 10, 99, 100, 999999999, 1000000000, -10, -1000000000}
                                   << QStringLiteral("{9,10,99,100,999999999,1000000000,-10,-1000000000}");
    // The last two values lie one step outside the int range, so this row is compared for the long
    // form alone.
    QTest::newRow("long extremes") << Values {LONG_MIN_, LONG_MAX_, INT_MAX_ + 1,
        INT_MIN_ - 1} << QStringLiteral("{-9223372036854775808,9223372036854775807,2147483648,-2147483649}");
    QTest::newRow("duplicates keep their order") << Values {2, 1, 2, 1} << QStringLiteral("{2,1,2,1}");

    // Every decimal length, at both ends: 10^k - 1 and 10^k, positive and negative.
    Values lengths;
    // Dividing the limit by ten guarantees that the multiplication cannot overflow. The first pass
    // adds 0, 1, 0, -1 and the last uses 10^17; the next power, 10^18, still fits and ends the
    // loop. Numbers of 19 digits come from the extremes appended below.
    for (qlonglong power = 1; power <= LONG_MAX_ / 10; power *= 10)
        lengths << power - 1 << power << 1 - power << -power;
    lengths << LONG_MAX_ << LONG_MIN_ << LONG_MIN_ + 1;
    // The expected text is computed by the reference, unlike the hand-written literals of the
    // other rows.
    QTest::newRow("every decimal length") << lengths << reference::write(toVector<long>(lengths));
}

void tst_PgArray::writesSequence()
{
    QFETCH(Values, values);
    QFETCH(QString, literal);
    compareWritten<IntSequence, LongSequence>(values, literal);
}

// In a sequence an element that cannot be converted is left out, and its neighbours are kept. The
// map reader's table expects 0 in that position instead.
void tst_PgArray::readsSequence_data()
{
    addReadColumns();

    both(QStringLiteral("{3,-1,42}"), {3, -1, 42});
    both(QStringLiteral("{}"), {});
    // A null string reads as an empty container, just like "{}".
    both(QString(), {});
    both(QStringLiteral("{,,}"), {});
    both(QStringLiteral("{1,,2}"), {1, 2});
    both(QStringLiteral("{,1,2,}"), {1, 2});
    both(QStringLiteral("{1,x,3}"), {1, 3});
    both(QStringLiteral("{1,NULL,3}"), {1, 3});
    both(QStringLiteral("{1,\"2\",3}"), {1, 3});
    both(QStringLiteral("{1,\\2,3}"), {1, 3});
    both(QStringLiteral("{1, 2}"), {1, 2});
    both(QStringLiteral("{ 1 ,\t2\n, 3 }"), {1, 2, 3});
    both(QStringLiteral("{1, ,2}"), {1, 2});
    both(QStringLiteral("{+5,-0,007}"), {5, 0, 7});
    // Missing braces are tolerated on the left or on both sides, while an opening brace without a
    // closing one, two rows down, gives an empty result.
    both(QStringLiteral("1,2,3"), {1, 2, 3});
    both(QStringLiteral("1,2,3}"), {1, 2, 3});
    both(QStringLiteral("{1,2,3"), {});
    both(QStringLiteral("}1,2{"), {});
    both(QStringLiteral("}{"), {});
    both(QStringLiteral("abc{4,5}def"), {4, 5});
    // A bounds prefix, as PostgreSQL puts before arrays with unusual lower bounds, is skipped
    // together with any other text before the opening brace.
    both(QStringLiteral("[1:2]={4,5}"), {4, 5});
    both(QStringLiteral("[0:2]={1,NULL,3}"), {1, 3});
    // Nested arrays are not flattened: a sequence reader finds no usable element here.
    both(QStringLiteral("{{1,2},{3,4}}"), {});
    both(QStringLiteral("{1}{2}"), {});
    both(QStringLiteral("{1;2}"), {});
    both(QStringLiteral("{0x10}"), {});
    both(QStringLiteral("{1e3,1.0}"), {});
    both(QStringLiteral("{2147483647,-2147483648}"), {INT_MAX_, INT_MIN_});
    // 2147483648 is one more than an int can hold, so the int form drops that element and keeps 1
    // and 2, while the long form reads all three.
    row(QStringLiteral("{1,2147483648,2}"), {1, 2}, {1, INT_MAX_ + 1, 2});
    row(QStringLiteral("{1,-2147483649,2}"), {1, 2}, {1, INT_MIN_ - 1, 2});
    row(QStringLiteral("{9223372036854775807,-9223372036854775808}"), {}, {LONG_MAX_, LONG_MIN_});
    both(QStringLiteral("{9223372036854775808,-9223372036854775809}"), {});
    both(QStringLiteral("{99999999999999999999999,1}"), {1});
}

void tst_PgArray::readsSequence()
{
    QFETCH(QString, literal);
    QFETCH(Values, asInt);
    QFETCH(Values, asLong);
    compareRead<IntSequence, LongSequence>(literal, asInt, asLong);
}

void tst_PgArray::writesMap_data()
{
    QTest::addColumn<Values>("entries");
    QTest::addColumn<QString>("literal");

    QTest::newRow("empty") << Values {} << QStringLiteral("{}");
    QTest::newRow("1->10, 2->20") << Values {1, 10, 2, 20} << QStringLiteral("{{1,10},{2,20}}");
    // The entries go in as 1 then -2 but are written by ascending key, so -2 comes first.
    QTest::newRow("ascending keys") << Values {1, 10, -2, 20} << QStringLiteral("{{-2,20},{1,10}}");
    QTest::newRow("int extremes") << Values {INT_MAX_, INT_MIN_, INT_MIN_, INT_MAX_, 0, 0}
                                  << QStringLiteral("{{-2147483648,2147483647},{0,0},{2147483647,-2147483648}}");
    QTest::newRow("long extremes") << Values {LONG_MAX_, LONG_MIN_, LONG_MIN_, LONG_MAX_}
                                   << QStringLiteral("{{-9223372036854775808,9223372036854775807},"
                                                     "{9223372036854775807,-9223372036854775808}}");
}

void tst_PgArray::writesMap()
{
    QFETCH(Values, entries);
    QFETCH(QString, literal);
    compareWritten<IntMap, LongMap>(entries, literal);
}

// Expected entries are listed in key order, whatever their order in the literal, because they are
// compared with the flattened ordered map.
void tst_PgArray::readsMap_data()
{
    addReadColumns();

    both(QStringLiteral("{{1,10},{2,20}}"), {1, 10, 2, 20});
    both(QStringLiteral("{}"), {});
    both(QString(), {});
    both(QStringLiteral("{ { 1 , 10 } , { 2 , 20 } }"), {1, 10, 2, 20});
    both(QStringLiteral("{{\t1\n,+10}}"), {1, 10});
    // Empty pieces are skipped before the elements of an entry are counted, so this is still a
    // pair.
    both(QStringLiteral("{{1,,10}}"), {1, 10});
    both(QStringLiteral("{{,1,10,}}"), {1, 10});
    // When a key repeats, the first entry wins and 99 is discarded.
    both(QStringLiteral("{{1,10},{1,99}}"), {1, 10});
    both(QStringLiteral("{{2,20},{1,10}}"), {1, 10, 2, 20});
    // An entry that does not have exactly two elements ends the reading. What came before is kept,
    // and {3,30} is not reached.
    both(QStringLiteral("{{1,10},{2},{3,30}}"), {1, 10});
    both(QStringLiteral("{{1,10},{},{3,30}}"), {1, 10});
    both(QStringLiteral("{{1,10,5},{2,20}}"), {});
    both(QStringLiteral("{{x,10}}"), {0, 10});
    both(QStringLiteral("{{1,y}}"), {1, 0});
    // A blank is a piece, unlike an empty one: it counts as the key and, not being a number,
    // becomes 0.
    both(QStringLiteral("{{ ,10}}"), {0, 10});
    // The first entry gives 1->0 and the second 0->2, listed here by key.
    both(QStringLiteral("{{1,NULL},{NULL,2}}"), {0, 2, 1, 0});
    both(QStringLiteral("{{1,10}x{2,20}}"), {1, 10, 2, 20});
    both(QStringLiteral("{{1,10}{2,20}}"), {1, 10, 2, 20});
    both(QStringLiteral("{{1,10}"), {});
    both(QStringLiteral("{{1,10},{2,20"), {});
    both(QStringLiteral("{{{1,2}}}"), {0, 2});
    both(QStringLiteral("{1,2}"), {});
    both(QStringLiteral("{1,2},{3,4}"), {});
    both(QStringLiteral("[0:1][1:2]={{1,10},{2,20}}"), {1, 10, 2, 20});
    both(QStringLiteral("{{1,10}}}{"), {1, 10});
    // For int, the key 2147483648 and the value -2147483649 both turn into 0. For long both are
    // kept, and key 2 sorts before 2147483648, so the expected entries swap places.
    row(QStringLiteral("{{2147483648,1},{2,-2147483649}}"), {0, 1, 2, 0}, {2, INT_MIN_ - 1, INT_MAX_ + 1, 1});
    row(QStringLiteral("{{-9223372036854775808,9223372036854775807}}"), {0, 0}, {LONG_MIN_, LONG_MAX_});
    both(QStringLiteral("{{9223372036854775808,1}}"), {0, 1});
}

void tst_PgArray::readsMap()
{
    QFETCH(QString, literal);
    QFETCH(Values, asInt);
    QFETCH(Values, asLong);
    compareRead<IntMap, LongMap>(literal, asInt, asLong);
}

// Covers value semantics: a default-constructed array is empty, and changing a source, a copy or a
// returned container leaves the array untouched.
void tst_PgArray::isAPlainValue()
{
    QVERIFY(IntSequence()().empty());
    QVERIFY(LongMap()().empty());

    std::vector<int> data {1, 2};
    const IntSequence array(data);
    data.push_back(3); // the array holds its own copy
    QCOMPARE(array().size(), std::size_t {2});

    IntSequence copy = array;
    std::vector<int> values = copy();
    values.clear(); // operator() hands out a copy
    QCOMPARE(copy(), array());
    copy = IntSequence(std::vector<int> {9});
    // The extra parentheses are needed because the preprocessor would otherwise split the macro
    // argument at the comma inside the braces.
    QCOMPARE(array(), (std::vector<int> {1, 2}));
    QCOMPARE(copy.toPgString(), QStringLiteral("{9}"));
}

void tst_PgArray::randomContainersRoundTrip()
{
    // A fixed seed repeats the same sequence of draws on each run, so a failure can be reproduced.
    QRandomGenerator random(20240601);
    for (int round = 0; round < RylUtilsTesting::rounds(400); ++round) {
        // The first round uses 100000 elements. After that every fourth round draws up to 1999 and
        // the others up to 19, and 0 is possible, so empty containers occur too.
        const int size = round == 0 ? 100000 : static_cast<int>(random.bounded(round % 4 == 0 ? 2000 : 20));

        std::vector<int> ints;
        std::vector<long> longs;
        std::map<int, int> intMap;
        std::map<long, long> longMap;
        for (int i = 0; i < size; ++i) {
            ints.push_back(randomValue<int>(random));
            longs.push_back(randomValue<long>(random));
            // A key drawn twice keeps its first value, so the maps may hold fewer than size
            // entries.
            intMap.emplace(randomValue<int>(random), randomValue<int>(random));
            longMap.emplace(randomValue<long>(random), randomValue<long>(random));
        }

        compareRoundTrip<IntSequence>(ints);
        compareRoundTrip<LongSequence>(longs);
        compareRoundTrip<IntMap>(intMap);
        compareRoundTrip<LongMap>(longMap);
        // A failed comparison leaves compareRoundTrip but not this loop, so without this check the
        // remaining rounds would go on after a failure.
        if (QTest::currentTestFailed())
            return;
    }
}

void tst_PgArray::readersMatchQtConversion_data()
{
    QTest::addColumn<QString>("piece");
    int index = 0;
    for (const QString &piece : adversarialPieces()) {
        // The running index keeps row names distinct where several pieces have the same printable
        // form.
        QTest::addRow("%d: '%s'", index++, qPrintable(printable(piece))) << piece;
    }
}

// Every element, in either reader and either width, converts exactly as QString::toInt or
// QString::toLongLong in base 10 would convert it.
void tst_PgArray::readersMatchQtConversion()
{
    QFETCH(QString, piece);

    const QString sequence = QLatin1Char('{') + piece + QLatin1Char('}');
    QCOMPARE(toValues(IntSequence::fromPgString(sequence)()), toValues(reference::readSequence<int>(sequence)));
    QCOMPARE(toValues(LongSequence::fromPgString(sequence)()), toValues(reference::readSequence<long>(sequence)));

    // Places the piece once as a key and once as a value. "+12" gives {{+12,5},{6,+12}}, expected
    // as 12->5 and 6->12. The empty piece leaves both entries with a single element.
    const QString map = QStringLiteral("{{") + piece + QStringLiteral(",5},{6,") + piece + QStringLiteral("}}");
    QCOMPARE(toValues(IntMap::fromPgString(map)()), toValues(reference::readMap<int>(map)));
    QCOMPARE(toValues(LongMap::fromPgString(map)()), toValues(reference::readMap<long>(map)));
}

// Random texts built from the characters that matter to the readers and from awkward pieces.
void tst_PgArray::randomTextsReadLikeReference()
{
    // A copy, so that the tokens appended below do not change the shared list.
    QStringList tokens = adversarialPieces();
    // Repeated tokens are weights: a comma is drawn three times as often as a single awkward
    // piece, and each brace twice as often.
    tokens << QStringLiteral("{") << QStringLiteral("{") << QStringLiteral("}") << QStringLiteral("}")
           << QStringLiteral(",") << QStringLiteral(",") << QStringLiteral(",") << QStringLiteral("12")
           << QStringLiteral("-3") << QStringLiteral("[1:2]=");

    QRandomGenerator random(77);
    for (int round = 0; round < RylUtilsTesting::rounds(20000); ++round) {
        QString text;
        const int count = static_cast<int>(random.bounded(16));
        for (int i = 0; i < count; ++i)
            text += tokens.at(static_cast<qsizetype>(random.bounded(static_cast<quint32>(tokens.size()))));

        // The containers are compared directly rather than with QCOMPARE so that the failure
        // message can show the text that was read differently.
        if (IntSequence::fromPgString(text)() != reference::readSequence<int>(text)
            || LongSequence::fromPgString(text)() != reference::readSequence<long>(text)
            || IntMap::fromPgString(text)() != reference::readMap<int>(text)
            || LongMap::fromPgString(text)() != reference::readMap<long>(text)) {
            QFAIL(qPrintable(QStringLiteral("reads differently from the reference: \"%1\"").arg(text)));
        }
    }
}

// Long texts in which plain numbers, separators and awkward pieces follow one another at every
// position: the one-dimensional reader counts the pieces first and reads plain numbers as it
// scans, handing everything else to the element conversion.
void tst_PgArray::longRandomTextsReadLikeReference()
{
    const QStringList &awkward = adversarialPieces();
    QRandomGenerator random(78);
    for (int round = 0; round < RylUtilsTesting::rounds(3000); ++round) {
        // The opening brace is left out in one text of four, and the closing one below
        // independently also in one of four.
        QString text = random.bounded(4) == 0 ? QString() : QStringLiteral("{");
        const int count = static_cast<int>(random.bounded(1, 80));
        for (int i = 0; i < count; ++i) {
            // One draw in six adds an awkward piece, one adds a run of one to three commas, and
            // the other four add a plain number. These are drawn as long, so many exceed the int
            // range and exercise the overflow path of the int reader.
            switch (random.bounded(6)) {
            case 0:
                text += awkward.at(static_cast<qsizetype>(random.bounded(static_cast<quint32>(awkward.size()))));
                break;
            case 1: text += QString(static_cast<qsizetype>(random.bounded(1, 4)), QLatin1Char(',')); break;
            default: text += QString::number(randomValue<long>(random)); break;
            }
            // One time in three no comma follows, so neighbouring pieces run together: 12 followed
            // by -3 becomes the single piece "12-3".
            if (random.bounded(3) != 0)
                text += QLatin1Char(',');
        }
        if (random.bounded(4) != 0)
            text += QLatin1Char('}');

        if (IntSequence::fromPgString(text)() != reference::readSequence<int>(text)
            || LongSequence::fromPgString(text)() != reference::readSequence<long>(text)) {
            QFAIL(qPrintable(QStringLiteral("reads differently from the reference: \"%1\"").arg(text)));
        }
    }
}

// Generates a main function that runs the tests without a GUI application, so no display is
// needed. The moc output is included below because the Q_OBJECT class is defined in a source file
// rather than a header.
QTEST_GUILESS_MAIN(tst_PgArray)

#include "tst_pgarray.moc"
