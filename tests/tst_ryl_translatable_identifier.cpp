// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/ryl_translatable_identifier.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QObject>
#include <QtCore/QTranslator>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

#include <memory>

using RylUtils::RylTranslatableIdentifier;

// Tests an object that pairs a fixed identifier with a text translated on demand: the same object
// gives its source text without a translator, and the German or French text while an
// InstalledTranslator is in scope. The translation context is the class name of the QObject passed
// to the constructor, so the fixture classes differ in whether they have a meta-object of their
// own. Most tests take their objects or texts from data rows; the last two build them in place to
// follow translators and a context object that come and go. The metatype declaration lets an
// identifier travel as a QTest column.
Q_DECLARE_METATYPE(RylUtils::RylTranslatableIdentifier)

// Context objects. Their class names are the contexts of translations/*.ts.
namespace Fixtures {

// Q_OBJECT gives the class a meta-object whose name includes the namespace, "Fixtures::Device"; a
// context in a .ts file has to be spelled the same way to be found.
class Device : public QObject
{
    Q_OBJECT
};

// With its own Q_OBJECT the subclass is its own context, so "Open port" can have another German
// text here than in Device.
class SerialDevice : public Device
{
    Q_OBJECT
};

// No Q_OBJECT: its meta-object, and so its translation context, is that of Device.
class PlainDevice : public Device
{
};

} // namespace Fixtures

namespace {

// A compiled translation (tst_ryl_translatable_identifier_<language>.qm), installed into the
// application for the helper's lifetime.
class InstalledTranslator
{
public:
    explicit InstalledTranslator(const char *language)
    {
#ifdef RYLUTILS_TEST_QM_DIR
        // The && installs the translator only after a successful load, and leaves m_installed
        // false when either step fails. Without RYLUTILS_TEST_QM_DIR nothing is loaded at all, and
        // INSTALL_TRANSLATOR then fails the test.
        m_installed = m_translator.load(QStringLiteral("tst_ryl_translatable_identifier_") + QLatin1String(language),
                          QString::fromUtf8(RYLUTILS_TEST_QM_DIR))
            && QCoreApplication::installTranslator(&m_translator);
#else
        Q_UNUSED(language)
#endif
    }
    ~InstalledTranslator()
    {
        // Runs before m_translator is destroyed, so the application never keeps a pointer to a
        // dead translator. For one that was never installed, removeTranslator() merely returns
        // false.
        QCoreApplication::removeTranslator(&m_translator);
    }
    // The application holds the address of m_translator, so a copy would not be the installed
    // object. Deleting the copy operations rules out moves too.
    InstalledTranslator(const InstalledTranslator &) = delete;
    InstalledTranslator &operator=(const InstalledTranslator &) = delete;

    bool isInstalled() const
    {
        return m_installed;
    }

private:
    QTranslator m_translator;
    bool m_installed = false;
};

} // namespace

// Installs a translator for the rest of the scope; a test case fails when its .qm file is missing.
#define INSTALL_TRANSLATOR(name, language)                                                                             \
    InstalledTranslator name(language);                                                                                \
    QVERIFY2(name.isInstalled(),                                                                                       \
        "cannot load the " language " .qm file (was lrelease, Debian qt6-l10n-tools, found at configure time?)")

class TestRylTranslatableIdentifier : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void untranslatable_data();
    void untranslatable();
    void translatesInClassContext_data();
    void translatesInClassContext();
    void disambiguationAndPlural_data();
    void disambiguationAndPlural();
    void followsInstalledTranslators();
    void contextObjectDestroyedBeforeUse();

private:
    // The four contexts of the rows: Device and SerialDevice have names of their own, PlainDevice
    // answers with Device's, and the plain QObject gives "QObject".
    Fixtures::Device m_device;
    Fixtures::SerialDevice m_serialDevice;
    Fixtures::PlainDevice m_plainDevice;
    QObject m_object;
};

// Objects that must never translate, even though the installed translator knows their text.
void TestRylTranslatableIdentifier::untranslatable_data()
{
    QTest::addColumn<RylTranslatableIdentifier>("id");
    QTest::addColumn<QString>("identifier");
    QTest::addColumn<QString>("context");

    const QString port = QStringLiteral("port");
    const QString device = QStringLiteral("Fixtures::Device");
    QTest::newRow("default-constructed") << RylTranslatableIdentifier() << QString() << QString();
    // QString() is null, but comparing QStrings treats null and empty as equal, so the identifier
    // column does not pin which of the two comes back.
    QTest::newRow("empty identifier") << RylTranslatableIdentifier(QLatin1String(""), &m_device, "Open port")
                                      << QString() << device;
    QTest::newRow("null identifier") << RylTranslatableIdentifier(QString(), &m_device, "Open port") << QString()
                                     << device;
    QTest::newRow("null text") << RylTranslatableIdentifier(port, &m_device, nullptr) << port << device;
    // Without an object there is no class name: the context is empty and the result null, although
    // a text is given.
    QTest::newRow("null context") << RylTranslatableIdentifier(port, nullptr, "Open port") << port << QString();
    QTest::newRow("all null") << RylTranslatableIdentifier(QString(), nullptr, nullptr) << QString() << QString();
}

