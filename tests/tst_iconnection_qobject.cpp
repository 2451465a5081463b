// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// IConnection implemented by a QObject subclass: its connect()/disconnect() hide QObject's, and
// the two forms documented in scoped_connection.h compile and work.

#include <RylUtilsCore/scoped_connection.h>

#include <QtCore/QObject>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

namespace Fixtures {

class Sender : public QObject
{
    Q_OBJECT

Q_SIGNALS:
    void ping();
};

// Form 1: Qt's static functions called qualified.
class QualifiedCounter : public QObject, public RylUtils::IConnection
{
    Q_OBJECT

public:
    explicit QualifiedCounter(Sender *sender)
        : m_sender(sender)
    {
    }
    void connect(Qt::ConnectionType type) override
    {
        m_handle = QObject::connect(m_sender, &Sender::ping, this, &QualifiedCounter::count, type);
    }
    void disconnect() override { QObject::disconnect(m_handle); }

    int pings = 0;

private:
    void count() { ++pings; }

    Sender *m_sender;
    QMetaObject::Connection m_handle;
};

// Form 2: QObject's overloads brought back beside the overrides, then called unqualified.
class UsingCounter : public QObject, public RylUtils::IConnection
{
    Q_OBJECT

public:
    using QObject::connect;
    using QObject::disconnect;

    explicit UsingCounter(Sender *sender)
        : m_sender(sender)
    {
    }
    void connect(Qt::ConnectionType type) override
    {
        m_handle = connect(m_sender, &Sender::ping, this, &UsingCounter::count, type);
    }
    void disconnect() override { disconnect(m_handle); }

    int pings = 0;

private:
    void count() { ++pings; }

    Sender *m_sender;
    QMetaObject::Connection m_handle;
};

} // namespace Fixtures

class TestIConnectionQObject : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void qualified() { check<Fixtures::QualifiedCounter>(); }
    void usingDeclarations() { check<Fixtures::UsingCounter>(); }

private:
    template<typename Counter>
    void check()
    {
        Fixtures::Sender sender;
        Counter counter(&sender);
        // Other connections of the counter are left alone by its disconnect().
        QSignalSpy renamed(&counter, &QObject::objectNameChanged);

        Q_EMIT sender.ping();
        {
            const RylUtils::ScopedConnection guard(&counter, Qt::AutoConnection);
            Q_EMIT sender.ping();
            Q_EMIT sender.ping();
        }
        Q_EMIT sender.ping();
        QCOMPARE(counter.pings, 2);

        counter.setObjectName(QStringLiteral("still connected"));
        QCOMPARE(renamed.count(), 1);

        // The same object connects again under a new guard.
        {
            const RylUtils::ScopedConnection guard(&counter, Qt::DirectConnection);
            Q_EMIT sender.ping();
        }
        QCOMPARE(counter.pings, 3);
    }
};

QTEST_GUILESS_MAIN(TestIConnectionQObject)
#include "tst_iconnection_qobject.moc"
