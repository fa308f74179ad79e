/*
 * Checks the version list and the sign-in state of the Installer window: order and selection of
 * releases, what survives a refresh, a failure or a sign-out, the modes of the sign-in panel, the
 * saving of sessions and the launcher update question. Some tests go through the fake server, by
 * setting its answers, building a window or clicking a button, and letting the window settle.
 * Others pass a hand-made Result to apply_result() and need no request for that step. A window
 * loads the catalog as soon as it starts, so server answers and saved sessions must be set up
 * before it is built.
 */
#include "app_test_support.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QPushButton>

#include <memory>

using namespace tolvane;

namespace {

// 64 characters is the length of a SHA-256 digest in hex. Catalog lines, releases and the update
// offer share it.
const std::string digest(64, 'c');

// Builds one catalog line of five fields separated by tabs: id, channel, version, digest and size.
// Each line ends with its own newline, so a catalog of several releases is made by adding lines
// together.
std::string catalog_line(const std::string& id, const std::string& channel,
                         const std::string& version) {
    return id + "\t" + channel + "\t" + version + "\t" + digest + "\t100\n";
}

Release release(const std::string& id, const std::string& channel, const std::string& version) {
    return Release{id, channel, version, digest, 100};
}

// Reads the texts in the order shown, so one comparison checks both wording and sorting.
QStringList item_texts(QComboBox* combo) {
    QStringList texts;
    for (int i = 0; i < combo->count(); ++i)
        texts << combo->itemText(i);
    return texts;
}

} // namespace

// Stands in for the user's browser.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // setUrlHandler() finds this method by the name "open", so it must stay a slot and keep its
    // name and QUrl parameter.
    void open(const QUrl& url) { opened << url; }
};

class VersionListTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();

    void releases_listed_paid_first_newest_first();
    void choice_kept_across_refreshes();
    void empty_catalog_shows_placeholder();
    void failed_refresh_keeps_the_list();
    void unauthorised_result_signs_out();
    void sign_out_keeps_list_and_revokes();
    void expired_sign_in_reloads_without_token();
    void sign_in_button_opens_and_cancels_data();
    void sign_in_button_opens_and_cancels();
    void new_session_saved_or_reported_data();
    void new_session_saved_or_reported();
    void browser_request_opens_pin_entry();
    void launcher_update_question_data();
    void launcher_update_question();

private:
    std::optional<test::IsolatedSettings> isolated;
    std::optional<test::FakeLauncherServer> server;
};

void VersionListTest::initTestCase() {
    isolated.emplace();
    server.emplace();
    QApplication::setStyle(QStringLiteral("Fusion"));
    qunsetenv("VELK_LAUNCHER_PATH");
    qunsetenv("VELK_LAUNCHER_ORIGIN");
}

// The server outlives each test, so its answers go back to a fixed start: one free release named
// "only", no update on offer, tokens accepted and an empty request log. Several tests expect
// "only" without setting a catalog themselves.
void VersionListTest::init() {
    test::IsolatedSettings::clear();
    server->set_catalog(catalog_line("only", "free", "1.0.0"));
    server->set_update(std::nullopt);
    server->set_catalog_refuses_token(false);
    server->server.reset();
}

void VersionListTest::releases_listed_paid_first_newest_first() {
    server->set_catalog(catalog_line("a", "free", "1.0.2") + catalog_line("b", "paid", "1.0.1") +
                        catalog_line("c", "free", "1.0.10") + catalog_line("d", "paid", "1.0.1"));
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};

    // Paid releases come first, then higher versions. 1.0.10 goes before 1.0.2 because the parts
    // are compared as numbers, not as text. b and d are equal in both respects and keep the
    // server's order.
    QCOMPARE(test::release_ids(probe.releases()), (std::vector<std::string>{"b", "d", "c", "a"}));
    // The paid channel is shown as "Plus". Entries with equal texts stay separate, so an item has
    // to be matched by position or id, not by its text.
    QCOMPARE(item_texts(parts.release_combo),
             (QStringList{"Plus  \u00b7  v1.0.1", "Plus  \u00b7  v1.0.1", "Free  \u00b7  v1.0.10",
                          "Free  \u00b7  v1.0.2"}));
    QCOMPARE(parts.release_combo->currentIndex(), 0);
    QCOMPARE(probe.selected_release()->id, std::string("b"));
    QVERIFY(parts.release_combo->isEnabled());
    QVERIFY(parts.install_button->isEnabled());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Ready to install."));
}

