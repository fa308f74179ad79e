// The launcher's check of its own seal, on copies of the real sealed launcher.

#include "app/self_update.h"
#include "core/path_text.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <filesystem>

using namespace tolvane;

class SelfUpdateTest : public QObject {
    Q_OBJECT

private slots:
    void own_seal_data();
    void own_seal();
};

void SelfUpdateTest::own_seal_data() {
    QTest::addColumn<QString>("copy"); // what the checked file is
    QTest::addColumn<bool>("refused");
    QTest::newRow("the launcher as built") << "as built" << false;
    QTest::newRow("the next launcher as built") << "next" << false;
    QTest::newRow("one changed byte") << "changed byte" << true;
    QTest::newRow("one byte cut off") << "cut" << true;
    QTest::newRow("its executable cannot be found") << "missing" << true;
}

void SelfUpdateTest::own_seal() {
    QFETCH(QString, copy);
    QFETCH(bool, refused);

    const QTemporaryDir work;
    const QString file = work.filePath(QStringLiteral("Velk Launcher"));
    QFile built(copy == "next" ? VELK_NEXT_LAUNCHER_FILE : VELK_LAUNCHER_FILE);
    QVERIFY(built.open(QIODevice::ReadOnly));
    QByteArray bytes = built.readAll();
    if (copy == "changed byte")
        bytes[bytes.size() / 3] = static_cast<char>(bytes[bytes.size() / 3] ^ 0x20);
    if (copy == "cut")
        bytes.chop(1);
    if (copy != "missing") {
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }

    QCOMPARE(own_seal_intact(path_from_text(file), SealRules{}), !refused);
    // The check zeroes the signature where it looks at it; none of that reaches the file.
    if (copy != "missing") {
        QFile checked(file);
        QVERIFY(checked.open(QIODevice::ReadOnly));
        QCOMPARE(checked.readAll(), bytes);
    }
}

QTEST_GUILESS_MAIN(SelfUpdateTest)
#include "tst_self_update.moc"
