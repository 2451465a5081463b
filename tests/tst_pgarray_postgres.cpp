// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
// PgArray against a real PostgreSQL server, reached the way a Qt application reaches one: through
// Qt SQL's PostgreSQL driver. Runs inside tests/postgres/with_postgres.sh, which provides the
// server and the libpq environment (PGHOST, PGPORT, PGUSER, PGDATABASE).
//
// Both directions are checked: every literal the writer produces is accepted by the server as
// int4[]/int8[] (maps as two-dimensional arrays), equals the array the server builds itself with
// ARRAY[...] and is printed back unchanged; and the server's own text output reads back as the
// reader promises, dimension decorations and NULL elements included.
#include "pgarray_test_support.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QRandomGenerator>
#include <QtCore/QStringList>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>
#include <QtTest/QTest>

#include <cstdio>
#include <limits>
#include <map>
#include <vector>

using namespace PgArrayTestSupport;

namespace {

// main() returns this when the driver or the server setting is missing. ctest takes a code as
// skipped only if it equals the test's SKIP_RETURN_CODE property, so the number has to match the
// build configuration.
constexpr int SKIP = 77; // what ctest reports as a skipped test

// The name through which initTestCase(), queryRow() and cleanupTestCase() reach the same
// connection in Qt's registry, so that no QSqlDatabase member has to be kept alive between them.
const QString CONNECTION = QStringLiteral("pgarray");

// Says which library type a table row is about, so that one test function can cover all four. A
// new enumerator needs a case in write() and read() and a decision in isMap() and isInt(), which
// otherwise answer false for it.
enum class Form { IntSequence, LongSequence, IntMap, LongMap };

bool isMap(Form form)
{
    return form == Form::IntMap || form == Form::LongMap;
}

bool isInt(Form form)
{
    return form == Form::IntSequence || form == Form::IntMap;
}

QString write(Form form, const Values &values)
{
    switch (form) {
    case Form::IntSequence: return IntSequence(toVector<int>(values)).toPgString();
    case Form::LongSequence: return LongSequence(toVector<long>(values)).toPgString();
    case Form::IntMap: return IntMap(toMap<int>(values)).toPgString();
    case Form::LongMap: return LongMap(toMap<long>(values)).toPgString();
    }
    return {};
}

// For the map forms the result is in ascending key order, whatever the order in the text, so the
// expected lists of map rows have to be sorted by key as well.
Values read(Form form, const QString &text)
{
    switch (form) {
    case Form::IntSequence: return toValues(IntSequence::fromPgString(text)());
    case Form::LongSequence: return toValues(LongSequence::fromPgString(text)());
    case Form::IntMap: return toValues(IntMap::fromPgString(text)());
    case Form::LongMap: return toValues(LongMap::fromPgString(text)());
    }
    return {};
}

// The same values as PostgreSQL's own array constructor: ARRAY[1,2] or ARRAY[[1,10],[2,20]].
QString arrayConstructor(Form form, const Values &values)
{
    // The cast is needed for an empty list, because PostgreSQL cannot determine the element type
    // of a bare ARRAY[]. It also fixes the width: small numbers alone would otherwise make an int4
    // array in an int8 row.
    const QString type = isInt(form) ? QStringLiteral("int4[]") : QStringLiteral("int8[]");
    QString sql = QStringLiteral("ARRAY[");
    if (isMap(form)) {
        // In key order, as the map holds them.
        const Values entries = toValues(toMap<qlonglong>(values));
        for (qsizetype i = 0; i + 1 < entries.size(); i += 2)
            sql += QStringLiteral("[%1,%2],").arg(entries[i]).arg(entries[i + 1]);
    } else {
        for (const qlonglong value : values)
            sql += QString::number(value) + QLatin1Char(',');
    }
    // Without values the text still ends in '[' and there is no comma to remove; chopping
    // regardless would break the SQL.
    if (sql.endsWith(QLatin1Char(',')))
        sql.chop(1);
    return sql + QStringLiteral("]::") + type;
}

Values randomValues(QRandomGenerator &random, int count, bool int32)
{
    Values values;
    values.reserve(count);
    for (int i = 0; i < count; ++i) {
        switch (random.bounded(6)) {
        case 0: values << (int32 ? INT_MIN_ : LONG_MIN_); break;
        case 1: values << (int32 ? INT_MAX_ : LONG_MAX_); break;
        case 2: values << random.bounded(-1000, 1000); break;
        default: {
            const auto bits = static_cast<qlonglong>(random.generate64());
            // The inner cast keeps the low 32 bits with their sign, so the number fits int4 before
            // it is widened again for Values.
            values << (int32 ? static_cast<qlonglong>(static_cast<int>(bits)) : bits);
        }
        }
    }
    return values;
}

} // namespace