// Chooses a release, refreshes with the same catalog and then with one that lacks the choice. The
// choice is remembered by id in preferred_release_id.
void VersionListTest::choice_kept_across_refreshes() {
    server->set_catalog(catalog_line("a", "free", "1.0.3") + catalog_line("b", "free", "1.0.2") +
                        catalog_line("c", "free", "1.0.1"));
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};

    parts.release_combo->setCurrentIndex(2); // the user's choice
    QCOMPARE(probe.selected_release()->id, std::string("c"));
    QCOMPARE(probe.preferred_release_id(), std::string("c"));

    parts.refresh_button->click();
    // Busy right after the click shows that a refresh really began, so settling waits for new data
    // and not for the old state.
    QVERIFY(probe.busy());
    QVERIFY(test::settle(window));
    QCOMPARE(parts.release_combo->currentIndex(), 2);
    QCOMPARE(probe.selected_release()->id, std::string("c"));

    // The chosen release is gone: the first one is selected and the choice forgotten.
    server->set_catalog(catalog_line("a", "free", "1.0.3") + catalog_line("b", "free", "1.0.2"));
    parts.refresh_button->click();
    QVERIFY(test::settle(window));
    QCOMPARE(parts.release_combo->currentIndex(), 0);
    QCOMPARE(probe.selected_release()->id, std::string("a"));
    // With the id cleared, the automatic pick of "a" does not count as a choice by the user.
    QVERIFY(probe.preferred_release_id().empty());
}

// Applies a successful result that holds no releases. An empty list that was loaded replaces the
// old one, unlike a failed refresh, which keeps it.
void VersionListTest::empty_catalog_shows_placeholder() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    // The window must hold a selection first, or the checks below could not show that it was
    // cleared.
    QVERIFY(probe.selected_release());

    Result result;
    // This flag separates an empty catalog from a result that brought none; without it the list
    // would be kept.
    result.catalog_loaded = true;
    result.message = QStringLiteral("Ready to install.");
    window.apply_result(std::move(result));
    QCOMPARE(parts.release_combo->count(), 0);
    QCOMPARE(parts.release_combo->currentIndex(), -1);
    // The placeholder is a property of the box and not an item, so the current text stays empty
    // while it is shown.
    QCOMPARE(parts.release_combo->currentText(), QString());
    QCOMPARE(parts.release_combo->placeholderText(), QStringLiteral("No version available"));
    QVERIFY(!probe.selected_release());
    QVERIFY(!parts.release_combo->isEnabled());
    QVERIFY(!parts.install_button->isEnabled());
}

void VersionListTest::failed_refresh_keeps_the_list() {
    server->set_catalog(catalog_line("a", "free", "1.0.3") + catalog_line("b", "free", "1.0.2"));
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    // Picks the second entry, because a reset to the first one would otherwise go unnoticed.
    parts.release_combo->setCurrentIndex(1);

    server->set_catalog(std::nullopt); // the server now answers 404
    parts.refresh_button->click();
    QVERIFY(test::settle(window));
    QCOMPARE(parts.status_label->text(), QStringLiteral("The Velk server returned HTTP 404."));
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
    QCOMPARE(test::release_ids(probe.releases()), (std::vector<std::string>{"a", "b"}));
    QCOMPARE(parts.release_combo->currentIndex(), 1);
    QCOMPARE(probe.selected_release()->id, std::string("b"));
    // The kept release can still be installed although the last refresh failed.
    QVERIFY(parts.install_button->isEnabled());
}

// Gives a signed-in window a result with status 401. The token in memory, the saved session and
// the button text must all change, while the list and the error message stay.
void VersionListTest::unauthorised_result_signs_out() {
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    probe.session_token() = "tok-1";
    // The token was written past the window; setting the mode again makes the button text follow
    // it.
    window.set_sign_in_mode(0);
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign out"));
    test::IsolatedSettings::store(QStringLiteral("protectedSession"), QByteArray("sealed"));
    // The session was stored outside the window's own settings object. QSettings::sync() makes
    // that object pick up the change, so the removal below acts on the real entry.
    probe.settings().sync();

    Result result;
    result.error = true;
    result.http_status = 401;
    result.message = QStringLiteral("Sign in again (HTTP 401).");
    window.apply_result(std::move(result));

    QVERIFY(probe.session_token().empty());
    // A saved session left behind would bring the refused token back at the next start.
    QVERIFY(!test::IsolatedSettings::stored(QStringLiteral("protectedSession")).isValid());
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    QCOMPARE(parts.status_label->text(), QStringLiteral("Sign in again (HTTP 401)."));
    // The list the user saw stays.
    QCOMPARE(test::release_ids(probe.releases()), (std::vector<std::string>{"only"}));
}

