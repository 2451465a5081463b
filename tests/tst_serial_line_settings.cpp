// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT

// The values of the serial library: SerialSettings and its text form, SerialLineName, SerialPortInfo
// and the ports of this machine, and SerialLine's properties. No device is opened.

#include "serial_line_test_support.h"

#include <RylUtilsCore/sfm_bytemessage_converter.h>
#include <RylUtilsCore/telegram.h>
#include <RylUtilsCore/telegram_channel.h>
#include <RylUtilsSerial/serial_line.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaProperty>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtSerialPort/QSerialPort>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using RylUtils::SerialLine;
using RylUtils::SerialSettings;
using namespace SerialLineTestSupport;

// Checks the value types by comparing parsed, printed and copied objects with fixed expectations.
// Qt Test runs each private slot as a test of its own; a slot ending in _data first declares typed
// columns and rows, and the slot of the same name then runs once per row and reads the columns by
// name with QFETCH. A column name or type that differs between the two breaks the fetch, so they
// change together. The class has no data members, so no test depends on what another left behind.
class TestSerialLineSettings : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void settingsText_data();
    void settingsText();
    void portList();
    void lineNames_data();
    void lineNames();
    void sharedValues();
    void properties();
};

void TestSerialLineSettings::settingsText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("canonical"); // empty: the text is refused
    // Start bit, data bits, parity bit and stop bits added up: 8N1 gives 1+8+0+1 = 10, 7E2 gives
    // 1+7+1+2 = 11.
    QTest::addColumn<int>("bitsPerCharacter");

    QTest::newRow("115200 8N1") << QStringLiteral("115200 8N1") << QStringLiteral("115200 8N1") << 10;
    QTest::newRow("9600 7E2") << QStringLiteral("9600 7E2") << QStringLiteral("9600 7E2") << 11;
    QTest::newRow("19200 8O1") << QStringLiteral("19200 8O1") << QStringLiteral("19200 8O1") << 11;
    // Either half may be left out and comes from the defaults, 115200 and 8N1. The next row also
    // shows that a lower-case parity letter is read and written back in upper case.
    QTest::newRow("bare speed") << QStringLiteral("9600") << QStringLiteral("9600 8N1") << 10;
    QTest::newRow("bare framing") << QStringLiteral("7e1") << QStringLiteral("115200 7E1") << 10;
    // Surplus spaces at the ends and between the words are dropped. The sum is 1+5+1+1.5 = 8.5
    // bits, expected as 9: a half stop bit rounds up.
    QTest::newRow("5 bits, mark, 1.5") << QStringLiteral("  50   5M1.5 ") << QStringLiteral("50 5M1.5") << 9;
    // The highest speed accepted; 16000001 below is the first one refused.
    QTest::newRow("space parity") << QStringLiteral("16000000 6S2") << QStringLiteral("16000000 6S2") << 10;

    // From here on the texts are refused. The 0 in the last column is a filler, since
    // settingsText() returns before it compares that column.
    QTest::newRow("empty") << QString() << QString() << 0;
    QTest::newRow("blank") << QStringLiteral("   ") << QString() << 0;
    QTest::newRow("word") << QStringLiteral("fast") << QString() << 0;
    QTest::newRow("speed 0") << QStringLiteral("0 8N1") << QString() << 0;
    QTest::newRow("speed too high") << QStringLiteral("16000001") << QString() << 0;
    // Twenty nines do not fit in 64 bits; the number has to be refused, not wrapped round to some
    // speed within the range.
    QTest::newRow("speed overflows") << QStringLiteral("99999999999999999999") << QString() << 0;
    QTest::newRow("negative speed") << QStringLiteral("-9600") << QString() << 0;
    QTest::newRow("9 data bits") << QStringLiteral("9600 9N1") << QString() << 0;
    QTest::newRow("4 data bits") << QStringLiteral("9600 4N1") << QString() << 0;
    QTest::newRow("parity X") << QStringLiteral("9600 8X1") << QString() << 0;
    QTest::newRow("3 stop bits") << QStringLiteral("9600 8N3") << QString() << 0;
    QTest::newRow("framing first") << QStringLiteral("8N1 9600") << QString() << 0;
    QTest::newRow("three words") << QStringLiteral("9600 8N1 rtscts") << QString() << 0;
    QTest::newRow("no stop bits") << QStringLiteral("9600 8N") << QString() << 0;
}

