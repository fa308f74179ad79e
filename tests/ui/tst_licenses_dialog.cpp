/*
 * Checks the combined licence text and the modal dialog that shows it, using the real embedded
 * resources. The expected text is rebuilt from four numbered resources and compared with
 * licenses_text(), and the dialog's content is then compared with that same function, so the
 * dialog test leans on the text test. The last test swaps the resource reader for one that throws,
 * to show that the text builder lets the exception through while the dialog turns it into its
 * content.
 */
#include "core/embedded_resource.h"
#include "ui/glow_button.h"
#include "ui/licenses_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <stdexcept>

using namespace tolvane;

class LicensesDialogTest : public QObject {
    Q_OBJECT

private slots:
    void text_joins_the_licences();
    void dialog();
    void missing_text_is_reported_in_the_dialog();
};

void LicensesDialogTest::text_joins_the_licences() {
    const QString archiver = QString::fromUtf8(embedded_resource_bytes(203));
    const QString body_font = QString::fromUtf8(embedded_resource_bytes(206));
    const QString note = QString::fromUtf8(embedded_resource_bytes(213));
    const QString runtime = QString::fromUtf8(embedded_resource_bytes(214));
    QVERIFY(archiver.contains(QLatin1String("7-Zip")));
    QVERIFY(runtime.contains(QLatin1String("<h2>Qt libraries</h2>")));
    QVERIFY(runtime.contains(QLatin1String("GNU LESSER GENERAL PUBLIC LICENSE")));

    const QString text = licenses_text();
    QVERIFY(text.startsWith(archiver));
    QVERIFY(text.endsWith(runtime));
    // Full equality fixes the separators as well as the order of the parts. The prefix and suffix
    // checks run first so that a failure at either end is reported on its own.
    QCOMPARE(text, archiver + "\n\n" + body_font + "\n\nComfortaa\n" + note + "\n\n" + runtime);
    // The display font's note sits under its own heading, after a blank line.
    QVERIFY(text.contains("\n\nComfortaa\n" + note + "\n\n"));
    // A second call must give the same text, so no state may build up between calls.
    QCOMPARE(licenses_text(), text);
}

void LicensesDialogTest::dialog() {
    QWidget parent;
    // The unique_ptr destroys the first dialog at the end of its round, before the parent goes, so
    // the parent does not delete it again and the second opening starts afresh.
    for (int opening = 0; opening < 2; ++opening) {
        const std::unique_ptr<QDialog> dialog =
            make_licenses_dialog(&parent, &embedded_resource_bytes);
        QCOMPARE(dialog->parentWidget(), &parent);
        QVERIFY(dialog->isModal());
        QCOMPARE(dialog->windowTitle(), QStringLiteral("Third-party licenses"));
        QCOMPARE(dialog->size(), QSize(650, 480));
        auto* text = dialog->findChild<QPlainTextEdit*>();
        QVERIFY(text != nullptr);
        QVERIFY(text->isReadOnly());
        // The notice's markup is shown as written.
        QCOMPARE(text->toPlainText(), licenses_text());

        auto* buttons = dialog->findChild<QDialogButtonBox*>();
        QCOMPARE(buttons->buttons().size(), 1);
        auto* close = qobject_cast<GlowButton*>(buttons->buttons().front());
        QVERIFY(close != nullptr);
        QCOMPARE(close->text(), QStringLiteral("Close"));
        QVERIFY(!close->is_primary());
        QCOMPARE(close->glow(), QColor(0x2f, 0xa0, 0xff));
        QCOMPARE(buttons->buttonRole(close), QDialogButtonBox::RejectRole);

        dialog->show();
        // The spy records only signals sent after it is made, so it must exist before the click.
        QSignalSpy rejected(dialog.get(), &QDialog::rejected);
        close->click();
        QCOMPARE(rejected.count(), 1);
        QCOMPARE(dialog->result(), int(QDialog::Rejected));
        QVERIFY(!dialog->isVisible());
    }
}

void LicensesDialogTest::missing_text_is_reported_in_the_dialog() {
    // Only one resource fails and the rest are read as usual, which ties the outcome to that
    // single number.
    const ResourceReader without_note = [](int number) {
        if (number == 213)
            throw std::runtime_error("Bundled installer file is missing.");
        return embedded_resource_bytes(number);
    };
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, licenses_text(without_note));
    const std::unique_ptr<QDialog> dialog = make_licenses_dialog(nullptr, without_note);
    QCOMPARE(dialog->findChild<QPlainTextEdit*>()->toPlainText(),
             QStringLiteral("Bundled installer file is missing."));
}

QTEST_MAIN(LicensesDialogTest)
#include "tst_licenses_dialog.moc"