// Signs out with a click and checks two moments: the window just after the click, before the
// reload has finished, and the requests the server received in the end.
void VersionListTest::sign_out_keeps_list_and_revokes() {
    server->set_catalog(catalog_line("a", "free", "1.0.3") + catalog_line("b", "free", "1.0.2"));
    Installer window(true, server->services());
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    parts.release_combo->setCurrentIndex(1);
    probe.session_token() = "old-token";
    window.set_sign_in_mode(0);
    // Drops the start-up requests from the log, so the count below covers the sign-out alone.
    server->server.reset();

    parts.sign_in_button()->click();
    // Signed out at once: the list stays, with its first release selected, while it reloads.
    QVERIFY(probe.session_token().empty());
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    QCOMPARE(parts.release_combo->count(), 2);
    // The second entry was chosen before; signing out moves the selection to the first one.
    QCOMPARE(probe.selected_release()->id, std::string("a"));
    QVERIFY(probe.busy());
    QCOMPARE(parts.status_label->text(), QStringLiteral("Checking available versions\u2026"));
    QVERIFY(test::settle(window));

    const auto requests = server->server.requests();
    // The order matters: the old token is sent to be revoked first, and the catalog is then loaded
    // without one.
    QCOMPARE(requests.size(), std::size_t(2));
    QCOMPARE(requests[0].target, std::string("/launcher/v1/auth/logout"));
    // The window has already cleared its token at this point, so the sign-out must have passed the
    // old value on to the task.
    QCOMPARE(requests[0].header("Authorization").value_or(""), std::string("Bearer old-token"));
    QCOMPARE(requests[1].target, std::string("/launcher/v1/catalog"));
    QVERIFY(!requests[1].header("Authorization"));
}

// Starts a window with a saved session that the server no longer accepts. The window drops the
// session, loads the catalog again without a token and explains this in the status line.
void VersionListTest::expired_sign_in_reloads_without_token() {
    server->set_catalog_refuses_token(true);
    test::IsolatedSettings::store(QStringLiteral("protectedSession"), QByteArray("sealed"));
    InstallerServices services = server->services();
    // Stands in for the platform's unprotecting step: whatever bytes were saved, the token read is
    // "stale-token".
    services.read_saved_session = [](const QByteArray&) {
        return std::string("stale-token");
    };
    Installer window(true, services);
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};

    QVERIFY(probe.session_token().empty());
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    QVERIFY(!test::IsolatedSettings::stored(QStringLiteral("protectedSession")).isValid());
    QCOMPARE(parts.status_label->text(),
             QStringLiteral("Your sign-in has expired, so you are signed out. Sign in again to see "
                            "every version."));
    // The ordinary colour, not the error one, because the second load succeeded.
    QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #9fc2df"));
    QCOMPARE(test::release_ids(probe.releases()), (std::vector<std::string>{"only"}));
}

// The closed_status column is the text expected after cancelling: the usual ready text with a
// release selected, and an empty line with none.
void VersionListTest::sign_in_button_opens_and_cancels_data() {
    QTest::addColumn<bool>("with_release");
    QTest::addColumn<QString>("closed_status");
    QTest::newRow("a release selected") << true << "Ready to install.";
    QTest::newRow("nothing selected") << false << "";
}

// Clicks the same button twice. The first click opens the code entry, mode 1, and the second
// cancels it and returns to mode 0, with the half-typed code thrown away.
void VersionListTest::sign_in_button_opens_and_cancels() {
    QFETCH(bool, with_release);
    QFETCH(QString, closed_status);
    // Without a catalog the first load fails, which leaves the window with nothing selected.
    if (!with_release)
        server->set_catalog(std::nullopt);
    Installer window(true, server->services());
    window.show();
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    QCOMPARE(probe.selected_release().has_value(), with_release);

    parts.sign_in_button()->click();
    QCOMPARE(parts.sign_in_mode(), 1);
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Cancel sign-in"));
    // isVisibleTo() asks whether the row would be shown if the panel were, so the result does not
    // depend on how far the panel has opened.
    QVERIFY(parts.provider_row->isVisibleTo(parts.sign_in_panel));
    QCOMPARE(parts.code_edit->placeholderText(), QStringLiteral("Paste a Discord or Ko-fi code"));
    const QString hint = QStringLiteral(
        "Run /launcher code in Discord or DM /code to Velk on Ko-fi, then paste the code.");
    QCOMPARE(parts.code_edit->toolTip(), hint);
    QCOMPARE(parts.status_label->text(), hint);
    const int open_height =
        parts.code_edit->sizeHint().height() + parts.provider_row->sizeHint().height() + 6;
    // The animation's end value is set at once, but the panel reaches it over time. That is why
    // the target is compared directly and the real height is polled.
    QCOMPARE(parts.panel_animation->endValue().toInt(), open_height);
    QTRY_COMPARE(parts.sign_in_panel->maximumHeight(), open_height);

    parts.code_edit->setText(QStringLiteral("half-typed"));
    parts.sign_in_button()->click();
    QCOMPARE(parts.sign_in_mode(), 0);
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign in"));
    QVERIFY(parts.code_edit->text().isEmpty());
    QCOMPARE(parts.status_label->text(), closed_status);
    QCOMPARE(parts.panel_animation->endValue().toInt(), 0);
    // The panel is hidden only when the closing animation is over.
    QTRY_VERIFY(parts.sign_in_panel->isHidden());
}