void TestSerialLineSettings::settingsText()
{
    QFETCH(QString, text);
    QFETCH(QString, canonical);
    QFETCH(int, bitsPerCharacter);

    QString error;
    const std::optional<SerialSettings> settings = SerialSettings::fromString(text, &error);
    if (canonical.isEmpty()) {
        QVERIFY(!settings);
        // The message quotes the input exactly as given, so the blank row expects its three spaces
        // between the quotes and the empty row expects "".
        QVERIFY2(error.contains(QLatin1Char('"') + text + QLatin1Char('"')), qPrintable(error));
        QVERIFY(!SerialSettings::fromString(text)); // without an error string
        return;
    }
    // QVERIFY2 leaves the function when it fails, so the dereferences below are reached only with
    // a value.
    QVERIFY2(settings, qPrintable(error));
    QCOMPARE(settings->toString(), canonical);
    QCOMPARE(settings->bitsPerCharacter(), bitsPerCharacter);
    // The rest keeps its default, and the text form reads back to the same settings.
    QCOMPARE(settings->flowControl(), QSerialPort::NoFlowControl);
    QCOMPARE(settings->reconnectIntervalMs(), 0);
    // Both sides are optionals, so a canonical text that could not be read again would fail here
    // too. Equality covers the whole object, and holds because the fields missing from the text
    // are still at their defaults.
    QCOMPARE(SerialSettings::fromString(settings->toString()), settings);
}

// The result depends on the machine, so only rules that hold for any port are checked, and an
// empty list passes.
void TestSerialLineSettings::portList()
{
    const QList<RylUtils::SerialPortInfo> ports = RylUtils::SerialPortInfo::availablePorts();
    const QRegularExpression vidPid(QStringLiteral("^[0-9a-f]{4}:[0-9a-f]{4}$"));
    QString previous;
    for (const RylUtils::SerialPortInfo &port : ports) {
        QVERIFY(!port.isNull());
        QVERIFY2(port.systemLocation().startsWith(QLatin1String("/dev/")), qPrintable(port.systemLocation()));
        QCOMPARE(port.portName(), QFileInfo(port.systemLocation()).fileName());
        // Strictly greater means sorted by path and without duplicates. The first port is compared
        // with a null string, which sorts before any path.
        QVERIFY(port.systemLocation() > previous);
        previous = port.systemLocation();
        // The link is optional; when there is one, it and the device path must resolve to the same
        // file once symbolic links are followed.
        if (!port.byIdLink().isEmpty()) {
            QVERIFY2(port.byIdLink().startsWith(QLatin1String("/dev/serial/by-id/")), qPrintable(port.byIdLink()));
            QCOMPARE(QFileInfo(port.byIdLink()).canonicalFilePath(), QFileInfo(port.systemLocation()).canonicalFilePath());
        }
        QVERIFY(port.vidPid().isEmpty() || vidPid.match(port.vidPid()).hasMatch());
        // "0403:6001": the identifiers as four lower-case hex digits each.
        if (port.hasVendorIdentifier()) {
            // The width of 4 with a '0' fill keeps leading zeros: 0x403 becomes "0403".
            QCOMPARE(port.vidPid(),
                QStringLiteral("%1:%2")
                    .arg(port.vendorIdentifier(), 4, 16, QLatin1Char('0'))
                    .arg(port.productIdentifier(), 4, 16, QLatin1Char('0')));
        } else {
            QCOMPARE(port.vidPid(), QString());
        }
        QCOMPARE(RylUtils::SerialPortInfo(port), port);
    }
    // The count goes to the log so that a run that found no port can be told from one that checked
    // some.
    qInfo("%lld serial ports", static_cast<long long>(ports.size()));
}