// Registers Form with Qt's meta-type system, which addColumn<Form>() and QFETCH need. It has to
// stand at global scope, outside the unnamed namespace, and before the first such use.
Q_DECLARE_METATYPE(Form)

class tst_PgArrayPostgres : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void serverAcceptsWhatWeWrite_data();
    void serverAcceptsWhatWeWrite();
    void readsServerOutput_data();
    void readsServerOutput();

private:
    // Runs a one-row query with the given bound values; the row's columns, or the error.
    bool queryRow(const QString &sql, const QVariantList &bound, QVariantList *row, QString *error);
};

// Fetches the first row only. On failure it fills error and leaves row as it was. The query object
// is local, so its hold on the connection ends with the call, which cleanupTestCase() depends on.
bool tst_PgArrayPostgres::queryRow(const QString &sql, const QVariantList &bound, QVariantList *row, QString *error)
{
    QSqlQuery query(QSqlDatabase::database(CONNECTION));
    bool ok = query.prepare(sql);
    for (const QVariant &value : bound)
        query.addBindValue(value);
    // The chain stops at the first step that fails: nothing is executed after a failed prepare(),
    // and no row is fetched after a failed exec(). The error read below therefore belongs to that
    // step.
    ok = ok && query.exec() && query.next();
    if (!ok) {
        *error = query.lastError().text();
        // A statement that runs but returns no rows sets no error text, and the caller's failure
        // message would be blank.
        if (error->isEmpty())
            *error = QStringLiteral("no row");
        return false;
    }
    row->clear();
    for (int i = 0; i < query.record().count(); ++i)
        row->append(query.value(i));
    return true;
}

void tst_PgArrayPostgres::initTestCase()
{
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), CONNECTION);
    db.setHostName(qEnvironmentVariable("PGHOST"));
    db.setPort(qEnvironmentVariableIntValue("PGPORT"));
    db.setUserName(qEnvironmentVariable("PGUSER"));
    db.setDatabaseName(qEnvironmentVariable("PGDATABASE"));
    // A failure in initTestCase() keeps Qt Test from running the test functions, so a server that
    // is configured but cannot be reached is reported once, as a failure and not as a skip.
    QVERIFY2(db.open(), qPrintable(db.lastError().text()));

    QVariantList row;
    QString error;
    QVERIFY2(queryRow(QStringLiteral("SELECT version()"), {}, &row, &error), qPrintable(error));
    qInfo("%s", qPrintable(row.value(0).toString()));
}

void tst_PgArrayPostgres::cleanupTestCase()
{
    // This handle is a temporary and is gone at the end of the statement. removeDatabase() must
    // find no live handle or query for the connection, or Qt warns that it is still in use.
    QSqlDatabase::database(CONNECTION).close();
    QSqlDatabase::removeDatabase(CONNECTION);
}