void TestRylTranslatableIdentifier::untranslatable()
{
    QFETCH(RylTranslatableIdentifier, id);
    QFETCH(QString, identifier);
    QFETCH(QString, context);
    // Installed before the checks, so that a null result comes from the object's own state and not
    // from the lack of a translator.
    INSTALL_TRANSLATOR(german, "de");

    QCOMPARE(id.identifier(), identifier);
    QCOMPARE(id._context(), context);
    // A null string means "not translatable", which differs from a text without a translation:
    // that one comes back as its source text. Passing a disambiguation and a count must not change
    // this.
    QVERIFY(id.translatedText().isNull());
    QVERIFY(id.translatedText("distance", 2).isNull());
}

void TestRylTranslatableIdentifier::translatesInClassContext_data()
{
    QTest::addColumn<RylTranslatableIdentifier>("id");
    QTest::addColumn<QString>("context");
    QTest::addColumn<QString>("untranslated");
    QTest::addColumn<QString>("german");

    // The identifier is the source text itself: it must still come back untranslated.
    const QString id = QStringLiteral("Open port");
    const QString open = QStringLiteral("Open port");
    QTest::newRow("class") << RylTranslatableIdentifier(id, &m_device, "Open port")
                           << QStringLiteral("Fixtures::Device") << open << QStringLiteral("Port öffnen");
    // The expected text differs from the row above, which proves that the subclass's context was
    // searched and not the base class's.
    QTest::newRow("subclass with its own meta-object")
        << RylTranslatableIdentifier(id, &m_serialDevice, "Open port") << QStringLiteral("Fixtures::SerialDevice")
        << open << QStringLiteral("Seriellen Port öffnen");
    QTest::newRow("subclass without Q_OBJECT")
        << RylTranslatableIdentifier(id, &m_plainDevice, "Open port") << QStringLiteral("Fixtures::Device") << open
        << QStringLiteral("Port öffnen");
    // The German file knows the text under the fixture classes only; under "QObject" nothing is
    // found and the source text is returned.
    QTest::newRow("text only in another context")
        << RylTranslatableIdentifier(id, &m_object, "Open port") << QStringLiteral("QObject") << open << open;
    QTest::newRow("text unknown to the translator")
        << RylTranslatableIdentifier(id, &m_device, "Unknown text") << QStringLiteral("Fixtures::Device")
        << QStringLiteral("Unknown text") << QStringLiteral("Unknown text");
}

void TestRylTranslatableIdentifier::translatesInClassContext()
{
    QFETCH(RylTranslatableIdentifier, id);
    QFETCH(QString, context);
    QFETCH(QString, untranslated);
    QFETCH(QString, german);

    QCOMPARE(id._context(), context);
    // The row built the object before any translator was installed. Source text here and German
    // text below, from the same object, show that the lookup is made at each call.
    QCOMPARE(id.translatedText(), untranslated);

    INSTALL_TRANSLATOR(translator, "de");
    QCOMPARE(id.translatedText(), german);
    QCOMPARE(id.identifier(), QStringLiteral("Open port"));
}

void TestRylTranslatableIdentifier::disambiguationAndPlural_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("disambiguation"); // a null array stands for nullptr
    QTest::addColumn<int>("n");
    QTest::addColumn<QString>("untranslated");
    QTest::addColumn<QString>("german");

    const QByteArray close("Close");
    const QByteArray ports("%n port(s) open");
    QTest::newRow("no disambiguation") << close << QByteArray() << -1 << QStringLiteral("Close")
                                       << QStringLiteral("Schließen");
    QTest::newRow("disambiguation 1") << close << QByteArray("distance") << -1 << QStringLiteral("Close")
                                      << QStringLiteral("Nah");
    QTest::newRow("disambiguation 2") << close << QByteArray("end of file") << -1 << QStringLiteral("Close")
                                      << QStringLiteral("Ende");
    // When a text is not found with its disambiguation, QTranslator tries again without it, so the
    // plain translation of "Close" is expected.
    QTest::newRow("unknown disambiguation")
        << close << QByteArray("unknown") << -1 << QStringLiteral("Close") << QStringLiteral("Schließen");
    // %n is replaced by the count even without a translator, but "(s)" stays, because the plural
    // forms exist only in the .qm file.
    QTest::newRow("n=0") << ports << QByteArray() << 0 << QStringLiteral("0 port(s) open")
                         << QStringLiteral("0 Ports offen");
    QTest::newRow("n=1") << ports << QByteArray() << 1 << QStringLiteral("1 port(s) open")
                         << QStringLiteral("1 Port offen");
    QTest::newRow("n=2") << ports << QByteArray() << 2 << QStringLiteral("2 port(s) open")
                         << QStringLiteral("2 Ports offen");
    QTest::newRow("n=65535") << ports << QByteArray() << 65535 << QStringLiteral("65535 port(s) open")
                             << QStringLiteral("65535 Ports offen");
}

