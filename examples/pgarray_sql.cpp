// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
//
// Storing and loading PgArray values through Qt SQL and PostgreSQL.
//
//   pgarray_sql [--host HOST] [--port PORT] [--user USER] [--dbname NAME]
//
// Connection parameters that are not given come from libpq's usual environment (PGHOST,
// PGPORT, PGUSER, PGDATABASE, and PGPASSWORD or ~/.pgpass for a password), so no secret is
// written on the command line or in the program. The program works in a temporary table, which
// the server drops at the end of the session.
//
// Exit status: 0 when the values read back equal those stored, 1 otherwise, 2 when the database
// cannot be reached (or Qt's QPSQL driver, Debian libqt6sql6-psql, is missing).

#include <RylUtilsCore/pgarray.h>

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QTextStream>
#include <QtSql/QSqlDatabase>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

#include <map>
#include <vector>

using IdList = RylUtils::PgArray<int, std::vector<int>>; // int4[]
using Limits = RylUtils::PgArray<long, std::map<long, long>>; // int8[][], one {key,value} row per entry

namespace {

bool exec(QSqlQuery &query, const QString &statement)
{
    if (query.exec(statement))
        return true;
    QTextStream(stderr) << "pgarray_sql: " << query.lastError().text() << '\n';
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stores PgArray values in PostgreSQL and reads them back."));
    parser.addHelpOption();
    const QCommandLineOption host(
        QStringLiteral("host"), QStringLiteral("Server host or socket directory."), QStringLiteral("HOST"));
    const QCommandLineOption port(QStringLiteral("port"), QStringLiteral("Server port."), QStringLiteral("PORT"));
    const QCommandLineOption user(QStringLiteral("user"), QStringLiteral("User name."), QStringLiteral("USER"));
    const QCommandLineOption dbname(QStringLiteral("dbname"), QStringLiteral("Database."), QStringLiteral("NAME"));
    parser.addOptions({host, port, user, dbname});
    parser.process(app);

    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        QTextStream(stderr) << "pgarray_sql: Qt's PostgreSQL driver QPSQL is not installed\n";
        return 2;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"));
    // Whatever is left empty here, libpq takes from its environment.
    db.setHostName(parser.value(host));
    db.setPort(parser.isSet(port) ? parser.value(port).toInt() : -1);
    db.setUserName(parser.value(user));
    db.setDatabaseName(parser.value(dbname));
    if (!db.open()) {
        QTextStream(stderr) << "pgarray_sql: cannot connect: " << db.lastError().text() << '\n';
        return 2;
    }

    const IdList ids(std::vector<int> {3, -1, 42, 2147483647});
    const Limits limits(std::map<long, long> {{1, 10}, {2, -20}, {5000000000, 1}});

    QSqlQuery query(db);
    if (!exec(query, QStringLiteral("CREATE TEMPORARY TABLE rylutils_example (ids int4[], limits int8[])")))
        return 2;

    // Store: the literal is bound as text and cast by the server, which checks it.
    query.prepare(QStringLiteral("INSERT INTO rylutils_example (ids, limits) VALUES (?::int4[], ?::int8[])"));
    query.addBindValue(ids.toPgString());
    query.addBindValue(limits.toPgString());
    if (!query.exec()) {
        QTextStream(stderr) << "pgarray_sql: " << query.lastError().text() << '\n';
        return 2;
    }

    // Load: ask for the text form, which is what the readers take.
    if (!exec(query, QStringLiteral("SELECT ids::text, limits::text, array_length(ids, 1) FROM rylutils_example")))
        return 2;
    if (!query.next()) {
        QTextStream(stderr) << "pgarray_sql: the row is missing\n";
        return 1;
    }
    const QString idsText = query.value(0).toString();
    const QString limitsText = query.value(1).toString();
    const std::vector<int> idsBack = IdList::fromPgString(idsText)();
    const std::map<long, long> limitsBack = Limits::fromPgString(limitsText)();

    QTextStream out(stdout);
    out << "stored  ids=" << ids.toPgString() << " limits=" << limits.toPgString() << '\n';
    out << "server  ids=" << idsText << " limits=" << limitsText << " (" << query.value(2).toInt() << " elements)\n";
    const bool same = idsBack == ids() && limitsBack == limits();
    out << "read back " << (same ? "equal" : "DIFFERENT") << '\n';
    return same ? 0 : 1;
}