void tst_PgArrayPostgres::serverAcceptsWhatWeWrite_data()
{
    QTest::addColumn<Form>("form");
    QTest::addColumn<Values>("values");

    QRandomGenerator random(5432);
    QTest::newRow("int4[] empty") << Form::IntSequence << Values {};
    QTest::newRow("int4[] 0") << Form::IntSequence << Values {0};
    QTest::newRow("int4[] min") << Form::IntSequence << Values {INT_MIN_};
    QTest::newRow("int4[] max") << Form::IntSequence << Values {INT_MAX_};
    QTest::newRow("int4[] extremes") << Form::IntSequence << Values {INT_MIN_, INT_MIN_ + 1, -1, 0, 1, INT_MAX_};
    QTest::newRow("int4[] 100000 elements") << Form::IntSequence << randomValues(random, 100000, true);
    QTest::newRow("int8[] empty") << Form::LongSequence << Values {};
    QTest::newRow("int8[] min") << Form::LongSequence << Values {LONG_MIN_};
    QTest::newRow("int8[] max") << Form::LongSequence << Values {LONG_MAX_};
    QTest::newRow("int8[] extremes") << Form::LongSequence
                                     << Values {LONG_MIN_, LONG_MIN_ + 1, INT_MIN_ - 1, -1, 0, INT_MAX_ + 1, LONG_MAX_};
    QTest::newRow("int8[] 100000 elements") << Form::LongSequence << randomValues(random, 100000, false);
    QTest::newRow("int4[][] empty map") << Form::IntMap << Values {};
    QTest::newRow("int4[][] 1->10, 2->20") << Form::IntMap << Values {1, 10, 2, 20};
    QTest::newRow("int4[][] extremes") << Form::IntMap << Values {INT_MIN_, INT_MAX_, -1, 0, 0, -1, INT_MAX_, INT_MIN_};
    // 20000 values make 10000 pairs. Repeated keys, likely because the extremes are drawn so
    // often, leave fewer map entries, and the test allows for that by passing its expected values
    // through toMap() too.
    QTest::newRow("int4[][] 10000 entries") << Form::IntMap << randomValues(random, 20000, true);
    QTest::newRow("int8[][] empty map") << Form::LongMap << Values {};
    QTest::newRow("int8[][] extremes") << Form::LongMap
                                       << Values {LONG_MIN_, LONG_MAX_, INT_MIN_ - 1, INT_MAX_ + 1, 0, LONG_MIN_,
                                              LONG_MAX_, LONG_MIN_};
    QTest::newRow("int8[][] 10000 entries") << Form::LongMap << randomValues(random, 20000, false);
}

// (a) The server takes each literal we write as the array it builds itself from the same
// values, and prints it back unchanged; (b) its printout of that array reads back as our values.
void tst_PgArrayPostgres::serverAcceptsWhatWeWrite()
{
    QFETCH(Form, form);
    QFETCH(Values, values);

    const QString literal = write(form, values);
    const QString type = isInt(form) ? QStringLiteral("int4[]") : QStringLiteral("int8[]");
    // The literal is bound as a parameter and parsed by the server's array input, while the second
    // array is built from SQL text, so the two reach the same value by separate routes.
    // array_ndims() is NULL for an empty array, and coalesce() turns that into the 0 expected
    // below.
    const QString sql = QStringLiteral("WITH t(ours, theirs) AS (SELECT CAST(? AS %1), %2) "
                                       "SELECT ours = theirs, ours::text, theirs::text, "
                                       "coalesce(array_ndims(ours), 0), cardinality(ours) FROM t")
                            .arg(type, arrayConstructor(form, values));
    QVariantList row;
    QString error;
    QVERIFY2(queryRow(sql, {literal}, &row, &error), qPrintable(error));

    QVERIFY2(row[0].toBool(), "the server's array differs from the one it builds with ARRAY[...]");
    QCOMPARE(row[1].toString(), literal);
    const Values expected = isMap(form) ? toValues(toMap<qlonglong>(values)) : values;
    // cardinality() counts the elements over all dimensions, so the map 1->10, 2->20 gives 4,
    // which is also the size of the flat list of keys and values.
    QCOMPARE(row[4].toLongLong(), expected.size());
    QCOMPARE(row[3].toInt(), expected.isEmpty() ? 0 : (isMap(form) ? 2 : 1));
    QCOMPARE(read(form, row[2].toString()), expected);
}