void TestRylTranslatableIdentifier::disambiguationAndPlural()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, disambiguation);
    QFETCH(int, n);
    QFETCH(QString, untranslated);
    QFETCH(QString, german);

    // source lives until the end of the test and is not changed, so the pointer from constData()
    // stays valid for every use of id.
    const RylTranslatableIdentifier id(QStringLiteral("id"), &m_device, source.constData());
    // constData() of a null QByteArray points to an empty string and not to nullptr, so the null
    // case is mapped by hand.
    const char *comment = disambiguation.isNull() ? nullptr : disambiguation.constData();
    QCOMPARE(id.translatedText(comment, n), untranslated);

    INSTALL_TRANSLATOR(translator, "de");
    QCOMPARE(id.translatedText(comment, n), german);
}

// One object follows the translators as they are installed and removed.
void TestRylTranslatableIdentifier::followsInstalledTranslators()
{
    const RylTranslatableIdentifier open(QStringLiteral("open"), &m_device, "Open port");
    const RylTranslatableIdentifier close(QStringLiteral("close"), &m_device, "Close");
    const RylTranslatableIdentifier ports(QStringLiteral("ports"), &m_device, "%n port(s) open");

    QCOMPARE(open.translatedText(), QStringLiteral("Open port"));
    {
        // The braces set the translator's lifetime: its destructor removes it at the closing
        // brace, and the checks after each block expect the state from before it.
        INSTALL_TRANSLATOR(german, "de");
        QCOMPARE(open.translatedText(), QStringLiteral("Port öffnen"));
        QCOMPARE(ports.translatedText(nullptr, 0), QStringLiteral("0 Ports offen"));
        {
            // The translator installed last is asked first; German still answers what French lacks.
            INSTALL_TRANSLATOR(french, "fr");
            QCOMPARE(open.translatedText(), QStringLiteral("Ouvrir le port"));
            // French uses the singular for 0 where German uses the plural, so the plural rule has
            // to come from the file that answers.
            QCOMPARE(ports.translatedText(nullptr, 0), QStringLiteral("0 port ouvert"));
            QCOMPARE(ports.translatedText(nullptr, 2), QStringLiteral("2 ports ouverts"));
            QCOMPARE(close.translatedText(), QStringLiteral("Schließen"));
        }
        QCOMPARE(open.translatedText(), QStringLiteral("Port öffnen"));
        QCOMPARE(ports.translatedText(nullptr, 0), QStringLiteral("0 Ports offen"));
    }
    QCOMPARE(open.translatedText(), QStringLiteral("Open port"));
    QCOMPARE(ports.translatedText(nullptr, 0), QStringLiteral("0 port(s) open"));
}

void TestRylTranslatableIdentifier::contextObjectDestroyedBeforeUse()
{
    // The context object is deleted before the first translatedText() call. The identifier and its
    // copy must therefore carry the class name themselves instead of asking the object for it.
    auto device = std::make_unique<Fixtures::SerialDevice>();
    QSignalSpy destroyed(device.get(), &QObject::destroyed);
    const RylTranslatableIdentifier id(QStringLiteral("open"), device.get(), "Open port");
    const RylTranslatableIdentifier copy = id;
    device.reset();
    // Makes sure that the object is really gone before the checks that depend on it.
    QCOMPARE(destroyed.count(), 1);

    INSTALL_TRANSLATOR(german, "de");
    QCOMPARE(id._context(), QStringLiteral("Fixtures::SerialDevice"));
    QCOMPARE(id.translatedText(), QStringLiteral("Seriellen Port öffnen"));
    QCOMPARE(copy.translatedText(), QStringLiteral("Seriellen Port öffnen"));
    QCOMPARE(copy.identifier(), QStringLiteral("open"));
}

// Creates a QCoreApplication, which installing translators requires.
QTEST_GUILESS_MAIN(TestRylTranslatableIdentifier)

#include "tst_ryl_translatable_identifier.moc"
