// SPDX-FileCopyrightText: The RylUtilsCore authors
// SPDX-License-Identifier: MIT
#include <RylUtilsCore/rylutilscore_version.h>

#include <QtCore/QtGlobal>
#include <QtTest/QTest>

// The number orders like Qt's, also in the preprocessor.
static_assert(RYLUTILSCORE_VERSION
    == QT_VERSION_CHECK(RYLUTILSCORE_VERSION_MAJOR, RYLUTILSCORE_VERSION_MINOR, RYLUTILSCORE_VERSION_PATCH));
#if RYLUTILSCORE_VERSION < QT_VERSION_CHECK(1, 0, 0) || RYLUTILSCORE_VERSION >= QT_VERSION_CHECK(256, 0, 0)
#error "RYLUTILSCORE_VERSION does not compare with QT_VERSION_CHECK"
#endif

// Checks that three sources of the version agree: the build's project version, the header's macros
// and the library loaded at run time.
class TestVersion : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void headerMatchesProject();
    void loadedLibraryMatchesHeader();
};

// RYLUTILS_PROJECT_VERSION is the version in the top-level project() call.
void TestVersion::headerMatchesProject()
{
    QCOMPARE(QByteArray(RYLUTILSCORE_VERSION_STRING), QByteArray(RYLUTILS_PROJECT_VERSION));
    const QByteArray parts = QByteArray::number(RYLUTILSCORE_VERSION_MAJOR) + '.'
        + QByteArray::number(RYLUTILSCORE_VERSION_MINOR) + '.' + QByteArray::number(RYLUTILSCORE_VERSION_PATCH);
    QCOMPARE(parts, QByteArray(RYLUTILSCORE_VERSION_STRING));
    // QT_VERSION_CHECK gives minor and patch eight bits each. A patch of 256 would spill over:
    // 1.0.256 would yield 0x10100, the same number as 1.1.0.
    QVERIFY(RYLUTILSCORE_VERSION_MINOR < 256 && RYLUTILSCORE_VERSION_PATCH < 256);
}

void TestVersion::loadedLibraryMatchesHeader()
{
    // A failed QVERIFY leaves the slot, so a null pointer is reported as such and not as a
    // mismatch with an empty string.
    QVERIFY(RylUtils::versionString() != nullptr);
    QCOMPARE(QByteArray(RylUtils::versionString()), QByteArray(RYLUTILSCORE_VERSION_STRING));
    QCOMPARE(RylUtils::version(), static_cast<unsigned int>(RYLUTILSCORE_VERSION));
}

QTEST_GUILESS_MAIN(TestVersion)
#include "tst_version.moc"