void TestSerialLineSettings::lineNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("tcp");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("devicePath"); // "HERE/" stands for the current folder

    QTest::newRow("device path") << "/dev/ttyUSB0" << true << false << QString() << 0 << "/dev/ttyUSB0";
    QTest::newRow("bare name") << "ttyUSB0" << true << false << QString() << 0 << "/dev/ttyUSB0";
    QTest::newRow("uncleaned path") << "/dev/serial/../ttyS0" << true << false << QString() << 0 << "/dev/ttyS0";
    // A name with a slash is resolved against the current folder, whereas the bare name above goes
    // to /dev.
    QTest::newRow("relative path") << "links/adapter" << true << false << QString() << 0 << "HERE/links/adapter";
    QTest::newRow("tcp") << "tcp://192.0.2.7:4001" << true << true << "192.0.2.7" << 4001 << QString();
    // The scheme matches in any case and the host comes back in lower case; the IPv6 row below
    // also loses its brackets.
    QTest::newRow("TCP, host name") << "TCP://Server.Example:23" << true << true << "server.example" << 23 << QString();
    QTest::newRow("mixed case, IPv6") << "Tcp://[::1]:4001" << true << true << "::1" << 4001 << QString();
    // One slash does not make the scheme, so the whole text is a relative path.
    QTest::newRow("scheme only in part") << "tcp:/host:1" << true << false << QString() << 0 << "HERE/tcp:/host:1";

    QTest::newRow("empty") << QString() << false << false << QString() << 0 << QString();
    QTest::newRow("no port") << "tcp://host" << false << true << QString() << 0 << QString();
    QTest::newRow("no host") << "tcp://:4001" << false << true << QString() << 0 << QString();
    QTest::newRow("port 0") << "tcp://host:0" << false << true << QString() << 0 << QString();
    // Above 65535, the largest port number. As in the other malformed rows, host and port are
    // expected empty and 0, with no partial result.
    QTest::newRow("port too high") << "tcp://host:99999" << false << true << QString() << 0 << QString();
    QTest::newRow("path") << "tcp://host:4001/path" << false << true << QString() << 0 << QString();
    QTest::newRow("query") << "tcp://host:4001?x=1" << false << true << QString() << 0 << QString();
    QTest::newRow("fragment") << "tcp://host:4001#x" << false << true << QString() << 0 << QString();
    QTest::newRow("user") << "tcp://me@host:4001" << false << true << QString() << 0 << QString();
}

// The one place that tells tcp://HOST:PORT from a device, with what a recording writes for the
// line and what the line carries.
void TestSerialLineSettings::lineNames()
{
    QFETCH(QString, name);
    QFETCH(bool, valid);
    QFETCH(bool, tcp);
    QFETCH(QString, host);
    QFETCH(int, port);
    QFETCH(QString, devicePath);
    devicePath.replace(QLatin1String("HERE"), QDir::currentPath());

    const RylUtils::SerialLineName line(name);
    // A name built from a string is not null even if the string is empty; it is merely invalid.
    QVERIFY(!line.isNull());
    QCOMPARE(line.name(), name);
    QCOMPARE(line.isValid(), valid);
    QCOMPARE(line.isTcp(), tcp);
    QCOMPARE(line.errorString().isEmpty(), valid);
    if (!valid) {
        QCOMPARE(line.errorString(),
            tcp ? QStringLiteral("not an address of the form tcp://HOST:PORT") : QStringLiteral("no device named"));
    }
    QCOMPARE(line.host(), host);
    QCOMPARE(int(line.port()), port);
    QCOMPARE(line.devicePath(), devicePath);

    const SerialSettings settings = *SerialSettings::fromString(QStringLiteral("9600 7E2"));
    // The settings matter only to a device. The choice follows tcp and not valid, so the malformed
    // addresses also give "raw TCP" and 0, and the empty name gives the serial values.
    QCOMPARE(line.interfaceDescription(settings), tcp ? QStringLiteral("raw TCP") : QStringLiteral("9600 7E2"));
    // The capacity is the plain baud rate; start, parity and stop bits are not taken off.
    QCOMPARE(line.capacityBitsPerSecond(settings), tcp ? qint64(0) : qint64(9600));
}