void tst_PgArrayPostgres::readsServerOutput_data()
{
    QTest::addColumn<QString>("expression");
    QTest::addColumn<QString>("serverText");
    QTest::addColumn<Form>("form");
    QTest::addColumn<Values>("values");

    const auto row = [](const char *expression, const char *serverText, Form form, const Values &values) {
        QTest::addRow("%s as %s", expression, isMap(form) ? "map" : "sequence")
            << QString::fromLatin1(expression) << QString::fromLatin1(serverText) << form << values;
    };

    // Sequences.
    row("'{}'::int4[]", "{}", Form::IntSequence, {});
    row("'{ 1 , 2 }'::int4[]", "{1,2}", Form::IntSequence, {1, 2});
    row("'{\"3\",\"4\"}'::int4[]", "{3,4}", Form::IntSequence, {3, 4});
    row("'[0:2]={1,2,3}'::int4[]", "[0:2]={1,2,3}", Form::IntSequence, {1, 2, 3});
    // A length of 3 and a lower bound of -1 number the elements -1 to 1. The server prints the
    // bounds when a lower bound differs from 1, and the reader has to pass over them without
    // taking their digits as elements.
    row("array_fill(7, ARRAY[3], ARRAY[-1])", "[-1:1]={7,7,7}", Form::IntSequence, {7, 7, 7});
    row("ARRAY[1,NULL,3]::int4[]", "{1,NULL,3}", Form::IntSequence, {1, 3});
    row("ARRAY[NULL,NULL]::int8[]", "{NULL,NULL}", Form::LongSequence, {});
    row("ARRAY[-2147483648,2147483647]::int4[]", "{-2147483648,2147483647}", Form::IntSequence, {INT_MIN_, INT_MAX_});
    row("ARRAY[-9223372036854775808,9223372036854775807]::int8[]", "{-9223372036854775808,9223372036854775807}",
        Form::LongSequence, {LONG_MIN_, LONG_MAX_});
    row("ARRAY[2147483648,1,-2147483649]::int8[]", "{2147483648,1,-2147483649}", Form::IntSequence, {1});
    row("ARRAY[[1,2],[3,4]]::int4[]", "{{1,2},{3,4}}", Form::IntSequence, {});

    // Maps.
    row("ARRAY[[1,10],[2,20]]::int4[]", "{{1,10},{2,20}}", Form::IntMap, {1, 10, 2, 20});
    row("'{}'::int4[]", "{}", Form::IntMap, {});
    row("'[0:1][1:2]={{1,10},{2,20}}'::int4[]", "[0:1][1:2]={{1,10},{2,20}}", Form::IntMap, {1, 10, 2, 20});
    row("ARRAY[[1,NULL],[NULL,20]]::int4[]", "{{1,NULL},{NULL,20}}", Form::IntMap, {0, 20, 1, 0});
    // The server keeps all three pairs in the given order. The map reader sorts them by key and
    // keeps 20, the first value for key 2, over 99.
    row("ARRAY[[2,20],[1,10],[2,99]]::int8[]", "{{2,20},{1,10},{2,99}}", Form::LongMap, {1, 10, 2, 20});
    row("ARRAY[[1,2,3],[4,5,6]]::int4[]", "{{1,2,3},{4,5,6}}", Form::IntMap, {});
    row("ARRAY[[[1,2]]]::int4[]", "{{{1,2}}}", Form::IntMap, {0, 2});
    row("ARRAY[1,2]::int4[]", "{1,2}", Form::IntMap, {});
    row("ARRAY[[2147483648,1]]::int8[]", "{{2147483648,1}}", Form::IntMap, {0, 1});
    row("ARRAY[[2147483648,1]]::int8[]", "{{2147483648,1}}", Form::LongMap, {INT_MAX_ + 1, 1});
    row("ARRAY[[-9223372036854775808,9223372036854775807]]::int8[]", "{{-9223372036854775808,9223372036854775807}}",
        Form::LongMap, {LONG_MIN_, LONG_MAX_});
}

// The server's own text output, as our readers see it.
void tst_PgArrayPostgres::readsServerOutput()
{
    QFETCH(QString, expression);
    QFETCH(QString, serverText);
    QFETCH(Form, form);
    QFETCH(Values, values);

    QVariantList row;
    QString error;
    QVERIFY2(queryRow(QStringLiteral("SELECT (%1)::text").arg(expression), {}, &row, &error), qPrintable(error));
    // The server's text is checked before the reader's result, so a different output format shows
    // up as such and not as a reading mistake.
    QCOMPARE(row[0].toString(), serverText);
    QCOMPARE(read(form, row[0].toString()), values);
}

int main(int argc, char *argv[])
{
    // The application object has to come first, because Qt's search for the SQL driver plugin uses
    // its library paths.
    QCoreApplication app(argc, argv);
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        std::puts("SKIPPED: Qt's PostgreSQL driver QPSQL is not installed (Debian package libqt6sql6-psql)");
        return SKIP;
    }
    // Tested before any test function runs, so that a run without a server ends as skipped, where
    // initTestCase() would make it fail.
    if (qEnvironmentVariableIsEmpty("PGHOST")) {
        std::puts("SKIPPED: no server given; run this test through tests/postgres/with_postgres.sh");
        return SKIP;
    }
    tst_PgArrayPostgres test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pgarray_postgres.moc"
