// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/scoped_connection.h>

#include <QtTest/QTest>

#include <optional>
#include <type_traits>

using RylUtils::IConnection;
using RylUtils::ScopedConnection;

namespace {

// Records every call the guard makes, in order, and whether it was deleted.
class RecordingConnection : public IConnection
{
public:
    explicit RecordingConnection(bool *deleted = nullptr)
        : m_deleted(deleted)
    {
    }
    // Reports the deletion through the caller's flag, which must outlive this object. With the
    // default null pointer nothing is written, so tests that only compare calls need no flag.
    ~RecordingConnection() override
    {
        if (m_deleted)
            *m_deleted = true;
    }

    // Stores the type as its decimal value, so combined flags stay distinct: Qt::QueuedConnection
    // | Qt::UniqueConnection is 2 | 128 and is logged as "connect:130".
    void connect(Qt::ConnectionType type) override { calls.append(QByteArray("connect:") + QByteArray::number(type)); }
    void disconnect() override { calls.append(QByteArray("disconnect")); }

    QByteArrayList calls;

private:
    bool *m_deleted;
};

// Builds the entry that RecordingConnection::connect() logs for the same type. The two formats
// must stay equal, or the comparisons with calls fail.
QByteArray connectCall(Qt::ConnectionType type)
{
    return QByteArray("connect:") + QByteArray::number(type);
}

// A real use: keeps a signal connected for the guard's lifetime.
class SignalConnection : public IConnection
{
public:
    SignalConnection(QObject *sender, int *counter)
        : m_sender(sender)
        , m_counter(counter)
    {
    }
    void connect(Qt::ConnectionType type) override
    {
        // The sender is also the context object, so the connection ends with it. The lambda
        // captures this and writes through m_counter: both must outlive the connection.
        m_handle = QObject::connect(
            m_sender, &QObject::objectNameChanged, m_sender, [this] { ++*m_counter; }, type);
    }
    void disconnect() override { QObject::disconnect(m_handle); }

private:
    QObject *m_sender;
    int *m_counter;
    // A connection to a lambda can only be broken selectively through this handle, so connect()
    // has to keep it for disconnect().
    QMetaObject::Connection m_handle;
};

} // namespace

class TestScopedConnection : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void notCopyableNorMovable();
    void connectsForItsLifetime_data();
    void connectsForItsLifetime();
    void reusedAndShared();
    void keepsSignalConnectedForItsScope();
    void nullConnectionWithoutAssertions();
};

void TestScopedConnection::notCopyableNorMovable()
{
    // These checks run at compile time: a violation stops the build instead of failing the test. A
    // copied guard would disconnect the same connection twice.
    static_assert(!std::is_copy_constructible_v<ScopedConnection>);
    static_assert(!std::is_copy_assignable_v<ScopedConnection>);
    static_assert(!std::is_move_constructible_v<ScopedConnection>);
    static_assert(!std::is_move_assignable_v<ScopedConnection>);
    // Convertible means implicitly: a plain pointer passed where a guard is expected must not
    // quietly create one.
    static_assert(!std::is_convertible_v<IConnection *, ScopedConnection>);
    static_assert(std::has_virtual_destructor_v<IConnection>);
    static_assert(std::is_abstract_v<IConnection>);
}

void TestScopedConnection::connectsForItsLifetime_data()
{
    QTest::addColumn<Qt::ConnectionType>("type");
    QTest::newRow("AutoConnection") << Qt::AutoConnection;
    QTest::newRow("DirectConnection") << Qt::DirectConnection;
    QTest::newRow("QueuedConnection") << Qt::QueuedConnection;
    QTest::newRow("BlockingQueuedConnection") << Qt::BlockingQueuedConnection;
    QTest::newRow("UniqueConnection") << Qt::UniqueConnection;
    // Joining two enumerators gives an int, and a row's value must have exactly the column's type,
    // hence the cast back.
    QTest::newRow("Queued|Unique") << static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::UniqueConnection);
    QTest::newRow("Direct|SingleShot") << static_cast<Qt::ConnectionType>(
        Qt::DirectConnection | Qt::SingleShotConnection);
}

void TestScopedConnection::connectsForItsLifetime()
{
    QFETCH(Qt::ConnectionType, type);
    bool deleted = false;
    // Lives on the stack and outlasts the guard, so the flag can show after the inner scope that
    // the guard did not take ownership.
    RecordingConnection connection(&deleted);
    {
        const ScopedConnection guard(&connection, type);
        QCOMPARE(connection.calls, QByteArrayList {connectCall(type)}); // before the constructor returns
    }
    QCOMPARE(connection.calls, (QByteArrayList {connectCall(type), "disconnect"}));
    QVERIFY(!deleted);
}

void TestScopedConnection::reusedAndShared()
{
    RecordingConnection connection;
    {
        const ScopedConnection first(&connection, Qt::DirectConnection);
    }
    {
        const ScopedConnection again(&connection, Qt::QueuedConnection);
        // Destroyed before again, in reverse order of construction. Both log the same
        // "disconnect", so the list proves one call per guard but not whose came first.
        const ScopedConnection second(&connection, Qt::AutoConnection);
    }
    QCOMPARE(connection.calls,
        (QByteArrayList {connectCall(Qt::DirectConnection), "disconnect", connectCall(Qt::QueuedConnection),
            connectCall(Qt::AutoConnection), "disconnect", "disconnect"}));
}

void TestScopedConnection::keepsSignalConnectedForItsScope()
{
    QObject sender;
    int received = 0;
    SignalConnection connection(&sender, &received);
    {
        // A direct connection runs the lambda inside setObjectName(), so the counter can be
        // checked without an event loop. The names must differ, because objectNameChanged is only
        // emitted on a change.
        const ScopedConnection guard(&connection, Qt::DirectConnection);
        sender.setObjectName(QStringLiteral("a"));
        QCOMPARE(received, 1);
    }
    sender.setObjectName(QStringLiteral("b"));
    QCOMPARE(received, 1);
}

void TestScopedConnection::nullConnectionWithoutAssertions()
{
#ifdef QT_NO_DEBUG
    // Without assertions the check is absent; a null connection is simply never called.
    std::optional<ScopedConnection> guard;
    // emplace() builds the guard in place, which a type that can be neither copied nor moved
    // needs; reset() then runs its destructor at a known point.
    guard.emplace(nullptr, Qt::AutoConnection);
    guard.reset();
#else
    QSKIP("With assertions compiled in, a null connection fails Q_ASSERT(connection).");
#endif
}

QTEST_GUILESS_MAIN(TestScopedConnection)
#include "tst_scoped_connection.moc"