// Only a writer that returns protected bytes leads to a stored session. In the other rows the
// sign-in still succeeds, but the message gains a second line about it not being saved.
void VersionListTest::new_session_saved_or_reported_data() {
    QTest::addColumn<QString>("writer"); // "none", "works", "throws"
    QTest::addColumn<bool>("stored");
    QTest::addColumn<QString>("message");
    const QString unsaved =
        QStringLiteral("Signed in.\nWindows could not save this sign-in for later.");
    QTest::newRow("protected and stored") << "works" << true << "Signed in.";
    QTest::newRow("protection fails") << "throws" << false << unsaved;
    QTest::newRow("no protection in this build") << "none" << false << unsaved;
}

// Applies two sign-in results in a row, one with a catalog and one without. Whatever happens to
// the saving, the new token is used for the running window.
void VersionListTest::new_session_saved_or_reported() {
    QFETCH(QString, writer);
    QFETCH(bool, stored);
    QFETCH(QString, message);
    InstallerServices services = server->services();
    if (writer == QLatin1String("works"))
        services.write_saved_session = [](const std::string& token) {
            // The prefix proves that the stored value went through this hook and is not the plain
            // token.
            return QByteArray::fromStdString("sealed:" + token);
        };
    else if (writer == QLatin1String("throws"))
        services.write_saved_session = [](const std::string&) -> QByteArray {
            throw std::runtime_error("no key");
        };

    Installer window(true, services);
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};
    probe.preferred_release_id() = "only";
    window.set_sign_in_mode(1);
    // An earlier sign-in, saved by another run, must not outlive the new one.
    test::IsolatedSettings::store(QStringLiteral("protectedSession"), QByteArray("sealed:old"));
    probe.settings().sync();

    Result result;
    result.session_changed = true;
    result.session_token = "new-token";
    result.releases = {release("x", "paid", "2.0.0")};
    result.catalog_loaded = true;
    result.message = QStringLiteral("Signed in.");
    window.apply_result(std::move(result));

    QCOMPARE(probe.session_token(), std::string("new-token"));
    QCOMPARE(parts.sign_in_mode(), 0);
    QCOMPARE(parts.sign_in_button()->text(), QStringLiteral("Sign out"));
    // A missing entry reads as an empty array. The rows that cannot save thus also check that
    // "sealed:old" was removed; otherwise the next start would use the earlier sign-in.
    QCOMPARE(test::IsolatedSettings::stored(QStringLiteral("protectedSession")).toByteArray(),
             stored ? QByteArray("sealed:new-token") : QByteArray());
    QCOMPARE(parts.status_label->text(), message);
    QCOMPARE(test::release_ids(probe.releases()), (std::vector<std::string>{"x"}));

    // A sign-in whose catalog failed keeps the list and asks for a refresh.
    Result without_catalog;
    without_catalog.session_changed = true;
    without_catalog.session_token = "newer-token";
    window.apply_result(std::move(without_catalog));
    // catalog_loaded was left unset, so release "x" from the previous result stays listed.
    QCOMPARE(test::release_ids(probe.releases()), (std::vector<std::string>{"x"}));
    // Only the beginning is compared, because the text may go on with the note about saving in the
    // rows where that fails.
    QVERIFY(parts.status_label->text().startsWith(
        QStringLiteral("Signed in, but versions could not be loaded. Click Refresh.")));
}