// The values are implicitly shared: a copy is equal until one side changes, and only that side.
void TestSerialLineSettings::sharedValues()
{
    SerialSettings a;
    SerialSettings b = a;
    QCOMPARE(a, b);
    b.setBaudRate(9600);
    b.setFlowControl(QSerialPort::HardwareControl);
    QCOMPARE(a.baudRate(), 115200);
    QCOMPARE(a.flowControl(), QSerialPort::NoFlowControl);
    QVERIFY(a != b);
    SerialSettings c = b;
    c.setReconnectIntervalMs(100); // a setting outside the text form still counts
    QVERIFY(c != b);
    QCOMPARE(c.toString(), b.toString());
    a.swap(b);
    QCOMPARE(a.baudRate(), 9600);
    QCOMPARE(b, SerialSettings());
    SerialSettings moved = std::move(a);
    QCOMPARE(moved.baudRate(), 9600);
    QString text;
    // The temporary QDebug ends with the statement, so the text is complete on the next line. It
    // appends to the string, hence the clear() before each further use, and the expected text ends
    // with the space that QDebug puts after an item.
    QDebug(&text) << moved;
    QCOMPARE(text, QStringLiteral("SerialSettings(9600 8N1, hardware flow control) "));

    const RylUtils::SerialPortInfo none;
    QVERIFY(none.isNull());
    QCOMPARE(none, RylUtils::SerialPortInfo());
    QVERIFY(!none.hasVendorIdentifier());
    QCOMPARE(none.vidPid(), QString());
    text.clear();
    QDebug(&text) << none;
    QCOMPARE(text, QStringLiteral("SerialPortInfo() "));

    const RylUtils::SerialLineName tcp(QStringLiteral("tcp://host:1"));
    RylUtils::SerialLineName copy = tcp;
    QCOMPARE(copy, tcp);
    copy = RylUtils::SerialLineName(QStringLiteral("/dev/ttyS0"));
    QVERIFY(copy != tcp);
    QVERIFY(tcp.isTcp());
    // A default-constructed name is null and differs from one made from an empty string.
    QVERIFY(RylUtils::SerialLineName() != RylUtils::SerialLineName(QString()));
    text.clear();
    QDebug(&text) << tcp;
    QCOMPARE(text, QStringLiteral("SerialLineName(tcp://host:1) "));
}

// state, name and settings as properties, for QML and property bindings.
void TestSerialLineSettings::properties()
{
    SerialLine line;
    const QMetaObject &meta = SerialLine::staticMetaObject;
    const QMetaProperty state = meta.property(meta.indexOfProperty("state"));
    // indexOfProperty() gives -1 for an unknown name, which leads to an invalid QMetaProperty, so
    // a renamed property is caught here.
    QVERIFY(state.isValid());
    QCOMPARE(state.notifySignal().name(), QByteArray("stateChanged"));
    QCOMPARE(line.property("state").value<SerialLine::State>(), SerialLine::State::Closed);
    const SerialSettings settings = *SerialSettings::fromString(QStringLiteral("9600 7E2"));
    // For an undeclared property setProperty() would add a dynamic one and return false; true
    // shows that settings is declared and writable with this type.
    QVERIFY(line.setProperty("settings", QVariant::fromValue(settings)));
    QCOMPARE(line.settings(), settings);
    QCOMPARE(line.property("settings").value<SerialSettings>(), settings);
    // There is no such device, so open() fails at once, yet the line keeps the name it was asked
    // for.
    QVERIFY(!line.open(QStringLiteral("/dev/ttyUSB-rylutils-none")));
    QCOMPARE(line.property("name").toString(), QStringLiteral("/dev/ttyUSB-rylutils-none"));
    const QMetaProperty device = meta.property(meta.indexOfProperty("device"));
    QCOMPARE(device.notifySignal().name(), QByteArray("deviceChanged"));
}

// The .moc include that follows is needed because a Q_OBJECT class is declared in a source file,
// and it must come after the class, which the generated code refers to.
RYLUTILS_SERIAL_LINE_TEST_MAIN(TestSerialLineSettings)

#include "tst_serial_line_settings.moc"
