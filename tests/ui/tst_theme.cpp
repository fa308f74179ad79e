/*
 * Checks the rich-text line that reports the loader, when one is found, when none is, and when
 * download links are offered. A data row supplies the three arguments and the complete expected
 * HTML, so colour, escaping and link targets are compared as one string. No window is made, so the
 * test runs without an application object.
 */
#include "build/settings.h"
#include "ui/theme.h"

#include <QTest>

#include <string_view>

using namespace tolvane;

namespace {

const QString choose_folder_message =
    QStringLiteral("Choose the folder containing afop.exe or afop_plus.exe.");

// The length is passed along because a string_view need not end in a null character.
QString text_of(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

} // namespace

class ThemeTest : public QObject {
    Q_OBJECT

private slots:
    void loader_line_text_data();
    void loader_line_text();
};

void ThemeTest::loader_line_text_data() {
    QTest::addColumn<bool>("has_loader");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("offer_downloads");
    QTest::addColumn<QString>("expected");

    QTest::newRow("no loader") << false << choose_folder_message << false
                               << "<span style='color: #ffd4af; font-size: 12px'>"
                                  "Choose the folder containing afop.exe or afop_plus.exe.</span>";
    QTest::newRow("loader, markup characters escaped")
        << true << "Snowdrop \u00b7 <b>a & \"b\"</b>" << false
        << "<span style='color: #a1e1f4; font-size: 12px'>Snowdrop \u00b7 "
           "&lt;b&gt;a &amp; &quot;b&quot;&lt;/b&gt;</span>";
    QTest::newRow("downloads offered")
        << false << "No supported modloader detected." << true
        << QStringLiteral("<span style='color: #ffd4af; font-size: 12px'>No supported modloader "
                          "detected. <a style='color: #92e6ff' href='%1'>Snowdrop 2+</a> "
                          "(recommended) or <a style='color: #92e6ff' href='%2'>Raindrop "
                          "1.04+</a>.</span>")
               .arg(text_of(build::snowdrop_download_url), text_of(build::raindrop_download_url));
}

void ThemeTest::loader_line_text() {
    QFETCH(bool, has_loader);
    QFETCH(QString, message);
    QFETCH(bool, offer_downloads);
    QFETCH(QString, expected);
    // The namespace is required: inside this class the bare name finds the test slot, which takes
    // no arguments.
    QCOMPARE(tolvane::loader_line_text(has_loader, message, offer_downloads), expected);
}

QTEST_APPLESS_MAIN(ThemeTest)
#include "tst_theme.moc"