// Applies a result that asks for a sign-in in the browser. The window opens the address, keeps the
// request id for the next step and switches the panel to PIN entry, mode 2.
void VersionListTest::browser_request_opens_pin_entry() {
    UrlCatcher catcher;
    // Sends https addresses to the catcher instead of the desktop's real browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher, "open");
    Installer window(true, server->services());
    window.show();
    QVERIFY(test::settle(window));
    InstallerProbe probe{window};
    const test::WindowParts parts{window};

    Result result;
    result.browser_request = "claim-1";
    result.browser_url = QUrl(QStringLiteral("https://velk.test/launcher/v1/auth/page?c=1"));
    result.message = QStringLiteral("Finish signing in in your browser.");
    window.apply_result(std::move(result));
    // Removed before the checks, since a failed check leaves the function and destroys the catcher
    // while the handler would still point to it.
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));

    // Comparing the whole list also shows that the address was opened exactly once.
    QCOMPARE(catcher.opened, QList<QUrl>{QUrl("https://velk.test/launcher/v1/auth/page?c=1")});
    QCOMPARE(probe.browser_request(), std::string("claim-1"));
    QCOMPARE(parts.sign_in_mode(), 2);
    QVERIFY(!parts.provider_row->isVisibleTo(parts.sign_in_panel));
    QCOMPARE(parts.code_edit->placeholderText(),
             QStringLiteral("Paste the eight-digit browser PIN"));
    QVERIFY(parts.code_edit->toolTip().isEmpty());
    // The provider row is hidden in this mode, so the panel needs only the height of the edit
    // field.
    QCOMPARE(parts.panel_animation->endValue().toInt(), parts.code_edit->sizeHint().height());
    // Focus arrives through window system events, so it is polled.
    QTRY_VERIFY(parts.code_edit->hasFocus());
}

// The factory column tells whether the services can build an update task. Accepting without one
// starts nothing and ends in an error.
void VersionListTest::launcher_update_question_data() {
    QTest::addColumn<bool>("accept");
    QTest::addColumn<bool>("factory");
    QTest::addColumn<bool>("started");
    QTest::newRow("declined") << false << true << false;
    QTest::newRow("accepted") << true << true << true;
    QTest::newRow("accepted without self-update") << true << false << false;
}

// The server offers an update at start-up and the question box is answered by the test. The offer
// handed to the factory and the final status show which way the window went.
void VersionListTest::launcher_update_question() {
    QFETCH(bool, accept);
    QFETCH(bool, factory);
    QFETCH(bool, started);
    server->set_update("{\"version\":\"1.0.14\",\"url\":\"/launcher/v1/files/launcher\","
                       "\"sha256\":\"" +
                       digest + "\",\"size\":10}");
    // Shared between the factory lambda, which is stored in the services, and the test, which
    // reads the offer afterwards.
    auto offered = std::make_shared<std::optional<LauncherUpdate>>();
    InstallerServices services = server->services();
    if (factory)
        services.make_launcher_update_task =
            [offered](const LauncherUpdate& update) -> TransferTask {
            *offered = update;
            // The task downloads nothing; its message in the status line is the proof that the
            // window ran it.
            return [](Result& result, const TransferFeedback&) {
                result.message = QStringLiteral("update task ran");
            };
        };

    // Must exist before the window, because the question comes up during start-up and would
    // otherwise wait for a person.
    test::MessageBoxAnswer answer(accept ? QMessageBox::Yes : QMessageBox::No);
    Installer window(true, services);
    const test::WindowParts parts{window};
    QTRY_COMPARE_WITH_TIMEOUT(answer.title, QStringLiteral("Launcher update"), 10000);
    QCOMPARE(
        answer.text,
        QStringLiteral("Launcher v1.0.14 is available. Download it and restart the launcher?"));
    QCOMPARE(answer.default_button, QMessageBox::Yes);
    QVERIFY(test::settle(window));

    // The offer is filled only when the factory is called, so it stays empty after "No" or without
    // a factory.
    QCOMPARE(offered->has_value(), started);
    if (started) {
        QCOMPARE((*offered)->version, QStringLiteral("1.0.14"));
        // The offer's address began with /launcher; the stored path has lost that first part.
        QCOMPARE((*offered)->download_path, QStringLiteral("/v1/files/launcher"));
        QCOMPARE(parts.status_label->text(), QStringLiteral("update task ran"));
    } else if (accept) {
        QCOMPARE(parts.status_label->styleSheet(), QStringLiteral("color: #ffd4af"));
    } else {
        QCOMPARE(parts.status_label->text(), QStringLiteral("Ready to install."));
    }
    // The refresh pressed later does not look for updates again.
    server->server.reset();
    parts.refresh_button->click();
    QVERIFY(test::settle(window));
    // The log was emptied after the start-up check, so an update request found here could only
    // come from the click.
    for (const auto& request : server->server.requests())
        QVERIFY(request.target != "/launcher/v1/update");
}

QTEST_MAIN(VersionListTest)
#include "tst_version_list.moc"
